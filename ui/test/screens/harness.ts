import { mkdirSync, readFileSync, existsSync, statSync } from 'node:fs';
import { expect } from 'vitest';
import { createServer, type Server } from 'node:http';
import { extname, join, normalize, resolve } from 'node:path';
import type { AddressInfo } from 'node:net';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';

// The screens run the production build, served from loopback with a strict content security
// policy (no inline script or style element), in Debian's Chromium.
export const DIST = resolve(process.env.QM_UI_DIST ?? join(__dirname, '../../dist'));
export const ARTEFACTS = resolve(process.env.QM_UI_ARTEFACTS ?? join(__dirname, '../../test-results'));

export const CSP =
  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
};

// The policy the desktop shell gives the page (inline style elements allowed, since message
// bodies and previews carry them).
export const SHELL_CSP =
  "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: qm-img: http://qm-img.localhost; font-src 'self' data:; connect-src 'self'";

export function serveDist(csp = CSP): Promise<{ url: string; server: Server }> {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error(`no interface build in ${DIST}: run the build first`);
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? '/', 'http://x').pathname);
    const file = normalize(join(DIST, path === '/' ? 'index.html' : path));
    if (!file.startsWith(DIST) || !existsSync(file) || !statSync(file).isFile()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, {
      'content-type': TYPES[extname(file)] ?? 'application/octet-stream',
      'content-security-policy': csp,
      'cache-control': 'no-store',
    });
    response.end(readFileSync(file));
  });
  return new Promise((done) =>
    server.listen(0, '127.0.0.1', () => done({ url: `http://127.0.0.1:${(server.address() as AddressInfo).port}/`, server })),
  );
}

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// playwright-core gives every launch a fresh temporary profile (its --user-data-dir).
export function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.QM_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
}

export interface OpenOptions {
  width?: number;
  height?: number;
  storage?: Record<string, unknown>;
  colorScheme?: 'light' | 'dark';
  reducedMotion?: 'reduce' | 'no-preference';
  forcedColors?: 'active' | 'none';
}

// One browser context and page per test file (a new context costs seconds on a loaded machine);
// each open() empties local storage, seeds it, and loads the page afresh.
export class Session {
  problems: string[] = []; // CSP violations, page errors and console errors since the last open()
  private loads = 0;

  private constructor(readonly context: BrowserContext, readonly page: Page, private readonly base: string) {
    page.on('pageerror', (error) => this.problems.push(`page error: ${error.message}`));
    page.on('console', (message) => {
      if (message.type() === 'error') this.problems.push(`console: ${message.text()}`);
    });
  }

  static async start(browser: Browser, base: string): Promise<Session> {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'en-GB' });
    // Nothing may leave this computer: every request that is not for the loopback page fails.
    await context.route(/^(?!http:\/\/127\.0\.0\.1:)/, (route) => route.abort());
    await context.addInitScript(() => {
      addEventListener('securitypolicyviolation', (e) => console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`));
    });
    const page = await context.newPage();
    await page.goto(base);
    return new Session(context, page, base);
  }

  async open(fragment: string, options: OpenOptions = {}): Promise<Page> {
    const { page } = this;
    await page.setViewportSize({ width: options.width ?? 1280, height: options.height ?? 800 });
    // Every emulated media feature is set again, so that one a scenario turned on (forced colours,
    // say) doesn't carry over into the next page.
    await page.emulateMedia({
      colorScheme: options.colorScheme ?? 'light',
      reducedMotion: options.reducedMotion ?? 'no-preference',
      forcedColors: options.forcedColors ?? 'none',
    });
    await page.evaluate((storage: Record<string, unknown>) => {
      localStorage.clear();
      for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, typeof value === 'string' ? value : JSON.stringify(value));
    }, options.storage ?? {});
    this.problems = [];
    await page.goto(`${this.base}?load=${++this.loads}${fragment}`);
    return page;
  }

  close(): Promise<void> {
    return this.context.close();
  }
}

export async function keepScreenshot(page: Page, name: string): Promise<void> {
  mkdirSync(ARTEFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTEFACTS, `${name}.png`) });
}

// The look state of the classic look with a given snapshot, as the page stores it.
export function classicLook(snapshot: Record<string, unknown> = {}) {
  return {
    'quillmarch.appearance.look.v1': { look: 'classic', chosen: true, snapshot: null, classicConversation: null, summary: null },
    'quillmarch.appearance.v1': { mode: 'light', ...snapshot },
  };
}

export function harborLook(snapshot: Record<string, unknown> = {}) {
  return {
    'quillmarch.appearance.look.v1': {
      look: 'harbor', chosen: true, classicConversation: 'stacked', summary: 'sidePanel',
      snapshot: { mode: 'light', lightTheme: 'harbor', darkTheme: 'harbor', windowLayout: 'floating', sidebarStyle: 'full', ...snapshot },
    },
  };
}

// What a page shows after a key press or a click settles a frame or more later; on a loaded
// machine that can be long after the action returned. Checks of page state wait for it.
export function settled<T>(read: () => T | Promise<T>) {
  return expect.poll(read, { timeout: 15_000, interval: 50 });
}
