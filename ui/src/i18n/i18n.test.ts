import { afterEach, describe, expect, it, test } from 'vitest';
import { formatText, translateIn, type LanguageState } from './translate';
import { applyLanguage, formattingLocale, language, matchLanguage, translate, type CatalogueLoader } from './language';
import { shellLabels } from './labels';

const state = (code: string, catalogue: LanguageState['catalogue'] = {}, locale = code): LanguageState => ({
  code, locale, catalogue, rules: new Intl.PluralRules(code),
});

describe('placeholders', () => {
  test.each([
    ['%@ and %@', ['a', 'b'], 'a and b'],
    ['%2$@ before %1$@', ['first', 'second'], 'second before first'],
    ['%lld of %ld of %d', [1234, 5, 6], '1,234 of 5 of 6'],
    ['100%% sure, %@', ['really'], '100% sure, really'],
    ['%@ and %@', ['only'], 'only and %@'],
    ['%1$@ %3$@', ['a', 'b'], 'a %3$@'],
    ['%@', [42], '42'],
    ['%lld', ['12'], '12'],
    ['no placeholders', ['x'], 'no placeholders'],
  ])('%s with %j gives %s', (template, args, expected) => {
    expect(formatText(template, args, 'en-US')).toBe(expected);
  });

  it('groups digits the way the formatting locale does', () => {
    expect(formatText('%lld', [1234567], 'de-DE')).toBe('1.234.567');
  });
});

describe('lookup and plural forms', () => {
  const fr = state('fr', {
    '%lld messages': { one: '%lld message', many: '%lld de messages', other: '%lld messages' },
    'Archive': 'Archiver',
  });
  test.each([
    ['%lld messages', [1], '1 message'],
    ['%lld messages', [0], '0 message'],
    ['%lld messages', [2], '2 messages'],
    ['%lld messages', [1000000], '1 000 000 de messages'],
    ['Archive', [], 'Archiver'],
    ['A text from the back end', [], 'A text from the back end'],
  ])('French: %s %j', (key, args, expected) => {
    expect(translateIn(fr, key, args).replace(/\s/g, ' ')).toBe(expected);
  });

  it('picks the plural form by the first numeric argument, and other when the form is missing', () => {
    const en = state('en', { 'Moved %lld of %@': { one: 'Moved one of %1$@', other: 'Moved %lld of %@' } });
    expect(translateIn(en, 'Moved %lld of %@', ['x', 1])).toBe('Moved one of x');
    const noOne = state('en', { '%lld days': { other: '%lld days' } });
    expect(translateIn(noOne, '%lld days', [1])).toBe('1 days');
  });

  it('translates English plurals through the built-in catalogue', () => {
    expect(translate('%lld messages', 1)).toBe('1 message');
    expect(translate('%lld messages', 3)).toBe('3 messages');
  });
});

describe('choosing the language', () => {
  afterEach(async () => {
    await applyLanguage('en', ['en-US'], {});
  });

  test.each([
    ['system', ['pt-PT', 'en-GB'], 'pt-BR'],
    ['system', ['EN-gb'], 'en'],
    ['system', ['ja-JP', 'de-AT'], 'de'],
    ['system', ['ja-JP'], 'en'],
    ['system', [], 'en'],
    ['fr', ['en-GB'], 'fr'],
    ['PT-br', [], 'pt-BR'],
    ['klingon', ['de-DE'], 'en'],
  ])('%s with %j is %s', (choice, preferred, code) => {
    expect(matchLanguage(choice, preferred)).toBe(code);
  });

  test.each([
    ['pt-BR', ['pt-PT', 'en-GB'], 'pt-PT'],
    ['fr', ['en-GB'], 'fr-GB'],
    ['de', ['de-CH', 'de'], 'de'],
    ['de', ['en-US', 'de-DE', 'de-AT'], 'de-DE'],
    ['en', ['en-gb'], 'en-GB'],
    ['es', ['en'], 'es'],
    ['fr', [], 'fr'],
  ])('the formatting locale for %s with %j is %s', (code, preferred, locale) => {
    expect(formattingLocale(code, preferred)).toBe(locale);
  });

  it('ends in the newest choice even when an older bundle finishes later', async () => {
    const release: Record<string, () => void> = {};
    const bundle = (code: string, word: string): CatalogueLoader => () =>
      new Promise((resolve) => (release[code] = () => resolve({ default: { Archive: word } })));
    const bundles = { de: bundle('de', 'Archivieren'), fr: bundle('fr', 'Archiver') };
    const toGerman = applyLanguage('de', [], bundles);
    const toFrench = applyLanguage('fr', [], bundles);
    release.fr!();
    await toFrench;
    release.de!();
    await toGerman;
    expect(language.state.code).toBe('fr');
    expect(translate('Archive')).toBe('Archiver');
  });

  it('falls back to English when a bundle cannot be loaded', async () => {
    await applyLanguage('es', ['es-ES'], { es: () => Promise.reject(new Error('missing')) });
    expect(language.state.code).toBe('en');
    expect(translate('Archive')).toBe('Archive');
  });

  it('builds the shell labels with the forms for one and two', () => {
    const labels = shellLabels();
    expect(labels.quit).toBe('Quit Quillmarch');
    expect(labels.unread).toBe('%lld unread in Inbox');
    expect(labels.briefCounts[0]).toEqual({ one: '%lld needs a reply', other: '%lld need a reply' });
    expect(labels.briefCounts).toHaveLength(6);
  });
});
