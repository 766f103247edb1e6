import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import type { Browser, Page } from 'playwright-core';
import type { Server } from 'node:http';
import { classicLook, keepScreenshot, launchChromium, serveDist, Session, settled, SHELL_CSP } from './harness';

// The composer, its tabs, the checks sheet and the Outbox against the simulated back end, by
// keyboard where a person would use it. Every step waits for what a person would see.

let browser: Browser;
let server: Server;
let session: Session;
const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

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
const alertLine = (page: Page) => page.locator('.composer:not([hidden]) [role=alert]');

async function ready(options: Parameters<Session['open']>[1] = {}, extra = '') {
  const page = await session.open(`#mock&instant&platform=linux&rows=8${extra}`, { storage: classicLook(), ...options });
  await page.locator('.thread-row').first().waitFor();
  return page;
}

// Ctrl+N, then wait until the panel shows with the focus in To, as a person would.
async function newMessage(page: Page) {
  await page.keyboard.press('Control+n');
  const panel = page.getByRole('dialog', { name: 'New message' });
  await panel.waitFor();
  const to = panel.getByRole('combobox', { name: 'To' });
  await settled(() => to.evaluate((el) => el === document.activeElement)).toBe(true);
  return { panel, to };
}

// axe-core over one screen (the page's other screens have scans of their own).
async function seriousFindings(page: Page, selector: string) {
  await page.evaluate(AXE);
  const found = await page.evaluate(async (within) => {
    const result = await (window as any).axe.run(within, { resultTypes: ['violations'] });
    return result.violations.filter((v: any) => v.impact === 'serious' || v.impact === 'critical').map((v: any) => `${v.id}: ${v.nodes.map((n: any) => n.target.join(' ')).join(', ')}`);
  }, selector);
  return found as string[];
}

describe('writing and sending', () => {
  it('sends to an address typed and left in To, offers undo, and sends again for good', async () => {
    const page = await ready();
    await mock(page, 'm.compose.settings.undoSendSeconds = 2;');
    const { panel, to } = await newMessage(page);
    await panel.getByRole('textbox', { name: 'Subject' }).fill('Grüße – Plan für Montag');
    await to.focus();
    await page.keyboard.type('bea@example.org');
    await page.keyboard.press('Control+Enter');
    await settled(() => notice(page).textContent()).toBe('Sending…');
    const sent = await calls(page, 'compose.send');
    expect(sent.at(-1).draft.to).toEqual([{ name: '', address: 'bea@example.org' }]);
    expect(sent.at(-1).draft.subject).toBe('Grüße – Plan für Montag');
    await expect(page.getByRole('button', { name: 'Send Now' }).count()).resolves.toBe(1);
    await page.getByRole('button', { name: /^Undo/ }).click();
    const back = page.getByRole('dialog', { name: 'New message' });
    await back.waitFor();
    await expect(back.locator('.chip').textContent()).resolves.toContain('bea@example.org');
    await back.getByRole('button', { name: 'Send', exact: true }).click();
    await settled(() => notice(page).textContent()).toBe('Sending…');
    await settled(() => notice(page).textContent()).toBe('Sent');
    expect(await mock(page, 'return m.compose.sent.map((d) => d.subject);')).toEqual(['Grüße – Plan für Montag']);
    expect(session.problems).toEqual([]);
  });

  it('names an incomplete address and sends nothing', async () => {
    const page = await ready();
    await newMessage(page);
    await page.keyboard.type('bob@');
    await page.keyboard.press('Control+Enter');
    await settled(() => alertLine(page).textContent()).toBe('“bob@” in To isn\'t a complete address.');
    expect(await calls(page, 'compose.send')).toEqual([]);
  });

  it('takes a suggestion by keyboard, and a bare word only when the list answered it', async () => {
    const page = await ready();
    const { panel, to } = await newMessage(page);
    await page.keyboard.type('be');
    const list = panel.getByRole('listbox', { name: 'Suggestions' });
    await list.waitFor();
    await page.keyboard.press('ArrowDown');
    await settled(() => to.getAttribute('aria-activedescendant')).toMatch(/option-0$/);
    await page.keyboard.press('Enter');
    await panel.getByRole('button', { name: 'Remove Ben Carter' }).waitFor();
    // typed faster than the list can answer, then committed: an invalid chip, never a guess
    await mock(page, 'm.hold("contacts.search");');
    await page.keyboard.type('zed,');
    await panel.getByRole('button', { name: 'Remove zed' }).waitFor();
    expect(await panel.locator('.chip.is-invalid').count()).toBe(1);
  });

  it('makes one valid and one invalid chip of a pasted list', async () => {
    const page = await ready();
    const { panel, to } = await newMessage(page);
    await to.evaluate((input) => {
      const data = new DataTransfer();
      data.setData('text/plain', '"Ann, B" <a@x.org>, bob');
      input.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    });
    await panel.getByRole('button', { name: 'Remove Ann, B' }).waitFor();
    await expect(panel.locator('.chip.is-invalid').getAttribute('title')).resolves.toBe('“bob” isn\'t a complete address.');
    await expect(panel.locator('.chip:not(.is-invalid)').getAttribute('title')).resolves.toBe('a@x.org');
  });

  it('keeps typed letters in the panel: "j" in the subject types a j', async () => {
    const page = await ready();
    const { panel } = await newMessage(page);
    const subject = panel.getByRole('textbox', { name: 'Subject' });
    await subject.focus();
    await page.keyboard.press('j');
    await settled(() => subject.inputValue()).toBe('j');
    expect(await page.locator('.thread-row.is-focused').count()).toBe(0);
  });
});

describe('closing', () => {
  it('deletes an untouched new message and keeps one with a subject in Drafts', async () => {
    const page = await ready();
    const { panel } = await newMessage(page);
    await panel.getByRole('button', { name: 'Close', exact: true }).click();
    await settled(() => page.getByRole('dialog', { name: 'New message' }).count()).toBe(0);
    expect((await calls(page, 'compose.discard')).length).toBe(1);
    const second = await newMessage(page);
    await second.panel.getByRole('textbox', { name: 'Subject' }).fill('Plan');
    await second.panel.getByRole('button', { name: 'Close', exact: true }).click();
    await settled(() => page.getByRole('dialog', { name: 'Plan' }).count()).toBe(0);
    expect((await calls(page, 'compose.discard')).length).toBe(1);
    expect((await calls(page, 'compose.save')).at(-1)).toMatchObject({ mirror: true, draft: { subject: 'Plan' } });
  });

  it('asks before discarding a written draft; Keep Writing gives the focus back to "Discard draft"', async () => {
    const page = await ready();
    const { panel } = await newMessage(page);
    await panel.getByRole('textbox', { name: 'Subject' }).fill('Plan');
    await panel.getByRole('button', { name: 'Discard draft' }).click();
    const question = panel.getByRole('group', { name: 'Discard this draft?' });
    const focused = (name: string) => panel.getByRole('button', { name, exact: true }).evaluate((el) => el === document.activeElement);
    await settled(() => focused('Keep Writing')).toBe(true);
    await page.keyboard.press('Enter');
    await settled(() => question.count()).toBe(0);
    await settled(() => focused('Discard draft')).toBe(true);
    expect(await focused('Attach files')).toBe(false);
    // Enter again asks again (it once opened the file picker from the button in the question's place)
    await page.keyboard.press('Enter');
    await settled(() => focused('Keep Writing')).toBe(true);
    await page.keyboard.press('Tab');
    await settled(() => focused('Discard')).toBe(true);
    await page.keyboard.press('Enter');
    await settled(() => page.getByRole('dialog', { name: 'Plan' }).count()).toBe(0);
    expect((await calls(page, 'compose.discard')).length).toBe(1);
  });

  it('takes the second click of a double-click on "Discard draft" for no answer, wherever the question puts Discard', async () => {
    const page = await ready();
    const { panel } = await newMessage(page);
    await panel.getByRole('textbox', { name: 'Subject' }).fill('Plan');
    await panel.getByRole('button', { name: 'Discard draft' }).click();
    const discard = panel.getByRole('group', { name: 'Discard this draft?' }).getByRole('button', { name: 'Discard', exact: true });
    await discard.waitFor();
    // the second press of a double-click, landing on Discard where the row has wrapped it
    const box = (await discard.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down({ clickCount: 2 });
    await page.mouse.up({ clickCount: 2 });
    expect(await panel.getByRole('group', { name: 'Discard this draft?' }).count()).toBe(1);
    expect((await calls(page, 'compose.discard')).length).toBe(0);
    await discard.click();
    await settled(() => page.getByRole('dialog', { name: 'Plan' }).count()).toBe(0);
    expect((await calls(page, 'compose.discard')).length).toBe(1);
  });
});

describe('checks, outbox and mailto', () => {
  it('opens the checks sheet with Fix focused; Escape means Fix; Send Anyway sends', async () => {
    const page = await ready();
    await mock(page, 'm.compose.checks = [{ check: "attachment", title: "Attachment missing?", detail: "You mention an attachment.", recipients: ["bea@example.org"] }, { check: "sensitive", title: "Sensitive", detail: "A card number.", recipients: ["bea@example.org"] }];');
    const { panel } = await newMessage(page);
    await page.keyboard.type('bea@example.org');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Control+Enter');
    const sheet = page.getByRole('dialog', { name: 'Before you send: 2 things to check' });
    await sheet.waitFor();
    await settled(() => sheet.getByRole('button', { name: 'Fix' }).evaluate((el) => el === document.activeElement)).toBe(true);
    await expect(sheet.getByRole('button', { name: "Don't Warn for bea@example.org" }).count()).resolves.toBe(1);
    await keepScreenshot(page, 'compose-checks-sheet');
    await page.keyboard.press('Escape');
    await settled(() => sheet.count()).toBe(0);
    await panel.getByRole('button', { name: 'Send', exact: true }).click();
    await sheet.waitFor();
    await sheet.getByRole('button', { name: 'Send Anyway' }).click();
    await settled(() => notice(page).textContent()).toBe('Sending…');
  });

  it('shows waiting messages in the Outbox; Edit takes one back', async () => {
    const page = await ready();
    await mock(page, 'm.compose.settings.undoSendSeconds = 1; m.compose.offline = "No connection to the server.";');
    await newMessage(page);
    await page.keyboard.type('bea@example.org');
    await page.keyboard.press('Control+Enter');
    // the first failed attempt is not announced; the second is
    await expect.poll(() => notice(page).textContent(), { timeout: 30_000, interval: 50 }).toBe("Couldn't send yet: No connection to the server. It's tried again by itself.");
    await page.keyboard.press('Control+Shift+O');
    const outbox = page.getByRole('dialog', { name: 'Outbox' });
    await outbox.waitFor();
    await settled(() => outbox.locator('.outbox-status').textContent()).toMatch(/^Not sent yet, trying again at .*: No connection to the server\.$/);
    await keepScreenshot(page, 'compose-outbox');
    await mock(page, 'm.compose.offline = null;');
    await outbox.getByRole('button', { name: 'Edit' }).click();
    await page.getByRole('dialog', { name: 'New message' }).waitFor();
  });

  it('turns a mailto link into recipients and body text, never headers', async () => {
    const page = await ready();
    await mock(page, 'm.emit({ kind: "composeMailto", url: "mailto:ann@example.org?subject=Hi%0D%0ABcc:%20evil@example.net&bcc=carl@example.org&body=line%201%0D%0Aline%202" });');
    const panel = page.getByRole('dialog', { name: 'New message' });
    await panel.waitFor();
    await expect(panel.getByRole('textbox', { name: 'Subject' }).inputValue()).resolves.toBe('Hi Bcc: evil@example.net');
    await expect(panel.getByRole('list', { name: 'Bcc' }).textContent()).resolves.toContain('carl@example.org');
    await expect(panel.getByRole('textbox', { name: 'Message' }).innerText()).resolves.toContain('line 1\nline 2');
  });
});

describe('a reply to a hostile message', () => {
  it('shows the quote in a frame that may run and fetch nothing', async () => {
    const page = await ready({}, '&trap=http://127.0.0.1:9/');
    const fetched: string[] = [];
    // what the quoted frame (or the page) asks for; the reader's own frame has checks of its own
    page.on('request', (r) => {
      if (!r.url().startsWith('http://127.0.0.1:9/')) return;
      void r.frame().frameElement().then(
        (el) => el.evaluate((e: Element) => e.className).then((name) => name.includes('body-frame') || fetched.push(`${r.url()} from ${name}`)),
        () => fetched.push(`${r.url()} from the page`),
      );
    });
    await page.locator('.thread-row[data-id="t-hostile"]').click();
    await page.locator('iframe.body-frame').waitFor();
    await page.keyboard.press('r');
    const panel = page.getByRole('dialog', { name: 'Reply' });
    await panel.waitFor();
    await panel.getByRole('button', { name: 'Show quoted message' }).click();
    const frame = panel.locator('iframe.quoted-frame');
    await frame.waitFor();
    expect(await frame.getAttribute('sandbox')).toBe('');
    const page_ = (await frame.getAttribute('srcdoc'))!;
    expect(page_).toContain("default-src 'none'");
    expect(page_).not.toMatch(/<script|<link|<iframe|<object|onerror|onload|@import|url\([^)]*127\.0\.0\.1|src="http/);
    await panel.getByRole('button', { name: 'Hide quoted message' }).click();
    expect(fetched).toEqual([]);
  });
});

describe('the quoted message in new colours', () => {
  // A frame still loading its first page may drop a new srcdoc and keep the old page: each page
  // the quote is shown in must come in a frame of its own.
  it('shows the quote in a new frame, in the new colours, when the system scheme changes', async () => {
    const page = await ready({ colorScheme: 'light', storage: classicLook({ mode: 'system' }) });
    await page.locator('.thread-row').first().click();
    await page.locator('iframe.body-frame').waitFor();
    await page.keyboard.press('r');
    const panel = page.getByRole('dialog', { name: 'Reply' });
    await panel.waitFor();
    await panel.getByRole('button', { name: 'Show quoted message' }).click();
    const bodyClass = () => panel.locator('iframe.quoted-frame').evaluate((f) => /<body class="([^"]*)"/.exec(f.getAttribute('srcdoc') ?? '')?.[1]);
    await settled(bodyClass).toBe('plain');
    await panel.locator('iframe.quoted-frame').evaluate((frame) => frame.setAttribute('data-light', ''));
    await page.emulateMedia({ colorScheme: 'dark' });
    await settled(() => panel.locator('iframe.quoted-frame:not([data-light])').count()).toBe(1);
    expect(await panel.locator('iframe.quoted-frame').count()).toBe(1);
    expect(await bodyClass()).toBe('plain quillmarch-dark');
    expect(session.problems).toEqual([]);
  });

  it('shows the quote in the colours of a theme chosen for the same scheme', async () => {
    const page = await ready();
    await page.locator('.thread-row').first().click();
    await page.locator('iframe.body-frame').waitFor();
    await page.keyboard.press('r');
    const panel = page.getByRole('dialog', { name: 'Reply' });
    await panel.waitFor();
    await panel.getByRole('button', { name: 'Show quoted message' }).click();
    const quoteStyle = () => panel.locator('iframe.quoted-frame').evaluate((f) => /<style>([^<]*)/.exec(f.getAttribute('srcdoc') ?? '')?.[1] ?? '');
    const before = await quoteStyle();
    const colours = () => page.evaluate(() => document.documentElement.getAttribute('style'));
    const pageBefore = await colours();
    // Settings opens from the window, not from inside the panel
    await page.locator('.thread-row').first().click();
    await page.keyboard.press('Control+,');
    const dialog = page.getByRole('dialog', { name: 'Settings' });
    await dialog.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'Appearance', exact: true }).click();
    await dialog.locator('.theme-button').click();
    await page.getByRole('menu', { name: 'Theme' }).getByRole('menuitemradio', { name: 'Sand' }).click();
    await settled(colours).not.toBe(pageBefore);
    expect(await page.evaluate(() => document.documentElement.style.colorScheme)).toBe('light');
    await page.keyboard.press('Escape');
    await settled(quoteStyle).not.toBe(before);
    const variable = await page.evaluate(() => document.documentElement.style.getPropertyValue('--text-body').trim());
    expect(variable).not.toBe('');
    expect(await quoteStyle()).toContain(`--text-body: ${variable};`);
    expect(session.problems).toEqual([]);
  });

  it('keeps the focus in the quote when its frame is replaced, so the window\'s shortcuts stay out of it', async () => {
    const page = await ready({ colorScheme: 'light', storage: classicLook({ mode: 'system' }) });
    await page.locator('.thread-row').first().click();
    await page.locator('iframe.body-frame').waitFor();
    await page.keyboard.press('r');
    const panel = page.getByRole('dialog', { name: 'Reply' });
    await panel.waitFor();
    await panel.getByRole('button', { name: 'Show quoted message' }).click();
    const quote = panel.frameLocator('iframe.quoted-frame');
    await quote.locator('body').click();
    await settled(() => page.evaluate(() => document.activeElement?.className)).toBe('quoted-frame');
    await panel.locator('iframe.quoted-frame').evaluate((frame) => frame.setAttribute('data-light', ''));
    await page.emulateMedia({ colorScheme: 'dark' });
    await settled(() => panel.locator('iframe.quoted-frame:not([data-light])').count()).toBe(1);
    expect(await page.evaluate(() => document.activeElement?.matches('iframe.quoted-frame:not([data-light])'))).toBe(true);
    const asked = await page.evaluate(() => (window as any).__quillmarchMock.calls.length);
    for (const key of ['e', '#', 'j']) await page.keyboard.press(key);
    await page.evaluate(() => new Promise((done) => setTimeout(done, 50)));
    const names = await page.evaluate((n) => (window as any).__quillmarchMock.calls.slice(n).map((c: any) => c.name), asked);
    expect(names.filter((name: string) => name.startsWith('triage.'))).toEqual([]);
    expect(await panel.isVisible()).toBe(true);
    expect(session.problems).toEqual([]);
  });
});

describe('the panel keeps the focus', () => {
  it('keeps the window\'s shortcuts out after "Leave out the quoted message" takes itself away', async () => {
    const page = await ready();
    await page.locator('.thread-row').first().click();
    await page.locator('iframe.body-frame').waitFor();
    await page.keyboard.press('r');
    const panel = page.getByRole('dialog', { name: 'Reply' });
    await panel.waitFor();
    await panel.getByRole('button', { name: 'Leave out the quoted message' }).click();
    await settled(() => panel.getByRole('button', { name: 'Show quoted message' }).count()).toBe(0);
    await settled(() => page.evaluate(() => document.activeElement?.matches('.composer'))).toBe(true);
    const asked = await page.evaluate(() => (window as any).__quillmarchMock.calls.length);
    for (const key of ['e', '#', 'j', 'u']) await page.keyboard.press(key);
    await page.evaluate(() => new Promise((done) => setTimeout(done, 50)));
    const names = await page.evaluate((n) => (window as any).__quillmarchMock.calls.slice(n).map((c: any) => c.name), asked);
    expect(names.filter((name: string) => name.startsWith('triage.'))).toEqual([]);
    expect(await panel.isVisible()).toBe(true);
    // Tab goes on to the panel's own fields
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => !!document.activeElement?.closest('.composer'))).toBe(true);
    expect(session.problems).toEqual([]);
  });
});

describe('looks and accessibility', () => {
  it.each([
    ['light', 1280, 'light'],
    ['dark', 1280, 'dark'],
    ['640', 640, 'light'],
  ] as const)('composer %s: no serious finding', async (name, width, colorScheme) => {
    const page = await ready({ width, colorScheme, storage: classicLook({ mode: colorScheme }) });
    await newMessage(page);
    await page.keyboard.type('be');
    await page.getByRole('listbox', { name: 'Suggestions' }).waitFor();
    await page.keyboard.press('Enter');
    await keepScreenshot(page, `compose-${name}`);
    expect(await seriousFindings(page, '.composer:not([hidden])')).toEqual([]);
  });
});
