import { accentById } from './accents';
import { hslHex } from './colour';

const utf8 = new TextEncoder();

// 32-bit FNV-1a over the UTF-8 bytes.
export function fnv1a(text: string): number {
  let hash = 2166136261;
  for (const byte of utf8.encode(text)) {
    hash ^= byte;
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash >>> 0;
}

export const hueOf = (key: string) => fnv1a(key.toLowerCase()) % 360;

// The same key gives the same colours on every machine and after every restart. Kept per key:
// a long conversation or list asks for the same few senders' colours again and again. Emptied when
// full, so scrolling through many thousands of senders can't grow it without end.
const COLOUR_CACHE_MAX = 4096;
const colourCache = new Map<string, Readonly<{ bg: string; fg: string }>>();
export function avatarColours(key: string, strong: boolean, dark: boolean): Readonly<{ bg: string; fg: string }> {
  const cacheKey = `${strong ? 's' : dark ? 'd' : 'l'}${key}`;
  const known = colourCache.get(cacheKey);
  if (known) return known;
  const h = hueOf(key);
  const colours = strong ? { bg: hslHex(h, 56, 30), fg: '#FFFFFF' } : dark ? { bg: hslHex(h, 30, 24), fg: hslHex(h, 72, 84) } : { bg: hslHex(h, 72, 92), fg: hslHex(h, 62, 27) };
  if (colourCache.size >= COLOUR_CACHE_MAX) colourCache.clear();
  colourCache.set(cacheKey, colours);
  return colours;
}

export function accountColour(address: string, dark: boolean): string {
  const h = hueOf(address);
  return dark ? hslHex(h, 72, 66) : hslHex(h, 66, 40);
}

// An account's colour: its chosen accent (the light or dark value), else the one worked out from
// its address. A stored value that is no accent id counts as not chosen.
export function accountMarkColour(account: { color: string | null; address: string }, dark: boolean): string {
  const accent = accentById(account.color);
  return accent ? (dark ? accent.dark : accent.light) : accountColour(account.address, dark);
}

export function initials(person: { name?: string | null; address?: string | null }): string {
  const source = person.name?.trim() || (person.address ?? '').split('@')[0] || '';
  const words = source.replace(/[^\p{L}\p{N}\s]/gu, ' ').split(/\s+/).filter(Boolean);
  if (words.length === 0) return '?';
  const first = [...words[0]!][0]!;
  const last = words.length > 1 ? [...words[words.length - 1]!][0]! : '';
  return (first + last).toUpperCase();
}
