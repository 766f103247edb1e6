import { platformKey } from './platform';
import { english } from './en';
import { pluralFormsIn, translateIn, type Arg, type Catalogue, type LanguageState } from './translate';

export const LANGUAGES: readonly { code: string; name: string }[] = [
  { code: 'en', name: 'English' },
  { code: 'es', name: 'Español' },
  { code: 'de', name: 'Deutsch' },
  { code: 'fr', name: 'Français' },
  { code: 'pt-BR', name: 'Português (Brasil)' },
];

export type CatalogueLoader = () => Promise<{ default: Catalogue }>;

// The other languages are bundles of their own (each its own file in the build), loaded only when
// chosen.
export const BUNDLES: Record<string, CatalogueLoader> = {
  de: () => import('./locales/de'),
  es: () => import('./locales/es'),
  fr: () => import('./locales/fr'),
  'pt-BR': () => import('./locales/pt-BR'),
};

const primary = (tag: string) => tag.split('-')[0]!.toLowerCase();
const same = (a: string, b: string) => a.toLowerCase() === b.toLowerCase();

export function matchLanguage(choice: string, preferred: readonly string[]): string {
  if (choice !== 'system') return LANGUAGES.find((l) => same(l.code, choice))?.code ?? 'en';
  for (const tag of preferred) {
    const exact = LANGUAGES.find((l) => same(l.code, tag));
    if (exact) return exact.code;
    const byPrimary = LANGUAGES.find((l) => primary(l.code) === primary(tag));
    if (byPrimary) return byPrimary.code;
  }
  return 'en';
}

function canonical(tag: string): string {
  try {
    return Intl.getCanonicalLocales(tag)[0] ?? tag;
  } catch {
    return tag;
  }
}

export function formattingLocale(code: string, preferred: readonly string[]): string {
  const related = preferred.filter((tag) => primary(tag) === primary(code));
  if (related.length > 0) return canonical(related.find((tag) => same(tag, code)) ?? related[0]!);
  if (!code.includes('-') && preferred.length > 0) {
    const region = regionOf(preferred[0]!);
    if (region) {
      const candidate = `${code}-${region}`;
      try {
        if (Intl.DateTimeFormat.supportedLocalesOf([candidate]).length > 0) return canonical(candidate);
      } catch {
        // an ill-formed tag: fall through
      }
    }
  }
  return code;
}

function regionOf(tag: string): string | null {
  try {
    return new Intl.Locale(tag).region ?? null;
  } catch {
    return null;
  }
}

function stateFor(code: string, locale: string, catalogue: Catalogue): LanguageState {
  return { code, locale, catalogue, rules: new Intl.PluralRules(code) };
}

// The current language, shared by every screen. Screens subscribe to its stamp ("code|locale").
class LanguageHub {
  state: LanguageState = stateFor('en', 'en', english);
  private calls = 0;
  private readonly loaded = new Map<string, Catalogue>([['en', english]]);
  private readonly listeners = new Set<(stamp: string) => void>();

  stamp(): string {
    return `${this.state.code}|${this.state.locale}`;
  }

  async apply(
    choice: string,
    preferred: readonly string[],
    bundles: Record<string, CatalogueLoader> = BUNDLES,
  ): Promise<LanguageState> {
    const call = ++this.calls;
    let code = matchLanguage(choice, preferred);
    let catalogue = this.loaded.get(code);
    if (!catalogue) {
      try {
        const loader = bundles[code];
        if (!loader) throw new Error(`no bundle for ${code}`);
        catalogue = (await loader()).default;
        this.loaded.set(code, catalogue);
      } catch {
        code = 'en';
        catalogue = english;
      }
    }
    if (call !== this.calls) return this.state; // a newer choice was made while this one loaded
    this.state = stateFor(code, formattingLocale(code, preferred), catalogue);
    if (typeof document !== 'undefined') document.documentElement.lang = code;
    const stamp = this.stamp();
    for (const listener of [...this.listeners]) listener(stamp);
    return this.state;
  }

  subscribe(listener: (stamp: string) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

export const language = new LanguageHub();

export function applyLanguage(choice: string, preferred: readonly string[], bundles?: Record<string, CatalogueLoader>) {
  return language.apply(choice, preferred, bundles);
}
export function translate(key: string, ...args: Arg[]): string {
  return translateIn(language.state, platformKey(key), args);
}
export const t = translate;
export function pluralForms(key: string) {
  return pluralFormsIn(language.state, key);
}
export function currentLanguage(): string {
  return language.state.code;
}
export function formattingLocaleNow(): string {
  return language.state.locale;
}
export function systemLanguages(): readonly string[] {
  if (typeof navigator === 'undefined') return [];
  return navigator.languages?.length ? navigator.languages : navigator.language ? [navigator.language] : [];
}

// The entry of a table of texts (declared `as const`, so each entry stays a catalogue key) for a
// name that may come from outside, such as a kind the back end sends; undefined for any other name.
export function entryOf<T extends Readonly<Record<string, string>>>(table: T, name: string): T[keyof T] | undefined {
  return Object.hasOwn(table, name) ? table[name as keyof T] : undefined;
}
