// Intelligence benchmark. In Debian's Chromium, against the production build and the simulated
// back end (answers without delay): Today with five sections of 50 rows and five trips, from the
// answer to painted (aim under 50 ms); a summary card from its answer to painted and a 20 KB
// aiDraft event into the editor, and one more sentence of a 20 KB draft as it streams (each aim:
// within one 16 ms frame); Settings › Intelligence opened
// (aim under 100 ms).
// Usage: node bench/intel.mjs [dist folder] [samples]
import { serveDist } from './serve.mjs';
import { existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { loadavg } from 'node:os';
import { chromium } from 'playwright-core';

const dist = resolve(process.argv[2] ?? new URL('../dist', import.meta.url).pathname);
const samples = Number(process.argv[3] ?? 10);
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
page.on('crash', () => console.error('the page crashed'));
page.on('pageerror', (e) => console.error('page error', e.message));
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

// Today: the answer of "today.get" held, then released; the time until the last trip is painted.
await mock('m.intel.today = { rows: 50 };');
const todays = [];
for (let i = 0; i < samples; i++) {
  await mock("window.__release = m.hold('today.get');");
  await page.keyboard.press('Alt+5');
  await page.locator('.today-pane').waitFor();
  // seen when the pane itself takes the record (not a polling frame later), timed to the end of the next frame
  todays.push(await page.evaluate(() => new Promise((done) => {
    const pane = document.querySelector('.today-pane');
    const observer = new MutationObserver(() => {
      if (!pane.querySelector('.today-trip .today-row')) return;
      observer.disconnect();
      requestAnimationFrame(() => done(performance.now() - t0));
    });
    observer.observe(pane, { childList: true });
    const t0 = performance.now();
    window.__release();
  })));
  await page.keyboard.press('Alt+1');
  await page.locator('.today-pane').waitFor({ state: 'detached' });
}
console.log(`Today, 5 sections of 50 rows and 5 trips, answer to painted (aim under 50 ms): ${stats(todays)}`);

// The summary card: "ai.summarize" held, then released; the time until the card is painted done.
await page.locator('.thread-row[data-id="t-welcome"]').click();
await page.locator('.summary-card').waitFor();
const cards = [];
for (let i = 0; i < samples; i++) {
  await mock("window.__release = m.hold('ai.summarize');");
  await page.getByRole('button', { name: 'Summarize again' }).click();
  await page.locator('.summary-card[aria-busy="true"]').waitFor();
  // seen when the card itself changes (not a polling frame later), timed to the end of the next frame
  cards.push(await page.evaluate(() => new Promise((done) => {
    const card = document.querySelector('.summary-card');
    const observer = new MutationObserver(() => {
      if (card.getAttribute('aria-busy') !== 'false') return;
      observer.disconnect();
      requestAnimationFrame(() => done(performance.now() - t0));
    });
    observer.observe(card, { attributes: true, attributeFilter: ['aria-busy'] });
    const t0 = performance.now();
    window.__release();
  })));
}
console.log(`a summary card from its answer (aim within a 16 ms frame): ${stats(cards)}`);

// Settings › Intelligence opened from General.
const pages = [];
for (let i = 0; i < samples; i++) {
  await page.keyboard.press('Control+,');
  await settingsShown();
  pages.push(await timed(() => page.evaluate(() => document.querySelector('[data-section="intelligence"]').click()), '.settings-intelligence .settings-row'));
  await close();
}
console.log(`Settings › Intelligence opened (aim under 100 ms): ${stats(pages)}`);

// A 20 KB aiDraft event into the composer's editor: the time from the event to the next frame.
await mock('m.options.draftStepMs = 3600000;');
await page.keyboard.press('Control+n');
const panel = page.getByRole('dialog', { name: 'New message' });
await panel.waitFor();
await panel.getByRole('button', { name: /^Draft with AI Describe the email/ }).click();
await page.keyboard.type('a long letter');
await page.keyboard.press('Enter');
await page.waitForFunction(() => window.__quillmarchMock.calls.some((c) => c.name === 'ai.draft'));
const paragraph = 'Thanks for the **notes** from Tuesday. Here is where each point stands, with the dates we agreed. ';
const drafts = [];
for (let i = 0; i < samples; i++) {
  drafts.push(await page.evaluate(([text, n]) => {
    const m = window.__quillmarchMock;
    const requestId = m.calls.filter((c) => c.name === 'ai.draft').at(-1).args.requestId;
    let body = '';
    while (body.length < 20_000) body += `${text}${n}\n\n`;
    const t0 = performance.now();
    m.emit({ kind: 'aiDraft', requestId, subject: 'Notes', body, finished: false, error: null });
    return new Promise((done) => requestAnimationFrame(() => done(performance.now() - t0)));
  }, [paragraph, i]));
}
console.log(`a 20 KB aiDraft event into the editor (aim within a 16 ms frame): ${stats(drafts)}`);

// As a model's draft arrives: each event holds the whole draft so far (past 20 KB), one sentence
// longer than the one before, a paragraph ended every fourth; the time from the event to the next frame.
const streamed = await page.evaluate(async ([text, n]) => {
  const m = window.__quillmarchMock;
  const requestId = m.calls.filter((c) => c.name === 'ai.draft').at(-1).args.requestId;
  let body = '';
  while (body.length < 20_000) body += `${text}\n\n`;
  const times = [];
  for (let i = 0; i <= n; i++) {
    body += i % 4 === 3 ? `Point ${i} is settled.\n\n` : `Point ${i} is *open*. `;
    const t0 = performance.now();
    m.emit({ kind: 'aiDraft', requestId, subject: 'Notes', body, finished: false, error: null });
    const took = await new Promise((done) => requestAnimationFrame(() => done(performance.now() - t0)));
    if (i > 0) times.push(took); // the first shows the whole draft
  }
  return times;
}, [paragraph, samples]);
console.log(`a sentence more on a 20 KB aiDraft stream (aim within a 16 ms frame): ${stats(streamed)}`);
await page.keyboard.press('Escape');
await browser.close();
server.close();
console.log(`load average after: ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
