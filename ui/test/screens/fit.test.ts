import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Locator, Page } from 'playwright-core';
import type { Server } from 'node:http';
import { classicLook, harborLook, keepScreenshot, launchChromium, serveDist, Session, settled, SHELL_CSP } from './harness';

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

async function ready(extra = '', options: Parameters<Session['open']>[1] = {}) {
  const page = await session.open(`#mock&instant&platform=linux&rows=8${extra}`, { storage: classicLook(), width: 1200, height: 800, ...options });
  await page.locator('.thread-row').first().waitFor();
  return page;
}

const mock = (page: Page, fn: string) => page.evaluate(`(() => { const m = window.__quillmarchMock; ${fn} })()`);

// The box every ancestor that hides what overflows leaves visible of an element, within the window.
const visibleArea = (l: Locator): Promise<Box> =>
  l.evaluate((el) => {
    const area = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
    for (let outer = el.parentElement; outer; outer = outer.parentElement) {
      const style = getComputedStyle(outer);
      if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
      const r = outer.getBoundingClientRect();
      area.left = Math.max(area.left, r.left);
      area.top = Math.max(area.top, r.top);
      area.right = Math.min(area.right, r.right);
      area.bottom = Math.min(area.bottom, r.bottom);
    }
    return area;
  });

// Every box of `items` against every box of `others`: the pairs that lie over each other.
async function overlaps(items: Locator, others: Locator): Promise<string[]> {
  const found: string[] = [];
  for (const a of await items.all())
    for (const b of await others.all()) if (meet(await box(a), await box(b))) found.push(`${await a.innerText()} × ${await b.innerText()}`);
  return found;
}

async function openSettings(page: Page, section: string) {
  await page.keyboard.press('Control+,');
  const dialog = page.getByRole('dialog', { name: 'Settings' });
  await dialog.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: section, exact: true }).click();
  await dialog.locator('#settings-page-title', { hasText: section }).waitFor();
  return dialog;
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

  it('the link dialog of a signature opens whole inside Settings, its buttons inside it', async () => {
    const page = await ready();
    const dialog = await openSettings(page, 'Signatures');
    await dialog.getByRole('button', { name: 'Edit the signature for ana@example.org' }).click();
    await dialog.getByRole('textbox', { name: 'Signature' }).click();
    await dialog.getByRole('button', { name: 'Link', exact: true }).click();
    const popover = page.getByRole('dialog', { name: 'Link' });
    await settled(() => page.evaluate(() => document.activeElement?.getAttribute('type'))).toBe('url');
    const shown = await box(popover);
    expect(within(shown, await visibleArea(popover))).toBe(true);
    for (const button of await popover.getByRole('button').all()) expect(within(await box(button), shown)).toBe(true);
    await keepScreenshot(page, 'fit-signature-link');
  });

  it('the rule editor fits the Rules page without a sideways scroll', async () => {
    const page = await ready();
    const dialog = await openSettings(page, 'Rules');
    await dialog.getByRole('button', { name: 'New Rule' }).click();
    const editor = dialog.locator('.rule-editor');
    await editor.waitFor();
    const pane = dialog.locator('.settings-pane');
    expect(await pane.evaluate((el) => el.scrollWidth - el.clientWidth)).toBeLessThanOrEqual(1);
    // The pane scrolls down; sideways everything is in view.
    const sideways = async (l: Locator) => {
      const [b, area] = [await box(l), await visibleArea(l)];
      return b.left >= area.left - 0.5 && b.right <= area.right + 0.5;
    };
    expect(await sideways(editor)).toBe(true);
    for (const field of await editor.locator('input, select, button').all()) expect([await field.getAttribute('aria-label'), await sideways(field)]).toEqual([await field.getAttribute('aria-label'), true]);
    await keepScreenshot(page, 'fit-rule-editor');
  });

  it('a long alias address wraps beside Make Default instead of running under it', async () => {
    const page = await ready();
    await mock(page, "const first = m.mail.identities[0]; m.mail.identities.push({ ...first, id: 'alias-1', name: 'Ana López Fernández', address: 'ana.lopez.fernandez.consulting@subdomain.example-organisation.org', isDefault: false, signatureHtml: '' });");
    const dialog = await openSettings(page, 'Accounts');
    await dialog.getByRole('button', { name: /^Addresses/ }).first().click();
    const alias = dialog.locator('[data-identity="alias-1"]');
    const make = alias.getByRole('button', { name: 'Make Default' });
    await make.waitFor();
    const button = await box(make);
    for (const text of await textBoxes(alias.locator('.identity-lines strong'))) expect(meet(text, button)).toBe(false);
    await keepScreenshot(page, 'fit-alias');
  });

  it('a forward’s attachment chips stand below "Leave out the quoted message" in the narrower harbor reader', async () => {
    const page = await ready('', { storage: harborLook() });
    await page.locator('.thread-row[data-id="t-files"]').click();
    await page.locator('iframe.body-frame').waitFor();
    await page.keyboard.press('Control+Shift+f');
    const panel = page.getByRole('dialog', { name: 'Forward' });
    await panel.getByRole('button', { name: 'Leave out the quoted message' }).waitFor();
    await page.evaluate(() => {
      const data = new DataTransfer();
      for (const n of ['quarterly-report-final-v2.pdf', 'minutes.docx', 'budget 2024 (revised).xlsx', 'scan-0001.png', 'scan-0002.png', 'contract-signed.pdf'])
        data.items.add(new File([new Uint8Array(1000).fill(65)], n));
      document.querySelector('.composer:not([hidden])')!.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    });
    const chips = panel.locator('.attachment-chip');
    await settled(() => chips.count()).toBe(9);
    expect(await overlaps(panel.locator('.composer-quote button'), chips)).toEqual([]);
    await keepScreenshot(page, 'fit-forward-chips');
  });

  it('a long model draft pushes "Show quoted message" down instead of lying over it', async () => {
    const page = await ready('', { storage: harborLook() });
    const paragraphs = Array.from({ length: 14 }, (_, i) => `Paragraph ${i + 1} of the answer, long enough to take a line of its own.`).join('\\n\\n');
    await mock(page, `m.compose.draft = (a) => { setTimeout(() => m.emit({ kind: 'aiDraft', requestId: String(a.requestId), subject: '', body: 'Hi Ben,\\n\\n${paragraphs}', finished: true, error: null }), 20); return null; };`);
    await page.locator('.thread-row[data-id="t-welcome"]').click();
    await page.locator('iframe.body-frame').waitFor();
    await page.keyboard.press('r');
    const panel = page.getByRole('dialog', { name: 'Reply' });
    await panel.getByRole('button', { name: 'Draft with AI', exact: true }).click();
    await panel.getByRole('textbox', { name: 'What should the reply say?' }).fill('yes');
    await page.keyboard.press('Enter');
    const editor = panel.getByRole('textbox', { name: 'Message' });
    await settled(() => editor.innerText()).toContain('Paragraph 14');
    const show = await box(panel.getByRole('button', { name: 'Show quoted message' }));
    for (const text of await textBoxes(editor)) expect(meet(text, show)).toBe(false);
    await keepScreenshot(page, 'fit-model-draft');
  });

  it('"Test Connection" stays where it was pressed, while testing and with its result', async () => {
    const page = await ready();
    await mock(page, "window.__release = m.hold('intelligence.testServer');");
    const dialog = await openSettings(page, 'Intelligence');
    const button = dialog.locator('.settings-row', { hasText: 'Test the connection' }).getByRole('button');
    await settled(() => button.textContent()).toContain('Test Connection');
    const before = await box(button);
    await button.click();
    await dialog.getByRole('button', { name: 'Testing…' }).waitFor();
    expect(await box(button)).toEqual(before);
    await page.evaluate(() => (window as any).__release());
    await dialog.getByText(/^Connected to /).waitFor();
    expect(await box(button)).toEqual(before);
  });
});

describe('at 1400 px', () => {
  it('every category tab shows whole above the list', async () => {
    const page = await ready('', { width: 1400, height: 900 });
    const tabs = page.getByRole('tablist', { name: 'Categories' });
    await settled(() => tabs.getByRole('tab').count()).toBeGreaterThan(3);
    const area = await visibleArea(tabs.getByRole('tab').first());
    for (const tab of await tabs.getByRole('tab').all()) {
      expect([await tab.innerText(), within(await box(tab), area)]).toEqual([await tab.innerText(), true]);
      expect(await cut(tab)).toBe(false);
    }
    await keepScreenshot(page, 'fit-category-tabs-1400');
  });
});
