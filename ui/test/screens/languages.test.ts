import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import type { Server } from 'node:http';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Locator } from 'playwright-core';
import { ARTEFACTS, classicLook, harborLook, keepScreenshot, launchChromium, serveDist, Session, settled, SHELL_CSP } from './harness';

// Each translated language over the main screens at the narrowest window and a common one: the
// screenshots are kept for review, and no button or label may cut its text short. The page is
// served under the shell's own policy, as the reader shows a message body, whose page carries its
// style sheet in a style element (which the stricter policy of the other scenarios refuses).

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

// The words each screen is found by, per language (the same texts the catalogues hold).
const WORDS = {
  de: { settings: 'Einstellungen', sections: 'Bereiche der Einstellungen', today: 'Heute', subscriptions: 'Abonnements' },
  es: { settings: 'Configuración', sections: 'Secciones de la configuración', today: 'Hoy', subscriptions: 'Suscripciones' },
  fr: { settings: 'Paramètres', sections: 'Sections des paramètres', today: 'Aujourd’hui', subscriptions: 'Abonnements' },
  'pt-BR': { settings: 'Configurações', sections: 'Seções das configurações', today: 'Hoje', subscriptions: 'Inscrições' },
} as const;
type Code = keyof typeof WORDS;

// Buttons, labels, tabs, menu items and settings titles whose text is cut off: the element, or an
// element inside it, clips what overflows (hidden overflow or an ellipsis) and its text is wider
// than its box; or a box around it that hides what overflows ends before it does.
function clippedLabels(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const found = new Set<string>();
    const selector = 'button, label, [role="button"], [role="tab"], [role="menuitem"], [role="radio"], .settings-row-title, .settings-row-detail, h1, h2, h3, .nav-item';
    const name = (label: HTMLElement) => `${label.tagName.toLowerCase()}.${label.className}: “${(label.innerText || '').trim().slice(0, 60)}”`;
    for (const label of document.querySelectorAll<HTMLElement>(selector)) {
      if (!label.getClientRects().length || label.closest('.thread-row, .message-collapsed, .visually-hidden')) continue;
      // Cut off by the nearest box around it that doesn't let its overflow show.
      const box = label.getBoundingClientRect();
      for (let outer = label.parentElement; outer; outer = outer.parentElement) {
        const overflow = getComputedStyle(outer).overflowX;
        if (overflow === 'visible') continue;
        // A box that scrolls lets the user reach what is beyond its edge; one that hides it doesn't.
        const edge = outer.getBoundingClientRect();
        const beyond = box.right > edge.right + 1 || box.left < edge.left - 1;
        if ((overflow === 'hidden' || overflow === 'clip') && beyond && (label.innerText || '').trim()) found.add(name(label));
        break;
      }
      for (const element of [label, ...label.querySelectorAll<HTMLElement>('*')]) {
        // Mail text is cut by design, and text kept for screen readers only is meant to be out of sight.
        if (!element.getClientRects().length || element.closest('.thread-row, .message-collapsed, .visually-hidden')) continue;
        const style = getComputedStyle(element);
        if (style.visibility === 'hidden' || style.overflowX === 'visible') continue;
        const text = (element.innerText || '').trim();
        if (text && element.scrollWidth > element.clientWidth + 1) found.add(name(label));
        // Lines cut off at the foot of a box that hides what overflows.
        if (text && style.overflowY !== 'visible' && style.overflowY !== 'auto' && style.overflowY !== 'scroll' && element.scrollHeight > element.clientHeight + 1)
          found.add(name(label));
      }
    }
    return [...found];
  });
}

async function ready(code: Code, width: number): Promise<Page> {
  const page = await session.open(MOCK, { width, height: 800, storage: { ...classicLook(), 'quillmarch.prefs.v1': { language: code } } });
  await page.locator('.window').waitFor();
  await settled(() => page.evaluate(() => document.documentElement.lang)).toBe(code);
  await page.locator('.thread-row').first().waitFor();
  return page;
}

describe.each(Object.keys(WORDS) as Code[])('%s', (code) => {
  it.each([931, 1280])('the main screens at %i px keep every label whole', async (width) => {
    const page = await ready(code, width);
    const words = WORDS[code];
    const clipped: string[] = [];
    // Each screen is looked at once what a person would see of it is there.
    const look = async (screen: string, shown: Locator) => {
      await shown.waitFor();
      await page.evaluate(() => document.fonts.ready);
      await keepScreenshot(page, `language-${code}-${width}-${screen}`);
      clipped.push(...(await clippedLabels(page)).map((c) => `${screen}: ${c}`));
    };

    // The mailbox, then the reader with the first conversation.
    await look('mailbox', page.locator('.thread-row').first());
    await page.locator('.thread-row').first().click();
    await page.locator('.people-line').first().waitFor();
    await look('reader', page.frameLocator('iframe.body-frame').locator('body p').first());

    // The composer.
    await page.keyboard.press('Control+n');
    await look('composer', page.locator('.composer-subject').first());
    await page.keyboard.press('Escape');
    await page.locator('.thread-row').first().click();

    // Every Settings page.
    await page.keyboard.press('Control+,');
    const dialog = page.getByRole('dialog', { name: words.settings });
    await dialog.waitFor();
    const sections = dialog.getByRole('navigation', { name: words.sections }).getByRole('button');
    const count = await sections.count();
    expect(count).toBeGreaterThan(10);
    for (let i = 0; i < count; i++) {
      const section = sections.nth(i);
      await section.click();
      await settled(() => section.getAttribute('aria-current')).toBe('page');
      // The page's own title names the chosen section.
      const name = (await section.innerText()).trim();
      await settled(() => dialog.locator('#settings-page-title').textContent()).toBe(name);
      await look(`settings-${i}`, dialog.locator('.settings-pane'));
    }
    await page.keyboard.press('Escape');
    await settled(() => dialog.count()).toBe(0);

    // Today (a narrow window shows the sidebar first).
    const today = page.getByRole('button', { name: words.today, exact: true }).first();
    if (!(await today.isVisible())) await page.keyboard.press('Alt+s');
    await today.click();
    // The brief written and the first section's rows listed.
    const pane = page.getByRole('region', { name: words.today, exact: true });
    await settled(() => pane.locator('.today-brief').getAttribute('aria-busy')).toBe('false');
    await look('today', pane.locator('.today-row').first());

    // A hygiene dialog: the subscriptions, from the app menu.
    await page.locator('.app-menu-button').click();
    await page.getByRole('menuitem', { name: words.subscriptions }).click();
    await look('subscriptions', page.getByRole('dialog', { name: words.subscriptions }).locator('.subscription-row, .settings-empty').first());
    await page.keyboard.press('Escape');

    writeFileSync(join(ARTEFACTS, `language-${code}-${width}-clipped.txt`), [...new Set(clipped)].join('\n'));
    expect([...new Set(clipped)]).toEqual([]);
    expect(session.problems).toEqual([]);
  }, 240_000);
});

// A new user's window: one account (so the Inbox is named "Inbox"), the harbor look's narrower
// sidebar, 1200 px.
describe.each(Object.keys(WORDS) as Code[])('%s at 1200 px, harbor, one account', (code) => {
  it('the sidebar, the list header and General keep every label whole', async () => {
    const page = await session.open(MOCK, { width: 1200, height: 800, storage: { ...harborLook(), 'quillmarch.prefs.v1': { language: code } } });
    await page.locator('.window').waitFor();
    await settled(() => page.evaluate(() => document.documentElement.lang)).toBe(code);
    await page.locator('.thread-row').first().waitFor();
    await page.evaluate(() => {
      const m = (window as any).__quillmarchMock;
      m.mail.accounts.splice(1);
      m.mail.folders = m.mail.folders.filter((f: any) => f.accountId === m.mail.accounts[0].id);
      m.mail.accountsChanged = true;
      m.emit({ kind: 'accounts' });
    });
    await settled(() => page.locator('.nav-account').count()).toBe(1);
    await keepScreenshot(page, `language-${code}-1200-harbor-mailbox`);
    const clipped = (await clippedLabels(page)).map((c) => `mailbox: ${c}`);
    await page.keyboard.press('Control+,');
    const settings = page.getByRole('dialog', { name: WORDS[code].settings });
    await settings.waitFor();
    // General's page, its title and its first row, is what the dialog opens at.
    await settings.locator('[aria-current="page"]').waitFor();
    await settings.locator('.settings-row-title').first().waitFor();
    await keepScreenshot(page, `language-${code}-1200-harbor-general`);
    clipped.push(...(await clippedLabels(page)).map((c) => `general: ${c}`));
    expect(clipped).toEqual([]);
  });
});

describe('the desktop’s wording', () => {
  it('names this computer, not a PC, before the back end has said which desktop it runs on', async () => {
    // "app.info" is held from the page's first call on, as on a slow start or a reload.
    await session.page.addInitScript(() => {
      if (!location.hash.includes('holdinfo')) return;
      Object.defineProperty(window, '__quillmarchMock', {
        configurable: true,
        set(engine: { hold(name: string): () => void }) {
          engine.hold('app.info');
          Object.defineProperty(window, '__quillmarchMock', { value: engine, configurable: true, writable: true });
        },
      });
    });
    const page = await session.open(`${MOCK}&holdinfo`, { storage: classicLook() });
    await page.locator('.thread-row').first().waitFor();
    await page.getByRole('searchbox', { name: 'Search mail' }).fill('lunch');
    const status = page.locator('.search-status');
    await settled(() => status.textContent()).toContain('on this computer');
    expect(await page.evaluate(() => (window as any).__quillmarchMock.calls.filter((c: any) => c.name === 'app.info').length)).toBeGreaterThan(0);
  });
});

describe('choosing the language', () => {
  it('loads the chosen bundle on demand, switches at once, and System brings English back', async () => {
    const page = await session.open(MOCK, { storage: classicLook() });
    await page.locator('.window').waitFor();
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('en');
    const bundles = () => page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name).filter((n) => /\/(de|es|fr|pt-BR)-[^/]*\.js$/.test(n)).map((n) => n.replace(/.*\/|-[^-]*\.js$/g, '')));
    expect(await bundles()).toEqual([]);

    await page.keyboard.press('Control+,');
    const language = page.getByRole('dialog', { name: 'Settings' }).getByRole('combobox', { name: 'Language' });
    await language.selectOption('de');
    await settled(() => page.evaluate(() => document.documentElement.lang)).toBe('de');
    await page.getByRole('dialog', { name: 'Einstellungen' }).waitFor();
    expect(await bundles()).toEqual(['de']);

    // German, then French at once: French stands even if German finished later.
    const sprache = page.getByRole('combobox', { name: 'Sprache' });
    await sprache.selectOption('es');
    await page.getByRole('combobox', { name: /Idioma|Sprache/ }).selectOption('fr');
    await settled(() => page.evaluate(() => document.documentElement.lang)).toBe('fr');
    await page.getByRole('dialog', { name: 'Paramètres' }).waitFor();

    // Every listed row speaks the new language at once, its chips and its label.
    await page.keyboard.press('Escape');
    const phishing = page.locator('.thread-row[data-id="t-phish"]');
    await settled(() => phishing.locator('.chip').first().textContent()).toBe('Suspect');
    expect(await phishing.getAttribute('aria-label')).toMatch(/^Non lus, Suspect, /);
    await page.keyboard.press('Control+,');
    await page.getByRole('combobox', { name: 'Langue' }).selectOption('system');
    await settled(() => page.evaluate(() => document.documentElement.lang)).toBe('en');
    await page.getByRole('dialog', { name: 'Settings' }).waitFor();
    expect(session.problems).toEqual([]);
  }, 120_000);
});
