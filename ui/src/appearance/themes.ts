import { BLACK, WHITE, contrast, mix, parseColour, toHex, toCss, withAlpha, type Rgba } from './colour';

export type Shadow = [number, number, number, number]; // x, y, blur, alpha
export type ShadowKind = 'row' | 'primary' | 'card' | 'replyBox' | 'segment' | 'popover' | 'toast';
export const SHADOW_KINDS: readonly ShadowKind[] = ['row', 'primary', 'card', 'replyBox', 'segment', 'popover', 'toast'];

export const TOKENS = [
  'surface.canvas', 'surface.window', 'surface.sidebar', 'surface.panel', 'surface.card', 'surface.field',
  'surface.track', 'surface.segmentSelected', 'surface.controlSubtle', 'surface.collapsed',
  'border.window', 'border.hairline', 'border.control', 'border.field', 'border.attachment',
  'text.primary', 'text.secondary', 'text.body', 'text.tertiary', 'text.reading', 'text.onPrimary', 'text.onPrimaryMuted',
  'fill.primary', 'accent', 'icon', 'danger', 'success', 'shadow',
  'badge.bg', 'badge.text', 'badge.onPrimary', 'avatar.bg', 'avatar.text',
  'chip.attention.bg', 'chip.attention.text', 'chip.info.bg', 'chip.info.text', 'chip.neutral.bg', 'chip.neutral.text',
  'accountRing.1', 'accountRing.2', 'accountRing.3',
] as const;
export type Token = (typeof TOKENS)[number];

export interface ThemeAppearance {
  colors: Record<Token, string>;
  shadows: Record<ShadowKind, Shadow[]>;
}

export interface Swatch {
  canvas: string;
  window: string;
  primary: string;
  border: string;
  borderWidth: number;
}

// Theme names are catalogue keys: the interface shows them translated.
export type ThemeName =
  | 'Paper'
  | 'Graphite'
  | 'Native'
  | 'Sand'
  | 'Contrast'
  | 'Harbor'
  | 'Contour'
  | 'Glass'
  | 'Neon'
  | 'Midnight'
  | 'Ember'
  | 'Lagoon'
  | 'Bloom'
  | 'Citrus'
  | 'Sage'
  | 'Clay'
  | 'Lavender'
  | 'Slate'
  | 'Moss'
  | 'Parchment';

export interface Theme {
  id: string;
  name: ThemeName;
  tag: 'light' | 'dark' | 'adaptive';
  order: number;
  isDefault: boolean;
  typography: { interface: string; reading: string; compose: string };
  swatch: Swatch;
  darkSwatch: Swatch;
  appearances: { light?: ThemeAppearance; dark?: ThemeAppearance };
}

// A theme is written as a few base colours per scheme; the other tokens are mixed from them, so
// every theme keeps the same relations between surfaces, borders and text.
interface Seed {
  canvas: string;
  window: string;
  sidebar: string;
  card: string;
  text: string;
  reading: string;
  primary: string;
  accent: string;
  danger?: string;
  success?: string;
  border?: string; // stronger window borders (the contrast theme)
  shadows?: Partial<Record<ShadowKind, Shadow[]>>;
}

const LIGHT_SHADOWS: Record<ShadowKind, Shadow[]> = {
  row: [[0, 1, 2, 0.04], [0, 8, 20, 0.06]],
  primary: [[0, 1, 2, 0.08], [0, 4, 12, 0.12]],
  card: [[0, 1, 2, 0.04], [0, 4, 14, 0.05]],
  replyBox: [[0, 1, 2, 0.04], [0, 6, 18, 0.08]],
  segment: [[0, 1, 2, 0.08]],
  popover: [[0, 1, 2, 0.04], [0, 18, 48, 0.12]],
  toast: [[0, 14, 36, 0.22]],
};

const c = (text: string) => parseColour(text)!;
const hexA = (colour: Rgba, alpha: number) => `${toHex(colour)}${Math.round(alpha * 255).toString(16).toUpperCase().padStart(2, '0')}`;

function derive(seed: Seed, dark: boolean): ThemeAppearance {
  const card = c(seed.card);
  const text = c(seed.text);
  const canvas = c(seed.canvas);
  const primary = c(seed.primary);
  const accent = c(seed.accent);
  const danger = c(seed.danger ?? (dark ? '#FF8A80' : '#B42318'));
  const success = c(seed.success ?? (dark ? '#6FD08C' : '#1E7A3E'));
  const onPrimary = contrast(WHITE, primary) >= contrast(BLACK, primary) ? WHITE : c('#111214');
  const toward = (a: Rgba, b: Rgba, t: number) => toHex(mix(a, b, t));
  const colors: Record<Token, string> = {
    'surface.canvas': seed.canvas,
    'surface.window': seed.window,
    'surface.sidebar': seed.sidebar,
    'surface.panel': toward(c(seed.window), card, 0.5),
    'surface.card': seed.card,
    'surface.field': dark ? toward(card, text, 0.06) : seed.card,
    'surface.track': toward(card, text, 0.08),
    'surface.segmentSelected': dark ? toward(card, text, 0.14) : seed.card,
    'surface.controlSubtle': toward(card, text, 0.05),
    'surface.collapsed': toward(card, text, 0.03),
    'border.window': seed.border ?? toward(canvas, text, 0.14),
    'border.hairline': hexA(text, dark ? 0.12 : 0.1),
    'border.control': seed.border ?? toward(card, text, 0.18),
    'border.field': seed.border ?? toward(card, text, 0.24),
    'border.attachment': toward(card, text, 0.12),
    'text.primary': seed.text,
    'text.secondary': toward(text, card, 0.35),
    'text.body': toward(text, card, 0.12),
    'text.tertiary': toward(text, card, 0.55),
    'text.reading': seed.reading,
    'text.onPrimary': toHex(onPrimary),
    'text.onPrimaryMuted': hexA(onPrimary, 0.72),
    'fill.primary': seed.primary,
    accent: seed.accent,
    icon: toward(text, card, 0.3),
    danger: toHex(danger),
    success: toHex(success),
    shadow: dark ? '#000000' : '#111214',
    'badge.bg': toward(card, text, 0.08),
    'badge.text': toward(text, card, 0.3),
    'badge.onPrimary': hexA(onPrimary, 0.24),
    'avatar.bg': toward(card, accent, 0.14),
    'avatar.text': toward(accent, text, 0.3),
    'chip.attention.bg': toward(card, danger, 0.12),
    'chip.attention.text': toHex(danger),
    'chip.info.bg': toward(card, accent, 0.12),
    'chip.info.text': seed.accent,
    'chip.neutral.bg': toward(card, text, 0.07),
    'chip.neutral.text': toward(text, card, 0.3),
    'accountRing.1': seed.accent,
    'accountRing.2': dark ? '#6FD0D8' : '#0E7C86',
    'accountRing.3': dark ? '#F0B27A' : '#B4530A',
  };
  return { colors, shadows: { ...LIGHT_SHADOWS, ...seed.shadows } };
}

type Fonts = [string, string, string];
interface Entry {
  id: string;
  name: ThemeName;
  tag: Theme['tag'];
  order: number;
  isDefault?: boolean;
  fonts: Fonts;
  swatch: [string, string]; // swatch primary, light and dark
  light?: Seed;
  dark?: Seed;
}

const L = (canvas: string, window: string, sidebar: string, card: string, text: string, reading: string, primary: string, accent: string, extra: Partial<Seed> = {}): Seed =>
  ({ canvas, window, sidebar, card, text, reading, primary, accent, ...extra });

const ENTRIES: Entry[] = [
  { id: 'paper', name: 'Paper', tag: 'light', order: 0, isDefault: true, fonts: ['sfMono', 'system', 'system'], swatch: ['#111214', '#111214'],
    light: L('#E9EDF1', '#F4F6F8', '#EEF1F4', '#FFFFFF', '#111214', '#1B1D21', '#111214', '#2F5FD6', { danger: '#B42318', success: '#1E7A3E' }) },
  { id: 'graphite', name: 'Graphite', tag: 'dark', order: 1, isDefault: true, fonts: ['sfMono', 'system', 'system'], swatch: ['#F2F3F5', '#F2F3F5'],
    dark: L('#0E0F11', '#151619', '#121316', '#1B1C1F', '#F2F3F5', '#E6E7EA', '#F2F3F5', '#8FB0FF') },
  { id: 'native', name: 'Native', tag: 'adaptive', order: 2, fonts: ['system', 'system', 'system'], swatch: ['#2F5FD6', '#2F5FD6'],
    light: L('#ECEDEF', '#F6F6F7', '#EFF0F2', '#FFFFFF', '#1A1B1E', '#202226', '#2F5FD6', '#2F5FD6'),
    dark: L('#1E1F22', '#25262A', '#222327', '#2B2C30', '#F1F2F4', '#E4E5E8', '#8FB0FF', '#8FB0FF') },
  { id: 'sand', name: 'Sand', tag: 'light', order: 3, fonts: ['sfMono', 'system', 'system'], swatch: ['#3B2F22', '#3B2F22'],
    light: L('#EDE6DA', '#F6F1E8', '#F0EADF', '#FFFCF6', '#2A2119', '#30261C', '#3B2F22', '#B4530A') },
  { id: 'contrast', name: 'Contrast', tag: 'adaptive', order: 4, fonts: ['sfMono', 'system', 'system'], swatch: ['#000000', '#000000'],
    light: L('#FFFFFF', '#FFFFFF', '#FFFFFF', '#FFFFFF', '#000000', '#000000', '#000000', '#0033CC', { border: '#000000' }),
    dark: L('#000000', '#000000', '#000000', '#000000', '#FFFFFF', '#FFFFFF', '#FFFFFF', '#FFD60A', { border: '#FFFFFF' }) },
  { id: 'harbor', name: 'Harbor', tag: 'adaptive', order: 5, fonts: ['system', 'system', 'system'], swatch: ['#0B7A75', '#5FD4CC'],
    light: L('#E4EEEE', '#F2F7F7', '#E9F1F1', '#FFFFFF', '#0F1E21', '#172629', '#0B7A75', '#0B7A75'),
    dark: L('#0C1618', '#112022', '#0F1C1E', '#16282B', '#E7F3F2', '#DCEBEA', '#5FD4CC', '#5FD4CC') },
  { id: 'contour', name: 'Contour', tag: 'adaptive', order: 6, fonts: ['system', 'system', 'system'], swatch: ['#2F5FD6', '#8FB0FF'],
    light: L('#EEF0F4', '#F7F8FA', '#F1F3F6', '#FFFFFF', '#14161B', '#1C1F25', '#2F5FD6', '#2F5FD6'),
    dark: L('#111318', '#181B21', '#15181D', '#1F232A', '#EEF0F5', '#E1E4EA', '#8FB0FF', '#8FB0FF') },
  { id: 'glass', name: 'Glass', tag: 'adaptive', order: 10, fonts: ['system', 'system', 'system'], swatch: ['#0071E3', '#0071E3'],
    light: L('#EBF0F6', '#F6F8FB', '#EEF2F7', '#FFFFFF', '#111418', '#1A1D22', '#0071E3', '#0071E3'),
    dark: L('#101318', '#171B21', '#14181D', '#1E232A', '#F0F3F7', '#E2E6EC', '#0A84FF', '#0A84FF') },
  { id: 'neon', name: 'Neon', tag: 'adaptive', order: 11, fonts: ['sfMono', 'system', 'system'], swatch: ['#D900AA', '#D900AA'],
    light: L('#F1ECF3', '#FAF7FB', '#F4EFF6', '#FFFFFF', '#17101A', '#1F1723', '#B0008A', '#B0008A'),
    dark: L('#0D0A10', '#150F19', '#120D15', '#1D1522', '#F7EEFA', '#EDE2F1', '#FF4FD8', '#FF4FD8') },
  { id: 'midnight', name: 'Midnight', tag: 'adaptive', order: 12, fonts: ['system', 'system', 'system'], swatch: ['#6E56CF', '#A48FFF'],
    light: L('#ECEBF5', '#F7F6FB', '#EFEEF7', '#FFFFFF', '#15131F', '#1D1A29', '#6E56CF', '#6E56CF'),
    dark: L('#0B0A14', '#12101F', '#0F0D1A', '#1A1728', '#EEECF8', '#E2DFF2', '#A48FFF', '#A48FFF') },
  { id: 'ember', name: 'Ember', tag: 'adaptive', order: 13, fonts: ['avenirNext', 'system', 'system'], swatch: ['#B75A44', '#B75A44'],
    light: L('#F2EAE6', '#FAF5F2', '#F5EEEA', '#FFFFFF', '#211512', '#2A1C18', '#A14E3B', '#A14E3B'),
    dark: L('#140E0C', '#1C1411', '#18110F', '#251B17', '#F6ECE8', '#ECE0DB', '#E58A72', '#E58A72') },
  { id: 'lagoon', name: 'Lagoon', tag: 'adaptive', order: 14, fonts: ['system', 'system', 'system'], swatch: ['#06818A', '#4DE8E8'],
    light: L('#E3F0F1', '#F1F8F8', '#E8F3F4', '#FFFFFF', '#0D1E20', '#152729', '#06818A', '#06818A'),
    dark: L('#081517', '#0E1E21', '#0B1A1C', '#13282B', '#E5F6F7', '#D9EEEF', '#4DE8E8', '#4DE8E8') },
  { id: 'bloom', name: 'Bloom', tag: 'adaptive', order: 15, fonts: ['sfRounded', 'system', 'system'], swatch: ['#E30678', '#FF6BEF'],
    light: L('#F5E9F0', '#FCF5F9', '#F8EDF3', '#FFFFFF', '#221019', '#2B1621', '#C3056A', '#C3056A'),
    dark: L('#150A10', '#1E0F17', '#1A0D14', '#28141F', '#FAEAF3', '#F1DCE8', '#FF6BEF', '#FF6BEF') },
  { id: 'citrus', name: 'Citrus', tag: 'adaptive', order: 16, fonts: ['system', 'system', 'system'], swatch: ['#C35131', '#C35131'],
    light: L('#F4EDE3', '#FBF7F1', '#F6F0E7', '#FFFFFF', '#21170F', '#2A1E15', '#B04829', '#B04829'),
    dark: L('#15100A', '#1D1610', '#19130D', '#271E16', '#F7EFE6', '#EDE3D8', '#F08A62', '#F08A62') },
  { id: 'sage', name: 'Sage', tag: 'adaptive', order: 17, fonts: ['optima', 'system', 'system'], swatch: ['#68796E', '#7C9082'],
    light: L('#E9EDE9', '#F5F7F5', '#EDF0ED', '#FFFFFF', '#161B17', '#1E241F', '#55665B', '#55665B'),
    dark: L('#0F1310', '#161B17', '#131814', '#1E2520', '#EDF2EE', '#E1E8E3', '#9DB3A4', '#9DB3A4') },
  { id: 'clay', name: 'Clay', tag: 'adaptive', order: 18, fonts: ['avenirNext', 'system', 'system'], swatch: ['#946C5B', '#C39E88'],
    light: L('#EFE8E4', '#F8F4F1', '#F2ECE8', '#FFFFFF', '#1F1714', '#281E1A', '#7E5A4B', '#7E5A4B'),
    dark: L('#14100E', '#1C1714', '#181411', '#261F1B', '#F4ECE7', '#EAE0DA', '#C39E88', '#C39E88') },
  { id: 'lavender', name: 'Lavender', tag: 'adaptive', order: 19, fonts: ['system', 'system', 'system'], swatch: ['#7D6D9A', '#A995C9'],
    light: L('#EDEAF2', '#F7F5FA', '#F0EDF5', '#FFFFFF', '#18151F', '#201C28', '#6C5C89', '#6C5C89'),
    dark: L('#100E15', '#17141E', '#14111A', '#201C29', '#F0ECF6', '#E4DFEE', '#A995C9', '#A995C9') },
  { id: 'slate', name: 'Slate', tag: 'adaptive', order: 20, fonts: ['system', 'system', 'system'], swatch: ['#6264ED', '#818CF8'],
    light: L('#E9ECF2', '#F5F7FA', '#EDF0F5', '#FFFFFF', '#121620', '#1A1F2A', '#5052D8', '#5052D8'),
    dark: L('#0E1118', '#151922', '#12161E', '#1D222D', '#EDF0F7', '#E0E4EE', '#818CF8', '#818CF8') },
  { id: 'moss', name: 'Moss', tag: 'adaptive', order: 21, fonts: ['avenirNext', 'charter', 'system'], swatch: ['#2E7D32', '#4CAF50'],
    light: L('#E7EEE6', '#F3F7F2', '#EBF2EA', '#FFFFFF', '#111C12', '#19251A', '#2E7D32', '#2E7D32'),
    dark: L('#0C130C', '#121A12', '#0F170F', '#182318', '#EAF4EA', '#DEEBDE', '#4CAF50', '#4CAF50') },
  { id: 'parchment', name: 'Parchment', tag: 'adaptive', order: 22, fonts: ['system', 'baskerville', 'georgia'], swatch: ['#926D48', '#C0A080'],
    light: L('#F1EADD', '#FAF5EC', '#F4EEE2', '#FFFDF8', '#231B12', '#2C2218', '#7E5C3B', '#7E5C3B'),
    dark: L('#15110C', '#1D1812', '#19140F', '#272019', '#F5EDE1', '#EBE1D3', '#C0A080', '#C0A080') },
];

function swatch(seed: Seed | undefined, primary: string, dark: boolean): Swatch {
  const s = seed ?? { canvas: dark ? '#151619' : '#F4F6F8', window: dark ? '#1B1C1F' : '#FFFFFF', text: dark ? '#F2F3F5' : '#111214' } as Seed;
  return { canvas: s.canvas, window: s.window, primary, border: toCss(withAlpha(parseColour(s.text)!, 0.16)), borderWidth: 1 };
}

export const THEMES: readonly Theme[] = ENTRIES.map((e) => ({
  id: e.id,
  name: e.name,
  tag: e.tag,
  order: e.order,
  isDefault: e.isDefault ?? false,
  typography: { interface: e.fonts[0], reading: e.fonts[1], compose: e.fonts[2] },
  swatch: swatch(e.light ?? e.dark, e.swatch[0], false),
  darkSwatch: swatch(e.dark ?? e.light, e.swatch[1], true),
  appearances: { light: e.light && derive(e.light, false), dark: e.dark && derive(e.dark, true) },
}));

export const DEFAULT_LIGHT_THEME = 'paper';
export const DEFAULT_DARK_THEME = 'graphite';

export const themeById = (id: string | null | undefined): Theme | undefined => THEMES.find((t) => t.id === id);

// Resolving an id that this version doesn't know gives harbor.
export function resolveTheme(id: string | null | undefined): Theme {
  return themeById(id) ?? themeById('harbor')!;
}

export function appearanceFor(theme: Theme, scheme: 'light' | 'dark'): ThemeAppearance {
  return (scheme === 'dark' ? theme.appearances.dark ?? theme.appearances.light : theme.appearances.light ?? theme.appearances.dark)!;
}
