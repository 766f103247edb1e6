// Language switch benchmark: the production build served from loopback, opened in Debian's Chromium
// with the simulated back end and 2,000 conversations listed; each run loads the page afresh (so the
// bundle is fetched again), chooses a language in Settings › General and measures from the choice to
// the first frame drawn after the page's lang changed. Prints medians and 90th percentiles per
// language, and each language bundle's size raw and brotli-compressed.
// Usage: node bench/language-switch.mjs [dist folder] [runs]
import { serveDist } from './serve.mjs';
import { readFileSync, readdirSync, existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';
import { chromium } from 'playwright-core';

const dist = resolve(process.argv[2] ?? new URL('../dist', import.meta.url).pathname);
const runs = Number(process.argv[3] ?? 10);
if (!existsSync(join(dist, 'index.html'))) {
  console.error(`no build in ${dist}: run npm run build first`);
  process.exit(1);
}

const LANGUAGES = ['de', 'es', 'fr', 'pt-BR'];
console.log('bundle                       raw    brotli');
for (const name of readdirSync(join(dist, 'assets')).sort()) {
  if (!LANGUAGES.some((code) => name.startsWith(`${code}-`))) continue;
  const data = readFileSync(join(dist, 'assets', name));
  const brotli = brotliCompressSync(data, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  console.log(`${name.padEnd(24)} ${String(data.length).padStart(8)} ${String(brotli).padStart(8)}`);
}

const server = await serveDist(dist);
const url = `http://127.0.0.1:${server.address().port}/#mock&instant&platform=linux&rows=2000`;

const browser = await chromium.launch({
  executablePath: process.env.QM_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
await context.route(/^(?!http:\/\/127\.0\.0\.1:)/, (route) => route.abort());
// Every load starts in English with the classic look already chosen (no first-run picker).
await context.addInitScript(() => {
  try {
    localStorage.removeItem('quillmarch.prefs.v1');
    localStorage.setItem('quillmarch.appearance.look.v1', JSON.stringify({ look: 'classic', chosen: true, snapshot: null, classicConversation: null, summary: null }));
  } catch {
    // about:blank has no storage
  }
});
const page = await context.newPage();

const samples = Object.fromEntries(LANGUAGES.map((code) => [code, []]));
for (let i = 0; i <= runs; i++) {
  for (const code of LANGUAGES) {
    await page.goto('about:blank');
    await page.goto(url);
    await page.locator('.thread-row').first().waitFor();
    await page.keyboard.press('Control+,');
    const choice = page.getByRole('combobox', { name: 'Language' });
    await choice.waitFor();
    await page.evaluate(() => {
      window.__switch = new Promise((done) => {
        let start = 0;
        document.addEventListener('change', () => (start = performance.now()), { capture: true, once: true });
        new MutationObserver((_, observer) => {
          observer.disconnect();
          requestAnimationFrame(() => setTimeout(() => done(performance.now() - start)));
        }).observe(document.documentElement, { attributes: true, attributeFilter: ['lang'] });
      });
    });
    await choice.selectOption(code);
    const ms = await page.evaluate(() => window.__switch);
    if (i > 0) samples[code].push(ms); // the first round warms the browser
  }
}
await browser.close();
server.close();

const pct = (list, p) => {
  const sorted = [...list].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};
console.log(`\nchoice to first frame in the new language, 2,000 conversations listed, over ${runs} runs (ms)   median      p90`);
for (const code of LANGUAGES) console.log(`${('English to ' + code).padEnd(88)} ${pct(samples[code], 50).toFixed(1).padStart(7)} ${pct(samples[code], 90).toFixed(1).padStart(8)}`);
