import type { Catalogue, PluralValue } from './translate';

// The rules every translation catalogue keeps, as one pass that names each fault with its key.

// Names, technical words and units that may read as in English in every language, and the few
// words each language writes as English does.
export const SAME_IN_EVERY_LANGUAGE: readonly string[] = [
  'Quillmarch', 'Markdown', 'HTML', 'IMAP', 'SMTP', 'TLS', 'STARTTLS', 'Mica', 'Neon', 'Alias', 'Cc', 'Bcc', 'Cc/Bcc',
  '%lld pt', '%lld s', '%@.', '%@ %@.', '%@ – Quillmarch', '%@: %@',
];
export const SAME_IN: Readonly<Record<string, readonly string[]>> = {
  de: ['Community', 'Filter', 'Format', 'Indigo', 'Layout', 'Link', 'Name', 'Newsletter', 'Port', 'Sand', 'Server', 'System', 'Version %@'],
  es: ['General'],
  fr: [
    'Action', 'Contour', 'Conversations', 'Cyan', 'Date', 'Format', 'Graphite', 'Indigo', 'Intelligence', 'Intelligence…',
    'Interface', 'Invitation', 'Message', 'Mode', 'Notifications', 'Port', 'Promos', 'Promotions', 'Rail', 'Signature',
    'Signatures', 'Sources', 'Version %@', 'Violet',
  ],
  'pt-BR': ['Interface', 'Layout', 'Link', 'Newsletter', '%@: “%@”'],
};
const allowedSame = (code: string) => new Set([...SAME_IN_EVERY_LANGUAGE, ...(SAME_IN[code] ?? [])]);

type Kind = 'text' | 'number';
interface Placeholders {
  positional: boolean;
  mixed: boolean;
  kinds: Map<number, Kind>; // argument position (from 1) -> kind
  percents: number; // "%%"
  lone: boolean; // a "%" that begins no placeholder
}

const TOKEN = /%%|%(\d+\$)?(@|lld|ld|d)|%/g;

export function placeholdersOf(text: string): Placeholders {
  const result: Placeholders = { positional: false, mixed: false, kinds: new Map(), percents: 0, lone: false };
  let next = 1;
  let plain = false;
  for (const [whole, position, type] of text.matchAll(TOKEN)) {
    if (whole === '%%') result.percents++;
    else if (!type) result.lone = true;
    else {
      const kind: Kind = type === '@' ? 'text' : 'number';
      if (position) result.positional = true;
      else plain = true;
      const at = position ? Number.parseInt(position, 10) : next++;
      if (result.kinds.has(at) && result.kinds.get(at) !== kind) result.mixed = true;
      result.kinds.set(at, kind);
    }
  }
  if (result.positional && plain) result.mixed = true;
  return result;
}

const describe = (p: Placeholders) =>
  [...p.kinds.entries()].sort(([a], [b]) => a - b).map(([at, kind]) => `${at}:${kind}`).join(' ') + (p.percents ? ` %%×${p.percents}` : '');

// The faults of one value against its key: placeholders and the lone "%".
function placeholderFaults(key: string, value: string): string[] {
  const want = placeholdersOf(key);
  const got = placeholdersOf(value);
  const faults: string[] = [];
  if (got.lone) faults.push('has a lone "%"');
  if (got.mixed) faults.push('mixes positional and ordered placeholders');
  if (describe(want) !== describe(got)) faults.push(`has placeholders ${describe(got) || 'none'} where the key has ${describe(want) || 'none'}`);
  return faults;
}

// A fault of a value in its language's typography, or null.
type Typography = (key: string, value: string) => string | null;

export const TYPOGRAPHY: Record<string, Typography> = {
  de: (_key, value) => (/“/.test(value) && !/„/.test(value) ? 'opens a quotation with “ instead of „' : null),
  fr: (_key, value) => {
    if (/[ \u00a0][;:!?]/.test(value)) return `needs a narrow no-break space (U+202F) before ; : ! ?`;
    if (/[^\s\u202f\u00a0][;:!?](\s|$)/.test(value)) return 'needs a narrow no-break space before ; : ! ?';
    if (/«(?![\u00a0\u202f])|(?<![\u00a0\u202f])»/.test(value)) return 'needs no-break spaces inside « »';
    if (/[“”]/.test(value)) return 'quotes with “ ” instead of « »';
    return null;
  },
  es: (_key, value) => {
    if (value.includes('?') && !value.includes('¿')) return 'asks without ¿';
    return null;
  },
  'pt-BR': () => null,
};

const ellipsisFault = (key: string, value: string) =>
  value.includes('...') ? 'writes "..." instead of …' : key.includes('…') && !value.includes('…') ? 'drops the ellipsis character' : null;

export function forms(value: PluralValue): [string, string][] {
  return Object.entries(value).filter((e): e is [string, string] => typeof e[1] === 'string');
}

// Every fault of a catalogue against the inventory of keys and the English catalogue, each line
// beginning with the language and the key.
export function catalogueFaults(
  code: string,
  catalogue: Catalogue,
  keys: readonly string[],
  english: Catalogue,
  allowSame: ReadonlySet<string> = allowedSame(code),
): string[] {
  const faults: string[] = [];
  const fault = (key: string, text: string) => faults.push(`${code} ${JSON.stringify(key)}: ${text}`);
  const wanted = new Set(keys);
  for (const key of keys) if (!Object.hasOwn(catalogue, key)) fault(key, 'is missing');
  const categories = new Intl.PluralRules(code).resolvedOptions().pluralCategories.slice().sort();
  const typography = TYPOGRAPHY[code];
  for (const [key, value] of Object.entries(catalogue)) {
    if (!wanted.has(key)) {
      fault(key, 'is no key of the interface');
      continue;
    }
    const englishPlural = typeof english[key] === 'object';
    const texts: string[] = [];
    if (typeof value === 'string') {
      if (englishPlural) fault(key, 'is plural in English but not here');
      texts.push(value);
      if (value === key && !allowSame.has(key)) fault(key, 'is the English text');
    } else if (value && typeof value === 'object') {
      if (placeholdersOf(key).kinds.size === 0 || ![...placeholdersOf(key).kinds.values()].includes('number'))
        fault(key, 'is plural but has no count');
      const have = Object.keys(value).sort();
      if (have.join() !== categories.join()) fault(key, `has the forms ${have.join(', ')} where ${code} uses ${categories.join(', ')}`);
      for (const [form, text] of forms(value)) {
        if (text.trim() === '') fault(key, `has an empty ${form} form`);
        texts.push(text);
      }
      // A copy of English has English's forms: a language whose forms differ anywhere translated it.
      const englishForms = typeof english[key] === 'object' ? (english[key] as PluralValue) : { one: key, other: key };
      const copied = forms(value).every(([form, text]) => text === (form === 'one' ? englishForms.one ?? englishForms.other : englishForms.other));
      if (copied && !allowSame.has(key)) fault(key, 'is the English text');
    } else {
      fault(key, 'is neither a text nor plural forms');
      continue;
    }
    for (const text of texts) {
      for (const f of placeholderFaults(key, text)) fault(key, f);
      const e = ellipsisFault(key, text);
      if (e) fault(key, e);
      const ty = typography?.(key, text);
      if (ty) fault(key, ty);
    }
  }
  return [...new Set(faults)];
}
