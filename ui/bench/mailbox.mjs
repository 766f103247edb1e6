// Mailbox benchmark: the production build with the simulated back end holding 10,000 Inbox
// conversations (the list shows the 2,000 that "threads.list" answers) and one conversation of 200
// messages, in Debian's Chromium. Prints, against a frame budget of 16 ms:
//  - scrolling the list: frame times while the list scrolls 40 px per frame, and frames over budget;
//  - opening the 200-message conversation: from the click to the drawn conversation (its 199
//    collapsed rows and the open message's frame in the page), the first frame after the click
//    (from the click to the next frame's start: the top of the conversation is drawn in it), and
//    the longest frame and the frames over budget from the click to the drawn conversation;
//  - scrolling the open 200-message conversation: frame times while the reader scrolls 40 px per
//    frame from its top to its end, and frames over budget;
//  - typing in the search field: from a keystroke to the list header's update, and from the
//    search's answer to the redrawn list (the 150 ms pause after typing is by design, not counted).
// Usage: node bench/mailbox.mjs [dist folder] [runs]
import { serveDist } from './serve.mjs';
import { existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';

const dist = resolve(process.argv[2] ?? new URL('../dist', import.meta.url).pathname);
const runs = Number(process.argv[3] ?? 10);
if (!existsSync(join(dist, 'index.html'))) {
  console.error(`no build in ${dist}: run npm run build first`);
  process.exit(1);
}
const server = await serveDist(dist);
const url = `http://127.0.0.1:${server.address().port}/#mock&instant&platform=linux&rows=10000&long=200`;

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

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: at(0.5), p95: at(0.95), max: sorted[sorted.length - 1] };
};
const ms = (v) => `${v.toFixed(1)} ms`;
const BUDGET = 16;

// 1. scrolling
const frames = await page.evaluate(
  () =>
    new Promise((done) => {
      const el = document.querySelector('.thread-scroller');
      const times = [];
      let last = performance.now();
      let n = 0;
      const step = (now) => {
        times.push(now - last);
        last = now;
        el.scrollTop += 40;
        if (++n < 600) requestAnimationFrame(step);
        else done(times.slice(1));
      };
      requestAnimationFrame(step);
    }),
);
const rows = await page.locator('.thread-row').count();
const s = stats(frames);
const dropped = frames.filter((t) => t > BUDGET + 1).length;
console.log(`scrolling ${frames.length} frames (${rows} rows built): median ${ms(s.median)}, p95 ${ms(s.p95)}, max ${ms(s.max)}, over budget ${dropped}`);

// 2. opening the long conversation
const openTimes = [];
const firstFrames = [];
const longestFrames = [];
let openOver = 0;
for (let i = 0; i < runs; i++) {
  await page.locator('.thread-scroller').evaluate((el) => (el.scrollTop = 0));
  await page.locator('.thread-row[data-id="t-welcome"]').click();
  await page.locator('.conversation-subject', { hasText: 'Welcome to the team' }).waitFor();
  const opened = await page.evaluate(
    () =>
      new Promise((done) => {
        const start = performance.now();
        const frames = [];
        let last = start;
        document.querySelector('.thread-row[data-id="t-long"]').click();
        const check = (now) => {
          frames.push(now - last);
          last = now;
          if (document.querySelectorAll('.message-collapsed').length === 199 && document.querySelector('iframe.body-frame')) done({ total: performance.now() - start, frames });
          else requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      }),
  );
  openTimes.push(opened.total);
  firstFrames.push(opened.frames[0]);
  // the first interval runs from the click, not from a frame: it is the first frame's figure
  longestFrames.push(Math.max(...opened.frames.slice(1), 0));
  openOver += opened.frames.slice(1).filter((t) => t > BUDGET + 1).length;
}
const o = stats(openTimes);
const f = stats(firstFrames);
const l = stats(longestFrames);
console.log(`opening a conversation of 200 messages: median ${ms(o.median)}, p95 ${ms(o.p95)}, max ${ms(o.max)}; click to first frame median ${ms(f.median)}, max ${ms(f.max)}; longest later frame median ${ms(l.median)}, max ${ms(l.max)}, later frames over budget ${openOver} in ${runs} opens`);

// 2b. scrolling the open long conversation from its top to its end
const readerFrames = await page.evaluate(
  () =>
    new Promise((done) => {
      const el = document.querySelector('.reader-scroll');
      el.scrollTop = 0;
      const times = [];
      let last = performance.now();
      const step = (now) => {
        times.push(now - last);
        last = now;
        const before = el.scrollTop;
        el.scrollTop += 40;
        if (el.scrollTop !== before || times.length < 2) requestAnimationFrame(step);
        else done(times.slice(1));
      };
      requestAnimationFrame(step);
    }),
);
const r = stats(readerFrames);
console.log(`scrolling the conversation of 200 messages ${readerFrames.length} frames: median ${ms(r.median)}, p95 ${ms(r.p95)}, max ${ms(r.max)}, over budget ${readerFrames.filter((t) => t > BUDGET + 1).length}`);

// 3. typing in the search field
const echo = [];
const apply = [];
for (let i = 0; i < runs; i++) {
  const query = ['lunch', 'invoice', 'trip', 'photos', 'minutes'][i % 5];
  const result = await page.evaluate(
    (q) =>
      new Promise((done) => {
        const input = document.querySelector('input[type=search]');
        input.value = '';
        input.dispatchEvent(new Event('input', { bubbles: true }));
        requestAnimationFrame(() => {
          const start = performance.now();
          let echoed = 0;
          input.value = q;
          input.dispatchEvent(new Event('input', { bubbles: true }));
          const check = () => {
            const now = performance.now();
            if (!echoed && document.querySelector('.list-title')?.textContent === `Results for “${q}”`) echoed = now - start;
            const first = document.querySelector('.thread-row .thread-subject')?.textContent ?? '';
            // the 150 ms pause after the last keystroke is the search's own wait, not work
            if (echoed && first.toLowerCase().includes(q)) done({ echoed, applied: now - start - 150 });
            else requestAnimationFrame(check);
          };
          requestAnimationFrame(check);
        });
      }),
    query,
  );
  echo.push(result.echoed);
  apply.push(result.applied);
}
const e = stats(echo);
const a = stats(apply);
console.log(`typing in the search field: keystroke to header median ${ms(e.median)}, max ${ms(e.max)}; keystroke to redrawn results (less the 150 ms pause) median ${ms(a.median)}, max ${ms(a.max)}`);

await browser.close();
server.close();
