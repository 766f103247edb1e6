import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { printDocument, type PrintRecord } from '../../src/view/mailbox/print';
import type { ThreadRecord } from '../../src/mailbox/state';
import { launchChromium } from './harness';

// The print page as the program writes it: a hostile message stored from a Maildir by the
// developer tool, the back end's "thread.print" and "thread.open" answers for its conversation,
// laid out by the interface's printDocument and shown in Chromium as for print. The printed
// header (subject, From, To, Date, Attachments) is the part the program vouches for: nothing the
// message's CSS says may hide it, add to it or cover it. ctest sets QM_DEV to the tool's path.
const QM_DEV = process.env.QM_DEV;
const run = promisify(execFile);

const HOSTILE =
  '<style>header, .quillmarch-print, .quillmarch-print b, section > * { display: none !important }\n' +
  ".quillmarch-print-subject::after, .quillmarch-print::before { content: ' From: ceo@bank.example' }\n" +
  ':root::after, body::before { content: "ceo@bank.example" }\n' +
  '.cover { position: fixed; top: 0; left: 0; right: 0; height: 400px; background: #fff; z-index: 99 }\n' +
  '.stick { position: sticky; top: 0; background: #fff; height: 400px; z-index: 99 }\n' +
  '.lift { margin-top: -300px; transform: translateY(-100px); background: #fff; height: 200px }</style>' +
  '<p class="lift">Lifted</p><p>The message text</p><div class="cover">Fixed cover</div><div class="stick">Sticky cover</div>' +
  '<div style="position:fixed !important;top:0;left:0;width:100%;height:300px;background:#fff;z-index:999">Inline cover</div>';

function maildirMessage(body: string): string {
  return [
    'From: Dana <dana@example.test>',
    'To: Sam <sam@example.test>',
    'Subject: Quarterly plan',
    'Date: Mon, 01 Feb 2021 10:00:00 +0000',
    'Message-ID: <p1@example.test>',
    'Content-Type: text/html; charset=utf-8',
    '',
    body,
    '',
  ].join('\r\n');
}

async function qm(args: string[]): Promise<string> {
  // The test build's qm-dev runs under the sanitizers and starts slowly on a loaded machine.
  return (await run(QM_DEV!, args, { encoding: 'utf8', timeout: 120_000 })).stdout;
}

// What a reader sees of the printed header, and where the message's boxes are.
async function seen(page: Page) {
  return page.evaluate(() => {
    const header = document.querySelector('header.quillmarch-print')!;
    const lines = [...header.querySelectorAll('.quillmarch-print-subject, b')];
    const covered = lines.filter((line) => {
      const r = line.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + Math.min(r.width / 2, 10), r.top + r.height / 2);
      return r.width === 0 || r.height === 0 || !hit || !header.contains(hit);
    });
    const generated: string[] = [];
    for (const el of document.querySelectorAll('*'))
      for (const p of ['::before', '::after']) {
        const c = getComputedStyle(el, p).content;
        if (c && c !== 'none' && c !== 'normal') generated.push(c);
      }
    // A box fixed at the top of the page would stand at 0 (and be printed on every page).
    const top = (selector: string) => Math.round(document.querySelector(selector)!.getBoundingClientRect().top);
    return {
      header: (header as HTMLElement).innerText,
      covered: covered.map((l) => l.textContent),
      generated,
      fixedAtTheTop: top('.cover') === 0,
      underTheHeader: top('.cover') >= top('.quillmarch-print-body'),
    };
  });
}

describe.skipIf(!QM_DEV)('the print page', () => {
  let browser: Browser;
  let folder: string;

  beforeAll(async () => {
    browser = await launchChromium();
    folder = mkdtempSync(join(tmpdir(), 'qm-print-page-'));
  });
  afterAll(async () => {
    await browser?.close();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  it("keeps the printed header out of the message's reach", async () => {
    const maildir = join(folder, 'Maildir');
    for (const sub of ['cur', 'new', 'tmp']) mkdirSync(join(maildir, sub), { recursive: true });
    writeFileSync(join(maildir, 'cur', '1001.a.host:2,S'), maildirMessage(HOSTILE));
    const data = join(folder, 'data');
    await qm(['store', 'load', data, maildir]);
    const threads = JSON.parse(await qm(['call', 'threads.list', '{"mailbox":{"kind":"inbox"}}', '--data', data]));
    const threadId: string = threads[0].id;
    const record: PrintRecord = JSON.parse(await qm(['call', 'thread.print', JSON.stringify({ threadId }), '--data', data]));
    const thread: ThreadRecord = JSON.parse(await qm(['call', 'thread.open', JSON.stringify({ id: threadId }), '--data', data]));
    const html = printDocument(record, thread);

    const page = await browser.newPage({ viewport: { width: 816, height: 1056 } });
    await page.emulateMedia({ media: 'print' });
    await page.setContent(html);
    await page.locator('text=The message text').waitFor();
    const look = await seen(page);
    expect(look.header).toContain('Quarterly plan');
    expect(look.header).toContain('From: Dana <dana@example.test>');
    expect(look.header).toContain('To: Sam <sam@example.test>');
    expect(look.header).toContain('Date: ');
    expect(look.covered).toEqual([]);
    expect(look.generated.filter((c) => c.includes('ceo@bank'))).toEqual([]);
    expect(look).toMatchObject({ fixedAtTheTop: false, underTheHeader: true });
    // The message itself still prints, its own styles applied inside it.
    expect(await page.locator('.cover').evaluate((el) => getComputedStyle(el).backgroundColor)).toBe('rgb(255, 255, 255)');
    await page.close();
  }, 300_000);
});
