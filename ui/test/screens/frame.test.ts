import { afterAll, beforeAll, describe, expect, it, test } from 'vitest';
import type { Browser } from 'playwright-core';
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

describe('start', () => {
  it('shows only the two-line page without a back end', async () => {
    const page = await session.open('');
    await settled(() => page.locator('h1').textContent()).toBe('Quillmarch');
    expect((await page.locator("#root").innerText()).replace(/\n+/g, "\n")).toBe("Quillmarch\nOpen Quillmarch from the app, or from the dev server's address.");
    expect(session.problems).toEqual([]);
  });

  it('renders the frame with the simulated back end under a strict policy and tells the shell its labels', async () => {
    const page = await session.open(MOCK, { storage: classicLook() });
    await page.locator('nav[aria-label="Navigation rail"]').waitFor();
    await settled(() => page.locator('html').getAttribute('data-platform')).toBe('linux');
    await settled(() => page.locator('[role=status]').count()).toBe(1);
    await settled(() => page.locator('.rail-account').count()).toBe(2);
    await settled(() => page.locator('.rail-button[title="All Inboxes"] .rail-count').textContent()).toBe('99+');
    await page.waitForFunction(() => (window as any).__quillmarchMock.labels !== null);
    const labels = await page.evaluate(() => (window as any).__quillmarchMock.labels);
    expect(labels).toMatchObject({ quit: 'Quit Quillmarch', briefCounts: expect.arrayContaining([{ one: '%lld needs a reply', other: '%lld need a reply' }]) });
    const locale = await page.evaluate(() => (window as any).__quillmarchMock.locale);
    expect(locale).toEqual({ language: 'en', locale: 'en-GB' });
    await settled(() => page.title()).toBe('All Inboxes – Quillmarch');
    await keepScreenshot(page, 'frame-classic-linux');
    expect(session.problems).toEqual([]);
  });
});

describe('layout by width', () => {
  test.each([
    [931, 'harbor', 'layout-two'],
    [931, 'classic', 'layout-two'],
    [1017, 'classic', 'layout-two'],
    [1017, 'harbor', 'layout-three'],
    [1280, 'classic', 'layout-four'],
    [700, 'harbor', 'layout-one'],
    [500, 'classic', 'layout-phone'],
  ])('%i px in the %s look', async (width, look, layoutClass) => {
    const page = await session.open(MOCK, { width, storage: look === 'classic' ? classicLook() : harborLook() });
    await page.locator(`.window.${layoutClass}`).waitFor();
  });
});
