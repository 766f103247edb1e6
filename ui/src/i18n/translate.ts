export type PluralValue = Partial<Record<'zero' | 'one' | 'two' | 'few' | 'many', string>> & { other: string };
export type Catalogue = Record<string, string | PluralValue>;
export type Arg = string | number | null | undefined;

export interface LanguageState {
  code: string; // "en", "de", ... "pt-BR"
  locale: string; // the BCP 47 tag that dates and numbers are formatted with
  catalogue: Catalogue;
  rules: Intl.PluralRules;
}

const numberFormats = new Map<string, Intl.NumberFormat>();
function numberFormat(locale: string): Intl.NumberFormat {
  let format = numberFormats.get(locale);
  if (!format) {
    format = new Intl.NumberFormat(locale, { useGrouping: true, maximumFractionDigits: 20 });
    numberFormats.set(locale, format);
  }
  return format;
}

// "%@" takes a text, "%d", "%ld" and "%lld" a number, "%1$@" and the like an argument by position,
// "%%" is a percent sign. A placeholder without its argument stays as written.
const PLACEHOLDER = /%%|%(?:(\d+)\$)?(@|lld|ld|d)/g;

export function formatText(template: string, args: readonly Arg[], locale: string): string {
  let next = 0;
  return template.replace(PLACEHOLDER, (whole, position: string | undefined, type: string | undefined) => {
    if (whole === '%%') return '%';
    const index = position !== undefined ? Number(position) - 1 : next++;
    if (index < 0 || index >= args.length || args[index] === undefined) return whole;
    const arg = args[index];
    if (type !== '@' && typeof arg === 'number') return numberFormat(locale).format(arg);
    return String(arg);
  });
}

export function lookup(state: LanguageState, key: string, args: readonly Arg[]): string {
  const value = state.catalogue[key] ?? key;
  if (typeof value === 'string') return value;
  const count = args.find((a): a is number => typeof a === 'number') ?? 0;
  const form = state.rules.select(count) as keyof PluralValue;
  return value[form] ?? value.other;
}

export function translateIn(state: LanguageState, key: string, args: readonly Arg[]): string {
  return formatText(lookup(state, key, args), args, state.locale);
}

// The forms a language uses for the counts 1 and 2 (placeholders left for the back end to fill).
export function pluralFormsIn(state: LanguageState, key: string): { one: string; other: string } {
  return { one: lookup(state, key, [1]), other: lookup(state, key, [2]) };
}
