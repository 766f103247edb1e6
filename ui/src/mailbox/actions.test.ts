import { describe, expect, it, test } from 'vitest';
import { acceptedDrop, actionContext, draggedIds, availableActions, dropFitsAccount, swipePrefs, swipeRelease, swipeSides, touchSwipeStarts } from './actions';
import { filterEntries, matchScore, readsLikeQuestion } from './palette';
import { initialState, reduce, type Mailbox, type MailboxState, type ThreadSummary } from './state';
import { attachmentKind, isBlockedAttachment, listDate, longRelative, namedNotice, sizeText, snoozeTimeText, visibleFileName } from './format';
import { applyLanguage } from '../i18n/language';

const row = (id: string, extra: Partial<ThreadSummary> = {}): ThreadSummary => ({
  id, subject: id, participants: [], dateMs: 0, unreadCount: 0, isFlagged: false, isPinned: false, isPhishing: false,
  summary: null, snippet: '', messageCount: 1, hasAttachments: false, snoozedUntilMs: null, signInCode: null, hygiene: null,
  accountIds: ['a'], ...extra,
});

function stateIn(mailbox: Mailbox, selected: string[], query = ''): MailboxState {
  let s = reduce(initialState(), { type: 'mailbox', mailbox });
  s = reduce(s, { type: 'threads', mailbox, threads: [row('a', { unreadCount: 1 }), row('b', { isFlagged: true }), row('c', { isFlagged: true })] });
  if (query) s = reduce(s, { type: 'searchQuery', query });
  for (const id of selected) s = reduce(s, { type: 'click', id, mode: 'toggle' });
  return s;
}
const titles = (s: MailboxState) => availableActions(actionContext(s)).map((a) => a.title(actionContext(s)));

describe('conversation actions', () => {
  it('in Junk the move-to-Inbox action reads "Not Junk"; while searching "Move to Inbox"', () => {
    expect(titles(stateIn({ kind: 'junk' }, ['a']))).toContain('Not Junk');
    const searching = titles(stateIn({ kind: 'junk' }, ['a'], 'lunch'));
    expect(searching).toContain('Move to Inbox');
    expect(searching).not.toContain('Not Junk');
  });

  it('with three conversations selected there is no Reply, but there is Archive', () => {
    const t = titles(stateIn({ kind: 'inbox' }, ['a', 'b', 'c']));
    expect(t).not.toContain('Reply');
    expect(t).toContain('Archive');
    expect(t).not.toContain('Move to Inbox');
  });

  test.each([
    ['archive', 'Archive', false],
    ['sent', 'Mute Conversation', false],
    ['trash', 'Snooze…', false],
    ['inbox', 'Snooze…', true],
  ] as const)('in %s, %s offered: %s', (kind, title, offered) => {
    expect(titles(stateIn({ kind } as Mailbox, ['a'])).includes(title)).toBe(offered);
  });

  it('read and flag titles follow the targets', () => {
    expect(titles(stateIn({ kind: 'inbox' }, ['a', 'b']))).toEqual(expect.arrayContaining(['Mark as Read', 'Flag']));
    expect(titles(stateIn({ kind: 'inbox' }, ['b', 'c']))).toEqual(expect.arrayContaining(['Mark as Unread', 'Unflag']));
  });

  it('offers nothing without targets', () => {
    expect(titles(stateIn({ kind: 'inbox' }, []))).toEqual([]);
  });
});

describe('swipes', () => {
  const sides = swipeSides(swipePrefs(null, 'linux'), () => true);
  test.each([
    ['50 % toward the two-action side stays open at 144 px', -180, { kind: 'open', offset: -144 }],
    ['61 % runs the first action', -220, { kind: 'run', action: 'archive' }],
    ['60 % exactly does not run', -216, { kind: 'open', offset: -144 }],
    ['a short swipe closes', -60, { kind: 'close' }],
    ['to the right past 60 % toggles read', 220, { kind: 'run', action: 'toggleRead' }],
    ['to the right half a button stays open', 40, { kind: 'open', offset: 72 }],
  ] as const)('%s', (_, offset, expected) => {
    expect(swipeRelease(offset, 360, sides)).toEqual(expected);
  });

  it('drops "none", repeats and unavailable actions; unknown choices take the default', () => {
    expect(swipeSides({ left: 'archive', leftSecond: 'archive', right: 'none' }, () => true)).toEqual({ left: ['archive'], right: [] });
    expect(swipeSides(swipePrefs({ left: 'bogus' }, 'linux'), (id) => id !== 'archive').left).toEqual(['delete']);
    expect(swipePrefs(null, 'android')).toEqual({ left: 'archive', leftSecond: 'snooze', right: 'none' });
    expect(swipeRelease(-300, 360, { left: [], right: ['toggleRead'] })).toEqual({ kind: 'close' });
  });

  test.each([
    [12, 8, true],
    [11, 0, false],
    [15, 11, false],
    [-30, 20, true],
  ])('touch travel %i, %i starts a swipe: %s', (dx, dy, starts) => {
    expect(touchSwipeStarts(dx, dy)).toBe(starts);
  });
});

describe('drag and drop', () => {
  it('accepts only the ids of a drag that started in this page', () => {
    expect(acceptedDrop(['a', 'b'], '["a","b"]')).toEqual(['a', 'b']);
    expect(acceptedDrop(null, '["a","b"]')).toBeNull();
    expect(acceptedDrop(['a'], '["a","x"]')).toBeNull();
    expect(acceptedDrop(['a'], 'not json')).toBeNull();
    expect(acceptedDrop(['a'], '{"0":"a"}')).toBeNull();
  });

  // A drag carries only rows on screen: a selected row a newer search answer (or a filter)
  // leaves out stays behind; a row outside the selection goes alone.
  it.each<[string, (s: MailboxState) => MailboxState, string, string[]]>([
    ['the selection, all shown', (s) => s, 'a', ['a', 'b']],
    ['a row outside the selection', (s) => s, 'c', ['c']],
    ['a selected row the search no longer shows', (s) => reduce(s, { type: 'searchResults', query: 'x', results: [row('a'), row('c')] }), 'a', ['a']],
    ['a selected row the filter hides', (s) => ({ ...s, filter: 'flagged' as const }), 'b', ['b']],
  ])('a drag carries %s', (_what, change, from, carried) => {
    let s = stateIn({ kind: 'inbox' }, [], 'x');
    s = reduce(s, { type: 'searchResults', query: 'x', results: [row('a'), row('b', { isFlagged: true }), row('c')] });
    s = reduce(s, { type: 'click', id: 'a', mode: 'toggle' });
    s = reduce(s, { type: 'click', id: 'b', mode: 'toggle' });
    expect(draggedIds(change(s), from)).toEqual(carried);
  });

  it('a drop on an account folder needs every conversation visible and of that account only', () => {
    const rows = [row('a', { accountIds: ['x'] }), row('b', { accountIds: ['y'] }), row('c', { accountIds: ['x', 'y'] })];
    expect(dropFitsAccount(['a'], rows, 'x')).toBe(true);
    expect(dropFitsAccount(['a', 'b'], rows, 'x')).toBe(false);
    expect(dropFitsAccount(['c'], rows, 'x')).toBe(false);
    expect(dropFitsAccount(['gone'], rows, 'x')).toBe(false);
  });
});

describe('palette matching', () => {
  it('arch lists Archive first; characters must come in order', () => {
    const entries = [{ id: 'search', label: 'Search all mail' }, { id: 'archive', label: 'Archive' }, { id: 'goArchive', label: 'Go to Archive' }];
    expect(filterEntries(entries, 'arch').map((e) => e.id)).toEqual(['archive', 'goArchive', 'search']);
    expect(matchScore('hcra', 'Archive')).toBeNull();
  });

  it('ignores accents and case and keeps ties in order', () => {
    expect(matchScore('ETE', 'été')).not.toBeNull();
    expect(filterEntries([{ id: '1', label: 'ab' }, { id: '2', label: 'ab' }], 'ab').map((e) => e.id)).toEqual(['1', '2']);
  });

  test.each([
    ['when is the dentist', true],
    ['lunch?', true],
    ['whence', false],
    ['invoice', false],
  ])('"%s" reads like a question: %s', (q, yes) => {
    expect(readsLikeQuestion(q)).toBe(yes);
  });
});

describe('attachments', () => {
  test.each([
    ['invoice\u202Efdp.exe', 'application/octet-stream', true],
    ['report.pdf', 'application/pdf', false],
    ['setup.EXE. . ', 'application/octet-stream', true],
    ['archive.tar.gz', 'application/gzip', false],
    ['notes', 'application/x-sh', true],
    ['script.py', 'text/plain', true],
    ['s\u200Bcript.j\u00ADs', 'text/plain', true],
  ])('%j (%s) blocked: %s', (name, type, blocked) => {
    expect(isBlockedAttachment(name, type)).toBe(blocked);
  });

  it('shows names without invisible characters, and kinds and sizes as the list writes them', () => {
    expect(visibleFileName('invoice\u202Efdp.exe')).toBe('invoicefdp.exe');
    expect(attachmentKind('photo.jpg', 'image/jpeg')).toBe('JPG image');
    expect(attachmentKind('README', 'text/plain')).toBe('text/plain');
    expect(sizeText(999, 'en')).toBe('999 bytes');
    expect(sizeText(1500, 'en')).toBe('1.5 KB');
    expect(sizeText(340_000, 'en')).toBe('340 KB');
    expect(sizeText(1_234_567, 'en')).toBe('1.2 MB');
    expect(sizeText(45_000_000, 'en')).toBe('45.0 MB');
  });
});

// A long subject is cut where a character the reader sees ends: 59 letters and then a character of
// several code points across the 60th, which a cut by code points split (a bare hand without its
// skin tone, a man without his family, a letter without its accents, half a flag). One that ends
// at the 60th stays.
describe('notice subjects', () => {
  const lead = 'x'.repeat(59);
  test.each([
    ['an emoji with a skin tone', '\u{1F44D}\u{1F3FD}', lead],
    ['a joined family', '\u{1F468}\u200D\u{1F469}\u200D\u{1F467}', lead],
    ['a letter with two combining marks', 'e\u0301\u0323', lead],
    ['a flag', '\u{1F1EB}\u{1F1F7}', lead],
    ['a letter that ends at the limit', 'y\u{1F44D}\u{1F3FD}', lead + 'y'],
  ])('%s across the limit goes whole or stays whole', (_what, cluster, kept) => {
    expect(namedNotice('Archived', 1, lead + cluster + ' and more words after it')).toBe(`Archived: “${kept}…”`);
  });

  test.each([
    ['the Arabic letter mark', '\u061C'],
    ['a right-to-left override', '\u202E'],
    ['a right-to-left isolate', '\u2067'],
    ['a right-to-left mark', '\u200F'],
  ])('%s reorders nothing in the notice', (_what, mark) => {
    expect(namedNotice('Archived', 1, `Invoice ${mark}fdp.exe`)).toBe('Archived: “Invoice fdp.exe”');
  });

  it('a first character longer than the limit on its own is still cut to it', () => {
    const message = namedNotice('Archived', 1, 'Z' + '\u0301'.repeat(500));
    expect([...message].length).toBe([...'Archived: “…”'].length + 60);
  });
});

// One clock face throughout: the list's "1:56 PM" beside the snooze dialog's "8:00 AM", never "01:56 PM".
describe('times', () => {
  test.each([
    ['en-US', 13, 56, '1:56 PM'],
    ['en-US', 8, 0, '8:00 AM'],
    ['en-GB', 13, 56, '13:56'],
  ])('%s: %i:%i reads %s in the list and in the long form', async (locale, hour, minute, text) => {
    await applyLanguage('en', [locale]);
    const today = new Date(2026, 2, 10, hour, minute).getTime();
    const now = new Date(2026, 2, 10, 23, 0);
    expect(listDate(today, now)).toBe(text);
    expect(longRelative(today, now)).toBe(`Today, ${text}`);
    expect(snoozeTimeText(today)).toContain(text);
    await applyLanguage('en', []);
  });
});
