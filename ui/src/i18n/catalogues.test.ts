import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it, test } from 'vitest';
import { collectCatalogueKeys, UI_ROOT } from '../../scripts/catalogue-keys.mjs';
import { BACKEND_TEXTS, backendText } from './backend';
import { catalogueFaults, placeholdersOf } from './check';
import { english } from './en';
import { applyLanguage, BUNDLES, language, translate } from './language';
import { shellLabels } from './labels';
import { OTHER_DESKTOP, setWordingPlatform } from './platform';
import type { Catalogue } from './translate';
import { moveNotice } from '../mailbox/controller';

const inventory = collectCatalogueKeys();
const catalogues: Record<string, Catalogue> = {};
const unloadable: string[] = [];

beforeAll(async () => {
  for (const [code, load] of Object.entries(BUNDLES)) {
    try {
      catalogues[code] = (await load()).default;
    } catch (error) {
      unloadable.push(`${code}: ${String(error)}`);
    }
  }
});

describe('the catalogue check', () => {
  it('reads every looked-up text as a key', () => {
    expect(inventory.problems).toEqual([]);
    expect(inventory.keys.length).toBeGreaterThan(900);
  });

  it('knows every English plural entry as a key', () => {
    expect(Object.keys(english).filter((key) => !inventory.keys.includes(key))).toEqual([]);
  });

  // English shows the key itself, so a count text without its English forms reads "1 messages".
  it('words by count in English every text a translation words by count', () => {
    expect(unloadable).toEqual([]);
    const counted = new Set(Object.values(catalogues).flatMap((c) => Object.keys(c).filter((key) => typeof c[key] === 'object')));
    expect([...counted].filter((key) => !(key in english)).sort()).toEqual([]);
  });

  // The Linux build is no PC: every text that names one has its own wording for the other desktops.
  it('names no PC on Linux', () => {
    expect(inventory.keys.filter((key) => /\bPC\b/.test(OTHER_DESKTOP[key] ?? key))).toEqual([]);
  });

  // Two things the interface names apart stay apart in every language: the General page and the
  // Primary category; the Updates category and the program's own updates.
  test.each(['de', 'es', 'fr', 'pt-BR'])('%s names apart what English names apart', (code) => {
    const c = catalogues[code]!;
    const word = (key: string) => String(c[key]).toLowerCase();
    expect(word('Primary')).not.toBe(word('General'));
    expect(word('Check for Updates')).not.toContain(word('Updates'));
    expect(word('Checking for updates…')).not.toContain(word('Updates'));
  });

  it('has a bundle for every language but English', () => {
    expect(Object.keys(BUNDLES).sort()).toEqual(['de', 'es', 'fr', 'pt-BR']);
  });

  it('passes every catalogue', () => {
    expect(unloadable).toEqual([]);
    const faults = Object.entries(catalogues).flatMap(([code, catalogue]) => catalogueFaults(code, catalogue, inventory.keys, english));
    expect(faults).toEqual([]);
  });

  // A small French catalogue with one fault of each kind: the check names the key of each.
  test.each([
    ['a missing key', {}, 'Archive', 'is missing'],
    ['a dropped placeholder', { 'Open %@': 'Ouvrir' }, 'Open %@', 'has placeholders none where the key has 1:text'],
    ['a number for a text', { 'Open %@': 'Ouvrir %lld' }, 'Open %@', 'has placeholders 1:number'],
    ['positional and ordered together', { '%@ and %@': '%2$@ et %@' }, '%@ and %@', 'mixes positional and ordered'],
    ['a lone percent sign', { 'Open %@': 'Ouvrir %@ à 100 %' }, 'Open %@', 'has a lone "%"'],
    ['a plural missing its many form', { '%lld messages': { one: '%lld message', other: '%lld messages' } }, '%lld messages', 'has the forms one, other where fr uses many, one, other'],
    ['an empty plural form', { '%lld messages': { one: '', many: '%lld de messages', other: '%lld messages' } }, '%lld messages', 'has an empty one form'],
    ['English plural made a text', { '%lld messages': '%lld messages' }, '%lld messages', 'is plural in English but not here'],
    ['a plural without a count', { Archive: { one: 'Archiver', many: 'Archiver', other: 'Archiver' } }, 'Archive', 'is plural but has no count'],
    ['the English text kept', { Archive: 'Archive' }, 'Archive', 'is the English text'],
    ['a key the interface has not', { Archives: 'Archives' }, 'Archives', 'is no key of the interface'],
    ['a plain space before a colon', { 'Open %@': 'Ouvrir : %@' }, 'Open %@', 'narrow no-break space'],
    ['three dots for the ellipsis', { 'Rules…': 'Règles...' }, 'Rules…', 'instead of …'],
  ] as const)('fails on %s, naming the key', (_case, entries, key, words) => {
    const keys = ['Archive', 'Open %@', '%@ and %@', '%lld messages', 'Rules…'];
    const full: Catalogue = {
      Archive: 'Archiver',
      'Open %@': 'Ouvrir %@',
      '%@ and %@': '%1$@ et %2$@',
      '%lld messages': { one: '%lld message', many: '%lld de messages', other: '%lld messages' },
      'Rules…': 'Règles…',
    };
    const catalogue: Catalogue = { ...full, ...entries };
    if (_case === 'a missing key') delete catalogue[key];
    const faults = catalogueFaults('fr', catalogue, keys, english);
    expect(faults.find((f) => f.startsWith(`fr ${JSON.stringify(key)}:`) && f.includes(words))).toBeDefined();
    expect(catalogueFaults('fr', full, keys, english)).toEqual([]);
  });

  it('reads positional placeholders by their position', () => {
    expect([...placeholdersOf('%2$lld of %1$@').kinds.entries()].sort()).toEqual([[1, 'text'], [2, 'number']]);
  });

  // Each listed back-end text must still be written, whole, in its source file, or the catalogue
  // translates a text the back end no longer sends.
  test.each(BACKEND_TEXTS.map((group) => [group.source, group.texts] as const))('the back-end texts still stand in %s', (source, texts) => {
    const literals = cppStringLiterals(readFileSync(join(UI_ROOT, '..', source), 'utf8'));
    expect(texts.filter((text) => !literals.some((literal) => literal.includes(text)))).toEqual([]);
  });
});

// The string literals of a C++ source, adjacent literals joined, escapes decoded.
function cppStringLiterals(source: string): string[] {
  const withoutComments = source.replace(/\/\/[^\n]*/g, '');
  const runs = withoutComments.match(/"(?:[^"\\\n]|\\.)*"(?:\s*"(?:[^"\\\n]|\\.)*")*/g) ?? [];
  return runs.map((run) =>
    (run.match(/"(?:[^"\\\n]|\\.)*"/g) ?? [])
      .map((part) => part.slice(1, -1).replace(/\\u([0-9a-fA-F]{4})|\\(.)/g, (_m, hex: string | undefined, c: string) => (hex ? String.fromCharCode(Number.parseInt(hex, 16)) : c === 'n' ? '\n' : c)))
      .join(''),
  );
}

describe('translated texts', () => {
  afterAll(async () => {
    setWordingPlatform('windows');
    await applyLanguage('en', ['en-US']);
  });
  const flat = (text: string) => text.replace(/\u202f/g, '⍽');

  test.each([
    ['de', '%lld messages', [1], '1 Nachricht'],
    ['de', '%lld messages', [2], '2 Nachrichten'],
    ['fr', '%lld messages', [0], '0 message'],
    ['pt-BR', '%lld messages', [0], '0 mensagem'],
    ['es', '%lld messages', [1000000], '1.000.000 de mensajes'],
    ['fr', '%lld messages', [1000000], '1⍽000⍽000 de messages'],
    ['pt-BR', '%lld messages', [1000000], '1.000.000 de mensagens'],
    ['es', '%lld messages', [1000001], '1.000.001 mensajes'],
    ['de', 'Moved %lld conversations', [12], '12 Konversationen verschoben'],
    ['de', 'Archived %lld conversations', [12], '12 Konversationen archiviert'],
    ['fr', 'Archived %lld conversations', [1], '1 conversation archivée'],
    ['es', '%@ and %@', ['A', 'B'], 'A y B'],
    ['fr', '%@ moved to place %lld of %lld', ['Travail', 3, 5], 'Travail déplacée à la place 3 sur 5'],
    ['de', 'Open “%@”?', ['a.pdf'], '„a.pdf“ öffnen?'],
    ['es', 'Delete the category “%@”?', ['Viajes'], '¿Eliminar la categoría «Viajes»?'],
    ['fr', 'Open “%@”?', ['a.pdf'], 'Ouvrir «⍽a.pdf⍽»⍽?'],
    ['de', 'Permanently delete %lld messages from %@?', [3, 'Spam'], '3 Nachrichten endgültig aus Spam löschen?'],
    ['de', 'The address %@ imitates %@.', ['paypa1.com', 'paypal.com'], 'paypal.com wird von der Adresse paypa1.com nachgeahmt.'],
    ['pt-BR', '%lld need a reply', [1], '1 precisa de resposta'],
    ['es', 'General', [], 'General'],
    ['pt-BR', 'Rich', [], 'Formatado'],
    ['fr', 'Open nothing', [], 'Ne rien ouvrir'],
    ['fr', 'Follows your system when set to System', [], 'Suit votre système lorsque «⍽Système⍽» est choisi'],
    ['es', 'Follows your system when set to System', [], 'Sigue a tu sistema cuando eliges «Sistema»'],
    ['pt-BR', 'Follows your system when set to System', [], 'Segue o seu sistema quando “Sistema” está escolhido'],
    ['fr', 'A text the back end wrote', [], 'A text the back end wrote'],
  ] as const)('%s: %s with %j', async (code, key, args, expected) => {
    await applyLanguage(code, []);
    expect(language.state.code).toBe(code);
    expect(flat(translate(key, ...args))).toBe(flat(expected));
  });

  // Texts the back end wrote: translated when they are keys, shown as written (never formatted)
  // when they are not.
  test.each([
    ['fr', "It's a shortcut that opens a web address.", 'C’est un raccourci qui ouvre une adresse web.'],
    ['de', 'Promos', 'Werbung'],
    ['es', 'Its name is written to look like something else. Its real name is “50%% off.exe”.', 'Its name is written to look like something else. Its real name is “50%% off.exe”.'],
    ['pt-BR', 'Got it, will reply soon', 'Recebido, respondo em breve'],
  ] as const)('%s shows the back end’s %j', async (code, text, shown) => {
    await applyLanguage(code, []);
    expect(backendText(text)).toBe(shown);
  });

  it('words the move notice from the token in the chosen language', async () => {
    await applyLanguage('de', []);
    const token = { rowIds: ['r'], description: 'Archived 12 conversations', kind: 'archive', count: 12, folderName: null };
    expect(moveNotice(token, 12)).toBe('12 Konversationen archiviert');
    expect(moveNotice({ ...token, kind: 'somewhereNew', description: 'Filed 12 conversations' }, 12)).toBe('Filed 12 conversations');
    expect(moveNotice(null, 2)).toBe('2 Konversationen verschoben');
  });

  test.each(['de', 'es', 'fr', 'pt-BR'])('the shell labels come out in %s, with the forms for 1 and 2', async (code) => {
    await applyLanguage(code, []);
    setWordingPlatform('linux');
    const labels = shellLabels();
    const catalogue = catalogues[code]!;
    expect(labels.quit).toBe(catalogue['Quit Quillmarch']);
    expect(labels.stillRunning).toBe(catalogue['Quillmarch is still running in the system tray. Quit from its menu, or with Ctrl+Q.']);
    expect(labels.unread).toContain('%lld');
    for (const [i, key] of ['%lld need a reply', '%lld meetings today'].entries()) {
      const value = catalogue[key]!;
      const rules = new Intl.PluralRules(code);
      const pick = (n: number) => (typeof value === 'string' ? value : (value[rules.select(n) as 'one'] ?? value.other));
      expect(labels.briefCounts[i]).toEqual({ one: pick(1), other: pick(2) });
    }
    expect(Object.values(labels).flat().every((v) => (typeof v === 'string' ? v !== '' : v.one !== '' && v.other !== ''))).toBe(true);
  });
});
