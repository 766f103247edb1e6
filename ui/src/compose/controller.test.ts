// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, test, vi } from 'vitest';
import type { Bridge } from '../bridge/backend';
import { NoticeStore } from '../bridge/notices';
import { MemoryStore } from '../bridge/storage';
import { EventRouter } from '../bridge/events';
import { oneLine } from '../view/compose/files';
import { ComposeController, TABS_KEY } from './controller';
import { STARTERS } from './drafts';
import type { Draft } from './types';

type Handler = (args: any) => unknown;

function draft(extra: Partial<Draft> = {}): Draft {
  return {
    id: 'd1', accountId: 'a1', identityId: 'i1', to: [], cc: [], bcc: [], subject: '', body: '<div class="quillmarch-signature"><p>Ana</p></div>',
    format: 'rich', isPlainText: false, markdownSource: null, quotedHtml: null, attachments: [], replyThreadId: null,
    remindIfNoReplyByMs: null, state: 'editing', initialField: 'to', sendAtMs: null, lastError: null, ...extra,
  };
}

// A bridge whose commands answer from handlers (a missing one answers null) and are logged.
function rig(handlers: Record<string, Handler> = {}, storage = new MemoryStore()) {
  const calls: { name: string; args: any }[] = [];
  const bridge = {
    kind: 'mock',
    async call(name: string, args: unknown = null) {
      calls.push({ name, args: structuredClone(args) });
      const h = handlers[name];
      return h ? await h(args) : name.endsWith('.list') || name === 'compose.checks' ? [] : null;
    },
    subscribe: () => () => {},
    windowOp() {},
  } as unknown as Bridge;
  const notices = new NoticeStore({ setTimeout: () => 0, clearTimeout: () => {} });
  const dropThreads = vi.fn();
  const fullRefresh = vi.fn();
  const controller = new ComposeController({ bridge, notices, storage, dropThreads, fullRefresh, now: () => Date.now() });
  const named = (name: string) => calls.filter((c) => c.name === name).map((c) => c.args);
  return { controller, calls, named, notices, storage, dropThreads, fullRefresh };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2026-03-02T09:00:00Z'));
});
afterEach(() => vi.useRealTimers());

describe('autosaving', () => {
  test.each<[string, number[], { local: number; mirrored: number }]>([
    ['one character, then 1 s of quiet: a local save', [1000], { local: 1, mirrored: 0 }],
    ['one character, then 5 s: mirrored too', [5000], { local: 1, mirrored: 1 }],
    ['typing again at 4 s restarts both timers', [4000, -1, 4000], { local: 2, mirrored: 0 }],
    ['... and the mirror follows 5 s after the last change', [4000, -1, 5000], { local: 2, mirrored: 1 }],
  ])('%s', async (_, steps, expected) => {
    const { controller, named } = rig();
    const key = controller.openDraft(draft());
    const saver = controller.tab(key)!.saver;
    saver.change({ ...saver.draft, subject: 'a' });
    for (const step of steps) {
      if (step < 0) saver.change({ ...saver.draft, subject: saver.draft.subject + 'b' });
      else await vi.advanceTimersByTimeAsync(step);
    }
    const saves = named('compose.save');
    expect(saves.filter((s) => !s.mirror).length).toBe(expected.local);
    expect(saves.filter((s) => s.mirror).length).toBe(expected.mirrored);
  });

  it('sends the record back whole, keys it does not edit included', async () => {
    const { controller, named } = rig();
    const key = controller.openDraft(draft({ sendAtMs: 5, lastError: 'x', futureKey: { a: 1 } }));
    const saver = controller.tab(key)!.saver;
    saver.change({ ...saver.draft, subject: 'Hi' });
    await vi.advanceTimersByTimeAsync(1000);
    expect(named('compose.save')[0].draft).toMatchObject({ sendAtMs: 5, lastError: 'x', futureKey: { a: 1 }, subject: 'Hi' });
  });

  // The back end removes a stored file a save doesn't list only when the window was shown it, so
  // that a file another caller attached since the window read the draft stays.
  it('names every file the draft has shown here, those removed since included, in its saves and its send', async () => {
    const { controller, named } = rig({ 'compose.send': () => ({ scheduled: false, sendAtMs: Date.now() + 10_000, draftId: 'd1', archive: null }) });
    const file = (id: string) => ({ id, filename: `${id}.txt`, mimeType: 'text/plain', size: 2, contentId: null });
    const key = controller.openDraft(draft({ to: [{ name: '', address: 'bo@example.com' }], attachments: [file('A1'), file('A2')] }));
    const saver = controller.tab(key)!.saver;
    saver.change({ ...saver.draft, attachments: [file('A2'), file('B1')] });
    saver.change({ ...saver.draft, attachments: [file('B1')] });
    await vi.advanceTimersByTimeAsync(1000);
    expect(named('compose.save')[0]).toMatchObject({ mirror: false, shownAttachments: ['A1', 'A2', 'B1'] });
    expect(named('compose.save')[0].draft.attachments.map((a: any) => a.id)).toEqual(['B1']);
    await controller.send(key);
    expect(named('compose.send')[0].shownAttachments).toEqual(['A1', 'A2', 'B1']);
  });

  it('shows a failed save on the tab and tries again with the next change', async () => {
    let fail = true;
    const { controller, named } = rig({ 'compose.save': () => (fail ? Promise.reject({ message: 'Disk full' }) : null) });
    const key = controller.openDraft(draft());
    const saver = controller.tab(key)!.saver;
    saver.change({ ...saver.draft, subject: 'a' });
    await vi.advanceTimersByTimeAsync(1000);
    expect(controller.tab(key)!.error).toBe('Disk full');
    expect(saver.unsaved).toBe(true);
    fail = false;
    saver.change({ ...saver.draft, subject: 'ab' });
    await vi.advanceTimersByTimeAsync(1000);
    expect(controller.tab(key)!.error).toBeNull();
    expect(named('compose.save').at(-1).draft.subject).toBe('ab');
  });

  it('saveAll saves with the mirror, or answers timedOut after 1.5 s', async () => {
    let release!: () => void;
    const { controller } = rig({ 'compose.save': () => new Promise<void>((done) => (release = done)) });
    const key = controller.openDraft(draft());
    controller.tab(key)!.saver.change({ ...draft(), subject: 'x' });
    const answer = controller.saveAll();
    await vi.advanceTimersByTimeAsync(1500);
    expect(await answer).toBe('timedOut');
    release();
  });
});

describe('opening and closing', () => {
  it('keeps one tab for a draft opened twice, and titles tabs by kind', async () => {
    const { controller } = rig();
    const first = controller.openDraft(draft());
    controller.tuck();
    expect(controller.openDraft(draft())).toBe(first);
    expect(controller.get().tabs.length).toBe(1);
    expect(controller.get().active).toBe(first);
    controller.openDraft(draft({ id: 'd2', replyThreadId: 't1' }));
    controller.openDraft(draft({ id: 'd3', replyThreadId: 't1', quotedHtml: '<p data-quillmarch-own="forward">x</p>' }));
    expect(controller.get().tabs.map((t) => t.title)).toEqual(['New message', 'Reply', 'Forward']);
    expect(JSON.parse(controller['deps'].storage!.getItem(TABS_KEY)!)).toEqual(['d1', 'd2', 'd3']);
  });

  test.each<[string, Partial<Draft>, boolean, string]>([
    ['an untouched new message is deleted', {}, true, 'compose.discard'],
    ['a reopened draft with only a signature and a quote is deleted', { quotedHtml: '<p>q</p>', body: '<p data-quillmarch-own="reply">On Monday Bo wrote:</p><blockquote>old</blockquote><div class="quillmarch-signature">Ana</div>' }, false, 'compose.discard'],
    ['one with a subject is kept in Drafts', { subject: 'Plan' }, false, 'compose.save'],
    ['one with a word in the body is kept', { body: '<div>hi</div>' }, false, 'compose.save'],
  ])('close: %s', async (_, fields, fresh, expected) => {
    const { controller, calls } = rig();
    const key = controller.openDraft(draft(), { fresh });
    if (Object.keys(fields).length) controller.tab(key)!.saver.change(draft(fields));
    await controller.close(key);
    expect(controller.get().tabs).toEqual([]);
    expect(calls.map((c) => c.name).filter((n) => n.startsWith('compose.'))).toEqual([expected]);
  });

  it('keeps the tab with its error when the last save fails, so nothing typed is lost', async () => {
    const { controller } = rig({ 'compose.save': () => Promise.reject({ message: 'The mail database failed: locked' }) });
    const key = controller.openDraft(draft());
    controller.tab(key)!.saver.change(draft({ subject: 'Important' }));
    await controller.close(key);
    const tab = controller.tab(key)!;
    expect(tab.error).toBe('The mail database failed: locked');
    expect(tab.saver.draft.subject).toBe('Important');
    expect(tab.saver.stopped).toBe(false);
  });

  it('restores the stored tabs once, none active, skipping garbage and drafts no longer in editing', async () => {
    const storage = new MemoryStore();
    storage.setItem(TABS_KEY, JSON.stringify(['d1', 42, null, 'd1', 'gone', 'queued']));
    const { controller, named } = rig(
      {
        'compose.open': ({ id }) => (id === 'gone' ? Promise.reject({ message: 'No such draft.' }) : draft({ id, state: id === 'queued' ? 'queued' : 'editing' })),
      },
      storage,
    );
    await controller.restore();
    await controller.restore();
    expect(named('compose.open').map((a) => a.id)).toEqual(['d1', 'gone', 'queued']);
    expect(controller.get().tabs.map((t) => t.draftId)).toEqual(['d1']);
    expect(controller.get().active).toBeNull();
    expect(JSON.parse(storage.getItem(TABS_KEY)!)).toEqual(['d1']);
    await controller.close(controller.get().tabs[0]!.key);
    expect(storage.getItem(TABS_KEY)).toBeNull();
  });

  test.each(['not json', '{"a":1}', '"d1"'])('a stored list of %j counts as empty', async (stored) => {
    const storage = new MemoryStore();
    storage.setItem(TABS_KEY, stored);
    const { controller, named } = rig({}, storage);
    await controller.restore();
    expect(named('compose.open')).toEqual([]);
  });
});

describe('sending', () => {
  const sendAnswer = (extra = {}) => ({ 'compose.send': ({ draft: d }: any) => ({ scheduled: false, sendAtMs: Date.now() + 10_000, draftId: d.id, archive: null, ...extra }) });

  it('waits for the pending save, sends the newest text, and offers undo for the undo delay', async () => {
    let release!: () => void;
    const { controller, calls, notices } = rig({ ...sendAnswer(), 'compose.save': () => new Promise<void>((done) => (release = done)) });
    const key = controller.openDraft(draft({ to: [{ name: '', address: 'b@x.org' }] }));
    const saver = controller.tab(key)!.saver;
    saver.change({ ...saver.draft, subject: 'first' });
    void saver.flush(false);
    saver.change({ ...saver.draft, subject: 'newest' });
    const sending = controller.send(key);
    await settle();
    expect(calls.map((c) => c.name)).not.toContain('compose.send');
    release();
    await sending;
    await settle();
    expect(calls.filter((c) => c.name === 'compose.send')[0].args).toMatchObject({ draft: { subject: 'newest' }, archiveThread: false });
    expect(calls.findIndex((c) => c.name === 'compose.send')).toBeGreaterThan(calls.findIndex((c) => c.name === 'compose.save'));
    expect(notices.get()).toMatchObject({ message: 'Sending…', seconds: 10, undo: { kind: 'send', draftId: 'd1' } });
    expect(controller.get().tabs).toEqual([]);
    expect(controller.sentHere.has('d1')).toBe(true);
  });

  test.each<[string, unknown, string | null]>([
    ['Undo in time brings the tab back', draft({ subject: 'back' }), null],
    ['Undo after the back end sent it', null, 'Already sent'],
  ])('%s', async (_, answer, notice) => {
    const { controller, notices } = rig({ ...sendAnswer(), 'compose.undoSend': () => answer });
    const key = controller.openDraft(draft());
    await controller.send(key);
    await controller.undoSend(notices.get()!.undo!);
    expect(controller.get().tabs.map((t) => t.saver.draft.subject)).toEqual(notice ? [] : ['back']);
    if (notice) expect(notices.get()?.message).toBe(notice);
    expect(controller.sentHere.has('d1')).toBe(false);
  });

  it('a send-and-archive of a reply drops the row, and its undo brings it back', async () => {
    const token = { rowIds: ['r'], description: 'Archived', kind: 'move', count: 1, folderName: null };
    const { controller, notices, named, dropThreads, fullRefresh } = rig({ ...sendAnswer({ archive: token }), 'compose.undoSend': () => draft({ replyThreadId: 't7' }) });
    const key = controller.openDraft(draft({ replyThreadId: 't7' }));
    await controller.send(key, { archive: true });
    expect(named('compose.send')[0].archiveThread).toBe(true);
    expect(dropThreads).toHaveBeenCalledWith(['t7']);
    await controller.undoSend(notices.get()!.undo!);
    expect(named('triage.undo')).toEqual([token]);
    expect(fullRefresh).toHaveBeenCalled();
  });

  it('archives only replies', async () => {
    const { controller, named } = rig(sendAnswer());
    await controller.send(controller.openDraft(draft()), { archive: true });
    expect(named('compose.send')[0].archiveThread).toBe(false);
  });

  it('a scheduled send says when', async () => {
    const at = new Date('2026-03-03T15:30:00Z').getTime();
    const { controller, notices, named } = rig({ 'compose.send': () => ({ scheduled: true, sendAtMs: at, draftId: 'd1', archive: null }) });
    await controller.send(controller.openDraft(draft()), { sendAtMs: at });
    expect(named('compose.send')[0].sendAtMs).toBe(at);
    expect(notices.get()?.message).toMatch(/^Scheduled for Tue/);
    expect(controller.sentHere.size).toBe(0);
  });

  it('a failed send keeps the composer with the error and saving again', async () => {
    const { controller } = rig({ 'compose.send': () => Promise.reject({ message: 'No account to send from.' }) });
    const key = controller.openDraft(draft());
    await controller.send(key);
    expect(controller.tab(key)!.error).toBe('No account to send from.');
    expect(controller.tab(key)!.saver.stopped).toBe(false);
  });

  test.each<[string, string[][], string]>([
    ['one recipient: the first word of the name', [['bo@x.org'], ['BO@x.org']], 'Bo'],
    ['several: these recipients', [['bo@x.org'], ['cy@x.org']], 'These Recipients'],
  ])('the checks sheet names whom: %s', async (_, recipients, whom) => {
    const issues = recipients.map((r) => ({ check: 'sensitive', title: 'T', detail: 'D', recipients: r }));
    const { controller, named } = rig({ ...sendAnswer(), 'compose.checks': () => issues });
    const key = controller.openDraft(draft({ to: [{ name: 'Bo Berg', address: 'bo@x.org' }, { name: '', address: 'cy@x.org' }] }));
    await controller.send(key);
    expect(controller.get().sheet).toMatchObject({ key, whom });
    expect(named('compose.send')).toEqual([]);
    await controller.resolveChecks('quiet');
    expect(named('compose.quietChecks')).toEqual([{ issues }]);
    expect(named('compose.send').length).toBe(1);
  });

  it('Fix sends nothing; a failed check shows in the composer', async () => {
    let checks: () => unknown = () => [{ check: 'attachment', title: 'T', detail: 'D', recipients: [] }];
    const { controller, named } = rig({ 'compose.checks': () => checks() });
    const key = controller.openDraft(draft());
    await controller.send(key);
    await controller.resolveChecks('fix');
    expect(controller.get().sheet).toBeNull();
    checks = () => Promise.reject({ message: 'Checks failed.' });
    await controller.send(key);
    expect(controller.tab(key)!.error).toBe('Checks failed.');
    expect(named('compose.send')).toEqual([]);
  });
});

describe('identities and templates', () => {
  const identity = (host: string | null) => ({ id: 'i1', accountId: 'a1', name: 'Ana', address: 'ana@x.org', replyTo: null, signatureHtml: '', isDefault: true, smtp: host ? { host, port: 587, security: 'startTls' as const } : null, smtpUsername: null });

  it('saves the identity before its relay password', async () => {
    const { controller, calls } = rig();
    expect(await controller.saveIdentity(identity('relay.x.org'), 'pw')).toBe(true);
    expect(calls.map((c) => c.name)).toEqual(['identities.list', 'identities.save', 'identities.setRelayPassword', 'identities.list']);
  });

  it('stores no password when the save is refused', async () => {
    const { controller, named } = rig({ 'identities.save': () => Promise.reject({ message: 'Enter an email address.' }) });
    expect(await controller.saveIdentity(identity('evil.example'), 'pw')).toBe(false);
    expect(named('identities.setRelayPassword')).toEqual([]);
  });

  it('puts the previous identity back when the password for a changed relay cannot be stored', async () => {
    const { controller, named, notices } = rig({ 'identities.list': () => [identity('old.x.org')], 'identities.setRelayPassword': () => Promise.reject({ message: 'The keyring is locked.' }) });
    await controller.loadIdentities();
    expect(await controller.saveIdentity(identity('new.x.org'), 'pw')).toBe(false);
    expect(named('identities.save').map((i) => i.smtp.host)).toEqual(['new.x.org', 'old.x.org']);
    expect(notices.get()?.message).toBe('The keyring is locked.');
  });

  it('shows unchanged starters in the interface language and changed ones as they are', async () => {
    const changed = { ...STARTERS[1]!, name: 'My follow-up' };
    const { controller } = rig({ 'templates.list': () => [STARTERS[0], changed] });
    await controller.loadTemplates();
    expect(controller.get().templates).toEqual([STARTERS[0], changed]);
    expect(STARTERS[1]!.bodyHtml).toBe('<div>Thanks for your time today. A quick summary:</div><div><br></div><div>• [What we agreed]</div><div>• [Who does what, by when]</div><div><br></div><div>Let me know if I missed anything.</div>');
  });
});

it('the reply reminder notice names who, what and how long', () => {
  const { controller, notices } = rig();
  const now = Date.now();
  controller.replyReminder({ kind: 'replyReminder', threadId: 't1', subject: 'Plan', recipient: { name: '', address: 'bo@x.org' }, sentAtMs: now - 3 * 86_400_000, automatic: false });
  expect(notices.get()).toMatchObject({ message: 'bo@x.org · Plan · No reply for 3 days', seconds: 12, action: { kind: 'remindAgain', threadId: 't1' } });
  controller.replyReminder({ kind: 'replyReminder', threadId: null, subject: '', recipient: null, sentAtMs: now - 30 * 60_000, automatic: false });
  expect(notices.get()).toMatchObject({ message: 'No reply yet · No reply for an hour' });
  expect(notices.get()!.action).toBeUndefined();
});

describe('the send events', () => {
  it('says "Sent" once for a draft sent here, and nothing after it failed', async () => {
    const { controller, notices } = rig({ 'compose.send': ({ draft: d }: any) => ({ scheduled: false, sendAtMs: Date.now() + 5000, draftId: d.id, archive: null }) });
    const router = new EventRouter(notices, { sentHere: (id) => controller.takeSentHere(id), forgetSent: (id) => controller.forgetSent(id) });
    await controller.send(controller.openDraft(draft({ id: 'a' })));
    await controller.send(controller.openDraft(draft({ id: 'b' })));
    // b's undo notice is up: a's "Sent" would replace it
    router.route({ kind: 'sent', draftId: 'a' });
    expect(notices.get()?.message).toBe('Sending…');
    await controller.send(controller.openDraft(draft({ id: 'a2' })));
    notices.dismiss();
    router.route({ kind: 'sent', draftId: 'a2' });
    expect(notices.get()?.message).toBe('Sent');
    notices.dismiss();
    router.route({ kind: 'sent', draftId: 'a2' });
    expect(notices.get()).toBeNull();
    router.route({ kind: 'sendFailed', draftId: 'b', message: 'Mailbox full' });
    expect(notices.get()?.message).toBe('Not sent: Mailbox full');
    notices.dismiss();
    router.route({ kind: 'sent', draftId: 'b' });
    expect(notices.get()).toBeNull();
  });
});

test.each<[string, string]>([
  ['report\n.pdf', 'report .pdf'],
  ['\u202egnp.exe', 'gnp.exe'],
  ['a\u2028b\u0000c', 'a b c'],
])('an outside name %j shows as one line', (name, shown) => {
  expect(oneLine(name)).toBe(shown);
});
