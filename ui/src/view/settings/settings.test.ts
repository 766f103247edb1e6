import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { JSDOM } from 'jsdom';
import { afterEach, describe, expect, it, test } from 'vitest';
import { RecordWriter } from '../../bridge/record';
import { setWordingPlatform } from '../../i18n/platform';
import { t } from '../../i18n/language';
import { resolveTheme } from '../../appearance/themes';
import { weekLine } from '../../intel/week';
import { themeDot, themeMenu, opensAbove } from './AppearancePage';
import { symbolChoices } from '../hygiene/CategoriesPage';
import { signatureToStore } from '../account/identity';
import { receiptRowText } from './GeneralPages';
import { clampDays, cutAt, formatMinute, parseTime, replyAllOptions, signatureDetail, templateDetail, updateButton, updateText, weekIsEmpty } from './model';

describe('General: the update line and button', () => {
  test.each([
    [{ kind: 'unavailable', reason: 'testOnly' }, 'Test-only mode: updates only come from a feed on this computer (--dev-update-feed).', null],
    [{ kind: 'unavailable', reason: 'noTray' }, "Updates aren't available here.", null],
    [{ kind: 'upToDate' }, 'Quillmarch 1.1.0 is the newest version.', { kind: 'check', disabled: false }],
    [{ kind: 'checking' }, 'Checking for updates…', { kind: 'check', disabled: true }],
    [{ kind: 'downloading', version: '1.2.0' }, 'Downloading Quillmarch 1.2.0…', { kind: 'check', disabled: true }],
    [{ kind: 'ready', version: '1.2.0', notes: null }, 'Quillmarch 1.2.0 is ready to install.', { kind: 'restart' }],
    [{ kind: 'failed', step: 'verify', detail: '' }, "The update's signature doesn't match Quillmarch's release key, so it wasn't installed.", { kind: 'check', disabled: false }],
    [{ kind: 'failed', step: 'install', detail: '' }, "Couldn't install the update.", { kind: 'check', disabled: false }],
    [{ kind: 'idle' }, null, { kind: 'check', disabled: false }],
  ] as const)('%j', (state, text, button) => {
    expect(updateText(state as never, '1.1.0')).toBe(text);
    expect(updateButton(state as never)).toEqual(button);
  });
});

describe('small rules of the pages', () => {
  test.each([
    [7, [5, 7, 10, 15, 20, 30, 50]],
    [10, [5, 10, 15, 20, 30, 50]],
    [100, [5, 10, 15, 20, 30, 50, 100]],
  ])('reply-all limit %i is listed in order', (current, list) => expect(replyAllOptions(current)).toEqual(list));

  test.each([
    ['07:30', 450],
    ['7:05', 425],
    ['23:59', 1439],
    ['25:00', null],
    ['12:60', null],
    ['noon', null],
    ['', null],
  ])('the morning brief time %j', (text, minute) => expect(parseTime(text)).toBe(minute));

  it('writes a minute of the day as HH:MM', () => {
    expect([0, 450, 1439].map(formatMinute)).toEqual(['00:00', '07:30', '23:59']);
  });

  test.each([
    [0, 1],
    [3, 3],
    [40, 14],
    ['x', 1],
  ])('Waiting On days %j from the back end show as %i', (days, shown) => expect(clampDays(days)).toBe(shown));

  test.each([
    ['<div>Ana Silva</div><div>Head of sales</div><div>+1 555</div>', 'Ana Silva · Head of sales'],
    ['<p>  </p><br>', 'No signature'],
    ['Line one<br>Line two', 'Line one · Line two'],
  ])('signature detail of %j', (html, detail) => expect(signatureDetail(html)).toBe(detail));

  it('cuts a template detail at a character, never inside an emoji', () => {
    const text = `${'a'.repeat(89)}😀😀`;
    expect(cutAt(text, 90)).toBe(`${'a'.repeat(89)}😀`);
    expect(templateDetail({ subject: '', bodyHtml: `<p>${text}</p>` })).toBe(`${'a'.repeat(89)}😀`);
    expect(templateDetail({ subject: 'Hello', bodyHtml: '<p>x</p>' })).toBe('Hello');
  });

  it('an empty privacy week, or a failed one, has nothing to report', () => {
    expect(weekIsEmpty(null)).toBe(true);
    expect(weekIsEmpty({ trackers: 0, links: 0, imageMessages: 0, failedSenders: 0 })).toBe(true);
    expect(weekIsEmpty({ trackers: 0, links: 1, imageMessages: 0, failedSenders: 0 })).toBe(false);
  });

  test.each([
    [{ provider: 'anthropic', count: 3, summaries: 2, drafts: 1, questions: 0, rules: 0, read: 0, sent: 0, briefs: 0 }, true, 'Sent to Anthropic', '2 summaries and 1 draft or rewrite, when you asked'],
    [{ provider: 'openAI', count: 0, summaries: 0, drafts: 0, questions: 0, rules: 0, read: 0, sent: 0, briefs: 0 }, true, 'Sent to OpenAI', 'Nothing this week.'],
    [{ provider: null, count: 0, summaries: 0, drafts: 0, questions: 0, rules: 0, read: 0, sent: 0, briefs: 0 }, false, 'Sent on its own', 'Nothing. On its own is off in Settings › Intelligence'],
  ])('receipt row %#', (row, onItsOwn, title, detail) => expect(receiptRowText(row, onItsOwn)).toEqual({ title, detail }));

  it('the icon choice puts a symbol outside the ten first', () => {
    expect(symbolChoices('tag')).toHaveLength(10);
    expect(symbolChoices('receipt')[0]).toBe('receipt');
  });

  it('the assistants line: hidden when unsupported, the empty text when nothing was read', () => {
    expect(weekLine(null).shown).toBe(false);
    expect(weekLine({ supported: true, isOn: true, week: [], lastConnectedMs: null, totalReads: 0 })).toEqual({ shown: true, text: 'No assistant has read your mail this week.', total: 0 });
    const now = new Date(2026, 5, 10, 12, 0).getTime();
    const line = weekLine({ supported: true, isOn: true, week: [{ client: 'Claude', conversations: 2, lookups: 1, drafts: 0 }], lastConnectedMs: now - 3_600_000, totalReads: 3 }, now);
    expect(line.text).toBe('Claude read 2 conversations and searched or listed your mail once. Last connected today at 11:00.');
  });
});

describe('the theme menu', () => {
  it('opens above with under 340 px below', () => {
    expect(opensAbove(339)).toBe(true);
    expect(opensAbove(340)).toBe(false);
  });

  it('starts with the look’s own theme for a look other than Classic', () => {
    expect(themeMenu('classic').madeFor).toBeNull();
    const { madeFor, others } = themeMenu('harbor');
    expect(madeFor?.id).toBe('harbor');
    expect(others.some((th) => th.id === 'harbor')).toBe(false);
  });

  it('shows the window colour when the primary barely differs from the menu card', () => {
    const theme = resolveTheme('paper');
    expect(themeDot(theme, 'light', theme.swatch.primary)).toBe(theme.swatch.window);
    expect(themeDot(theme, 'light', '#FFFFFF')).toBe(theme.swatch.primary === '#FFFFFF' ? theme.swatch.window : theme.swatch.primary);
  });
});

describe('platform wording', () => {
  afterEach(() => setWordingPlatform('windows'));
  test.each([
    ['On this PC', 'On this computer'],
    ['Quillmarch is still running in the notification area. Quit from its menu, or with Ctrl+Q.', 'Quillmarch is still running in the system tray. Quit from its menu, or with Ctrl+Q.'],
    ['Follows Windows when set to System', 'Follows your system when set to System'],
    ['Archive', 'Archive'],
  ])('%j', (windows, other) => {
    setWordingPlatform('windows');
    expect(t(windows)).toBe(windows);
    setWordingPlatform('linux');
    expect(t(windows)).toBe(other);
  });
});

describe('a setting the back end refuses', () => {
  it('shows its notice and puts the stored value back', async () => {
    const stored = { load: 'ask' };
    const shown: unknown[] = [];
    const failures: string[] = [];
    const writer = new RecordWriter<{ load: string }>({
      write: async () => {
        throw { message: "Couldn't save the setting." };
      },
      fromAnswer: () => undefined,
      load: async () => ({ ...stored }),
      onFailure: (e) => failures.push(e.message),
      onChange: (r) => shown.push(r),
    });
    await writer.load();
    await writer.patch({ load: 'always' });
    expect(failures).toEqual(["Couldn't save the setting."]);
    expect(shown.at(-1)).toEqual({ load: 'ask' });
  });
});

describe('the open-source notices', () => {
  it('list every package the interface bundles, with the licence its package file gives', () => {
    const root = join(__dirname, '../../..');
    const notices = readFileSync(join(root, '../api/desktop/notices.md'), 'utf8').toLowerCase();
    const bundled = Object.keys(JSON.parse(readFileSync(join(root, 'package.json'), 'utf8')).dependencies ?? {});
    expect(bundled.length).toBeGreaterThan(0);
    for (const name of bundled) {
      const licence = JSON.parse(readFileSync(join(root, 'node_modules', name, 'package.json'), 'utf8')).license as string;
      const row = notices.split('\n').find((line) => line.startsWith(`| ${name}`));
      expect([name, row?.includes(licence.toLowerCase()) ?? false]).toEqual([name, true]);
    }
  });
});

describe('a signature cleared in the editor', () => {
  it('keeps a picture with no text and saves blank text empty', () => {
    const parse = (html: string) => new JSDOM(html).window.document;
    expect(signatureToStore('<div><img src="data:image/png;base64,AAAA"></div>', parse)).toBe('<div><img src="data:image/png;base64,AAAA"></div>');
    expect(signatureToStore('<div>&nbsp;</div><p> </p><br>', parse)).toBe('');
    expect(signatureToStore('<div>Ana</div>', parse)).toBe('<div>Ana</div>');
  });
});
