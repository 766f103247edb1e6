import { DEFAULT_DARK_THEME, DEFAULT_LIGHT_THEME, themeById } from './themes';
import { accentById } from './accents';
import type { Look } from '../layout/layout';

export type Mode = 'system' | 'light' | 'dark';
export type Density = 'compact' | 'comfortable' | 'spacious';
export type Corners = 'sharp' | 'rounded' | 'pill';

export interface Snapshot {
  mode: Mode;
  lightTheme: string;
  darkTheme: string;
  accent: string | null;
  fonts: { interface: string; reading: string; compose: string };
  textSize: number;
  density: Density;
  corners: Corners;
  windowBackground: 'solid' | 'mica' | null;
  windowLayout: 'classic' | 'floating' | null;
  readingPane: 'right' | 'below' | null;
  sidebarStyle: 'full' | 'rail' | 'icons' | null;
}

export type Conversation = 'stacked' | 'chat';
export type Summary = 'above' | 'sidePanel';

export interface LookState {
  look: Look;
  chosen: boolean;
  snapshot: Snapshot | null;
  classicConversation: Conversation | null;
  summary: Summary | null;
}

export const DEFAULT_SNAPSHOT: Snapshot = Object.freeze({
  mode: 'system',
  lightTheme: DEFAULT_LIGHT_THEME,
  darkTheme: DEFAULT_DARK_THEME,
  accent: null,
  fonts: Object.freeze({ ...themeById(DEFAULT_LIGHT_THEME)!.typography }),
  textSize: 13,
  density: 'comfortable',
  corners: 'rounded',
  windowBackground: null,
  windowLayout: null,
  readingPane: null,
  sidebarStyle: null,
}) as Snapshot;

export const DEFAULT_LOOK_STATE: LookState = { look: 'classic', chosen: false, snapshot: null, classicConversation: null, summary: null };

const oneOf = <T extends string>(value: unknown, allowed: readonly T[]): T | null =>
  typeof value === 'string' && (allowed as readonly string[]).includes(value) ? (value as T) : null;

const fontId = (value: unknown, fallback: string) => (typeof value === 'string' && value !== '' ? value : fallback);

export function clampTextSize(value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return 13;
  return Math.min(17, Math.max(11, Math.round(value)));
}

// Every field is checked; what this version doesn't know falls back field by field, so a snapshot
// stored by a newer version still opens.
export function readSnapshot(raw: unknown): Snapshot {
  const r = raw && typeof raw === 'object' ? (raw as Record<string, unknown>) : {};
  const fonts = r.fonts && typeof r.fonts === 'object' ? (r.fonts as Record<string, unknown>) : {};
  const d = DEFAULT_SNAPSHOT;
  return {
    mode: oneOf(r.mode, ['system', 'light', 'dark'] as const) ?? 'system',
    lightTheme: typeof r.lightTheme === 'string' && themeById(r.lightTheme) ? r.lightTheme : DEFAULT_LIGHT_THEME,
    darkTheme: typeof r.darkTheme === 'string' && themeById(r.darkTheme) ? r.darkTheme : DEFAULT_DARK_THEME,
    accent: typeof r.accent === 'string' && accentById(r.accent) ? r.accent : null,
    fonts: {
      interface: fontId(fonts.interface, d.fonts.interface),
      reading: fontId(fonts.reading, d.fonts.reading),
      compose: fontId(fonts.compose, d.fonts.compose),
    },
    textSize: clampTextSize(r.textSize),
    density: oneOf(r.density, ['compact', 'comfortable', 'spacious'] as const) ?? 'comfortable',
    corners: oneOf(r.corners, ['sharp', 'rounded', 'pill'] as const) ?? 'rounded',
    windowBackground: oneOf(r.windowBackground, ['solid', 'mica'] as const),
    windowLayout: oneOf(r.windowLayout, ['classic', 'floating'] as const),
    readingPane: oneOf(r.readingPane, ['right', 'below'] as const),
    sidebarStyle: oneOf(r.sidebarStyle, ['full', 'rail', 'icons'] as const),
  };
}

export function readLookState(raw: unknown): LookState {
  const r = raw && typeof raw === 'object' ? (raw as Record<string, unknown>) : null;
  if (!r) return { ...DEFAULT_LOOK_STATE };
  const look = oneOf(r.look, ['classic', 'contour', 'harbor'] as const) ?? 'classic';
  const chosen = r.chosen === true;
  const classicConversation = oneOf(r.classicConversation, ['stacked', 'chat'] as const);
  if (look === 'classic' || !r.snapshot || typeof r.snapshot !== 'object') {
    return { look: 'classic', chosen, snapshot: null, classicConversation, summary: null };
  }
  return {
    look,
    chosen,
    snapshot: readSnapshot(r.snapshot),
    classicConversation,
    summary: oneOf(r.summary, ['above', 'sidePanel'] as const),
  };
}

export function sameSnapshot(a: Snapshot, b: Snapshot): boolean {
  return JSON.stringify(readSnapshot(a)) === JSON.stringify(readSnapshot(b));
}

export interface LookPreset {
  theme: string;
  windowLayout: 'classic' | 'floating';
  sidebarStyle: 'full';
  summary: Summary;
  conversation: Conversation;
}

export const LOOK_PRESETS: Record<'contour' | 'harbor', LookPreset> = {
  contour: { theme: 'contour', windowLayout: 'classic', sidebarStyle: 'full', summary: 'above', conversation: 'stacked' },
  harbor: { theme: 'harbor', windowLayout: 'floating', sidebarStyle: 'full', summary: 'sidePanel', conversation: 'chat' },
};
