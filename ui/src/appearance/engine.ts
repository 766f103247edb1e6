import { accentById } from './accents';
import { BLACK, WHITE, contrast, over, parseColour, toCss, toHex, withAlpha, type Rgba } from './colour';
import { MONO_STACK, fontStack } from './fonts';
import type { Snapshot } from './snapshot';
import { SHADOW_KINDS, TOKENS, appearanceFor, resolveTheme, type Shadow } from './themes';
import type { Look } from '../layout/layout';

export interface SystemAppearance {
  textScale: number; // 1 = normal
  accent: string | null;
}

export interface ApplyInput {
  snapshot: Snapshot;
  look: Look;
  systemDark: boolean;
  platform: string;
  system: SystemAppearance;
}

export interface Computed {
  scheme: 'light' | 'dark';
  vars: Record<string, string>;
  attrs: Record<string, string>;
}

const LOOK_METRICS: Record<Look, { reading: number; lineHeight: number; padY: number; padX: number }> = {
  classic: { reading: 14.5, lineHeight: 1.6, padY: 16, padX: 18 },
  harbor: { reading: 14, lineHeight: 1.55, padY: 13, padX: 15 },
  contour: { reading: 15, lineHeight: 1.6, padY: 13, padX: 15 },
};

const DENSITY = { compact: 0.8, comfortable: 1, spacious: 1.2 } as const;
const CORNERS = { sharp: 0.35, rounded: 1, pill: 1.6 } as const;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const trim = (v: number, digits: number) => String(Number(v.toFixed(digits)));

export function systemAppearance(textScale: unknown, accent: unknown): SystemAppearance {
  const scale = typeof textScale === 'number' && Number.isFinite(textScale) ? clamp(textScale, 1, 2.25) : 1;
  const colour = typeof accent === 'string' && /^#[0-9a-fA-F]{6}$/.test(accent) ? accent : null;
  return { textScale: scale, accent: colour };
}

// The first colour from the accent toward white (dark) or black (light), in steps of one percent,
// that reads at 4.5:1 on the accent wash laid over the card.
export function accentInk(accent: Rgba, card: Rgba, dark: boolean): Rgba {
  const wash = over(withAlpha(accent, dark ? 0.16 : 0.11), card);
  const target = dark ? WHITE : BLACK;
  for (let step = 0; step <= 100; step++) {
    // compared unrounded; the colour written is rounded once, at the end
    const t = step / 100;
    const candidate = { r: accent.r + (target.r - accent.r) * t, g: accent.g + (target.g - accent.g) * t, b: accent.b + (target.b - accent.b) * t, a: 1 };
    if (contrast(candidate, wash, dark) >= 4.5) return candidate;
  }
  return target;
}

export function onAccent(onPrimary: Rgba, fill: Rgba, dark: boolean): Rgba {
  if (contrast(onPrimary, fill, dark) >= 4.5) return onPrimary;
  return contrast(BLACK, fill, dark) >= contrast(WHITE, fill, dark) ? BLACK : WHITE;
}

function shadowText(list: Shadow[] | undefined, colour: Rgba, dark: boolean): string {
  if (!list || list.length === 0) return 'none';
  return list
    .map(([x, y, blur, alpha]) => {
      const a = dark ? clamp(alpha * 3, 0.3, 0.5) : alpha;
      return `${x}px ${y}px ${blur}px ${toCss(withAlpha(colour, a))}`;
    })
    .join(', ');
}

export function computeAppearance(input: ApplyInput): Computed {
  const { snapshot, look, platform, system } = input;
  const scheme: 'light' | 'dark' = snapshot.mode === 'system' ? (input.systemDark ? 'dark' : 'light') : snapshot.mode;
  const dark = scheme === 'dark';
  const theme = resolveTheme(dark ? snapshot.darkTheme : snapshot.lightTheme);
  const appearance = appearanceFor(theme, scheme);
  const colors: Record<string, string> = { ...appearance.colors };

  const chosen = accentById(snapshot.accent);
  const replacement = chosen ? (dark ? chosen.dark : chosen.light) : theme.id === 'native' ? system.accent : null;
  if (replacement) {
    if (colors['fill.primary'] === colors.accent) colors['fill.primary'] = replacement;
    colors.accent = replacement;
  }

  const vars: Record<string, string> = {};
  for (const token of TOKENS) {
    const colour = parseColour(colors[token] ?? '', dark);
    if (colour) vars[`--${token.replace(/\./g, '-')}`] = toCss(colour);
  }

  const A = parseColour(colors.accent ?? '', dark) ?? parseColour('#2F5FD6')!;
  const C = parseColour(colors['surface.card'] ?? '', dark) ?? parseColour(dark ? '#1B1C1F' : '#FFFFFF')!;
  const F = parseColour(colors['fill.primary'] ?? '', dark) ?? A;
  const alphaOf = (darkA: number, lightA: number) => toCss(withAlpha(A, dark ? darkA : lightA));
  vars['--accent-wash'] = alphaOf(0.16, 0.11);
  vars['--accent-soft'] = alphaOf(0.11, 0.07);
  vars['--accent-focus'] = alphaOf(0.5, 0.5);
  vars['--accent-strong'] = alphaOf(0.6, 0.6);
  vars['--accent-faint'] = alphaOf(0.25, 0.25);
  vars['--sidebar-selection'] = alphaOf(0.14, 0.14);
  vars['--row-selection'] = alphaOf(0.13, 0.13);
  vars['--accent-ink'] = toHex(accentInk(A, C, dark));
  const onPrimary = parseColour(colors['text.onPrimary'] ?? '', dark) ?? WHITE;
  vars['--on-accent'] = toHex(onAccent(onPrimary, F, dark));

  const shadowColour = dark ? BLACK : parseColour(colors.shadow ?? '', false) ?? parseColour('#111214')!;
  for (const kind of SHADOW_KINDS) vars[`--shadow-${kind}`] = shadowText(appearance.shadows[kind], shadowColour, dark);

  const interfaceStack = fontStack(snapshot.fonts.interface);
  vars['--font-interface'] = interfaceStack;
  vars['--font-reading'] = fontStack(snapshot.fonts.reading);
  vars['--font-compose'] = fontStack(snapshot.fonts.compose);
  vars['--font-display'] =
    platform === 'windows' ? `"Segoe UI Variable Display", "Segoe UI Variable", "Segoe UI", ${interfaceStack}` : interfaceStack;
  vars['--font-code'] = MONO_STACK;

  const metrics = LOOK_METRICS[look];
  const textScale = (snapshot.textSize * system.textScale) / 13;
  const density = DENSITY[snapshot.density];
  vars['--text-scale'] = trim(textScale, 4);
  vars['--density'] = String(density);
  vars['--density-control'] = String(clamp(density, 0.9, 1.1));
  vars['--corners'] = String(CORNERS[snapshot.corners]);
  vars['--size-reading'] = `${trim(metrics.reading * textScale, 1)}px`;
  vars['--line-height-reading'] = String(metrics.lineHeight);
  vars['--card-padding-x'] = `${Math.round(metrics.padX * density)}px`;
  vars['--card-padding-y'] = `${Math.round(metrics.padY * density)}px`;

  const attrs: Record<string, string> = {
    look,
    scheme,
    panels: snapshot.windowLayout === 'floating' ? 'floating' : 'standard',
    sidebar: snapshot.sidebarStyle ?? 'rail',
    readingPane: snapshot.readingPane ?? 'right',
    density: snapshot.density,
    corners: snapshot.corners,
    window: snapshot.windowBackground ?? (platform === 'windows' ? 'mica' : 'solid'),
  };
  return { scheme, vars, attrs };
}

const applied = new WeakMap<HTMLElement, string[]>();

export function applyAppearance(root: HTMLElement, input: ApplyInput): 'light' | 'dark' {
  const { scheme, vars, attrs } = computeAppearance(input);
  for (const name of applied.get(root) ?? []) if (!(name in vars)) root.style.removeProperty(name);
  for (const [name, value] of Object.entries(vars)) root.style.setProperty(name, value);
  applied.set(root, Object.keys(vars));
  for (const [name, value] of Object.entries(attrs)) root.dataset[name] = value;
  root.style.colorScheme = scheme;
  return scheme;
}

const FRAME_DEFAULTS: [string, string][] = [
  ['--size-reading', '15px'],
  ['--line-height-reading', '1.6'],
  ['--designed-card-bg', '#FFFFFF'],
  ['--designed-card-text', '#111214'],
  ['--card-padding-x', '20px'],
  ['--card-padding-y', '16px'],
];

// The root's custom properties as a style sheet for message frames and previews (which don't
// inherit from the page).
export function rootVariablesText(vars: Record<string, string>, scheme: 'light' | 'dark'): string {
  const lines = Object.entries(vars).filter(([, v]) => v !== '' && !v.includes('<'));
  for (const [name, value] of FRAME_DEFAULTS) if (!(name in vars)) lines.push([name, value]);
  return [':root {', `color-scheme: ${scheme};`, ...lines.map(([n, v]) => `${n}: ${v};`), '}'].join('\n');
}

export function rootVariablesOf(root: HTMLElement): Record<string, string> {
  const vars: Record<string, string> = {};
  for (const name of applied.get(root) ?? []) vars[name] = root.style.getPropertyValue(name);
  return vars;
}
