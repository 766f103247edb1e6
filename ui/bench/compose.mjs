// Composer benchmark. In Debian's Chromium, against the production build and the simulated back
// end (answers without delay):
//  - a keystroke in the rich editor to the next frame, in a new message and in a 100 KB body
//    (budget 16 ms at p95);
//  - Ctrl+N to the focused To field ("compose.start" answered at once);
//  - pasting 1 MB of HTML (sanitised on the way in) and switching 100 KB to Markdown;
//  - long tasks (over 50 ms) while an autosave runs.
// Then, in the same Chromium over generated text: the sanitiser and htmlToText in MB/s (aim 5 MB/s
// or more), renderMarkdown of 100 KB (aim under 20 ms).
// Usage: node bench/compose.mjs [dist folder] [keystrokes]
import { serveDist } from './serve.mjs';
import { existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { loadavg } from 'node:os';
import { chromium } from 'playwright-core';

const dist = resolve(process.argv[2] ?? new URL('../dist', import.meta.url).pathname);
const strokes = Number(process.argv[3] ?? 60);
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

// Ctrl+N to the focused To field.
const opens = [];
for (let i = 0; i < 10; i++) {
  await page.evaluate(() => {
    window.__t0 = performance.now();
    window.__focused = new Promise((done) => {
      const check = () => (document.activeElement?.getAttribute('role') === 'combobox' ? done(performance.now() - window.__t0) : requestAnimationFrame(check));
      requestAnimationFrame(check);
    });
  });
  await page.keyboard.press('Control+n');
  opens.push(await page.evaluate(() => window.__focused));
  await page.locator('.composer:not([hidden])').getByRole('button', { name: 'Close', exact: true }).click();
  await page.locator('.composer').first().waitFor({ state: 'detached' });
}
console.log(`Ctrl+N to a focused To field: ${stats(opens)}`);

// Keystroke to the next frame.
const typing = async (label) => {
  await page.evaluate(() => {
    window.__frames = [];
    const editor = document.querySelector('.composer:not([hidden]) .rich-editor');
    editor.addEventListener('keydown', () => {
      const t0 = performance.now();
      requestAnimationFrame(() => window.__frames.push(performance.now() - t0));
    }, true);
  });
  for (let i = 0; i < strokes; i++) await page.keyboard.press(i % 12 === 11 ? 'Space' : 'a');
  await page.waitForFunction((n) => window.__frames.length >= n, strokes);
  console.log(`keystroke to frame, ${label}: ${stats(await page.evaluate(() => window.__frames))}`);
};
await page.keyboard.press('Control+n');
const panel = page.locator('.composer:not([hidden])');
await panel.waitFor();
await panel.locator('.rich-editor').click();
await typing('new message');

const paste = (html) =>
  page.evaluate((html) => {
    const data = new DataTransfer();
    data.setData('text/html', html);
    const editor = document.querySelector('.composer:not([hidden]) .rich-editor');
    const t0 = performance.now();
    editor.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    return performance.now() - t0;
  }, html);
const paragraph = '<p>Quarterly figures are <b>attached</b>, see <a href="https://example.org/q">the summary</a> &amp; notes.</p>';
const html100k = paragraph.repeat(Math.ceil(100_000 / paragraph.length));
await paste(html100k);
await typing('100 KB body');

const mb = paragraph.repeat(Math.ceil(1_000_000 / paragraph.length)) + '<script>x</script>';
await page.keyboard.press('Control+n');
await panel.locator('.rich-editor').click();
console.log(`paste 1 MB of HTML: ${(await paste(mb)).toFixed(0)} ms`);
const switchMs = await page.evaluate(async () => {
  const select = document.querySelector('.composer:not([hidden]) select[aria-label="Format"]');
  const t0 = performance.now();
  select.value = 'markdown';
  select.dispatchEvent(new Event('change', { bubbles: true }));
  await new Promise((r) => requestAnimationFrame(r));
  return performance.now() - t0;
});
console.log(`switch a 1 MB body to Markdown: ${switchMs.toFixed(0)} ms`);

// Long tasks around an autosave (1 s after the last keystroke).
await page.keyboard.press('Control+n');
await panel.locator('.rich-editor').click();
await paste(html100k);
const longTasks = await page.evaluate(
  () =>
    new Promise((done) => {
      const found = [];
      const observer = new PerformanceObserver((list) => found.push(...list.getEntries().map((e) => e.duration)));
      observer.observe({ type: 'longtask' });
      setTimeout(() => {
        observer.disconnect();
        done(found);
      }, 6000);
    }),
);
console.log(`long tasks while the 100 KB draft saves and mirrors: ${longTasks.length ? longTasks.map((d) => `${d.toFixed(0)} ms`).join(', ') : 'none'}`);

// The editing functions in the same Chromium, loaded from the sources through Vite's development
// server; each is warmed up first and the best of five runs is reported.
const { createServer: vite } = await import('vite');
const dev = await vite({ root: new URL('..', import.meta.url).pathname, server: { host: '127.0.0.1', port: 0 }, logLevel: 'silent' });
await dev.listen();
const devPage = await context.newPage();
await devPage.goto(`http://127.0.0.1:${dev.httpServer.address().port}/bench-editing`);
const figures = await devPage.evaluate(async (paragraph) => {
  const { sanitize } = await import('/src/editing/sanitize.ts');
  const { htmlToText } = await import('/src/editing/text.ts');
  const { renderMarkdown } = await import('/src/editing/markdown.ts');
  const best = (fn, input) => {
    let least = Infinity;
    for (let i = 0; i < 6; i++) {
      const t0 = performance.now();
      fn(input);
      if (i > 0) least = Math.min(least, performance.now() - t0);
    }
    return least;
  };
  const page5 = paragraph.repeat(Math.ceil(5_000_000 / paragraph.length));
  const md = '# Plan\n\nSome **bold** and *em* text with a [link](https://example.org).\n- item one\n- item two\n\n> quoted\n\n'.repeat(1100).slice(0, 100_000);
  const rate = (ms) => (page5.length / 1e6 / (ms / 1000)).toFixed(1);
  return { sanitize: rate(best((h) => sanitize(h), page5)), htmlToText: rate(best(htmlToText, page5)), markdown: best(renderMarkdown, md).toFixed(1) };
}, paragraph);
console.log(`sanitize 5 MB: ${figures.sanitize} MB/s; htmlToText 5 MB: ${figures.htmlToText} MB/s; renderMarkdown of 100 KB: ${figures.markdown} ms`);
await browser.close();
server.close();
await dev.close();
console.log(`load average after: ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
