import { describe, expect, it, test } from 'vitest';
import { categoryIcon, categoryTabs, moveCategory, orderCategories, outboxMark, type Category, type OutboxItem } from './lists';

const cat = (id: string): Category => ({ id, name: id, shortName: id, symbol: 'tag', isBuiltIn: false, unread: 0, definition: null, sorting: { kind: 'none' } });
const ids = (list: Category[]) => list.map((c) => c.id);
const five = ['a', 'b', 'c', 'd', 'e'].map(cat);

describe('category order', () => {
  test.each([
    [[], ['a', 'b', 'c', 'd', 'e']],
    [['c', 'a'], ['c', 'a', 'b', 'd', 'e']],
    // ids of categories that no longer exist are skipped
    [['gone', 'e'], ['e', 'a', 'b', 'c', 'd']],
  ])('the stored order %j first, then the back end\'s', (order, expected) => {
    expect(ids(orderCategories(five, order))).toEqual(expected);
  });

  test.each([
    ['a', -1, null],
    ['e', 1, null],
    ['c', -1, ['a', 'c', 'b', 'd', 'e']],
    ['c', 1, ['a', 'b', 'd', 'c', 'e']],
  ] as const)('moving %s by %d swaps it with its neighbour and stores the whole order', (id, by, expected) => {
    expect(moveCategory(five, id, by)).toEqual(expected);
  });

  it('maps symbols to icons, unknown ones to the tag', () => {
    expect(['doc.text', 'receipt', 'airplane', 'sparkles', 'cart'].map(categoryIcon)).toEqual(['doc', 'doc', 'send', 'sparkle', 'tag']);
  });
});

describe('category tabs', () => {
  test.each([
    [null, ['a', 'b', 'c'], ['d', 'e'], null],
    ['b', ['a', 'b', 'c'], ['d', 'e'], null],
    // a chosen category among the rest gives the More tab its name
    ['e', ['a', 'b', 'c'], ['d', 'e'], 'e'],
  ])('chosen %s', (chosen, tabs, rest, more) => {
    const out = categoryTabs(five, chosen);
    expect([ids(out.tabs), ids(out.rest), out.moreChosen?.id ?? null]).toEqual([tabs, rest, more]);
  });

  it('has no More tab with three categories or fewer', () => {
    expect(categoryTabs(five.slice(0, 3), null).rest).toEqual([]);
  });
});

describe('the Outbox item', () => {
  const item = (state: OutboxItem['state']): OutboxItem => ({
    draftId: 'd', accountId: 'a', threadId: null, subject: '', to: [], state, sendAtMs: null, sendAttempts: 0, lastError: null, preview: '',
  });
  test.each([
    [[], null],
    [[item('queued'), item('sending')], { count: 2, failed: false }],
    [[item('queued'), item('failed')], { count: 2, failed: true }],
  ])('%#: absent while empty, marked as soon as one item failed', (items, expected) => {
    expect(outboxMark(items)).toEqual(expected);
  });
});
