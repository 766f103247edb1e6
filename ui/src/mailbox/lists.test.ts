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

describe('replies waiting in the outbox', async () => {
  const { outgoingView } = await import('./outgoing');
  const NOW = 1_800_000_000_000;
  const reply = (extra: Partial<OutboxItem>): OutboxItem => ({
    draftId: 'd', accountId: 'a', threadId: 't', subject: 'Re: x', to: [], state: 'queued', sendAtMs: null, sendAttempts: 0, lastError: null, preview: 'On my way', ...extra,
  });
  test.each<[string, Partial<OutboxItem>, unknown]>([
    ['queued to send in 30 seconds', { sendAtMs: NOW + 30_000 }, { kind: 'card', secondsLeft: 30 }],
    ['with less than half a second left', { sendAtMs: NOW + 400 }, { kind: 'card', secondsLeft: null }],
    ['being sent', { state: 'sending', sendAtMs: NOW + 30_000 }, { kind: 'card', secondsLeft: null }],
    ['queued without a time', {}, { kind: 'card', secondsLeft: null }],
    ['failed', { state: 'failed', lastError: 'Mailbox full' }, { kind: 'alert', danger: true, title: "Your reply wasn't sent", detail: 'Mailbox full “On my way”', primary: 'Send Again' }],
    ['retrying after a failed attempt', { sendAtMs: NOW - 1000, sendAttempts: 1, lastError: 'Timed out' }, { kind: 'alert', danger: false, title: 'Your reply is waiting in the Outbox', detail: 'Timed out “On my way”', primary: 'Try Now' }],
  ])('%s', (_name, extra, expected) => {
    expect(outgoingView(reply(extra), NOW)).toEqual(expected);
  });

  it('names the time of a reply scheduled for next week', () => {
    const view = outgoingView(reply({ sendAtMs: NOW + 7 * 86_400_000 }), NOW);
    expect(view).toMatchObject({ kind: 'alert', danger: false, primary: 'Send Now' });
    expect((view as { title: string }).title).toMatch(/^Your reply is scheduled for \S+/);
  });

  it('says when it tries again for a retry in the future', () => {
    const view = outgoingView(reply({ sendAtMs: NOW + 120_000, sendAttempts: 2, lastError: 'Timed out' }), NOW);
    expect((view as { detail: string }).detail).toMatch(/^Timed out Quillmarch tries again at .+\. “On my way”$/);
  });
});
