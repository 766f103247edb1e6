import { describe, expect, it, test } from 'vitest';
import { accentInk, computeAppearance, onAccent, rootVariablesText, systemAppearance } from './engine';
import { parseColour, toHex } from './colour';
import { DEFAULT_SNAPSHOT, readSnapshot, type Snapshot } from './snapshot';
import { resolveTheme, THEMES, TOKENS } from './themes';
import { avatarColours, accountColour, fnv1a, initials } from './avatar';

const input = (snapshot: Partial<Snapshot>, extra: Partial<Parameters<typeof computeAppearance>[0]> = {}) => ({
  snapshot: { ...DEFAULT_SNAPSHOT, ...snapshot },
  look: 'classic' as const,
  systemDark: false,
  platform: 'linux',
  system: { textScale: 1, accent: null },
  ...extra,
});

describe('derived accent colours', () => {
  test.each([
    ['teal', '#0D7781'],
    ['amber', '#AF510A'],
    ['blue', '#2F5FD6'],
  ])('paper light with the %s accent gives ink %s', (accent, ink) => {
    const { vars } = computeAppearance(input({ mode: 'light', accent }));
    expect(vars['--accent-ink']).toBe(ink);
  });

  it('steps toward white in dark', () => {
    const ink = accentInk(parseColour('#4338CA')!, parseColour('#1B1C1F')!, true);
    expect(toHex(ink)).not.toBe('#4338CA');
    expect(ink.r).toBeGreaterThan(0x43);
  });

  test.each([
    ['#FFFFFF', '#B8E86A', '#000000'],
    ['#FFFFFF', '#111214', '#FFFFFF'],
    ['#111214', '#FFD60A', '#111214'],
    ['#FFFFFF', '#FFD60A', '#000000'],
  ])('text %s on the fill %s is written %s', (text, fill, expected) => {
    expect(toHex(onAccent(parseColour(text)!, parseColour(fill)!, false))).toBe(expected);
  });

  it('moves the fill with the accent only where the theme had them equal', () => {
    const native = computeAppearance(input({ mode: 'dark', darkTheme: 'native', accent: 'lime' }));
    const graphite = computeAppearance(input({ mode: 'dark', accent: 'lime' }));
    expect(native.vars['--fill-primary']).toBe('#B8E86A');
    expect(graphite.vars['--fill-primary']).toBe('#F2F3F5');
    expect(graphite.vars['--accent']).toBe('#B8E86A');
  });

  it('takes the system accent only for the native theme', () => {
    const native = computeAppearance(input({ mode: 'light', lightTheme: 'native' }, { system: { textScale: 1, accent: '#FF0066' } }));
    const paper = computeAppearance(input({ mode: 'light' }, { system: { textScale: 1, accent: '#FF0066' } }));
    expect(native.vars['--accent']).toBe('#FF0066');
    expect(native.vars['--fill-primary']).toBe('#FF0066');
    expect(paper.vars['--accent']).toBe('#2F5FD6');
  });
});

describe('variables', () => {
  test.each([
    [17, 1.5, '1.9615', '28.4px'],
    [13, 1, '1', '14.5px'],
    [11, 2.25, '1.9038', '27.6px'],
  ])('text size %d at system scale %d gives --text-scale %s', (textSize, scale, textScale, reading) => {
    const { vars } = computeAppearance(input({ textSize }, { system: { textScale: scale, accent: null } }));
    expect(vars['--text-scale']).toBe(textScale);
    expect(vars['--size-reading']).toBe(reading);
  });

  it('clamps the system appearance it is handed', () => {
    expect(systemAppearance(3, 'blue')).toEqual({ textScale: 2.25, accent: null });
    expect(systemAppearance('x', '#0a0B0c')).toEqual({ textScale: 1, accent: '#0a0B0c' });
    expect(systemAppearance(0.5, null).textScale).toBe(1);
  });

  it('writes every token of every theme as a colour property', () => {
    for (const theme of THEMES) {
      for (const scheme of ['light', 'dark'] as const) {
        const { vars } = computeAppearance(input({ mode: scheme, lightTheme: theme.id, darkTheme: theme.id }));
        for (const token of TOKENS) expect(vars[`--${token.replace(/\./g, '-')}`], `${theme.id} ${token}`).toMatch(/^(#[0-9A-F]{6}|rgba\(\d+, \d+, \d+, [0-9.]+\))$/);
      }
    }
  });

  it('keeps the documented paper colours and shadows', () => {
    const { vars } = computeAppearance(input({ mode: 'light' }));
    expect(vars).toMatchObject({
      '--surface-canvas': '#E9EDF1',
      '--surface-card': '#FFFFFF',
      '--text-primary': '#111214',
      '--text-reading': '#1B1D21',
      '--fill-primary': '#111214',
      '--danger': '#B42318',
      '--success': '#1E7A3E',
      '--shadow-row': '0px 1px 2px rgba(17, 18, 20, 0.04), 0px 8px 20px rgba(17, 18, 20, 0.06)',
      '--shadow-toast': '0px 14px 36px rgba(17, 18, 20, 0.22)',
    });
  });

  it('triples shadow alphas in dark, held between 0.3 and 0.5', () => {
    const { vars } = computeAppearance(input({ mode: 'dark' }));
    expect(vars['--shadow-row']).toBe('0px 1px 2px rgba(0, 0, 0, 0.3), 0px 8px 20px rgba(0, 0, 0, 0.3)');
    expect(vars['--shadow-toast']).toBe('0px 14px 36px rgba(0, 0, 0, 0.5)');
  });

  test.each([
    [{ windowLayout: 'floating' }, 'linux', { panels: 'floating', sidebar: 'rail', readingPane: 'right', window: 'solid' }],
    [{ sidebarStyle: 'icons', readingPane: 'below' }, 'linux', { panels: 'standard', sidebar: 'icons', readingPane: 'below' }],
    [{}, 'windows', { window: 'mica' }],
    [{ density: 'compact', corners: 'pill' }, 'linux', { density: 'compact', corners: 'pill' }],
  ] as const)('resolves %j on %s into root attributes', (snap, platform, attrs) => {
    const { attrs: got } = computeAppearance(input(snap as Partial<Snapshot>, { platform }));
    expect(got).toMatchObject(attrs);
  });

  it('writes the frame style sheet with defaults for what the root lacks', () => {
    const text = rootVariablesText({ '--accent': '#2F5FD6', '--bad': '</style>', '--empty': '' }, 'dark');
    expect(text.split('\n')).toEqual([
      ':root {',
      'color-scheme: dark;',
      '--accent: #2F5FD6;',
      '--size-reading: 15px;',
      '--line-height-reading: 1.6;',
      '--designed-card-bg: #FFFFFF;',
      '--designed-card-text: #111214;',
      '--card-padding-x: 20px;',
      '--card-padding-y: 16px;',
      '}',
    ]);
  });
});

describe('theme snapshots', () => {
  test.each([
    ['a stored snapshot with an unknown light theme', { lightTheme: 'aurora' }, 'paper', 'graphite'],
    ['a stored snapshot with an unknown dark theme', { darkTheme: 'aurora' }, 'paper', 'graphite'],
    ['a known adaptive theme', { lightTheme: 'moss', darkTheme: 'moss' }, 'moss', 'moss'],
  ])('%s', (_name, stored, light, dark) => {
    const snap = readSnapshot(stored);
    expect([snap.lightTheme, snap.darkTheme]).toEqual([light, dark]);
  });

  it('resolves an unknown id met while drawing to harbor', () => {
    expect(resolveTheme('aurora').id).toBe('harbor');
  });

  test.each([
    [{ mode: 'dusk', textSize: '15', density: 'roomy', corners: 'round', sidebarStyle: 'tabs', accent: 'mauve' },
      { mode: 'system', textSize: 13, density: 'comfortable', corners: 'rounded', sidebarStyle: null, accent: null }],
    [{ textSize: 16.6 }, { textSize: 17 }],
    [{ textSize: 40 }, { textSize: 17 }],
    [{ textSize: 2 }, { textSize: 11 }],
    [{ fonts: { interface: '', reading: 'Gelasio' } }, { fonts: { interface: 'sfMono', reading: 'Gelasio', compose: 'system' } }],
  ])('reads %j field by field', (stored, expected) => {
    expect(readSnapshot(stored)).toMatchObject(expected);
  });
});

describe('avatars and initials', () => {
  it('hashes with 32-bit FNV-1a over UTF-8', () => {
    expect(fnv1a('')).toBe(2166136261);
    expect(fnv1a('a')).toBe(0xe40c292c);
    expect(fnv1a('é')).not.toBe(fnv1a('e'));
  });

  it('gives an address the same colours whatever its case', () => {
    expect(avatarColours('Ana@Example.org', false, false)).toEqual(avatarColours('ana@example.org', false, false));
    const strong = avatarColours('ana@example.org', true, true);
    expect(strong.fg).toBe('#FFFFFF');
    expect(strong.bg).toMatch(/^#[0-9A-F]{6}$/);
    expect(accountColour('ana@example.org', true)).not.toBe(accountColour('ana@example.org', false));
  });

  test.each([
    [{ name: 'Ana María López' }, 'AL'],
    [{ name: '  ', address: 'j.doe@example.org' }, 'JD'],
    [{ name: 'Ørjan' }, 'Ø'],
    [{ name: '— !' }, '?'],
    [{ address: '@example.org' }, '?'],
  ])('initials of %j are %s', (person, expected) => {
    expect(initials(person)).toBe(expected);
  });
});
