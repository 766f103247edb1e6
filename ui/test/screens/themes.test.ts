import { afterAll, beforeAll, describe, expect, it, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import type { Server } from 'node:http';
import { classicLook, harborLook, keepScreenshot, launchChromium, serveDist, Session, settled } from './harness';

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

const rootVar = (page: Page, name: string) => page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);
const rootData = (page: Page) => page.evaluate(() => ({ ...document.documentElement.dataset }));

async function show(storage: Record<string, unknown>, options: Parameters<Session['open']>[1] = {}) {
  const page = await session.open(MOCK, { storage, ...options });
  await page.locator('.window').waitFor();
  await page.waitForFunction(() => document.documentElement.dataset.platform === 'linux');
  return page;
}

describe('themes render', () => {
  // Screenshots are kept as artefacts for a person to look at; they are not compared.
  test.each([
    ['paper', 'light', 'paper', 'graphite', '#E9EDF1'],
    ['graphite', 'dark', 'paper', 'graphite', '#0E0F11'],
    ['midnight-dark', 'dark', 'midnight', 'midnight', '#0B0A14'],
    ['parchment-light', 'light', 'parchment', 'parchment', '#F1EADD'],
    ['contrast-dark', 'dark', 'contrast', 'contrast', '#000000'],
    ['unknown-id', 'light', 'aurora', 'graphite', '#E9EDF1'], // a stored id this version doesn't know
  ])('%s', async (name, mode, lightTheme, darkTheme, canvas) => {
    const page = await show(classicLook({ mode, lightTheme, darkTheme }));
    await settled(() => rootVar(page, '--surface-canvas')).toBe(canvas);
    await settled(() => rootData(page)).toMatchObject({ scheme: mode, look: 'classic', window: 'solid', sidebar: 'rail' });
    await settled(() => page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toMatch(/^rgb/);
    await keepScreenshot(page, `theme-${name}`);
    expect(session.problems).toEqual([]);
  });

  it('follows the system scheme in system mode and cycles the mode with Alt+T, saying which', async () => {
    const page = await show(harborLook({ mode: 'system' }), { colorScheme: 'dark' });
    await settled(() => rootData(page)).toMatchObject({ scheme: 'dark', look: 'harbor', panels: 'floating', sidebar: 'full' });
    await keepScreenshot(page, 'theme-harbor-system-dark');
    const notice = page.locator('[role=status] .notice-message');
    await page.keyboard.press('Alt+t'); // system → light
    await settled(() => rootData(page)).toMatchObject({ scheme: 'light' });
    await settled(() => notice.textContent()).toBe('Mode: Light');
    await page.keyboard.press('Alt+t'); // light → dark
    await settled(() => rootData(page)).toMatchObject({ scheme: 'dark' });
    await settled(() => notice.textContent()).toBe('Mode: Dark');
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('quillmarch.appearance.look.v1')!));
    expect(stored.snapshot.mode).toBe('dark');
    // Dark → System with a dark desktop: the window stays as it was, and the notice tells the step.
    await page.keyboard.press('Alt+t');
    await settled(() => notice.textContent()).toBe('Mode: System');
    expect(await rootData(page)).toMatchObject({ scheme: 'dark' });
  });

  it('cuts animations to 0.01 ms with reduced motion and draws borders in forced colours', async () => {
    const page = await show(classicLook(), { reducedMotion: 'reduce' });
    await page.keyboard.press('Alt+2'); // a notice, which slides in
    const duration = await page.locator('.notice').evaluate((el) => getComputedStyle(el).animationDuration);
    expect(duration).toBe('1e-05s');
    await page.emulateMedia({ forcedColors: 'active' });
    await page.keyboard.press('F1');
    const border = await page.getByRole('dialog').evaluate((el) => getComputedStyle(el).borderTopWidth);
    expect(border).toBe('1px');
  });

  it('first runs in the harbor look, not chosen', async () => {
    const page = await show({});
    await settled(() => rootData(page)).toMatchObject({ look: 'harbor', panels: 'floating' });
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('quillmarch.appearance.look.v1')!));
    expect([stored.look, stored.chosen]).toEqual(['harbor', false]);
  });
});
