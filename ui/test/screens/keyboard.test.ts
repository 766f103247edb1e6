import { afterAll, beforeAll, describe, expect, it, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import type { Server } from 'node:http';
import { classicLook, harborLook, launchChromium, serveDist, Session, settled } from './harness';

let browser: Browser;
let server: Server;
let session: Session;
const MOCK = '#mock&instant&platform=linux';

beforeAll(async () => {
  let base: string;
  ({ url: base, server } = await serveDist());
  browser = await launchChromium();
  session = await Session.start(browser, base);
});
afterAll(async () => {
  await browser?.close();
  server?.close();
});

const focused = (page: Page) => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent ?? '');

async function ready(fragment = MOCK, options: Parameters<Session['open']>[1] = {}) {
  const page = await session.open(fragment, { storage: classicLook(), ...options });
  await page.locator('.window').waitFor();
  await page.waitForFunction(() => document.documentElement.dataset.platform === 'linux');
  return page;
}

describe('typing in a field', () => {
  it('types "e", opens the palette with Ctrl+K, refreshes with F5 and quits with Ctrl+Q', async () => {
    const page = await ready();
    const search = page.getByRole('searchbox', { name: 'Search mail' });
    await search.focus();
    await page.keyboard.press('e');
    await settled(() => search.inputValue()).toBe('e');
    await page.keyboard.press('F5');
    await page.waitForFunction(() => (window as any).__quillmarchMock.calls.some((c: any) => c.name === 'sync.refresh'));
    await settled(() => page.evaluate(() => location.search)).toMatch(/^\?load=/); // not reloaded
    await page.keyboard.press('Control+k');
    await page.getByRole('dialog', { name: 'Search and Commands' }).waitFor();
    await page.keyboard.press('Control+q');
    await page.waitForFunction(() => (window as any).__quillmarchMock.quitRequested === 1);
    expect(session.problems).toEqual([]);
  });
});

describe('dialogs', () => {
  it('opens Keyboard Shortcuts with Ctrl+/, keeps "j" from the list, and gives the focus back on Escape', async () => {
    const page = await ready();
    const menuButton = page.getByRole('button', { name: 'Quillmarch menu' });
    await menuButton.focus();
    await page.keyboard.press('Control+/');
    const dialog = page.getByRole('dialog', { name: 'Keyboard Shortcuts' });
    await dialog.waitFor();
    await settled(() => focused(page)).toBe('Close');
    await settled(() => dialog.locator('tr', { hasText: 'Archive' }).first().locator('kbd').allTextContents()).toEqual(['E', 'Alt+A']);
    await settled(() => dialog.locator('tr', { hasText: 'Delete' }).first().locator('kbd').allTextContents()).toEqual(['#', 'Delete', 'Backspace']);
    await page.keyboard.press('Control+,'); // no other shortcut while a dialog is open
    await settled(() => page.getByRole('dialog', { name: 'Settings' }).count()).toBe(0);
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    await settled(() => focused(page)).toBe('Close'); // Tab stays inside
    await page.keyboard.press('Escape');
    await settled(() => dialog.count()).toBe(0);
    await settled(() => focused(page)).toBe('Quillmarch menu');
  });

  it('closes a dialog by a press on the scrim', async () => {
    const page = await ready();
    await page.keyboard.press('F1');
    await page.getByRole('dialog', { name: 'Keyboard Shortcuts' }).waitFor();
    await page.mouse.click(5, 5);
    await settled(() => page.getByRole('dialog').count()).toBe(0);
  });
});

describe('the application menu', () => {
  it('opens with F10 above its button and runs an item by keyboard alone', async () => {
    const page = await ready();
    await page.keyboard.press('F10');
    const menu = page.getByRole('menu', { name: 'Quillmarch menu' });
    await menu.waitFor();
    const box = (await menu.boundingBox())!;
    const button = (await page.getByRole('button', { name: 'Quillmarch menu' }).boundingBox())!;
    expect(box.y + box.height).toBeLessThanOrEqual(button.y + 0.5); // above the button
    expect(box.y).toBeGreaterThanOrEqual(8);
    const labels = await menu.getByRole('menuitem').allTextContents();
    expect(labels[0]).toMatch(/^Appearance/);
    expect(labels.at(-1)).toMatch(/^Quit Quillmarch/);
    await settled(() => menu.locator('.menu-item.is-active').textContent()).toMatch(/^Appearance/);
    await page.keyboard.press('ArrowUp'); // wraps to the last
    await settled(() => menu.locator('.menu-item.is-active').textContent()).toMatch(/^Quit/);
    await page.keyboard.press('Home');
    for (let i = 0; i < 6; i++) await page.keyboard.press('ArrowDown');
    await settled(() => menu.locator('.menu-item.is-active').textContent()).toMatch(/^Keyboard Shortcuts/);
    await page.keyboard.press('Enter');
    await page.getByRole('dialog', { name: 'Keyboard Shortcuts' }).waitFor();
    await settled(() => menu.count()).toBe(0);
  });

  it('closes with Escape and with a press outside, and opens a link through the back end', async () => {
    const page = await ready();
    await page.keyboard.press('F10');
    const menu = page.getByRole('menu', { name: 'Quillmarch menu' });
    await menu.waitFor();
    await page.keyboard.press('Escape');
    await settled(() => menu.count()).toBe(0);
    await page.keyboard.press('F10');
    await page.mouse.click(900, 400);
    await settled(() => menu.count()).toBe(0);
    await page.keyboard.press('F10');
    await menu.getByRole('menuitem', { name: "What's New in Quillmarch" }).click();
    await page.waitForFunction(() => (window as any).__quillmarchMock.linksOpened.length === 1);
  });
});

// A key pressed the moment a dialog or menu shows, or right after the control holding the focus
// inside it goes, must reach it: the key is sent to whatever holds the focus one task later, before
// the next frame is drawn (what a quick person, or a loaded machine, gives).
async function pressAtOnce(page: Page, steps: Array<string | { click: string } | 'removeFocused'>) {
  await page.evaluate(async (steps) => {
    for (const step of steps) {
      if (step === 'removeFocused') (document.activeElement as HTMLElement).remove();
      else if (typeof step === 'object') {
        // as a pointer press does: the control takes the focus, then the click runs
        const control = document.querySelector(step.click) as HTMLElement;
        control.focus();
        control.click();
      }
      else (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent('keydown', { key: step, bubbles: true, cancelable: true, composed: true }));
      await new Promise((done) => setTimeout(done, 0));
    }
  }, steps);
}

describe('keys pressed the moment the focus moves', () => {
  it('closes the application menu and a dialog with an Escape pressed as they appear', async () => {
    const page = await ready();
    await pressAtOnce(page, ['F10', 'Escape']);
    await settled(() => page.getByRole('menu').count()).toBe(0);
    await pressAtOnce(page, ['F1', 'Escape']);
    await settled(() => page.getByRole('dialog').count()).toBe(0);
  });

  it('keeps the focus in a dialog whose focused control is removed, so Escape still closes it', async () => {
    const page = await ready();
    await page.keyboard.press('F1');
    const dialog = page.getByRole('dialog', { name: 'Keyboard Shortcuts' });
    await settled(() => focused(page)).toBe('Close');
    await pressAtOnce(page, ['removeFocused', 'Escape']);
    await settled(() => dialog.count()).toBe(0);
  });

  it('cancels a waiting Microsoft sign-in with an Escape pressed as the waiting form replaces the button', async () => {
    const page = await ready();
    await page.getByRole('button', { name: 'Add account' }).click();
    const dialog = page.getByRole('dialog', { name: 'Add Account' });
    await dialog.getByRole('button', { name: /Outlook/ }).click();
    await dialog.getByRole('heading', { name: 'Add Outlook or Microsoft 365' }).waitFor();
    await pressAtOnce(page, [{ click: '.account-form .button.tone-accent' }, 'Escape']);
    await settled(() => dialog.count()).toBe(0);
    await settled(() => page.evaluate(() => (window as any).__quillmarchMock.calls.filter((c: any) => c.name === 'accounts.cancelMicrosoft').length)).toBe(1);
  });
});

describe('Escape order and the drawer', () => {
  it('closes only the drawer first, then clears the search', async () => {
    const page = await ready(MOCK, { width: 700 });
    const search = page.getByRole('searchbox', { name: 'Search mail' });
    await search.fill('invoice');
    await page.locator('.reader-pane, .list-pane').first().click({ position: { x: 5, y: 200 } });
    await page.keyboard.press('Alt+s');
    const drawer = page.getByRole('dialog', { name: 'Mailboxes' });
    await drawer.waitFor();
    await page.keyboard.press('Escape');
    await settled(() => drawer.count()).toBe(0);
    await settled(() => search.inputValue()).toBe('invoice');
    await page.keyboard.press('Escape');
    await settled(() => search.inputValue()).toBe('');
  });

  it('shows the Intelligence notice for Alt+2 and toggles the sidebar pane with Alt+S', async () => {
    const page = await ready();
    await page.keyboard.press('Alt+2');
    await settled(() => page.getByRole('status').textContent()).toContain('This mailbox arrives with Intelligence.');
    await page.keyboard.press('Alt+s');
    await settled(() => page.locator('.sidebar-pane').count()).toBe(0);
    const prefs = await page.evaluate(() => JSON.parse(localStorage.getItem('quillmarch.prefs.v1')!));
    expect(prefs.sidebarHidden).toBe(true);
  });
});

describe('resizers', () => {
  test.each([
    ['classic', classicLook(), 'paneWidths', 363],
    ['harbor', harborLook(), 'listWidth', 316],
  ] as const)('move the list edge by arrow keys and by pointer in %s', async (_look, storage, key, start) => {
    const page = await ready(MOCK, { storage });
    const handle = page.getByRole('separator', { name: 'Resize the message list' });
    await settled(() => handle.getAttribute('aria-valuenow')).toBe(String(start));
    await handle.focus();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowLeft');
    await settled(() => handle.getAttribute('aria-valuenow')).toBe(String(start + 16));
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('quillmarch.prefs.v1')!));
    expect(key === 'listWidth' ? stored.listWidth : stored.paneWidths.classic.list).toBe(start + 16);
    const box = (await handle.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + 300);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 + 40, box.y + 300, { steps: 4 });
    await page.mouse.up();
    await settled(() => handle.getAttribute('aria-valuenow')).toBe(String(start + 56));
    await page.mouse.move(box.x + box.width / 2 + 40, box.y + 300);
    await page.mouse.down();
    await page.mouse.move(box.x + 2000, box.y + 300, { steps: 2 });
    await page.mouse.up();
    await settled(() => handle.getAttribute('aria-valuemax')).toBe(await handle.getAttribute('aria-valuenow'));
  });
});

// Where the window shows no list (Today in its place, the Settings dialog, a reply filling a
// narrow window), the list and conversation keys act on nothing: the conversation open behind
// is neither moved, flagged, read, muted, blocked nor answered, and no menu or dialog for it opens.
describe('keys where no list is shown', () => {
  const LIST_KEYS = ['j', 'j', 'k', 'Enter', 'o', 'f', 'u', 'v', 's', 'e', '#', 'Delete', 'Backspace', 'm', 'Control+Shift+B', 'Control+Shift+J', 'r', 'Shift+F10', 'Control+a', 'Alt+ArrowLeft'];
  const ACTING = ['triage.move', 'triage.mute', 'triage.block', 'triage.snooze', 'messages.setFlagged', 'messages.setSeen', 'thread.open', 'compose.start'];
  const counts = (page: Page) =>
    page.evaluate((names) => names.map((n) => (window as any).__quillmarchMock.calls.filter((c: any) => c.name === n).length), ACTING);

  test.each([
    {
      view: 'Today',
      width: 1280,
      async show(page: Page) {
        await page.keyboard.press('Alt+5');
        await page.getByRole('heading', { name: 'Today', level: 1 }).waitFor();
        await page.getByRole('region', { name: 'Needs a reply' }).waitFor();
        await page.getByRole('heading', { name: 'Today', level: 1 }).click(); // the focus on the view, as a person's click leaves it
      },
      // F1 opens Keyboard Shortcuts only when no other dialog or menu was opened by the keys before it.
      async end(page: Page) {
        await page.keyboard.press('F1');
        await page.getByRole('dialog', { name: 'Keyboard Shortcuts' }).waitFor();
        await settled(() => page.getByRole('heading', { name: 'Today', level: 1 }).count()).toBe(1);
      },
    },
    {
      view: 'Settings',
      width: 1280,
      async show(page: Page) {
        await page.keyboard.press('Control+,');
        const dialog = page.getByRole('dialog', { name: 'Settings' });
        await dialog.waitFor();
        await settled(() => page.evaluate(() => !!document.activeElement?.closest('[role=dialog]'))).toBe(true);
      },
      async end(page: Page) {
        await page.keyboard.press('Escape');
        await settled(() => page.getByRole('dialog').count()).toBe(0);
      },
    },
    {
      view: 'a reply filling the window',
      width: 700,
      async show(page: Page) {
        await page.keyboard.press('r');
        const composer = page.locator('.composer.is-full');
        await composer.waitFor();
        await settled(() => page.evaluate(() => !!document.activeElement?.closest('.composer'))).toBe(true);
        // The focus on the page itself, as a click on the notice bar above the composer leaves it.
        await page.evaluate(() => (document.activeElement as HTMLElement).blur());
      },
      async end(page: Page) {
        await page.keyboard.press('F1');
        await page.getByRole('dialog', { name: 'Keyboard Shortcuts' }).waitFor();
        await settled(() => page.locator('.composer.is-full').count()).toBe(1);
      },
    },
  ])('$view: the list keys move, open and change nothing', async ({ width, show, end }) => {
    const page = await ready('#mock&instant&platform=linux&rows=12', { width });
    await page.locator('.thread-row[data-id="t-welcome"]').click();
    await page.locator('iframe.body-frame').waitFor();
    await show(page);
    const before = await counts(page);
    for (const key of LIST_KEYS) await page.keyboard.press(key);
    await end(page);
    expect(await counts(page)).toEqual(before);
    // (This file's strict policy refuses the message body's own styles, and the body's frame
    // refuses its scripts, as it should; nothing else may fail.)
    expect(session.problems.filter((p) => !p.includes('inline style') && !p.includes("Blocked script execution in 'about:srcdoc'"))).toEqual([]);
  });
});

// A narrow window shows the list or the open conversation, never both: the keys reach only the
// one shown. (The list's keys moved a selection in the hidden list, and the conversation keys
// then archived, flagged or deleted conversations the user never saw.)
describe('a single column acts only on what it shows', () => {
  const ACTING = /^(triage\.|messages\.set|compose\.start)/;
  const acted = (page: Page): Promise<{ name: string; args: string }[]> =>
    page.evaluate((re) => (window as any).__quillmarchMock.calls
      .filter((c: any) => new RegExp(re).test(c.name))
      .map((c: any) => ({ name: c.name, args: JSON.stringify(c.args) })), ACTING.source);
  const IDS = /t-[a-z0-9-]+/g;

  test.each([
    'j j f', 'j e', 'j j #', 'j m', 'j Control+Shift+B', 'Control+a Delete', 'Shift+ArrowDown Shift+ArrowDown e', 'ArrowDown u',
  ])('the conversation shown: %s reaches it alone', async (typed) => {
    const page = await ready('#mock&instant&platform=linux&rows=12', { width: 700 });
    await page.locator('.thread-row[data-id="t-welcome"]').click();
    await page.locator('iframe.body-frame').waitFor();
    await settled(() => page.locator('.thread-row[data-id="t-welcome"]').isVisible()).toBe(false);
    await page.locator('.reader-pane h1, .reader-pane h2').first().click();
    const before = (await acted(page)).length;
    for (const key of typed.split(' ')) await page.keyboard.press(key);
    await page.keyboard.press('F1');
    await page.getByRole('dialog', { name: 'Keyboard Shortcuts' }).waitFor();
    const calls = (await acted(page)).slice(before);
    const reached = new Set(calls.flatMap((c) => c.args.match(IDS) ?? []));
    reached.delete('t-welcome');
    expect([...reached], JSON.stringify(calls)).toEqual([]);
  });

  test('the list shown with the open conversation searched away: nothing to act on', async () => {
    const page = await ready('#mock&instant&platform=linux&rows=12', { width: 700 });
    await page.locator('.thread-row[data-id="t-welcome"]').click();
    await page.locator('iframe.body-frame').waitFor();
    await page.keyboard.press('Alt+ArrowLeft');
    await page.locator('.thread-row[data-id="t-welcome"]').waitFor();
    await page.keyboard.press('Control+f');
    await page.keyboard.type('zzzqqq');
    await settled(() => page.locator('.thread-row').count()).toBe(0);
    await page.evaluate(() => (document.activeElement as HTMLElement).blur());
    const before = (await acted(page)).length;
    for (const key of ['f', 'u', 'e', '#']) await page.keyboard.press(key);
    await page.keyboard.press('F1');
    await page.getByRole('dialog', { name: 'Keyboard Shortcuts' }).waitFor();
    expect((await acted(page)).slice(before)).toEqual([]);
  });
});
