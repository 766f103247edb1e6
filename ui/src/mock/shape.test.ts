import { describe, expect, test } from 'vitest';
import { shapeDifferences } from './shape';

describe('comparing answer shapes', () => {
  test.each([
    ['equal records', { a: 1, b: 'x' }, { b: 'y', a: 2 }, []],
    ['null stands for an absent optional member', { accent: null }, { accent: '#FFFFFF' }, []],
    ['a missing member', { a: 1 }, { a: 1, b: true }, ['$.b: missing from the simulated answer']],
    ['an extra member', { a: 1, c: 2 }, { a: 1 }, ['$.c: not written by the back end']],
    ['a member of another kind', { n: '3' }, { n: 3 }, ['$.n: string where the back end writes number']],
    ['nested in arrays', { list: [{ id: 'a' }] }, { list: [{ id: 'b', unread: 1 }] }, ['$.list[0].unread: missing from the simulated answer']],
    ['an empty array matches any', { list: [] }, { list: [{ id: 'b' }] }, []],
    ['array against object', { list: {} }, { list: [] }, ['$.list: object where the back end writes array']],
  ])('%s', (_name, mock, real, expected) => {
    expect(shapeDifferences(mock, real)).toEqual(expected);
  });
});
