import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import type { Server } from 'node:http';
import { classicLook, launchChromium, serveDist, Session, settled, SHELL_CSP } from './harness';

// Undo that outlasts its notice. The page's clock is Playwright's: it runs as usual, and a
// notice's lifetime is passed by moving it on, never by waiting.

let browser: Browser;
let server: Server;
let session: Session;

beforeAll(async () => {
  let base: string;
  ({ url: base, server } = await serveDist(SHELL_CSP));
  browser = await launchChromium();
  session = await Session.start(browser, base);
  await session.page.clock.install();
});
afterAll(async () => {
  await browser?.close();
  server?.close();
});

const calls = (page: Page, name: string) => page.evaluate((n) => (window as any).__quillmarchMock.calls.filter((c: any) => c.name === n).map((c: any) => c.args), name);
const notice = (page: Page) => page.locator('[role=status] .notice-message');
const row = (page: Page, id: string) => page.locator(`.thread-row[data-id="${id}"]`);
const rowIds = (page: Page) => page.locator('.thread-row').evaluateAll((rows) => rows.map((r) => (r as HTMLElement).dataset.id));

async function openConversation(page: Page, id: string) {
  await row(page, id).click();
  await page.locator('iframe.body-frame').waitFor();
  await settled(() => page.locator('.thread-row.is-open').getAttribute('data-id')).toBe(id);
}

async function ready() {
  const page = await session.open('#mock&instant&platform=linux&rows=12', { storage: classicLook() });
  await page.locator('.thread-row').first().waitFor();
  return page;
}

describe('undo after the notice has gone', () => {
  test.each([
    { action: 'mute', key: 'm', command: 'triage.mute' },
    { action: 'block', key: 'Control+Shift+B', command: 'triage.block' },
  ])('Ctrl+Z takes back a $action whose notice ran out', async ({ key, command }) => {
    const page = await ready();
    await openConversation(page, 't-welcome');
    await page.keyboard.press(key);
    await settled(() => calls(page, command)).toHaveLength(1);
    await settled(() => rowIds(page)).not.toContain('t-welcome');
    await page.clock.fastForward(10_000); // past the notice's six seconds
    await settled(() => notice(page).count()).toBe(0);
    await page.keyboard.press('Control+z');
    await settled(() => calls(page, 'triage.undoSilence')).toHaveLength(1);
    const [undone] = await calls(page, 'triage.undoSilence');
    expect(undone.kind).toBe(command === 'triage.mute' ? 'mute' : 'block');
    expect(undone.threadIds).toEqual(['t-welcome']);
    await settled(() => page.locator('.thread-row.is-open').getAttribute('data-id')).toBe('t-welcome');
    // Taken back once: a second Ctrl+Z has nothing left to take back.
    await page.keyboard.press('Control+z');
    await page.keyboard.press('F1'); // acts after every key before it
    await page.getByRole('dialog', { name: 'Keyboard Shortcuts' }).waitFor();
    expect(await calls(page, 'triage.undoSilence')).toHaveLength(1);
    expect(await calls(page, 'triage.undo')).toEqual([]);
  });

  test('Ctrl+Z pressed while a mute is on its way takes back the mute, not the archive before it', async () => {
    const page = await ready();
    await openConversation(page, 't-welcome');
    await page.keyboard.press('e');
    await settled(() => notice(page).textContent()).toBe('Archived: “Welcome to the team”');
    const next = await page.locator('.thread-row.is-open').getAttribute('data-id');
    expect(next).not.toBe('t-welcome');
    await page.evaluate(() => ((window as any).__release = (window as any).__quillmarchMock.hold('triage.mute')));
    await page.keyboard.press('m');
    await settled(() => calls(page, 'triage.mute')).toHaveLength(1);
    await page.keyboard.press('Control+z');
    await page.evaluate(() => (window as any).__release());
    await settled(() => calls(page, 'triage.undoSilence')).toHaveLength(1);
    expect((await calls(page, 'triage.undoSilence'))[0].threadIds).toEqual([next]);
    expect(await calls(page, 'triage.undo')).toEqual([]);
    await settled(() => rowIds(page)).not.toContain('t-welcome');
  });
});
