import { afterAll, beforeAll, describe, expect, it, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import type { Server } from 'node:http';
import { classicLook, harborLook, keepScreenshot, launchChromium, serveDist, Session, settled, SHELL_CSP } from './harness';

let browser: Browser;
let server: Server;
let session: Session;
const MOCK = '#mock&instant&platform=linux';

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

// Colours as [r, g, b] from "rgb()"/"rgba()" or "#rrggbb", and their WCAG contrast.
const rgb = (text: string): number[] => {
  const hex = /^#([0-9a-f]{6})$/i.exec(text.trim());
  if (hex) return [0, 2, 4].map((i) => parseInt(hex[1]!.slice(i, i + 2), 16));
  return (text.match(/[\d.]+/g) ?? []).slice(0, 3).map(Number);
};
const luminance = (text: string) => {
  const [r, g, b] = rgb(text).map((v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
};
const contrast = (a: string, b: string) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi! + 0.05) / (lo! + 0.05);
};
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

  // The reading view's page in the interface's colours: plain text, and HTML whose sender chose
  // dark text on white, read against what is painted behind the frame (the frame itself draws
  // nothing); the link keeps the accent colour. Light mode keeps the sender's colours.
  test.each([
    ['dark', 'graphite', true],
    ['light', 'paper', false],
  ])('a message reads in the %s scheme', async (mode, theme, dark) => {
    const page = await show(classicLook({ mode, ...(dark ? { darkTheme: theme } : { lightTheme: theme }) }));
    await page.evaluate(() => {
      const m = (window as any).__quillmarchMock.mail.threads.find((t: any) => t.id === 't-welcome').messages[2];
      m.html =
        '<!doctype html><html><head></head><body><p>Plain words.</p><p style="color:#111111;background-color:#ffffff">' +
        '<font color="#000000">Words the sender coloured</font></p><p><a href="https://example.org/">a link</a></p></body></html>';
    });
    await page.locator('.thread-row[data-id="t-welcome"]').click();
    const frame = page.frameLocator('iframe.body-frame');
    await frame.getByText('Words the sender coloured').waitFor();
    // The page shown first may be the one asked for before the scheme was applied; the page of the
    // interface's scheme replaces it.
    await settled(() => frame.locator('body').evaluate((body) => body.classList.contains('quillmarch-dark'))).toBe(dark);
    const behind = await page.locator('iframe.body-frame').evaluate((el) => {
      if (getComputedStyle(el).backgroundColor !== 'rgba(0, 0, 0, 0)') return getComputedStyle(el).backgroundColor;
      for (let e: Element | null = el.parentElement; e; e = e.parentElement) {
        const bg = getComputedStyle(e).backgroundColor;
        if (bg !== 'rgba(0, 0, 0, 0)' && bg !== 'transparent') return bg;
      }
      return getComputedStyle(document.body).backgroundColor;
    });
    const colours = await frame.locator('body').evaluate((body) => {
      const css = (el: Element) => getComputedStyle(el);
      const [plain, coloured, link] = [body.querySelector('p')!, body.querySelector('font')!, body.querySelector('a')!];
      return { plain: css(plain).color, coloured: css(coloured).color, colouredBackground: css(coloured.parentElement!).backgroundColor, link: css(link).color, canvas: css(document.documentElement).colorScheme };
    });
    const accent = await rootVar(page, '--accent');
    await keepScreenshot(page, `reading-${mode}`);
    if (dark) {
      expect(contrast(colours.plain, behind)).toBeGreaterThanOrEqual(4.5);
      expect(contrast(colours.coloured, behind)).toBeGreaterThanOrEqual(4.5);
      expect(colours.colouredBackground).toMatch(/^rgba\(.*, 0\)$/); // no box of its own
      expect(rgb(colours.link)).toEqual(rgb(accent));
      expect(colours.canvas).toBe('dark');
    } else {
      expect(contrast(colours.plain, behind)).toBeGreaterThanOrEqual(4.5);
      expect(colours.coloured).toBe('rgb(0, 0, 0)');
      expect(colours.colouredBackground).toBe('rgb(255, 255, 255)');
    }
  });

  it('first runs in the harbor look, not chosen', async () => {
    const page = await show({});
    await settled(() => rootData(page)).toMatchObject({ look: 'harbor', panels: 'floating' });
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('quillmarch.appearance.look.v1')!));
    expect([stored.look, stored.chosen]).toEqual(['harbor', false]);
  });
});
