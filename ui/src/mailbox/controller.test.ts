import { describe, expect, it } from 'vitest';
import { createBridge } from '../bridge/backend';
import { NoticeStore, type Timers } from '../bridge/notices';
import { createMockTransport, mockOptions } from '../mock/transport';
import { MailboxController, SEARCH_PAUSE_MS } from './controller';
import { visibleRows, type AfterTriage } from './state';

// Timers that run only when the test says so.
class ManualTimers implements Timers {
  private queue = new Map<number, { at: number; fn: () => void }>();
  private now = 0;
  private counter = 0;
  setTimeout(fn: () => void, ms: number) {
    const id = ++this.counter;
    this.queue.set(id, { at: this.now + ms, fn });
    return id;
  }
  clearTimeout(handle: unknown) {
    this.queue.delete(handle as number);
  }
  advance(ms: number) {
    this.now += ms;
    for (const [id, job] of [...this.queue].sort((a, b) => a[1].at - b[1].at)) {
      if (job.at <= this.now) {
        this.queue.delete(id);
        job.fn();
      }
    }
  }
}

const settle = () => new Promise((r) => setTimeout(r, 0));
async function until(check: () => boolean) {
  for (let i = 0; i < 500 && !check(); i++) await settle();
  expect(check()).toBe(true);
}

type Setup = Awaited<ReturnType<typeof setup>>;

async function setup(afterTriage: AfterTriage = 'below', params = 'mock&instant&rows=6') {
  const { engine, handle } = createMockTransport(mockOptions(new URLSearchParams(params)));
  const timers = new ManualTimers();
  const notices = new NoticeStore(timers);
  const mailbox = new MailboxController({ bridge: createBridge(handle), notices, afterTriage: () => afterTriage, timers });
  mailbox.start();
  await until(() => mailbox.get().listLoaded && mailbox.get().sidebar !== null);
  const calls = (name: string) => engine.calls.filter((c) => c.name === name).map((c) => c.args);
  return { engine, mailbox, notices, timers, calls, ids: () => visibleRows(mailbox.get()).map((r) => r.id) };
}

describe('loading and opening', () => {
  it('asks for the sidebar and the Inbox, then opens a conversation at its first unseen message and marks it read', async () => {
    const { mailbox, calls } = await setup();
    expect(calls('threads.list')).toEqual([{ mailbox: { kind: 'inbox' }, limit: 2000 }]);
    const row = mailbox.get().threads.find((r) => r.id === 't-welcome')!;
    expect(row.unreadCount).toBe(1);
    mailbox.open('t-welcome');
    expect(mailbox.get().threads.find((r) => r.id === 't-welcome')!.unreadCount).toBe(0);
    await until(() => mailbox.get().bodies['m-welcome-3'] !== undefined);
    expect(mailbox.get().expandedId).toBe('m-welcome-3');
    expect(calls('messages.setSeen')).toEqual([{ threadIds: ['t-welcome'], seen: true }]);
    expect(calls('message.body')).toEqual([{ id: 'm-welcome-3', loadImages: false, dark: false }]);
  });

  it('marking read on open patches the row even when the command fails, and a notice explains', async () => {
    const { engine, mailbox, notices } = await setup();
    engine.failures.set('messages.setSeen', 'The mail database is busy.');
    mailbox.open('t-welcome');
    expect(mailbox.get().threads.find((r) => r.id === 't-welcome')!.unreadCount).toBe(0);
    await until(() => notices.get()?.message === 'The mail database is busy.');
  });

  it('a list answer for a mailbox left meanwhile changes nothing', async () => {
    const { engine, mailbox } = await setup();
    const release = engine.hold('threads.list');
    mailbox.chooseMailbox({ kind: 'archive' });
    mailbox.chooseMailbox({ kind: 'trash' });
    release();
    await until(() => mailbox.get().listLoaded);
    expect(mailbox.get().threads.map((r) => r.id)).toEqual(['t-trash']);
    await settle();
    expect(mailbox.get().mailbox).toEqual({ kind: 'trash' });
    expect(mailbox.get().threads.map((r) => r.id)).toEqual(['t-trash']);
  });

  it('a failed list shows its message; a failed open its own', async () => {
    const { engine, mailbox } = await setup();
    engine.failures.set('threads.list', 'The mail database couldn\'t be read: locked');
    mailbox.chooseMailbox({ kind: 'archive' });
    await until(() => mailbox.get().listLoaded);
    expect(mailbox.get().listError).toBe("The mail database couldn't be read: locked");
    engine.failures.set('thread.open', 'gone');
    mailbox.open('t-archived');
    await until(() => mailbox.get().threadError === 'gone');
  });
});

describe('search', () => {
  it('waits for a pause in typing, then searches once for the last query', async () => {
    const { mailbox, timers, calls } = await setup();
    mailbox.setQuery('W');
    mailbox.setQuery('We');
    mailbox.setQuery('Welcome');
    timers.advance(SEARCH_PAUSE_MS - 1);
    expect(calls('search.local')).toEqual([]);
    timers.advance(1);
    expect(calls('search.local')).toEqual([{ query: 'Welcome', limit: 2000 }]);
    await until(() => mailbox.get().search.results !== null);
    expect(visibleRows(mailbox.get()).map((r) => r.id)).toEqual(['t-welcome']);
  });

  it('search on server runs, searches locally again and reports the count', async () => {
    const { mailbox, timers, calls } = await setup();
    mailbox.setQuery('lunch');
    timers.advance(SEARCH_PAUSE_MS);
    await mailbox.searchServer();
    expect(calls('search.server')).toEqual([{ query: 'lunch', limit: null }]);
    expect(calls('search.local')).toHaveLength(2);
    expect(mailbox.get().search).toMatchObject({ server: 'done', serverFound: 2 });
  });
});

describe('triage', () => {
  it('archiving the last row opens the row above it, sends the move with from, and notices the token', async () => {
    const { mailbox, notices, calls, ids } = await setup();
    const last = ids()[ids().length - 1]!;
    const above = ids()[ids().length - 2]!;
    mailbox.open(last);
    const move = mailbox.move({ kind: 'archive' });
    expect(ids()).not.toContain(last);
    expect(mailbox.get().openId).toBe(above);
    await move;
    expect(calls('triage.move')).toEqual([{ from: { kind: 'inbox' }, threadIds: [last], to: { kind: 'archive' } }]);
    expect(notices.get()).toMatchObject({ undo: { kind: 'move', threadIds: [last] } });
    expect(notices.get()?.message).toMatch(/^Archived: “.+”$/);
    await until(() => mailbox.get().thread?.id === above);
  });

  it('with "nothing" after triage, nothing is open afterwards', async () => {
    const { mailbox, ids } = await setup('nothing');
    mailbox.open(ids()[0]!);
    await mailbox.move({ kind: 'trash' });
    expect(mailbox.get()).toMatchObject({ openId: null, pane: 'list' });
  });

  it('a move while searching is sent without from', async () => {
    const { mailbox, timers, calls } = await setup();
    mailbox.setQuery('Welcome');
    timers.advance(SEARCH_PAUSE_MS);
    await until(() => mailbox.get().search.results !== null);
    await mailbox.move({ kind: 'archive' }, ['t-welcome']);
    expect(calls('triage.move')).toEqual([{ threadIds: ['t-welcome'], to: { kind: 'archive' } }]);
  });

  it('a failed move shows its message and refreshes so the row comes back', async () => {
    const { engine, mailbox, notices, ids } = await setup();
    engine.failures.set('triage.move', 'The server said no.');
    await mailbox.move({ kind: 'archive' }, ['t-welcome']);
    expect(notices.get()?.message).toBe('The server said no.');
    await until(() => ids().includes('t-welcome'));
  });

  // A notice names what it acted on: the subject of one conversation, the number of several.
  it.each<[string, (s: Setup, ids: string[]) => Promise<void>, string, string]>([
    ['archive', ({ mailbox }, ids) => mailbox.move({ kind: 'archive' }, ids), 'Archived: “%s”', 'Archived 2 conversations'],
    ['trash', ({ mailbox }, ids) => mailbox.move({ kind: 'trash' }, ids), 'Moved to Trash: “%s”', 'Moved 2 conversations to Trash'],
    ['flag', ({ mailbox }, ids) => mailbox.toggleFlag(ids), '%f: “%s”', '%f: 2 conversations'],
    ['read', ({ mailbox }, ids) => mailbox.toggleRead(ids), '%r: “%s”', '%r: 2 conversations'],
    ['snooze', ({ mailbox }, ids) => mailbox.snooze(Date.now() + 86_400_000, ids), 'Snoozed until %t: “%s”', 'Snoozed until %t: 2 conversations'],
  ])('the %s notice names the conversation, or counts several', async (_what, act, one, several) => {
    for (const [n, expected] of [[1, one], [2, several]] as const) {
      const setupped = await setup();
      const rows = visibleRows(setupped.mailbox.get()).slice(0, n);
      await act(setupped, rows.map((r) => r.id));
      const message = setupped.notices.get()?.message ?? '';
      const flagWord = rows.every((r) => r.isFlagged) ? 'Unflagged' : 'Flagged';
      const readWord = rows.some((r) => r.unreadCount > 0) ? 'Marked as read' : 'Marked as unread';
      const pattern = expected.replace('%s', rows[0]!.subject).replace('%f', flagWord).replace('%r', readWord);
      const [before, after] = pattern.split('%t');
      expect(message.startsWith(before!) && message.endsWith(after ?? ''), `${message} / ${pattern}`).toBe(true);
    }
  });

  it('a subject in a notice is one line, cut when long, without reordering controls, and named when empty', async () => {
    const { mailbox, notices } = await setup();
    const [a, b, c] = visibleRows(mailbox.get()).map((r) => r.id);
    const long = 'Quarterly report '.repeat(10);
    mailbox.dispatch({ type: 'patch', ids: [a!], fields: { subject: long } });
    mailbox.dispatch({ type: 'patch', ids: [b!], fields: { subject: 'Invoice \u202Efdp.exe\n  paid' } });
    mailbox.dispatch({ type: 'patch', ids: [c!], fields: { subject: '  ' } });
    await mailbox.toggleFlag([a!]);
    const cut = notices.get()!.message;
    expect(cut.startsWith('Flagged: “Quarterly report Quarterly')).toBe(true);
    expect(cut.endsWith('…”')).toBe(true);
    expect([...cut].length).toBeLessThan('Flagged: “”'.length + 62);
    await mailbox.toggleFlag([b!]);
    expect(notices.get()!.message).toBe('Flagged: “Invoice fdp.exe paid”');
    await mailbox.toggleFlag([c!]);
    expect(notices.get()!.message).toBe('Flagged: “(No subject)”');
  });

  it('undo pressed before the move has answered waits for it and then takes it back', async () => {
    const { engine, mailbox, calls, ids } = await setup();
    const release = engine.hold('triage.move');
    void mailbox.move({ kind: 'archive' }, ['t-welcome']);
    const undo = mailbox.undo();
    await settle();
    expect(calls('triage.undo')).toEqual([]);
    release();
    await undo;
    expect(calls('triage.undo')).toEqual([{ rowIds: ['row-1'], description: 'Archived 1 conversation', kind: 'archive', count: 1, folderName: null }]);
    await until(() => ids().includes('t-welcome'));
    expect(mailbox.get().openId).toBe('t-welcome');
  });

  // The newest undo record outlives its notice; it is taken back once, and an undo never reaches
  // past an action that can't be taken back (a deletion for good, a move that failed) to an older one.
  it.each<[string, number, (s: Setup) => Promise<(() => void) | void>]>([
    ['takes back a move whose notice has run out', 1, async ({ mailbox, timers, notices }: Setup) => {
      await mailbox.move({ kind: 'archive' }, ['t-welcome']);
      timers.advance(10_000);
      expect(notices.get()).toBeNull();
    }],
    ['takes back nothing a second time', 1, async ({ mailbox }: Setup) => {
      await mailbox.move({ kind: 'archive' }, ['t-welcome']);
      await mailbox.undo();
    }],
    ['takes back nothing after a deletion for good', 0, async ({ mailbox, ids }: Setup) => {
      await mailbox.move({ kind: 'archive' }, ['t-welcome']);
      await mailbox.deleteForever([ids()[0]!]);
    }],
    ['takes back nothing when the move it waited for failed', 0, async ({ mailbox, engine, ids }: Setup) => {
      await mailbox.move({ kind: 'archive' }, ['t-welcome']);
      engine.failures.set('triage.move', 'The server said no.');
      const release = engine.hold('triage.move');
      void mailbox.move({ kind: 'archive' }, [ids()[0]!]);
      return release; // answered once the undo has been asked for
    }],
  ])('undo %s', async (_what, undone, before) => {
    const setupped = await setup();
    const release = await before(setupped);
    const undo = setupped.mailbox.undo();
    if (typeof release === 'function') release();
    await undo;
    expect(setupped.calls('triage.undo')).toHaveLength(undone);
  });

  it('flagging a selection with one unflagged row flags all; undo restores each row as it was', async () => {
    const { mailbox, calls } = await setup();
    // t-0 is flagged in the sample mailbox, t-1 is not
    mailbox.dispatch({ type: 'click', id: 't-0', mode: 'single' });
    mailbox.dispatch({ type: 'click', id: 't-1', mode: 'toggle' });
    await mailbox.toggleFlag();
    const flagged = () => mailbox.get().threads.filter((r) => r.id === 't-0' || r.id === 't-1').map((r) => [r.id, r.isFlagged]);
    expect(flagged()).toEqual([['t-0', true], ['t-1', true]]);
    expect(calls('messages.setFlagged')).toEqual([{ threadIds: ['t-0', 't-1'], flagged: true }]);
    await mailbox.undo();
    // only t-1 changed, so only t-1 is unflagged again
    expect(calls('messages.setFlagged')[1]).toEqual({ threadIds: ['t-1'], flagged: false });
    expect(flagged()).toEqual([['t-0', true], ['t-1', false]]);
    await mailbox.toggleFlag(['t-0', 't-1']);
    await mailbox.toggleFlag(['t-0', 't-1']);
    expect(flagged()).toEqual([['t-0', false], ['t-1', false]]);
  });

  it('undo of marking read brings back each row\'s own unread state', async () => {
    const { mailbox, calls } = await setup();
    // t-0 has one unread message, t-1 none
    await mailbox.toggleRead(['t-0', 't-1']);
    expect(calls('messages.setSeen')).toEqual([{ threadIds: ['t-0', 't-1'], seen: true }]);
    await mailbox.undo();
    expect(calls('messages.setSeen')[1]).toEqual({ threadIds: ['t-0'], seen: false });
    const unread = mailbox.get().threads.filter((r) => r.id === 't-0' || r.id === 't-1').map((r) => r.unreadCount);
    expect(unread).toEqual([1, 0]);
  });

  it('snoozing outside Snoozed removes the rows; undo wakes them and puts an earlier snooze back', async () => {
    const { mailbox, notices, calls } = await setup();
    mailbox.chooseMailbox({ kind: 'snoozed' });
    await until(() => mailbox.get().listLoaded);
    const earlier = mailbox.get().threads.find((r) => r.id === 't-snoozed')!.snoozedUntilMs;
    mailbox.chooseMailbox({ kind: 'inbox' });
    await until(() => mailbox.get().listLoaded);
    const wakeAt = Date.now() + 86_400_000;
    // a snoozed row found by search and a row of the Inbox, snoozed together
    mailbox.dispatch({ type: 'searchQuery', query: 'conversation' });
    mailbox.dispatch({ type: 'searchResults', query: 'conversation', results: [mailbox.get().threads[0]!, { ...mailbox.get().threads[0]!, id: 't-snoozed', snoozedUntilMs: earlier }] });
    const first = mailbox.get().threads[0]!.id;
    await mailbox.snooze(wakeAt, [first, 't-snoozed']);
    expect(notices.get()?.message).toMatch(/^Snoozed until /);
    await mailbox.undo();
    expect(calls('triage.snooze').slice(1)).toEqual([
      { threadIds: [first], untilMs: null },
      { threadIds: ['t-snoozed'], untilMs: earlier },
    ]);
  });

  it('snoozing inside Snoozed keeps the rows and refreshes them with their new times', async () => {
    const { mailbox, calls } = await setup();
    mailbox.chooseMailbox({ kind: 'snoozed' });
    await until(() => mailbox.get().listLoaded);
    const later = Date.now() + 5 * 86_400_000;
    const lists = calls('threads.list').length;
    await mailbox.snooze(later, ['t-snoozed']);
    expect(mailbox.get().threads.map((r) => r.id)).toEqual(['t-snoozed']);
    expect(calls('threads.list').length).toBe(lists + 1);
    expect(mailbox.get().threads[0]!.snoozedUntilMs).toBe(later);
  });

  it('dropThreads does nothing in Archive, while searching or for rows not shown', async () => {
    const { mailbox, ids } = await setup();
    const before = ids();
    mailbox.dropThreads(['nope']);
    expect(ids()).toEqual(before);
    mailbox.dropThreads([before[0]!]);
    expect(ids()).toEqual(before.slice(1));
    mailbox.chooseMailbox({ kind: 'archive' });
    await until(() => mailbox.get().listLoaded);
    mailbox.dropThreads(['t-archived']);
    expect(ids()).toEqual(['t-archived']);
  });
});

describe('events', () => {
  it('picture permissions ask once and load the body again with pictures', async () => {
    const { mailbox, calls } = await setup();
    mailbox.open('t-welcome');
    await until(() => mailbox.get().bodies['m-welcome-3'] !== undefined);
    await mailbox.loadImages('m-welcome-3');
    expect(calls('images.loadMessage')).toEqual([{ id: 'm-welcome-3' }]);
    expect(calls('message.body').at(-1)).toEqual({ id: 'm-welcome-3', loadImages: true, dark: false });
  });
});

describe('the first open', () => {
  it('opens an unread conversation on its first unseen message even when the record answers last', async () => {
    const { engine, mailbox, calls } = await setup();
    const welcome = (engine as any).mail.threads.find((t: { id: string }) => t.id === 't-welcome');
    welcome.messages[0].isSeen = false; // the oldest and the newest are unread
    const release = engine.hold('thread.open');
    mailbox.open('t-welcome');
    expect(mailbox.get().threads.find((r) => r.id === 't-welcome')!.unreadCount).toBe(0);
    for (let i = 0; i < 20; i++) await settle();
    release();
    await until(() => mailbox.get().bodies['m-welcome-1'] !== undefined);
    expect(mailbox.get().expandedId).toBe('m-welcome-1');
    await until(() => calls('messages.setSeen').length === 1);
    const order = engine.calls.map((c) => c.name).filter((n) => n === 'thread.open' || n === 'messages.setSeen');
    expect(order).toEqual(['thread.open', 'messages.setSeen']);
  });
});

describe('folder checks', () => {
  it('asks the back end to check the folders behind a mailbox when it opens and on Get New Mail', async () => {
    const { mailbox, calls } = await setup();
    const cases: Array<[Parameters<MailboxController['chooseMailbox']>[0], string[]]> = [
      [{ kind: 'junk' }, ['6F1C2A4E-F4', 'A3D4E5F6-F4']],
      [{ kind: 'folder', id: 'A3D4E5F6-F3' }, ['A3D4E5F6-F3']],
      [{ kind: 'folder', id: 'unknown-folder' }, ['unknown-folder']],
      // every pass of the worker checks these already
      [{ kind: 'folder', id: '6F1C2A4E-F0' }, []],
      [{ kind: 'sent' }, []],
      [{ kind: 'inbox' }, []],
    ];
    for (const [chosen, folders] of cases) {
      const before = calls('sync.folder').length;
      mailbox.chooseMailbox(chosen);
      await settle();
      expect(calls('sync.folder').slice(before), JSON.stringify(chosen)).toEqual(folders.map((id) => ({ id })));
      mailbox.getNewMail();
      await settle();
      expect(calls('sync.folder').slice(before + folders.length), `F5 in ${JSON.stringify(chosen)}`).toEqual(folders.map((id) => ({ id })));
    }
    // choosing the mailbox that is already shown asks nothing more
    const before = calls('sync.folder').length;
    mailbox.chooseMailbox({ kind: 'inbox' });
    mailbox.chooseMailbox({ kind: 'trash' });
    mailbox.chooseMailbox({ kind: 'trash' });
    await settle();
    expect(calls('sync.folder').slice(before)).toEqual([{ id: '6F1C2A4E-F5' }, { id: 'A3D4E5F6-F5' }]);
  });
});
