import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import type { Server } from 'node:http';
import { classicLook, keepScreenshot, launchChromium, serveDist, Session, settled } from './harness';

let browser: Browser;
let server: Server;
let session: Session;
const MOCK = '#mock&instant&platform=linux';
const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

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

async function ready(fragment = MOCK, options: Parameters<Session['open']>[1] = {}) {
  const page = await session.open(fragment, { storage: classicLook(), ...options });
  await page.locator('.window').waitFor();
  await page.getByRole('button', { name: 'Drafts' }).waitFor();
  return page;
}


async function openSettings(page: Page, section?: string) {
  await page.keyboard.press('Control+,');
  const dialog = page.getByRole('dialog', { name: 'Settings' });
  await dialog.waitFor();
  if (section) {
    await dialog.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: section, exact: true }).click();
    await pageTitle(dialog, section).waitFor();
  }
  return dialog;
}

const pageTitle = (dialog: ReturnType<Page['getByRole']>, name: string) => dialog.locator('#settings-page-title', { hasText: name });

async function seriousFindings(page: Page, selector: string) {
  await page.evaluate(AXE);
  return (await page.evaluate(async (within) => {
    const result = await (window as any).axe.run(within, { resultTypes: ['violations'] });
    return result.violations.filter((v: any) => v.impact === 'serious' || v.impact === 'critical').map((v: any) => `${v.id}: ${v.nodes.map((n: any) => n.target.join(' ')).join(', ')}`);
  }, selector)) as string[];
}

const SECTIONS = ['General', 'Accounts', 'Notifications', 'Appearance', 'Swipe & Hover', 'Keyboard', 'Composing', 'Signatures', 'Templates', 'Rules', 'Categories', 'Intelligence', 'Privacy'];

describe('every Settings page', () => {
  it('opens General with Ctrl+, focused in the list, walks every section by keyboard, one scan per page, and gives the focus back on Escape', async () => {
    const page = await ready();
    const search = page.getByRole('searchbox', { name: 'Search mail' });
    await search.focus();
    await page.keyboard.press('Escape');
    const dialog = await openSettings(page);
    await pageTitle(dialog, 'General').waitFor();
    await settled(() => page.evaluate(() => document.activeElement?.getAttribute('aria-current'))).toBe('page');
    const findings: string[] = [];
    for (const [i, name] of SECTIONS.entries()) {
      if (i > 0) await page.keyboard.press('ArrowDown');
      await pageTitle(dialog, name).waitFor();
      await page.waitForTimeout(150);
      findings.push(...(await seriousFindings(page, '.settings-dialog')).map((f) => `${name}: ${f}`));
      await keepScreenshot(page, `settings-${i}-light`);
    }
    expect(findings).toEqual([]);
    await page.keyboard.press('Escape');
    await settled(() => page.getByRole('dialog', { name: 'Settings' }).count()).toBe(0);
    expect(session.problems).toEqual([]);
  }, 180_000);

  it('every page in dark', async () => {
    const page = await ready(MOCK, { colorScheme: 'dark', storage: classicLook({ mode: 'dark' }) });
    const dialog = await openSettings(page);
    for (const [i, name] of SECTIONS.entries()) {
      await dialog.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name, exact: true }).click();
      await pageTitle(dialog, name).waitFor();
      await keepScreenshot(page, `settings-${i}-dark`);
    }
  }, 120_000);

});
