export interface Rgba {
  r: number; // 0..255
  g: number;
  b: number;
  a: number; // 0..1
}

const SYSTEM: Record<string, [string, string]> = {
  systemBlueColor: ['#007AFF', '#0A84FF'],
  systemGrayColor: ['#8E8E93', '#98989D'],
  systemOrangeColor: ['#FF9500', '#FF9F0A'],
  systemRedColor: ['#FF3B30', '#FF453A'],
  systemGreenColor: ['#28CD41', '#32D74B'],
};

// "#RRGGBB", "#RRGGBBAA", or "system:<name>" (a named system colour for the scheme; unknown names
// are mid grey). Anything else is null.
export function parseColour(text: string, dark = false): Rgba | null {
  if (text.startsWith('system:')) {
    const pair = SYSTEM[text.slice(7)];
    return parseColour(pair ? pair[dark ? 1 : 0] : '#808080');
  }
  const m = /^#([0-9a-fA-F]{6})([0-9a-fA-F]{2})?$/.exec(text);
  if (!m) return null;
  const n = parseInt(m[1]!, 16);
  return { r: (n >> 16) & 255, g: (n >> 8) & 255, b: n & 255, a: m[2] ? parseInt(m[2], 16) / 255 : 1 };
}

const hex2 = (v: number) => Math.round(Math.min(255, Math.max(0, v))).toString(16).toUpperCase().padStart(2, '0');

export function toHex(c: Rgba): string {
  return `#${hex2(c.r)}${hex2(c.g)}${hex2(c.b)}`;
}

// Opaque colours as "#RRGGBB", translucent ones as "rgba(r, g, b, a)" with a to three decimals.
export function toCss(c: Rgba): string {
  if (c.a >= 1) return toHex(c);
  const a = Math.round(c.a * 1000) / 1000;
  return `rgba(${Math.round(c.r)}, ${Math.round(c.g)}, ${Math.round(c.b)}, ${a})`;
}

export function withAlpha(c: Rgba, a: number): Rgba {
  return { ...c, a };
}

// c laid over an opaque base.
export function over(c: Rgba, base: Rgba): Rgba {
  return {
    r: c.r * c.a + base.r * (1 - c.a),
    g: c.g * c.a + base.g * (1 - c.a),
    b: c.b * c.a + base.b * (1 - c.a),
    a: 1,
  };
}

// Moves from a toward b by t (0..1), rounding each channel.
export function mix(a: Rgba, b: Rgba, t: number): Rgba {
  return {
    r: Math.round(a.r + (b.r - a.r) * t),
    g: Math.round(a.g + (b.g - a.g) * t),
    b: Math.round(a.b + (b.b - a.b) * t),
    a: 1,
  };
}

function channel(v: number): number {
  const s = v / 255;
  return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
}

export function luminance(c: Rgba): number {
  return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

// WCAG contrast; translucent colours are first laid over the scheme's base grey.
export function contrast(a: Rgba, b: Rgba, dark = false): number {
  const grey = (dark ? 64 : 200);
  const base: Rgba = { r: grey, g: grey, b: grey, a: 1 };
  const bb = b.a < 1 ? over(b, base) : b;
  const aa = a.a < 1 ? over(a, bb) : a;
  const l1 = luminance(aa);
  const l2 = luminance(bb);
  return (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05);
}

export const WHITE: Rgba = { r: 255, g: 255, b: 255, a: 1 };
export const BLACK: Rgba = { r: 0, g: 0, b: 0, a: 1 };

export function hslHex(h: number, s: number, l: number): string {
  const sat = s / 100;
  const light = l / 100;
  const k = (n: number) => (n + h / 30) % 12;
  const a = sat * Math.min(light, 1 - light);
  const f = (n: number) => light - a * Math.max(-1, Math.min(k(n) - 3, Math.min(9 - k(n), 1)));
  return toHex({ r: f(0) * 255, g: f(8) * 255, b: f(4) * 255, a: 1 });
}
