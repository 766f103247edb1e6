// The font catalogue on Linux. Each platform of the code base has its own list; a font id chosen
// on another platform (a theme's typography, a synced preference) maps to the nearest choice here,
// preferring the metric-compatible families that Linux distributions ship in place of the
// proprietary ones (Liberation for Arial, Times New Roman and Courier New; Carlito for Calibri;
// Caladea for Cambria; Gelasio for Georgia).
export type FontKind = 'sans' | 'serif' | 'mono';

export interface FontChoice {
  id: string;
  label: string | null; // null for the system entries, which read "System", "System Serif", "System Monospaced"
  kind: FontKind;
  stack: string;
}

const KIND_STACK: Record<FontKind, string> = {
  sans: '"Noto Sans", "DejaVu Sans", sans-serif',
  serif: '"Noto Serif", "DejaVu Serif", serif',
  mono: '"DejaVu Sans Mono", "Liberation Mono", monospace',
};

export const SYSTEM_FONTS: readonly FontChoice[] = [
  { id: 'system', label: null, kind: 'sans', stack: 'system-ui, Cantarell, "Noto Sans", "DejaVu Sans", "Liberation Sans", sans-serif' },
  { id: 'systemSerif', label: null, kind: 'serif', stack: KIND_STACK.serif },
  { id: 'systemMono', label: null, kind: 'mono', stack: 'ui-monospace, ' + KIND_STACK.mono },
];

// The monospaced face that stands where Windows offers Cascadia Mono.
export const CODE_FONT: FontChoice = {
  id: 'sfMono',
  label: 'DejaVu Sans Mono',
  kind: 'mono',
  stack: '"DejaVu Sans Mono", "Noto Sans Mono", "Liberation Mono", monospace',
};

const FAMILIES: Record<FontKind, string[]> = {
  sans: ['Cantarell', 'Carlito', 'DejaVu Sans', 'Fira Sans', 'Inter', 'Liberation Sans', 'Noto Sans', 'Open Sans', 'Roboto', 'Source Sans 3', 'Ubuntu'],
  serif: ['Caladea', 'DejaVu Serif', 'Gelasio', 'Liberation Serif', 'Noto Serif', 'Source Serif 4', 'TeX Gyre Pagella'],
  mono: ['Fira Mono', 'Liberation Mono', 'Noto Sans Mono', 'Source Code Pro', 'Ubuntu Mono'],
};

const family = (name: string, kind: FontKind): FontChoice => ({ id: name, label: name, kind, stack: `"${name}", ${KIND_STACK[kind]}` });

export const FAMILY_FONTS: readonly FontChoice[] = (Object.keys(FAMILIES) as FontKind[]).flatMap((kind) =>
  FAMILIES[kind].map((name) => family(name, kind)),
);

const ALIASES: Record<string, string> = {
  sfRounded: 'system', avenirNext: 'system', futura: 'system', ptSans: 'system', optima: 'system',
  helveticaNeue: 'Liberation Sans', gillSans: 'Carlito',
  newYork: 'Gelasio', georgia: 'Gelasio', hoeflerText: 'Gelasio', ptSerif: 'Gelasio',
  charter: 'Caladea', palatino: 'TeX Gyre Pagella', baskerville: 'Liberation Serif',
  menlo: 'sfMono', monaco: 'sfMono', ptMono: 'sfMono', courierNew: 'Liberation Mono',
  // family names stored by the Windows build
  Arial: 'Liberation Sans', Calibri: 'Carlito', 'Segoe UI': 'system', Tahoma: 'DejaVu Sans', Verdana: 'DejaVu Sans',
  'Trebuchet MS': 'system', Bahnschrift: 'system', Candara: 'system', Corbel: 'system',
  Cambria: 'Caladea', Georgia: 'Gelasio', 'Times New Roman': 'Liberation Serif', Constantia: 'Liberation Serif',
  'Palatino Linotype': 'TeX Gyre Pagella', 'Sitka Text': 'Noto Serif',
  'Courier New': 'Liberation Mono', Consolas: 'sfMono', 'Lucida Console': 'sfMono', 'Cascadia Mono': 'sfMono',
};

export function fontById(id: string | null | undefined): FontChoice {
  const key = id ?? 'system';
  const direct = [...SYSTEM_FONTS, CODE_FONT, ...FAMILY_FONTS].find((f) => f.id === key);
  if (direct) return direct;
  const alias = ALIASES[key];
  if (alias) return fontById(alias);
  return key.toLowerCase().includes('mono') ? CODE_FONT : SYSTEM_FONTS[0]!;
}

export const fontStack = (id: string | null | undefined) => fontById(id).stack;
export const MONO_STACK = CODE_FONT.stack;

// A family counts as installed when a sample measures differently with the family put before a
// generic family than with the generic family alone; a failure to measure counts as installed.
const SAMPLE = 'mmmmmmmmmmlli1WQ@#';
const installed = new Map<string, boolean>();

export type Measure = (font: string, text: string) => number;

export function canvasMeasure(): Measure | null {
  try {
    const context = document.createElement('canvas').getContext('2d');
    if (!context) return null;
    return (font, text) => {
      context.font = font;
      return context.measureText(text).width;
    };
  } catch {
    return null;
  }
}

export function isInstalled(name: string, measure: Measure | null = canvasMeasure()): boolean {
  const known = installed.get(name);
  if (known !== undefined) return known;
  let result = true;
  if (measure) {
    try {
      result = ['monospace', 'serif', 'sans-serif'].some(
        (generic) => measure(`72px "${name}", ${generic}`, SAMPLE) !== measure(`72px ${generic}`, SAMPLE),
      );
    } catch {
      result = true;
    }
  }
  installed.set(name, result);
  return result;
}

// The choice lists: the system entries, the code font and the installed families, plus the current
// choice when it is missing.
export function fontChoices(current: string[], measure?: Measure | null): Record<'Sans Serif' | 'Serif' | 'Monospaced', FontChoice[]> {
  const present = FAMILY_FONTS.filter((f) => isInstalled(f.id, measure));
  const extra = current.map(fontById).filter((f) => ![...SYSTEM_FONTS, CODE_FONT, ...present].includes(f));
  const all = [...SYSTEM_FONTS, CODE_FONT, ...present, ...extra];
  return {
    'Sans Serif': all.filter((f) => f.kind === 'sans'),
    Serif: all.filter((f) => f.kind === 'serif'),
    Monospaced: all.filter((f) => f.kind === 'mono'),
  };
}
