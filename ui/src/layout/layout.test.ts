import { describe, expect, test } from 'vitest';
import { chooseLayout, clampTo, PANES, paneWidths, widthsPatch } from './layout';

describe('layout by width and look', () => {
  test.each([
    [931, 'harbor', 'two'],
    [932, 'harbor', 'three'],
    [931, 'classic', 'two'],
    [1017, 'classic', 'two'],
    [1017, 'harbor', 'three'],
    [1018, 'classic', 'three'],
    [1159, 'contour', 'three'],
    [1160, 'contour', 'four'],
    [1268, 'classic', 'three'],
    [1269, 'classic', 'four'],
    [743, 'harbor', 'one'],
    [780, 'classic', 'one'],
    [599, 'classic', 'phone'],
    [0, 'harbor', 'phone'],
  ] as const)('%i px in the %s look is %s', (width, look, layout) => {
    expect(chooseLayout(width, look, 'linux')).toBe(layout);
  });

  test.each([
    [599, 'phone'],
    [839, 'tabletOne'],
    [840, 'tablet'],
  ] as const)('android at %i px is %s', (width, layout) => {
    expect(chooseLayout(width, 'harbor', 'android')).toBe(layout);
  });
});

describe('pane widths', () => {
  const prefs = { sidebarWidth: 999, listWidth: 10, paneWidths: { classic: { sidebar: 300 }, contour: { list: 'x' as unknown as number } } };
  test.each([
    ['harbor', { sidebar: 320, list: 280 }],
    ['classic', { sidebar: 300, list: 363 }],
    ['contour', { sidebar: 231, list: 356 }],
  ] as const)('%s clamps and defaults its stored widths', (look, expected) => {
    expect(paneWidths(look, prefs)).toEqual(expected);
  });

  test('stores harbor in its own fields and the others by name', () => {
    expect(widthsPatch('harbor', prefs, 'list', 600)).toEqual({ listWidth: 520 });
    expect(widthsPatch('classic', prefs, 'list', 400)).toEqual({ paneWidths: { ...prefs.paneWidths, classic: { sidebar: 300, list: 400 } } });
  });

  test('clamps non-numbers to the default', () => {
    expect(clampTo(PANES.classic.sidebar, NaN)).toBe(236);
    expect(clampTo(PANES.classic.sidebar, null)).toBe(236);
  });
});
