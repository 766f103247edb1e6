import { describe, expect, it, test } from 'vitest';
import { presetFor, portValue, sortPresets, type Preset } from '../account/AccountDialog';
import { withInertLinks } from './body';
import { nestFolders } from './Sidebar';
import { emptyQuestionTexts } from './emptying';
import { printDocument } from './print';
import { peopleLine, reasonText, recipientsLine } from './Reader';
import { unsubscribeText } from '../hygiene/Overlays';
import { applyLanguage } from '../../i18n/language';
import { rowMetrics, windowOf } from './ThreadList';
import type { ThreadMessage, ThreadRecord } from '../../mailbox/state';

const msg = (id: string, extra: Partial<ThreadMessage> = {}): ThreadMessage => ({
  id, from: { name: 'Ben', address: 'ben@x.example' }, to: [{ name: 'Ana', address: 'ana@example.org' }], cc: [], dateMs: 0,
  isSeen: true, snippet: '', attachments: [], authentication: null, isBulk: false, unsubscribeUrl: null, isFromMe: false, isDraft: false, ...extra,
});

describe('the body frame', () => {
  test.each([
    ['<html><head><title>x</title></head><body>a</body></html>', '<html><head><title>x</title><style>'],
    ['<HTML><HEAD></HEAD >b', '<HTML><HEAD><style>'],
    ['<p>no head</p>', '<style>a[href]'],
  ])('puts the inert-links rule before the closing head, else first: %s', (html, start) => {
    const out = withInertLinks(html);
    expect(out.startsWith(start)).toBe(true);
    expect(out).toContain('a[href]{pointer-events:none!important;cursor:default!important}');
  });
});

describe('reader texts', () => {
  it('lists the people other than the user, "you" last, with the message count', () => {
    const own = new Set(['ana@example.org']);
    const thread: ThreadRecord = {
      id: 't', subject: 's',
      messages: [msg('1'), msg('2', { from: { name: '', address: 'cleo@x.example' }, cc: [{ name: 'Dan', address: 'DAN@x.example' }] })],
    };
    expect(peopleLine(thread, own)).toBe('2 messages · Ben, cleo@x.example, Dan and you');
    expect(peopleLine({ id: 't', subject: '', messages: [msg('1', { from: { name: 'Ana', address: 'ana@example.org' } })] }, own)).toBe('you');
  });

  // "you" after "to" takes its own form in Spanish: "a ti", never "a tú".
  test.each([
    ['en', [{ name: 'Ana', address: 'ana@example.org' }], 'to you'],
    ['en', [{ name: 'Ben', address: 'ben@x.example' }, { name: 'Ana', address: 'ANA@example.org' }, { name: '', address: 'cleo@x.example' }], 'to Ben, cleo@x.example and you'],
    ['en', [{ name: 'Ben', address: 'ben@x.example' }], 'to Ben'],
    ['es', [{ name: 'Ana', address: 'ana@example.org' }], 'a ti'],
    ['es', [{ name: 'Ben', address: 'ben@x.example' }, { name: 'Ana', address: 'ana@example.org' }], 'a Ben y a ti'],
  ] as const)('%s: the recipients line of %j', async (code, to, line) => {
    await applyLanguage(code, []);
    expect(recipientsLine({ to: [...to], cc: [] }, new Set(['ana@example.org']))).toBe(line);
    await applyLanguage('en', []);
  });

  test.each([
    ['es', 'oneClick', 'Se pide a la lista que deje de enviarte correo.\n\nEl correo ya enviado se queda.'],
    ['es', 'email', 'Quillmarch escribe a la lista por ti y le pide que deje de enviarte correo.\n\nEl correo ya enviado se queda.'],
    ['en', 'oneClick', 'The list is told to stop sending to you.\n\nMail already sent stays.'],
  ] as const)('%s: the unsubscribe question without the account’s address, %s', async (code, method, text) => {
    await applyLanguage(code, []);
    const s = { key: 'k', accountId: 'a', accountAddress: '', name: 'News', address: 'news@x.example', messageCount: 1, lastReceivedMs: 0, unsubscribedAtMs: null, method };
    expect(unsubscribeText(s)).toBe(text);
    await applyLanguage('en', []);
  });

  test.each([
    [{ code: '', values: ['Said by the back end.'] }, 'Said by the back end.'],
    [{ code: 'imitates', values: ['paypa1.com', 'paypal.com'] }, 'The address paypa1.com imitates paypal.com.'],
    [{ code: 'auth', values: [] }, "The sender's domain didn't pass authentication (SPF, DKIM or DMARC)."],
    [{ code: 'unknown-code', values: ['x'] }, null],
  ])('phishing reason %j', (reason, text) => {
    expect(reasonText(reason)).toBe(text);
  });
});

describe('printing', () => {
  it('prints one message with the subject line above it, escaped, and the style sheet kept inside its element', () => {
    const thread: ThreadRecord = {
      id: 't', subject: 'ignored',
      messages: [msg('1'), msg('2', { from: { name: '', address: 'x@y.example' }, attachments: [{ id: 'a', filename: 'a<b>.pdf', mimeType: 'application/pdf', size: 1, isInline: false }] })],
    };
    const html = printDocument(
      { subject: 'Q&A <today>', csp: "default-src 'none'", stylesheet: 'p{}</style><script>x</script>', messages: [{ messageId: '2', designed: true, content: '<p>hi</p>' }] },
      thread,
    );
    expect(html).toContain('<title>Q&amp;A &lt;today&gt;</title>');
    expect(html).toContain('<style>p{}<\\/style><script>x<\\/script></style>');
    expect(html.match(/quillmarch-print-message/g)).toHaveLength(1);
    expect(html).toContain('<section class="quillmarch-print-message designed"><header class="quillmarch-print"><div class="quillmarch-print-subject">Q&amp;A &lt;today&gt;</div><b>From: </b>x@y.example');
    expect(html).toContain('<b>Attachments: </b>a&lt;b&gt;.pdf');
    expect(html).toContain('content="default-src &#39;none&#39;"');
  });
});

describe('emptying', () => {
  it('names the one account in parentheses, and lists each with several', () => {
    expect(emptyQuestionTexts({ role: 'trash', targets: [{ folderId: 'f', accountName: 'Work', count: 3 }] }).title).toBe('Permanently delete 3 messages from Trash (Work)?');
    const both = emptyQuestionTexts({ role: 'junk', targets: [{ folderId: 'a', accountName: 'Home', count: 1200 }, { folderId: 'b', accountName: 'Work', count: 2 }] });
    expect(both.title).toBe('Permanently delete 1,202 messages from Junk?');
    expect(both.detail.startsWith('Home: 1,200, Work: 2. They')).toBe(true);
    expect(both.button).toBe('Empty Junk');
  });
});

describe('account set-up', () => {
  const preset = (provider: string, domains: string[] = []): Preset => ({
    provider, name: provider, summary: '', domains, steps: [], helpTitle: '', passwordHelpUrl: '', asksUsername: false,
    passwordLabel: 'Password', passwordHelp: '', imap: { host: '', port: 993, security: 'tls' }, smtp: { host: '', port: 465, security: 'tls' },
  });
  const presets = sortPresets([preset('custom'), preset('outlook', ['outlook.com']), preset('icloud', ['icloud.com', 'me.com']), preset('gmail', ['gmail.com'])]);

  it('lists services in their fixed order', () => {
    expect(presets.map((p) => p.provider)).toEqual(['gmail', 'icloud', 'outlook', 'custom']);
  });

  test.each([
    ['ana@me.com', 'icloud', 'icloud'],
    ['ana@ME.com', null, 'icloud'],
    ['ana@corp.example', 'custom', 'custom'],
    ['ana@corp.example', 'outlook', 'outlook'],
    ['ana@gmail.com', 'custom', 'gmail'],
  ])('signing %s (%s) in again picks %s', (address, provider, expected) => {
    expect(presetFor(presets, address, provider)?.provider).toBe(expected);
  });

  test.each([
    ['9a9b3', 993],
    ['', 0],
    ['abc', 0],
    ['5870000', 58700],
  ])('port %j reads %i', (text, port) => {
    expect(portValue(text)).toBe(port);
  });
});

describe('the list window', () => {
  test.each([
    [false, 'comfortable', 1, { height: 102, gap: 2 }],
    [true, 'comfortable', 1, { height: 120, gap: 8 }],
    [false, 'compact', 1, { height: 98, gap: 2 }],
    [false, 'spacious', 15 / 13, { height: 119, gap: 2 }],
  ] as const)('row metrics, phone %s, %s, text %d', (phone, density, text, expected) => {
    expect(rowMetrics(phone, density, text)).toEqual(expected);
  });

  it('builds the rows in view plus six on each side', () => {
    expect(windowOf(0, 520, 104, 2000)).toEqual([0, 11]);
    expect(windowOf(104 * 100, 520, 104, 2000)).toEqual([94, 111]);
    expect(windowOf(104 * 1998, 520, 104, 2000)).toEqual([1992, 2000]);
  });
});

describe('attribution lines', () => {
  // copyableText needs a DOM parser; the line rule itself is checked here through a tiny parser
  // stand-in that splits on div elements.
  const parse = (html: string) => {
    const lines = html.split(/<\/?div>/).filter((l) => l !== '');
    const node = (text: string) => ({ nodeType: 3, textContent: text, childNodes: [] });
    const div = (text: string) => ({ nodeType: 1, tagName: 'DIV', childNodes: [node(text)] });
    const body = { nodeType: 1, tagName: 'BODY', childNodes: lines.map(div) };
    return { body, querySelectorAll: () => [] } as unknown as Document;
  };
  test.each([
    ['On Mon, 3 Mar 2025, Ben wrote:', 'new'],
    ['Am Mo., 3. März 2025 um 10:00 schrieb Anna:', 'new'],
    ['El lun, 3 mar 2025, Ana escribió:', 'new'],
    ['Le lun. 3 mars 2025, Luc a écrit :', 'new'],
    ['-----Original Message-----', 'new'],
    ['> quoted', 'new'],
    ['On the whole, I agree', 'new\nOn the whole, I agree'],
  ])('%s', async (line, expected) => {
    const { copyableText } = await import('./body');
    expect(copyableText(`<div>new</div><div>${line}</div><div>old</div>`, parse)).toBe(expected + (expected.includes('\n') ? '\nold' : ''));
  });
});

describe('the sidebar folder tree', () => {
  test.each([
    [['Reisen', 'Reisen/Überfahrt 2024', 'Работа'], [[0, 'Reisen'], [1, 'Überfahrt 2024'], [0, 'Работа']]],
    [['A', 'A/B', 'A/B/C', 'A/D'], [[0, 'A'], [1, 'B'], [2, 'C'], [1, 'D']]],
    // Without the middle folder, the rest of the name stands under the one that is listed.
    [['A', 'A/B/C'], [[0, 'A'], [1, 'B/C']]],
    // A name that merely begins with another is no subfolder; nor is one with no parent listed.
    [['Reisen', 'Reisen 2024', 'Old/Mail', 'Trailing/'], [[0, 'Reisen'], [0, 'Reisen 2024'], [0, 'Old/Mail'], [0, 'Trailing/']]],
  ])('%j', (names, want) => {
    expect(nestFolders(names.map((name) => ({ name }))).map((f) => [f.depth, f.label])).toEqual(want);
  });
});
