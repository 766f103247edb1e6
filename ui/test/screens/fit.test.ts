import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Locator, Page } from 'playwright-core';
import type { Server } from 'node:http';
import { classicLook, keepScreenshot, launchChromium, serveDist, Session, settled, SHELL_CSP } from './harness';

// Nothing cut off or lying over something else at the window size a new user starts with
// (1200 × 800), each case where it was seen: the boxes a person reads and clicks are measured.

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

interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

const box = async (l: Locator): Promise<Box> => {
  const r = await l.evaluate((el) => el.getBoundingClientRect().toJSON());
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
};
const meet = (a: Box, b: Box) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
const within = (inner: Box, outer: Box) =>
  inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5 && inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5;

// The boxes of the text inside an element, line by line (a block's own box may be wider than its text).
const textBoxes = (l: Locator): Promise<Box[]> =>
  l.evaluate((el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    return [...range.getClientRects()].filter((r) => r.width > 0).map((r) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom }));
  });

// Whether an element's own text is cut: it clips what overflows and its text is wider or taller.
const cut = (l: Locator) => l.evaluate((el) => el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1);

async function ready(extra = '', size = { width: 1200, height: 800 }) {
  const page = await session.open(`#mock&instant&platform=linux&rows=8${extra}`, { storage: classicLook(), ...size });
  await page.locator('.thread-row').first().waitFor();
  return page;
}

describe('at 1200 × 800', () => {
  it('the hover buttons stand beside the row’s date and text, never over them', async () => {
    const page = await ready();
    const row = page.locator('.thread-row').first();
    await row.hover();
    const slots = row.locator('.hover-slot:not(.is-empty)');
    await settled(() => slots.count()).toBe(3);
    for (let i = 0; i < 3; i++) {
      const button = await box(slots.nth(i));
      for (const part of ['.thread-people', '.thread-date', '.thread-subject', '.thread-snippet']) {
        const shown = await row.locator(part).evaluate((el) => getComputedStyle(el).visibility !== 'hidden');
        if (!shown) continue;
        for (const text of await textBoxes(row.locator(part))) expect([part, i, meet(text, button)]).toEqual([part, i, false]);
      }
    }
    // Away from the row, the date is there again.
    await page.mouse.move(5, 795);
    await settled(() => row.locator('.thread-date').evaluate((el) => getComputedStyle(el).visibility)).toBe('visible');
  });
});
