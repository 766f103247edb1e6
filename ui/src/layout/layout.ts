export type Look = 'classic' | 'contour' | 'harbor';
export type Layout = 'four' | 'three' | 'two' | 'one' | 'phone' | 'tablet' | 'tabletOne';

// The smallest width of four, three, two and one columns; narrower is the phone layout.
const BREAKPOINTS: Record<Look, [number, number, number, number]> = {
  harbor: [1160, 932, 744, 600],
  contour: [1160, 932, 744, 600],
  classic: [1269, 1018, 781, 600],
};

export function chooseLayout(width: number, look: Look, platform: string): Layout {
  if (platform === 'android') return width < 600 ? 'phone' : width < 840 ? 'tabletOne' : 'tablet';
  const [four, three, two, one] = BREAKPOINTS[look] ?? BREAKPOINTS.classic;
  if (width >= four) return 'four';
  if (width >= three) return 'three';
  if (width >= two) return 'two';
  if (width >= one) return 'one';
  return 'phone';
}

export const isSingleColumn = (layout: Layout) => layout === 'one' || layout === 'phone' || layout === 'tabletOne';
export const hasSidebarPane = (layout: Layout) => layout === 'four' || layout === 'three';

export interface Bounds {
  min: number;
  max: number;
  fallback: number;
}

export interface PaneMetrics {
  sidebar: Bounds;
  list: Bounds;
  context: number;
  readerMin: number;
}

export const PANES: Record<Look, PaneMetrics> = {
  classic: { sidebar: { min: 236, max: 360, fallback: 236 }, list: { min: 340, max: 560, fallback: 363 }, context: 273, readerMin: 440 },
  harbor: { sidebar: { min: 180, max: 320, fallback: 196 }, list: { min: 280, max: 520, fallback: 316 }, context: 232, readerMin: 440 },
  contour: { sidebar: { min: 180, max: 320, fallback: 231 }, list: { min: 280, max: 520, fallback: 356 }, context: 279, readerMin: 440 },
};

export const LIST_HEIGHT: Bounds = { min: 240, max: 640, fallback: 400 };
export const ICONS_SIDEBAR_WIDTH = 64;
export const RESIZE_STEP = 16;

export function clampTo(bounds: Bounds, value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return bounds.fallback;
  return Math.min(bounds.max, Math.max(bounds.min, Math.round(value)));
}

export interface StoredWidths {
  sidebarWidth: number;
  listWidth: number;
  paneWidths: Record<string, { sidebar?: number; list?: number }>;
}

// The harbor look keeps its widths in sidebarWidth and listWidth; the others under their name.
export function paneWidths(look: Look, prefs: StoredWidths): { sidebar: number; list: number } {
  const metrics = PANES[look];
  const stored = look === 'harbor' ? { sidebar: prefs.sidebarWidth, list: prefs.listWidth } : prefs.paneWidths?.[look] ?? {};
  return { sidebar: clampTo(metrics.sidebar, stored.sidebar), list: clampTo(metrics.list, stored.list) };
}

export function widthsPatch(look: Look, prefs: StoredWidths, pane: 'sidebar' | 'list', value: number): Partial<StoredWidths> {
  const clamped = clampTo(PANES[look][pane], value);
  if (look === 'harbor') return pane === 'sidebar' ? { sidebarWidth: clamped } : { listWidth: clamped };
  const current = prefs.paneWidths?.[look] ?? {};
  return { paneWidths: { ...prefs.paneWidths, [look]: { ...current, [pane]: clamped } } };
}
