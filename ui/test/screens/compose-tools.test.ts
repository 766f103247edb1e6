import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import type { Server } from 'node:http';
import { classicLook, launchChromium, serveDist, Session, settled, SHELL_CSP } from './harness';

// The composer's tools in Chromium against the simulated back end: files and pictures, pasting,
// formats, identities, model drafting, send-and-archive, and the keys that leave the panel.

let browser: Browser;
let server: Server;
let session: Session;

beforeAll(async () => {
  let base: string;
  ({ url: base, server } = await serveDist(SHELL_CSP));
  browser = await launchChromium();
  session = await Session.start(browser, base);
});
afterAll(async () => {
  await browser?.close();
  server?.close();
});

const calls = (page: Page, name: string) => page.evaluate((n) => (window as any).__quillmarchMock.calls.filter((c: any) => c.name === n).map((c: any) => c.args), name);
const mock = (page: Page, fn: string) => page.evaluate(`(() => { const m = window.__quillmarchMock; ${fn} })()`);
const notice = (page: Page) => page.locator('[role=status] .notice-message');

async function ready(extra = '') {
  const page = await session.open(`#mock&instant&platform=linux&rows=8${extra}`, { storage: classicLook() });
  await page.locator('.thread-row').first().waitFor();
  return page;
}

async function newMessage(page: Page) {
  await page.keyboard.press('Control+n');
  const panel = page.getByRole('dialog', { name: 'New message' });
  await panel.waitFor();
  await settled(() => panel.getByRole('combobox', { name: 'To' }).evaluate((el) => el === document.activeElement)).toBe(true);
  return panel;
}

// Files made inside the page and dropped on the panel (no file crosses the test connection).
const dropFiles = (page: Page, files: { name: string; size: number; type?: string }[]) =>
  page.evaluate((list) => {
    const data = new DataTransfer();
    for (const f of list) data.items.add(new File([new Uint8Array(f.size).fill(65)], f.name, { type: f.type ?? 'application/octet-stream' }));
    document.querySelector('.composer:not([hidden])')!.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  }, files);

const pasteInto = (page: Page, selector: string, items: { html?: string; text?: string; png?: boolean }) =>
  page.evaluate(
    ({ selector, items }) => {
      const data = new DataTransfer();
      if (items.html) data.setData('text/html', items.html);
      if (items.text) data.setData('text/plain', items.text);
      if (items.png) {
        const bytes = Uint8Array.from(atob('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='), (c) => c.charCodeAt(0));
        data.items.add(new File([bytes], 'shot.png', { type: 'image/png' }));
      }
      const target = document.querySelector(selector) as HTMLElement;
      target.focus();
      target.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    },
    { selector, items },
  );

describe('files', () => {
  it('refuses a second file past 25 MB and keeps the first', async () => {
    const page = await ready();
    const panel = await newMessage(page);
    await dropFiles(page, [{ name: 'big.bin', size: 24_000_000 }, { name: 'more.bin', size: 2_000_000 }]);
    await settled(() => panel.locator('[role=alert]').textContent()).toBe('Attachments are larger than 25 MB, which most servers refuse.');
    await panel.getByRole('button', { name: 'Remove big.bin' }).waitFor();
    expect((await calls(page, 'compose.attach')).map((a: any) => a.filename)).toEqual(['big.bin']);
  });

  it('waits for a file still being added, then sends it with the message', async () => {
    const page = await ready();
    const panel = await newMessage(page);
    await page.keyboard.type('bea@example.org');
    await page.keyboard.press('Enter');
    await mock(page, 'window.__release = m.hold("compose.attach");');
    await dropFiles(page, [{ name: 'notes.txt', size: 10, type: 'text/plain' }]);
    await panel.getByText('Attaching…').waitFor();
    await page.keyboard.press('Control+Enter');
    await expect(panel.getByRole('button', { name: 'Send', exact: true }).isDisabled()).resolves.toBe(true);
    expect(await calls(page, 'compose.send')).toEqual([]);
    await page.evaluate(() => (window as any).__release());
    await settled(() => notice(page).textContent()).toBe('Sending…');
    const [sent] = await calls(page, 'compose.send');
    expect(sent.draft.attachments.map((a: any) => a.filename)).toEqual(['notes.txt']);
  });

  it('turns a pasted picture into an attachment when the message becomes plain text', async () => {
    const page = await ready();
    const panel = await newMessage(page);
    await pasteInto(page, '.composer:not([hidden]) .rich-editor', { png: true });
    await settled(() => panel.locator('.rich-editor img[data-cid]').count()).toBe(1);
    await panel.getByRole('combobox', { name: 'Format' }).selectOption('plain');
    await panel.getByRole('button', { name: 'Remove shot.png' }).waitFor();
    await panel.getByRole('textbox', { name: 'Message' }).waitFor();
  });
});

// A picture another program put on the clipboard (a screenshot), pasted into the body as each
// webview hands it over: Chromium gives the paste event the picture as a file; WebKitGTK, the
// desktop window's webview, gives an event that carries nothing, and the picture is read from
// the clipboard while the user pastes.
describe('a pasted picture', () => {
  beforeAll(async () => {
    await session.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(session.page.url()).origin });
  });

  // A 3 x 2 red PNG drawn in the page, put on the clipboard (the browser may encode it again).
  const pictureOnClipboard = (page: Page) =>
    page.evaluate(async () => {
      const canvas = document.createElement('canvas');
      canvas.width = 3;
      canvas.height = 2;
      const g = canvas.getContext('2d')!;
      g.fillStyle = '#d00';
      g.fillRect(0, 0, 3, 2);
      const blob = await new Promise<Blob>((done) => canvas.toBlob((b) => done(b!), 'image/png'));
      await navigator.clipboard.write([new ClipboardItem({ 'image/png': blob })]);
    });

  const pastes = {
    'Ctrl+V, the picture in the event (Chromium)': async (page: Page) => {
      await page.keyboard.press('Control+v');
    },
    'an event that carries nothing (WebKitGTK)': (page: Page) =>
      page.evaluate(() => {
        document.activeElement!.dispatchEvent(new ClipboardEvent('paste', { clipboardData: new DataTransfer(), bubbles: true, cancelable: true }));
      }),
  };

  it.each(Object.keys(pastes))('goes into the body as an inline picture that the draft keeps and the message carries: %s', async (how) => {
    const page = await ready();
    const panel = await newMessage(page);
    await page.keyboard.type('bea@example.org');
    await page.keyboard.press('Enter');
    await pictureOnClipboard(page);
    const editor = panel.getByRole('textbox', { name: 'Message' });
    await editor.click();
    await settled(() => editor.evaluate((el) => el === document.activeElement)).toBe(true);
    await pastes[how as keyof typeof pastes](page);

    const picture = panel.locator('.rich-editor img[data-cid]');
    await settled(() => picture.count()).toBe(1);
    const [attached] = await calls(page, 'compose.attach');
    expect(attached).toMatchObject({ mimeType: 'image/png', inline: true });
    expect(attached.dataBase64).toMatch(/^iVBORw0KGgo/);
    const cid = await picture.getAttribute('data-cid');
    expect(await panel.locator('.attachment-list').count()).toBe(0);
    // Saved with the draft: the body shows it by its content id, the draft lists it as inline.
    await settled(async () => (await calls(page, 'compose.save')).some((s: any) => s.draft.body.includes(`src="cid:${cid}"`))).toBe(true);
    const saved = (await calls(page, 'compose.save')).at(-1);
    expect(saved.draft.attachments).toEqual([expect.objectContaining({ contentId: cid, mimeType: 'image/png' })]);
    await page.keyboard.press('Control+Enter');
    await settled(() => notice(page).textContent()).toBe('Sending…');
    const [sent] = await calls(page, 'compose.send');
    expect(sent.draft.body).toContain(`src="cid:${cid}"`);
    expect(sent.draft.attachments).toEqual([expect.objectContaining({ contentId: cid })]);
  });

  it('goes into a plain-text message as an attachment', async () => {
    const page = await ready();
    const panel = await newMessage(page);
    await panel.getByRole('combobox', { name: 'Format' }).selectOption('plain');
    await pictureOnClipboard(page);
    const text = panel.getByRole('textbox', { name: 'Message' });
    await text.click();
    await settled(() => text.evaluate((el) => el === document.activeElement)).toBe(true);
    await pastes['an event that carries nothing (WebKitGTK)'](page);
    await panel.getByRole('button', { name: 'Remove Attachment' }).waitFor();
    expect(await calls(page, 'compose.attach')).toEqual([expect.objectContaining({ mimeType: 'image/png', inline: false })]);
  });

  // What can't go inside the text is refused with the reason; nothing is added.
  it.each([
    ['a picture type mail readers don\'t show inside a message', 'shot.bmp', 'image/bmp', 10, 'Only PNG, JPEG, GIF and WebP pictures can go inside a message.'],
    ['a picture past the 25 MB the attachments may take', 'huge.png', 'image/png', 25_000_001, 'Attachments are larger than 25 MB, which most servers refuse.'],
  ])('refuses %s and says why', async (_, name, type, size, message) => {
    const page = await ready();
    const panel = await newMessage(page);
    await page.evaluate(({ name, type, size }) => {
      const data = new DataTransfer();
      data.items.add(new File([new Uint8Array(size)], name, { type }));
      const target = document.querySelector('.composer:not([hidden]) .rich-editor') as HTMLElement;
      target.focus();
      target.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    }, { name, type, size });
    await settled(() => panel.locator('[role=alert]').textContent()).toBe(message);
    expect(await panel.locator('.rich-editor img').count()).toBe(0);
    expect(await calls(page, 'compose.attach')).toEqual([]);
  });
});

describe('pasting', () => {
  it('keeps the text and links of a pasted page and drops scripts, forms, handlers and remote pictures', async () => {
    const page = await ready();
    const panel = await newMessage(page);
    await pasteInto(page, '.composer:not([hidden]) .rich-editor', {
      html: '<h2 onclick="steal()">Offer</h2><script>window.pwned=1</script><form action="https://x.example"><input name="q" value="typed"><button>Go</button></form><p>Read <a href="https://x.example/a">this</a> and <a href="javascript:alert(1)">that</a></p><img src="http://127.0.0.1:9/pixel.png"><svg onload="window.pwned=2"></svg>',
    });
    const editor = panel.locator('.rich-editor');
    await settled(() => editor.innerText()).toContain('Read this and that');
    const html = await editor.innerHTML();
    expect(html).toContain('<a href="https://x.example/a">this</a>');
    expect(html).not.toMatch(/script|<form|<input|<button|onclick|javascript:|<img|<svg/i);
    expect(await page.evaluate(() => (window as any).pwned)).toBeUndefined();
  });
});

describe('identities and model drafts', () => {
  it('swaps an unchanged signature when From changes', async () => {
    const page = await ready();
    await mock(page, 'm.mail.identities[1].signatureHtml = "<p>Ana at work</p>";');
    const panel = await newMessage(page);
    const editor = panel.getByRole('textbox', { name: 'Message' });
    await settled(() => editor.innerText()).toContain('Ana');
    const from = panel.getByRole('combobox', { name: 'From' });
    await from.selectOption({ index: 1 });
    await settled(() => editor.innerText()).toContain('Ana at work');
    expect((await editor.innerText()).match(/Ana/g)!.length).toBe(1);
  });

  it('grows the body as the model writes, keeps the signature, and Stop ignores what comes later', async () => {
    const page = await ready('&slowdraft');
    const panel = await newMessage(page);
    await panel.getByRole('button', { name: /^Draft with AI Describe the email/ }).click();
    const ask = panel.getByRole('textbox', { name: "Who it's for and what to say" });
    await settled(() => ask.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.type('ask Ben to move the review');
    await page.keyboard.press('Enter');
    const editor = panel.getByRole('textbox', { name: 'Message' });
    await settled(() => editor.innerText()).toContain('Hi Ben,');
    await settled(() => editor.innerText()).toContain('Thursday works otherwise.');
    await expect(editor.innerHTML()).resolves.toContain('<strong>3 pm</strong>');
    // One sign-off: the signature, without the model's own "Thanks" above it.
    await expect(editor.innerText()).resolves.toMatch(/Thursday works otherwise\.\s+Ana$/);
    expect((await calls(page, 'ai.draft'))[0].signsOff).toBe(false);
    await expect(panel.getByRole('textbox', { name: 'Subject' }).inputValue()).resolves.toBe('Moving the review');

    await panel.getByRole('button', { name: 'Draft with AI', exact: true }).click();
    await panel.getByRole('textbox', { name: "Who it's for and what to say" }).fill('again');
    await page.keyboard.press('Enter');
    await panel.getByRole('button', { name: 'Stop' }).click();
    const [{ requestId }] = await calls(page, 'ai.cancelDraft');
    expect(requestId).toMatch(/^ai-draft-/);
    const before = await editor.innerText();
    await mock(page, `m.emit({ kind: 'aiDraft', requestId: '${requestId}', subject: '', body: 'late words', finished: true, error: null });`);
    await expect(editor.innerText()).resolves.toBe(before);
  });
});

describe('the focus outside the panel', () => {
  // The panel takes the focus when a control of it goes away while it has it; once the user has
  // left the panel for the window, a control that goes away later must not take it back.
  it('stays with the window when the AI bar goes away after the user clicked out of the panel', async () => {
    const page = await ready('&slowdraft');
    const panel = await newMessage(page);
    await panel.getByRole('button', { name: /^Draft with AI Describe the email/ }).click();
    const ask = panel.getByRole('textbox', { name: "Who it's for and what to say" });
    await settled(() => ask.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.type('ask Ben to move the review');
    await page.keyboard.press('Enter');
    await settled(() => panel.getByRole('textbox', { name: 'Message' }).innerText()).toContain('Hi Ben,');
    // a part of the window that takes no focus, outside the panel
    const box = (await page.locator('body').boundingBox())!;
    await page.mouse.click(box.x + box.width - 3, box.y + box.height - 3);
    await settled(() => page.evaluate(() => document.activeElement === document.body)).toBe(true);
    await settled(() => panel.locator('.ai-bar').count()).toBe(0);
    expect(await page.evaluate(() => document.activeElement === document.body)).toBe(true);
  });
});

describe('lists', () => {
  // Written in a paragraph (the signature's line), after a word made bold and bold turned off
  // again: the items are not bold, and the saved HTML holds the list as a block of its own.
  it('keeps a bold word out of the list after it and saves the list outside any paragraph', async () => {
    const page = await ready();
    const panel = await newMessage(page);
    await panel.locator('.rich-editor .quillmarch-signature p').click();
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Control+b');
    await page.keyboard.type('Agenda');
    await page.keyboard.press('Control+b');
    await page.keyboard.press('Enter');
    await panel.getByRole('button', { name: 'Bulleted list' }).click();
    await page.keyboard.type('first');
    await page.keyboard.press('Enter');
    await page.keyboard.type('second');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    await page.keyboard.type('after');
    const editor = panel.locator('.rich-editor');
    await settled(() => editor.locator('li').allTextContents()).toEqual(['first', 'second']);
    expect(await editor.locator('li b, li strong').count()).toBe(0);
    await settled(async () => (await calls(page, 'compose.save')).at(-1)?.draft.body ?? '').toContain('after');
    const body: string = (await calls(page, 'compose.save')).at(-1).draft.body;
    expect(body).toContain('<ul><li>first</li><li>second</li></ul>');
    expect(body).not.toMatch(/<p>(?:(?!<\/p>).)*<ul>/);
    expect(body.match(/<b>[^<]*<\/b>/g)).toEqual(['<b>Agenda</b>']);
  });
});

describe('the format bar', () => {
  // The buttons show the formats where the caret is, after the last of several quick moves too.
  it('shows Bold pressed while the caret is in a bold word and not outside it', async () => {
    const page = await ready();
    const panel = await newMessage(page);
    const editor = panel.locator('.rich-editor');
    await editor.click({ position: { x: 4, y: 4 } });
    await page.keyboard.press('Control+Home');
    await page.keyboard.type('plain ');
    await page.keyboard.press('Control+b');
    await page.keyboard.type('bold');
    await page.keyboard.press('Control+b');
    await page.keyboard.type(' after');
    const bold = panel.getByRole('button', { name: 'Bold' });
    const pressed = () => bold.getAttribute('aria-pressed');
    await settled(pressed).toBe('false');
    await page.keyboard.press('Home');
    for (let i = 0; i < 8; i++) await page.keyboard.press('ArrowRight');
    await settled(pressed).toBe('true');
    for (let i = 0; i < 6; i++) await page.keyboard.press('ArrowRight');
    await settled(pressed).toBe('false');
    await editor.locator('b').click();
    await settled(pressed).toBe('true');
  });
});

describe('replies and keys', () => {
  it('Send & Archive of a reply takes the row away, and Undo brings both back', async () => {
    const page = await ready();
    const row = page.locator('.thread-row[data-id="t-welcome"]');
    await row.click();
    await page.locator('iframe.body-frame').waitFor();
    await page.keyboard.press('r');
    const panel = page.getByRole('dialog', { name: 'Reply' });
    await panel.waitFor();
    await settled(() => panel.getByRole('textbox', { name: 'Message' }).evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.type('On my way');
    await page.keyboard.press('Control+Shift+Enter');
    await settled(() => notice(page).textContent()).toBe('Sending…');
    expect((await calls(page, 'compose.send'))[0].archiveThread).toBe(true);
    await settled(() => row.count()).toBe(0);
    await page.getByRole('button', { name: /^Undo/ }).click();
    await settled(() => row.count()).toBe(1);
    await page.getByRole('dialog', { name: 'Reply' }).waitFor();
  });

  it('Ctrl+Q in the subject quits, after saving what was typed', async () => {
    const page = await ready();
    const panel = await newMessage(page);
    await panel.getByRole('textbox', { name: 'Subject' }).fill('Before quitting');
    await page.keyboard.press('Control+q');
    await settled(() => mock(page, 'return m.quitRequested;')).toBe(1);
    expect((await calls(page, 'compose.save')).at(-1)).toMatchObject({ mirror: true, draft: { subject: 'Before quitting' } });
  });
});
