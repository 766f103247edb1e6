import { describe, expect, test } from 'vitest';
import { placeMenu } from './Menu';

const view = { width: 1000, height: 700 };

describe('placing a menu', () => {
  test.each([
    ['at the point when it fits', 100, 100, false, { left: 100, top: 100 }],
    ['moved in from the right edge', 950, 100, false, { left: 792, top: 100 }],
    ['moved up from the bottom edge', 100, 650, false, { left: 100, top: 392 }],
    ['kept 8 px from the left and top', -20, -20, false, { left: 8, top: 8 }],
    ['above the point: its bottom at the point', 100, 600, true, { left: 100, top: 300 }],
    ['above a point too high: its top 8 px down', 100, 200, true, { left: 100, top: 8 }],
  ])('%s', (_name, x, y, above, expected) => {
    expect(placeMenu(x, y, 200, 300, above, view)).toEqual(expected);
  });
});
