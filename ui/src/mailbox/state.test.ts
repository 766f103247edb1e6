import { describe, expect, it, test } from 'vitest';
import { initialState, nextAfterRemoval, rangeSelection, reduce, targets, visibleRows, type Action, type MailboxState, type ThreadSummary } from './state';

const row = (id: string, extra: Partial<ThreadSummary> = {}): ThreadSummary => ({
  id, subject: id, participants: [], dateMs: 0, unreadCount: 0, isFlagged: false, isPinned: false, isPhishing: false,
  summary: null, snippet: '', messageCount: 1, hasAttachments: false, snoozedUntilMs: null, signInCode: null, hygiene: null,
  accountIds: ['a'], ...extra,
});
const rows = (...ids: string[]) => ids.map((id) => row(id));
const run = (s: MailboxState, ...actions: Action[]) => actions.reduce(reduce, s);
const listed = (...ids: string[]) => run(initialState(), { type: 'threads', mailbox: { kind: 'inbox' }, threads: rows(...ids) });

describe('next row after a removal', () => {
  test.each([
    ['last row archived, below: the row above', ['a', 'b', 'c'], ['c'], 'c', 'below', 'b'],
    ['middle row, below', ['a', 'b', 'c'], ['b'], 'b', 'below', 'c'],
    ['middle row, above', ['a', 'b', 'c'], ['b'], 'b', 'above', 'a'],
    ['first row, above: the row below', ['a', 'b', 'c'], ['a'], 'a', 'above', 'b'],
    ['nothing opens with "nothing"', ['a', 'b', 'c'], ['b'], 'b', 'nothing', null],
    ['the open one not removed stays', ['a', 'b', 'c'], ['a', 'c'], 'b', 'nothing', 'b'],
    ['nothing open: from the first removed row', ['a', 'b', 'c', 'd'], ['b', 'c'], null, 'below', 'd'],
    ['everything removed', ['a', 'b'], ['a', 'b'], 'a', 'below', null],
  ] as const)('%s', (_, ids, removed, open, after, expected) => {
    expect(nextAfterRemoval(rows(...ids), removed, open, after)).toBe(expected);
  });
});

describe('range selection', () => {
  test.each([
    ['from the anchor down', 'b', null, 'd', ['b', 'c', 'd']],
    ['from the anchor up', 'd', null, 'b', ['b', 'c', 'd']],
    ['from the open row without anchor', null, 'c', 'a', ['a', 'b', 'c']],
    ['only the clicked row without anchor or open row', null, null, 'c', ['c']],
    ['a clicked row that is not visible selects nothing', 'a', null, 'zz', []],
  ] as const)('%s', (_, anchor, open, clicked, expected) => {
    expect(rangeSelection(rows('a', 'b', 'c', 'd'), anchor, open, clicked)).toEqual(expected);
  });
});

describe('transitions', () => {
  it('drops a list answer for a mailbox that is no longer chosen', () => {
    const s = run(initialState(), { type: 'mailbox', mailbox: { kind: 'archive' } });
    const after = reduce(s, { type: 'threads', mailbox: { kind: 'inbox' }, threads: rows('x') });
    expect(after).toBe(s);
    expect(after.threads).toEqual([]);
    expect(reduce(s, { type: 'threads', mailbox: { kind: 'folder', id: 'f' }, threads: rows('x') })).toBe(s);
  });

  it('choosing the chosen mailbox with an empty search only shows the list; with a query it resets the search', () => {
    const s = run(listed('a', 'b'), { type: 'open', id: 'a' }, { type: 'today', open: true });
    const same = reduce(s, { type: 'mailbox', mailbox: { kind: 'inbox' } });
    expect(same.threads).toHaveLength(2);
    expect(same).toMatchObject({ pane: 'list', today: { open: false } });
    const typed = reduce(s, { type: 'searchQuery', query: 'lunch' });
    const again = reduce(typed, { type: 'mailbox', mailbox: { kind: 'inbox' } });
    expect(again).toMatchObject({ threads: [], listLoaded: false, search: { query: '' }, selection: [] });
  });

  it('choosing another mailbox leaves no conversation of the old one in the reader; the same one keeps it', () => {
    const thread = { id: 'a', subject: 'a', messages: [] } as unknown as Extract<Action, { type: 'thread' }>['thread'];
    const s = run(listed('a', 'b'), { type: 'open', id: 'a' }, { type: 'thread', thread, expandedId: null });
    expect(s).toMatchObject({ openId: 'a', thread: { id: 'a' } });
    expect(reduce(s, { type: 'mailbox', mailbox: { kind: 'inbox' } })).toMatchObject({ openId: 'a', thread: { id: 'a' } });
    expect(reduce(s, { type: 'mailbox', mailbox: { kind: 'archive' } })).toMatchObject({ openId: null, thread: null, expandedId: null, threadError: null });
  });

  it('a new list keeps only selected ids still listed and the focus only when listed', () => {
    const s = run(listed('a', 'b', 'c'), { type: 'click', id: 'a', mode: 'single' }, { type: 'click', id: 'c', mode: 'toggle' });
    const after = reduce(s, { type: 'threads', mailbox: { kind: 'inbox' }, threads: rows('a', 'b') });
    expect(after.selection).toEqual(['a']);
    expect(after.focusId).toBeNull();
  });

  it('toggle keeps the selection in list order', () => {
    const s = run(listed('a', 'b', 'c'), { type: 'click', id: 'c', mode: 'single' }, { type: 'click', id: 'a', mode: 'toggle' });
    expect(s.selection).toEqual(['a', 'c']);
    expect(reduce(s, { type: 'click', id: 'c', mode: 'toggle' }).selection).toEqual(['a']);
  });

  it('removing a selection that excludes the open one keeps it open and selects only it', () => {
    const s = run(listed('a', 'b', 'c', 'd'), { type: 'open', id: 'a' }, { type: 'click', id: 'b', mode: 'single' }, { type: 'click', id: 'd', mode: 'range' });
    expect(s.selection).toEqual(['b', 'c', 'd']);
    const next = nextAfterRemoval(visibleRows(s), s.selection, s.openId, 'below');
    const after = reduce(s, { type: 'removed', ids: s.selection, next });
    expect(after).toMatchObject({ openId: 'a', selection: ['a'], focusId: 'a' });
    expect(after.threads.map((r) => r.id)).toEqual(['a']);
  });

  it('removing the open one without a next row shows the list pane with nothing open', () => {
    const s = run(listed('a'), { type: 'open', id: 'a' });
    expect(reduce(s, { type: 'removed', ids: ['a'], next: null })).toMatchObject({ openId: null, thread: null, pane: 'list', selection: [] });
  });

  it('the filter keeps the open row and drops hidden selections', () => {
    const s = run(
      initialState(),
      { type: 'threads', mailbox: { kind: 'inbox' }, threads: [row('a', { unreadCount: 1 }), row('b'), row('c')] },
      { type: 'open', id: 'b' },
      { type: 'click', id: 'c', mode: 'toggle' },
      { type: 'filter', filter: 'unread' },
    );
    expect(visibleRows(s).map((r) => r.id)).toEqual(['a', 'b']);
    expect(s.selection).toEqual(['b']);
  });

  it('search results apply only to the current query and a blank query drops them', () => {
    const s = run(listed('a'), { type: 'searchQuery', query: 'x' }, { type: 'searchQuery', query: 'xy' });
    expect(reduce(s, { type: 'searchResults', query: 'x', results: rows('r') })).toBe(s);
    const found = reduce(s, { type: 'searchResults', query: 'xy', results: rows('r') });
    expect(visibleRows(found).map((r) => r.id)).toEqual(['r']);
    expect(reduce(found, { type: 'searchQuery', query: '  ' }).search.results).toBeNull();
  });

  it('a thread record for another conversation is ignored; the expanded message is kept while present', () => {
    const s = run(listed('a'), { type: 'open', id: 'a' }, { type: 'expand', messageId: 'm2' });
    const msg = (id: string) => ({ id } as never);
    expect(reduce(s, { type: 'thread', thread: { id: 'b', subject: '', messages: [] }, expandedId: null })).toBe(s);
    expect(reduce(s, { type: 'thread', thread: { id: 'a', subject: '', messages: [msg('m1'), msg('m2')] }, expandedId: 'm1' }).expandedId).toBe('m2');
    expect(reduce(s, { type: 'thread', thread: { id: 'a', subject: '', messages: [msg('m1')] }, expandedId: 'm1' }).expandedId).toBe('m1');
  });

  test.each([
    ['the selection', ['b', 'c'], 'a', 'd', ['b', 'c']],
    ['the open one', [], 'a', 'd', ['a']],
    ['the focused row', [], null, 'd', ['d']],
    ['nothing', [], null, null, []],
  ] as const)('targets: %s', (_, selection, openId, focusId, expected) => {
    expect(targets({ ...initialState(), selection: [...selection], openId, focusId })).toEqual(expected);
  });

  it('focusFirst acts only when nothing is focused or open, and keeps an existing selection', () => {
    const s = listed('a', 'b');
    expect(reduce(s, { type: 'focusFirst' })).toMatchObject({ focusId: 'a', anchor: 'a', selection: ['a'] });
    expect(reduce(s, { type: 'focusFirst', id: 'b' }).focusId).toBe('b');
    expect(reduce(s, { type: 'focusFirst', id: 'gone' }).focusId).toBe('a');
    const opened = reduce(s, { type: 'open', id: 'b' });
    expect(reduce(opened, { type: 'focusFirst' })).toBe(opened);
  });
});
