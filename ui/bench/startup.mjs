// Interface start-up benchmark: the production build served from loopback, opened in Debian's
// Chromium with the simulated back end; prints first paint, first contentful paint and the time
// until the window frame is drawn (medians and 90th percentiles over the runs), and the size of
// the build's files (raw, gzip, brotli). Usage: node bench/startup.mjs [dist folder] [runs]
import { serveDist } from './serve.mjs';
import { readFileSync, readdirSync, statSync, existsSync } from 'node:fs';
import { join, resolve, relative } from 'node:path';
import { gzipSync, brotliCompressSync, constants } from 'node:zlib';
import { chromium } from 'playwright-core';

const dist = resolve(process.argv[2] ?? new URL('../dist', import.meta.url).pathname);
const runs = Number(process.argv[3] ?? 20);
if (!existsSync(join(dist, 'index.html'))) {
  console.error(`no build in ${dist}: run npm run build first`);
  process.exit(1);
}

const files = [];
const walk = (dir) => {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path);
    else files.push(path);
  }
};
walk(dist);
let total = { raw: 0, gzip: 0, brotli: 0 };
console.log('file                                   raw      gzip    brotli');
for (const path of files.sort()) {
  const data = readFileSync(path);
  const sizes = {
    raw: data.length,
    gzip: gzipSync(data, { level: 9 }).length,
    brotli: brotliCompressSync(data, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length,
  };
  for (const k of Object.keys(total)) total[k] += sizes[k];
  console.log(`${relative(dist, path).padEnd(34)} ${String(sizes.raw).padStart(8)} ${String(sizes.gzip).padStart(8)} ${String(sizes.brotli).padStart(8)}`);
}
console.log(`${'total'.padEnd(34)} ${String(total.raw).padStart(8)} ${String(total.gzip).padStart(8)} ${String(total.brotli).padStart(8)}`);

const server = await serveDist(dist);
const url = `http://127.0.0.1:${server.address().port}/#mock&instant&platform=linux`;

const browser = await chromium.launch({
  executablePath: process.env.QM_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
await context.route(/^(?!http:\/\/127\.0\.0\.1:)/, (route) => route.abort());
await context.addInitScript(() => {
  new MutationObserver((_, observer) => {
    if (document.querySelector('.window .list-pane')) {
      performance.mark('frame');
      observer.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
});
const page = await context.newPage();
const samples = { start: [], backend: [], language: [], rendered: [], fp: [], fcp: [], frame: [] };
for (let i = 0; i <= runs; i++) {
  await page.goto(`about:blank`);
  await page.goto(url);
  await page.waitForFunction(() => performance.getEntriesByName('frame').length > 0);
  const t = await page.evaluate(() => ({
    fp: performance.getEntriesByName('first-paint')[0]?.startTime ?? NaN,
    fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN,
    frame: performance.getEntriesByName('frame')[0].startTime,
    start: performance.getEntriesByName('qm-start')[0]?.startTime ?? NaN,
    backend: performance.getEntriesByName('qm-backend')[0]?.startTime ?? NaN,
    language: performance.getEntriesByName('qm-language')[0]?.startTime ?? NaN,
    rendered: performance.getEntriesByName('qm-rendered')[0]?.startTime ?? NaN,
  }));
  if (i === 0) continue; // the first load warms the browser
  for (const k of Object.keys(samples)) samples[k].push(t[k]);
}
await browser.close();
server.close();

const pct = (list, p) => {
  const sorted = list.filter(Number.isFinite).sort((a, b) => a - b); // a load may report no contentful paint
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};
console.log(`\nstart to paint over ${runs} loads (ms from navigation start)      median      p90`);
for (const [name, label] of [
  ['start', 'script starts'],
  ['backend', 'simulated back end loaded'],
  ['language', 'language applied'],
  ['rendered', 'first render done'],
  ['fp', 'first paint'],
  ['fcp', 'first contentful paint'],
  ['frame', 'window frame in the page'],
]) {
  console.log(`${label.padEnd(60)} ${pct(samples[name], 50).toFixed(1).padStart(7)} ${pct(samples[name], 90).toFixed(1).padStart(8)}`);
}
