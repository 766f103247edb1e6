import { describe, expect, it, test } from 'vitest';
import { createBridge } from '../bridge/backend';
import { NoticeStore, type UndoRecord } from '../bridge/notices';
import { MailboxController } from '../mailbox/controller';
import type { Category } from '../mailbox/lists';
import { visibleRows } from '../mailbox/state';
import { createMockTransport, mockOptions } from '../mock/transport';
import { allHave, HygieneController, type Subscription } from './controller';
import { moveRule, newRule, ruleSentence, ruleTitle, RuleListWriter, type Rule } from './rules';
import { filterSubscriptions } from './subscriptions';

const settle = () => new Promise((r) => setTimeout(r, 0));
async function until(check: () => boolean) {
  for (let i = 0; i < 500 && !check(); i++) await settle();
  expect(check()).toBe(true);
}

const rule = (patch: Partial<Rule>): Rule => ({ ...newRule(), id: 'r', ...patch });

describe('the rule in plain words', () => {
  test.each([
    ['no value yet', rule({}), 'Add a condition below: until then this rule leaves every email alone.'],
    ['one condition', rule({ conditions: [{ field: 'from', match: 'contains', value: 'x@y.org' }] }), 'When From contains “x@y.org”: archive'],
    [
      'two conditions, all match',
      rule({ conditions: [{ field: 'from', match: 'equals', value: 'a' }, { field: 'subject', match: 'endsWith', value: 'b' }], actions: [{ kind: 'flag' }, { kind: 'markRead' }] }),
      'When From is “a” and Subject ends with “b”: flag and mark as read',
    ],
    [
      'two conditions, any matches',
      rule({ matchAll: false, conditions: [{ field: 'to', match: 'contains', value: 'a' }, { field: 'listId', match: 'contains', value: 'b' }], actions: [{ kind: 'trash' }] }),
      'When To or Cc contains “a” or Mailing list contains “b”: move to Trash',
    ],
    [
      'quotes and pattern characters shown as typed',
      rule({ conditions: [{ field: 'subject', match: 'contains', value: '"50%" off (.*)' }] }),
      'When Subject contains “"50%" off (.*)”: archive',
    ],
    ['a category that no longer exists', rule({ conditions: [{ field: 'from', match: 'contains', value: 'a' }], actions: [{ kind: 'category', categoryId: 'gone' }] }), 'When From contains “a”: add to category'],
    ['a known category', rule({ conditions: [{ field: 'from', match: 'contains', value: 'a' }], actions: [{ kind: 'category', categoryId: 'c1' }] }), 'When From contains “a”: add to Bills'],
  ])('%s', (_name, r, expected) => {
    expect(ruleSentence(r, (id) => (id === 'c1' ? 'Bills' : null))).toBe(expected);
  });

  test.each([
    [rule({ name: 'News' }), 'News'],
    [rule({ conditions: [{ field: 'from', match: 'contains', value: '' }, { field: 'subject', match: 'contains', value: 'Invoice' }] }), 'Subject contains Invoice'],
    [rule({}), 'New Rule'],
  ])('title %#', (r, expected) => expect(ruleTitle(r)).toBe(expected));

  it('a new rule: on, all accounts, one empty From condition, Archive', () => {
    const r = newRule();
    expect(r.id).toMatch(/^rule-./);
    expect(r).toMatchObject({ name: '', isEnabled: true, accountId: null, matchAll: true, conditions: [{ field: 'from', match: 'contains', value: '' }], actions: [{ kind: 'archive' }] });
    expect(newRule().id).not.toBe(r.id);
  });

  test.each([
    [0, 2, ['b', 'c', 'a']],
    [2, 0, ['c', 'a', 'b']],
    [0, 3, ['a', 'b', 'c']],
    [-1, 0, ['a', 'b', 'c']],
  ])('moving %i to %i', (from, to, ids) => {
    const list = ['a', 'b', 'c'].map((id) => rule({ id }));
    expect(moveRule(list, from, to).map((r) => r.id)).toEqual(ids);
  });
});

describe('writing the rule list', () => {
  it('keeps one write in flight and sends the newest list after it, never an older one last', async () => {
    const writes: string[][] = [];
    const releases: (() => void)[] = [];
    const writer = new RuleListWriter(
      (rules) => {
        writes.push(rules.map((r) => r.id));
        return new Promise<void>((done) => releases.push(done));
      },
      () => {},
      () => {},
    );
    void writer.save([rule({ id: 'a' }), rule({ id: 'b' })]);
    void writer.save([rule({ id: 'a' })]); // b deleted
    void writer.save([rule({ id: 'a' }), rule({ id: 'c' })]); // c added
    await settle();
    expect(writes).toEqual([['a', 'b']]);
    releases[0]!();
    await until(() => writes.length === 2);
    expect(writes[1]).toEqual(['a', 'c']);
    releases[1]!();
    await writer.whenIdle();
    expect(writes).toHaveLength(2);
  });

  it('reports a refused write and goes on with the next', async () => {
    const failures: unknown[] = [];
    let n = 0;
    const writer = new RuleListWriter(
      async () => {
        if (n++ === 0) throw { message: 'disk full' };
      },
      () => {},
      (e) => failures.push(e),
    );
    void writer.save([]);
    await writer.save([rule({})]);
    await writer.whenIdle();
    expect(failures).toEqual([{ message: 'disk full' }]);
    expect(n).toBe(2);
  });
});

describe('the subscriptions filter', () => {
  const subs = [
    { name: 'Le journal d’élise', address: 'elise@letters.example' },
    { name: "Ben's Weekly", address: 'ben@mail.example' },
  ] as Subscription[];
  test.each([
    ['ÉLISE', ['Le journal d’élise']],
    ['MAIL.EXAMPLE', ["Ben's Weekly"]],
    ['  ', ['Le journal d’élise', "Ben's Weekly"]],
    ['nobody', []],
  ])('%j', (text, names) => expect(filterSubscriptions(subs, text).map((s) => s.name)).toEqual(names));

  // The lower-cased names are kept per list: another list of the same length, or the same list
  // filtered again, is answered from its own names.
  test('each list is filtered by its own names', () => {
    const others = [
      { name: 'Zeitung', address: 'news@zeitung.example' },
      { name: 'Élan', address: 'elan@letters.example' },
    ] as Subscription[];
    expect(filterSubscriptions(subs, 'letters').map((s) => s.name)).toEqual(['Le journal d’élise']);
    expect(filterSubscriptions(others, 'letters').map((s) => s.name)).toEqual(['Élan']);
    expect(filterSubscriptions(others, 'ZEIT').map((s) => s.name)).toEqual(['Zeitung']);
    expect(filterSubscriptions(subs, 'ZEIT')).toEqual([]);
    expect(filterSubscriptions(subs, 'ben').map((s) => s.name)).toEqual(["Ben's Weekly"]);
  });
});

async function setup(params = 'mock&instant&rows=12') {
  const { engine, handle } = createMockTransport(mockOptions(new URLSearchParams(params)));
  const bridge = createBridge(handle);
  const notices = new NoticeStore();
  const overlays: unknown[] = [];
  let hygiene: HygieneController | null = null;
  const mailbox = new MailboxController({
    bridge,
    notices,
    afterTriage: () => 'below',
    otherUndo: (undo: UndoRecord) => hygiene!.undo(undo),
  });
  hygiene = new HygieneController({ bridge, notices, mailbox, setOverlay: (o) => overlays.push(o), overlayKind: () => null });
  mailbox.start();
  await until(() => visibleRows(mailbox.get()).length > 0);
  await hygiene.refresh();
  return { engine, bridge, notices, mailbox, hygiene, overlays };
}

const ids = (m: MailboxController) => visibleRows(m.get()).map((r) => r.id);

describe('the hygiene controller', () => {
  it('mutes: the rows leave at once, the notice undoes it', async () => {
    const { mailbox, hygiene, notices } = await setup();
    const [first] = ids(mailbox);
    const subject = visibleRows(mailbox.get())[0]!.subject;
    await hygiene.mute([first!]);
    expect(ids(mailbox)).not.toContain(first);
    expect(notices.get()?.message).toBe(`Muted: “${subject}”`);
    await mailbox.undo();
    await until(() => ids(mailbox).includes(first!));
  });

  // An Undo clicked on a notice takes back what that notice names, even while an action started
  // before it is still on its way; Ctrl+Z then takes back the newest (the mute, once it answers).
  it('the notice’s Undo takes back the archive it names while a mute is on its way; Ctrl+Z then the mute', async () => {
    const { engine, mailbox, hygiene, notices } = await setup();
    const [muted, archived] = ids(mailbox);
    const release = engine.hold('triage.mute');
    const muting = hygiene.mute([muted!]);
    await mailbox.move({ kind: 'archive' }, [archived!]);
    const archiveNotice = notices.get()!;
    expect(archiveNotice.undo?.kind).toBe('move');
    const undoing = mailbox.undo(archiveNotice.undo);
    release();
    await Promise.all([undoing, muting]);
    const calls = (name: string) => engine.calls.filter((c) => c.name === name).map((c) => c.args);
    expect(calls('triage.undo')).toEqual([(archiveNotice.undo as { tokens: unknown[] }).tokens[0]]);
    expect(calls('triage.undoSilence')).toEqual([]);
    // The mute's notice is up with its own Undo; the archive's second click finds nothing to take back.
    await until(() => notices.get()?.undo?.kind === 'silence');
    await mailbox.undo(archiveNotice.undo);
    expect(calls('triage.undo')).toHaveLength(1);
    await mailbox.undo();
    expect(calls('triage.undoSilence')).toHaveLength(1);
    expect((calls('triage.undoSilence')[0] as { threadIds: string[] }).threadIds).toEqual([muted]);
  });

  // Blocking an address from Subscriptions has no other way back: the block list isn't shown
  // anywhere, so the notice's Undo (and Ctrl+Z) is what unblocks it.
  it('blocking an address directly can be undone from its notice', async () => {
    const { engine, mailbox, hygiene, notices } = await setup();
    await hygiene.blockAddress('ben@mail.example');
    expect(notices.get()?.message).toBe('Blocked ben@mail.example');
    expect(notices.get()?.undo).toBeDefined();
    await mailbox.undo();
    expect(engine.calls.filter((c) => c.name === 'senders.setBlocked').map((c) => c.args)).toEqual([
      { addresses: ['ben@mail.example'], blocked: true },
      { addresses: ['ben@mail.example'], blocked: false },
    ]);
    expect(notices.get()).toBeNull();
  });

  it('a refused block shows its message and brings the rows back', async () => {
    const { engine, mailbox, hygiene, notices } = await setup();
    const [first] = ids(mailbox);
    engine.failures.set('triage.block', 'The server is away.');
    await hygiene.block([first!]);
    expect(notices.get()?.message).toBe('The server is away.');
    await until(() => ids(mailbox).includes(first!));
  });

  it('unsubscribing and archiving takes that sender’s rows away, and Undo brings them back', async () => {
    const { mailbox, hygiene, notices } = await setup();
    const fromBen = () => visibleRows(mailbox.get()).filter((r) => r.participants.some((p) => p.address === 'ben@mail.example')).map((r) => r.id);
    const before = fromBen();
    expect(before.length).toBeGreaterThan(0);
    const ben = hygiene.subscriptions.find((s) => s.address === 'ben@mail.example')!;
    await hygiene.unsubscribe(ben, true);
    expect(fromBen()).toEqual([]);
    expect(notices.get()?.message).toBe("Unsubscribed from Ben's Weekly");
    expect(notices.get()?.undo?.kind).toBe('move');
    await mailbox.undo();
    await until(() => fromBen().length === before.length);
  });

  it('a conversation without an unsubscribe link says so', async () => {
    const { hygiene, notices, overlays } = await setup();
    await hygiene.askToUnsubscribe('t-self');
    expect(notices.get()?.message).toBe("This sender doesn't offer an unsubscribe link.");
    expect(overlays).toEqual([]);
  });

  it('a rule made from a sender opens Settings at Rules with that rule', async () => {
    const { hygiene, overlays } = await setup();
    await hygiene.createRuleFromSender('t-welcome');
    expect(overlays).toEqual([{ kind: 'settings', section: 'rules', rule: expect.objectContaining({ id: 'rule-sender-t-welcome' }) }]);
  });

  it('deleting the chosen category shows the Inbox', async () => {
    const { mailbox, hygiene, notices } = await setup();
    const own = hygiene.categories.find((c) => !c.isBuiltIn)!;
    mailbox.chooseMailbox({ kind: 'category', id: own.id });
    await hygiene.deleteCategory(own);
    expect(mailbox.get().mailbox).toEqual({ kind: 'inbox' });
    expect(notices.get()?.message).toBe('Deleted “Invoices to pay”');
    expect(hygiene.categories.some((c) => c.id === own.id)).toBe(false);
  });

  it('the category menu: an own category both conversations have comes off both; a built-in one is only set', async () => {
    const { engine, mailbox, hygiene } = await setup();
    const [a, b] = ids(mailbox);
    const own = hygiene.categories.find((c) => !c.isBuiltIn)!;
    await hygiene.setCategory(own.id, [a!, b!]);
    await until(() => allHave(mailbox.get(), own, [a!, b!]));
    await hygiene.chooseCategory(own, [a!, b!]);
    await until(() => !visibleRows(mailbox.get()).some((r) => r.hygiene?.userCategoryIds.includes(own.id)));
    const updates = hygiene.categories.find((c) => c.id === 'cat-updates')!;
    await hygiene.setCategory(updates.id, [a!, b!]);
    await until(() => allHave(mailbox.get(), updates, [a!, b!]));
    engine.calls.length = 0;
    await hygiene.chooseCategory(updates, [a!, b!]);
    expect(engine.calls.map((c) => c.name)).toContain('categories.set');
    expect(engine.calls.map((c) => c.name)).not.toContain('categories.remove');
  });

  it('notification senders: unknown for an unlisted conversation; on after the command; undo puts it back', async () => {
    const { mailbox, hygiene, notices } = await setup();
    expect(hygiene.notificationSender('not-listed')).toBeNull();
    const [first] = ids(mailbox);
    expect(hygiene.notificationSender(first!)).toBe(false);
    await hygiene.setNotificationSender(first!, true);
    expect(hygiene.notificationSender(first!)).toBe(true);
    expect(notices.get()?.message).toMatch(/goes to Notifications$/);
    await mailbox.undo();
    await until(() => hygiene.notificationSender(first!) === false);
  });

  it('a list whose load fails keeps its old contents while the others arrive', async () => {
    const { engine, hygiene } = await setup();
    const before = hygiene.get();
    engine.failures.set('subscriptions.list', 'gone');
    engine.hygiene.notificationSenders = ['news@example.org'];
    await hygiene.refresh();
    expect(hygiene.get().subscriptions).toBe(before.subscriptions);
    expect(hygiene.get().notificationSenders).toEqual(['news@example.org']);
  });
});

describe('the category check mark', () => {
  const state = (rows: { id: string; categoryId: string; own: string[] }[]) =>
    ({
      search: { query: '', results: null },
      threads: rows.map((r) => ({ id: r.id, hygiene: { categoryId: r.categoryId, userCategoryIds: r.own, isMuted: false, waitingSinceMs: null } })),
      filter: 'all',
    }) as never;
  const own = { id: 'mine', isBuiltIn: false } as Category;
  const builtIn = { id: 'cat-updates', isBuiltIn: true } as Category;
  test.each([
    ['own, both have it', own, [{ id: 'a', categoryId: 'x', own: ['mine'] }, { id: 'b', categoryId: 'x', own: ['mine'] }], true],
    ['own, one lacks it', own, [{ id: 'a', categoryId: 'x', own: ['mine'] }, { id: 'b', categoryId: 'x', own: [] }], false],
    ['built-in by category id', builtIn, [{ id: 'a', categoryId: 'cat-updates', own: [] }, { id: 'b', categoryId: 'cat-updates', own: [] }], true],
  ])('%s', (_n, category, rows, expected) => {
    expect(allHave(state(rows), category, ['a', 'b'])).toBe(expected);
  });
});
