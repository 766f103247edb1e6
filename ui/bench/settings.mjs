// Settings benchmark. In Debian's Chromium, against the production build and the simulated back
// end (answers without delay): Ctrl+, to General painted (aim under 100 ms), a section switch
// (under 50 ms), the Rules page with 500 rules (under 100 ms) and a keystroke in the rule editor
// (under 16 ms), Subscriptions with 2,000 entries opened from the menu (under 150 ms) and a filter keystroke
// (under 16 ms).
// Usage: node bench/settings.mjs [dist folder] [keystrokes]
import { serveDist } from './serve.mjs';
import { existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { loadavg } from 'node:os';
import { chromium } from 'playwright-core';

const dist = resolve(process.argv[2] ?? new URL('../dist', import.meta.url).pathname);
const strokes = Number(process.argv[3] ?? 40);
const RULES = Number(process.env.RULES ?? 500);
if (!existsSync(join(dist, 'index.html'))) {
  console.error(`no build in ${dist}: run npm run build first`);
  process.exit(1);
}
const server = await serveDist(dist);
const url = `http://127.0.0.1:${server.address().port}/#mock&instant&platform=linux&rows=40`;

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${at(0.5).toFixed(1)} ms, p95 ${at(0.95).toFixed(1)} ms, max ${sorted[sorted.length - 1].toFixed(1)} ms`;
};

console.log(`load average before: ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
const browser = await chromium.launch({
  executablePath: process.env.QM_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
await context.route(/^(?!http:\/\/127\.0\.0\.1:)/, (route) => route.abort());
const page = await context.newPage();
await page.goto(url);
await page.locator('.thread-row').first().waitFor();
const mock = (script) => page.evaluate((s) => new Function('m', s)(window.__quillmarchMock), script);


// Time from an action in the page to the frame after the awaited element shows.
const timed = async (act, selector) => {
  await page.evaluate((sel) => {
    window.__t0 = performance.now();
    window.__painted = new Promise((done) => {
      const check = () => (document.querySelector(sel) ? requestAnimationFrame(() => done(performance.now() - window.__t0)) : requestAnimationFrame(check));
      check();
    });
  }, selector);
  await act();
  return page.evaluate(() => window.__painted);
};
// Settings open as a person sees it: its page shown and the focus in the dialog.
const settingsShown = async () => {
  await page.locator('.settings-general').waitFor();
  await page.waitForFunction(() => !!document.activeElement?.closest('.settings-dialog'));
};
const close = async () => {
  await page.waitForFunction(() => !!document.activeElement?.closest('[role="dialog"]'));
  await page.keyboard.press('Escape');
  await page.locator('.dialog-scrim').first().waitFor({ state: 'detached' });
};

// Ctrl+, to General painted.
const opens = [];
for (let i = 0; i < 10; i++) {
  opens.push(await timed(() => page.keyboard.press('Control+,'), '.settings-general'));
  await close();
}
console.log(`Ctrl+, to General painted (aim under 100 ms): ${stats(opens)}`);

// A section switch.
await page.keyboard.press('Control+,');
await settingsShown();
const switches = [];
const sections = ['Notifications', 'Keyboard', 'Composing', 'Privacy', 'General'];
for (let i = 0; i < 20; i++) {
  const name = sections[i % sections.length];
  const cls = { Notifications: '.settings-notifications', Keyboard: '.shortcuts-table', Composing: '.settings-composing', Privacy: '.settings-privacy', General: '.settings-general' }[name];
  const id = { Notifications: 'notifications', Keyboard: 'keyboard', Composing: 'composing', Privacy: 'privacy', General: 'general' }[name];
  // clicked inside the page, so the time is the page's and not the driver's
  switches.push(await timed(() => page.evaluate((s) => document.querySelector(`[data-section="${s}"]`).click(), id), cls));
}
console.log(`a section switch (aim under 50 ms): ${stats(switches)}`);
await close();

// The Rules page with 500 rules, and a keystroke in the rule editor.
await mock(`m.hygiene.rules = Array.from({ length: ${RULES} }, (_, i) => ({ id: 'rule-' + i, name: '', isEnabled: i % 2 === 0, accountId: null,
  conditions: [{ field: 'from', match: 'contains', value: 'sender' + i + '@example.org' }], matchAll: true, actions: [{ kind: 'archive' }] }));`);
const rulesOpen = [];
for (let i = 0; i < 5; i++) {
  rulesOpen.push(await timed(async () => {
    await page.keyboard.press('Control+,');
    await settingsShown();
    await page.evaluate(() => { window.__t0 = performance.now(); document.querySelector('[data-section="rules"]').click(); });
  }, '.rule-row'));
  if (i < 4) await close();
}
console.log(`the Rules page with 500 rules (aim under 100 ms): ${stats(rulesOpen)}`);
await page.locator('.rule-editor input[aria-label="value"]').first().focus();
await page.evaluate(() => {
  window.__frames = [];
  document.querySelector('.rule-editor').addEventListener('keydown', () => {
    const t0 = performance.now();
    requestAnimationFrame(() => window.__frames.push(performance.now() - t0));
  }, true);
});
for (let i = 0; i < strokes; i++) await page.keyboard.press('a');
await page.waitForFunction((n) => window.__frames.length >= n, strokes);
console.log(`a keystroke in the rule editor (aim under 16 ms): ${stats(await page.evaluate(() => window.__frames))}`);
await close();

// Subscriptions with 2,000 entries, and a filter keystroke.
await mock(`m.hygiene.subscriptions = Array.from({ length: 2000 }, (_, i) => ({ key: 'sub-' + i, accountId: 'a', accountAddress: 'ana@example.org',
  name: 'Letter ' + i, address: 'letter' + i + '@news.example', messageCount: i, lastReceivedMs: Date.now() - i * 3600000, method: 'oneClick', unsubscribedAtMs: null }));
  m.emit({ kind: 'mailboxChanged', accountId: null });`);
await page.waitForTimeout(500);
// Timed on the page's clock from the click on the menu's Subscriptions item (the menu itself is
// opened first, untimed), so the driver's round trips between two clicks aren't counted.
const subsOpen = [];
for (let i = 0; i < 10; i++) {
  await page.getByRole('button', { name: 'Quillmarch menu' }).click();
  const item = page.getByRole('menuitem', { name: /^Subscriptions/ });
  await item.waitFor();
  await page.evaluate(() => {
    window.__painted = new Promise((done) => {
      const onClick = (event) => {
        if (!event.target.closest?.('[role="menuitem"]')) return;
        window.removeEventListener('click', onClick, true);
        const t0 = performance.now();
        const check = () => (document.querySelector('.subscription-row') ? requestAnimationFrame(() => done(performance.now() - t0)) : requestAnimationFrame(check));
        check();
      };
      window.addEventListener('click', onClick, true);
    });
  });
  await item.click();
  subsOpen.push(await page.evaluate(() => window.__painted));
  if (i < 9) await close();
}
console.log(`Subscriptions with 2,000 entries opened from the menu's item (aim under 150 ms): ${stats(subsOpen)}`);
await page.evaluate(() => {
  window.__frames = [];
  document.querySelector('.subscriptions-filter').addEventListener('keydown', () => {
    const t0 = performance.now();
    requestAnimationFrame(() => window.__frames.push(performance.now() - t0));
  }, true);
});
for (let i = 0; i < 20; i++) await page.keyboard.press(i % 2 ? 'Backspace' : '1');
await page.waitForFunction(() => window.__frames.length >= 20);
console.log(`a filter keystroke (aim under 16 ms): ${stats(await page.evaluate(() => window.__frames))}`);

await browser.close();
server.close();
console.log(`load average after: ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
