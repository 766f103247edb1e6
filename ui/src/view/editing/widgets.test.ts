import { describe, expect, test } from 'vitest';
import { commitText } from './RecipientField';
import { linkAddress } from './RichEditor';

const ben = { name: 'Ben Carter', address: 'ben@example.com' };

describe('committing typed recipients', () => {
  type Found = { text: string; people: (typeof ben)[] } | null;
  test.each<[string, (typeof ben)[], string, Found, string[]]>([
    ['an address', [], 'bea@example.org, ', null, ['bea@example.org']],
    ['a word the list answered takes its first suggestion', [], 'ben', { text: 'ben', people: [ben] }, ['ben@example.com']],
    ['a word the list answered earlier text for stays an invalid chip', [], 'bent', { text: 'ben', people: [ben] }, ['bent']],
    ['a word with no suggestions stays an invalid chip', [], 'zed;', null, ['zed']],
    ['addresses already present are skipped, without case', [ben], 'BEN@example.com, c@x.org', null, ['ben@example.com', 'c@x.org']],
    ['two pieces never take a suggestion', [], 'ben, bo', { text: 'ben, bo', people: [ben] }, ['ben', 'bo']],
  ])('%s', (_, start, text, suggestions, expected) => {
    expect(commitText(text, start, suggestions).map((p) => p.address)).toEqual(expected);
  });

  test('blank text changes nothing', () => {
    const people = [ben];
    expect(commitText(' ,; ', people, null)).toBe(people);
  });
});

test.each<[string, string | null]>([
  ['https://x.org/a', 'https://x.org/a'],
  ['MAILTO:a@x.org', 'MAILTO:a@x.org'],
  ['tel:+4930', 'tel:+4930'],
  ['example.org/path', 'https://example.org/path'],
  ['javascript:alert(1)', null],
  ['data:text/html,x', null],
  ['just words', null],
])('link address %j', (typed, href) => {
  expect(linkAddress(typed)).toBe(href);
});
