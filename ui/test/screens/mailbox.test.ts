import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { afterAll, beforeAll, describe, expect, it, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { classicLook, harborLook, keepScreenshot, launchChromium, serveDist, Session, settled, SHELL_CSP } from './harness';

let browser: Browser;
const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
let server: Server;
let session: Session;
// A listener that records every request: the hostile sample message points everything at it.
let trap: Server;
let trapUrl: string;
const trapped: string[] = [];

beforeAll(async () => {
  let base: string;
  // The shell's own policy: message bodies keep their inline styles, as they do in the app.
  ({ url: base, server } = await serveDist(SHELL_CSP));
  trap = createServer((request, response) => {
    trapped.push(request.url ?? '');
    response.writeHead(200, { 'content-type': 'text/plain' }).end('trapped');
  });
  await new Promise<void>((done) => trap.listen(0, '127.0.0.1', done));
  trapUrl = `http://127.0.0.1:${(trap.address() as AddressInfo).port}/`;
  browser = await launchChromium();
  session = await Session.start(browser, base);
});
afterAll(async () => {
  await browser?.close();
  server?.close();
  trap?.close();
});

const mock = (extra = '') => `#mock&instant&platform=linux&rows=12&trap=${encodeURIComponent(trapUrl)}${extra}`;
const calls = (page: Page, name: string) => page.evaluate((n) => (window as any).__quillmarchMock.calls.filter((c: any) => c.name === n).map((c: any) => c.args), name);
const rowIds = (page: Page) => page.locator('.thread-row').evaluateAll((rows) => rows.map((r) => (r as HTMLElement).dataset.id));
const row = (page: Page, id: string) => page.locator(`.thread-row[data-id="${id}"]`);

async function ready(extra = '', options: Parameters<Session['open']>[1] = {}) {
  const page = await session.open(mock(extra), { storage: classicLook(), ...options });
  await page.locator('.thread-row').first().waitFor();
  return page;
}

describe('the list and the reader', () => {
  it('fills the Inbox, opens a conversation at its unread message, archives the last row and undoes it', async () => {
    const page = await ready();
    await settled(() => page.locator('.list-title').textContent()).toBe('All Inboxes');
    await settled(() => page.title()).toBe('All Inboxes – Quillmarch');
    const ids = await rowIds(page);
    await row(page, 't-welcome').click();
    const frame = page.frameLocator('iframe.body-frame');
    await settled(() => frame.locator('p').first().textContent()).toBe('See you on Monday.');
    await settled(() => page.locator('.people-line').textContent()).toBe('3 messages · Ben Carter and you');
    // archive the last row: the row above opens
    await page.locator('.thread-scroller').evaluate((el) => (el.scrollTop = el.scrollHeight));
    // the list draws only the rows in view: wait until it has drawn the one at the bottom
    await settled(() =>
      page.locator('.thread-scroller').evaluate((el) => {
        const rows = el.querySelectorAll('.thread-row');
        const canvas = el.querySelector('.thread-canvas')!.getBoundingClientRect();
        const lastRow = rows[rows.length - 1]?.getBoundingClientRect();
        return !!lastRow && canvas.bottom - lastRow.bottom < lastRow.height / 2;
      }),
    ).toBe(true);
    const all = await page.evaluate(() => (window as any).__quillmarchMock.calls.filter((c: any) => c.name === 'threads.list').length);
    expect(all).toBe(1);
    const last = await page.locator('.thread-row').last().getAttribute('data-id');
    const above = await page.locator('.thread-row').nth(-2).getAttribute('data-id');
    await row(page, last!).click();
    await page.keyboard.press('e');
    await settled(() => page.locator('[role=status] .notice-message').textContent()).toMatch(/^Archived: “.+”$/);
    await settled(() => page.locator('.thread-row.is-open').getAttribute('data-id')).toBe(above);
    expect(await calls(page, 'triage.move')).toEqual([{ from: { kind: 'inbox' }, threadIds: [last], to: { kind: 'archive' } }]);
    await page.getByRole('button', { name: /^Undo/ }).click();
    await settled(() => calls(page, 'triage.undo')).toHaveLength(1);
    await settled(() => page.locator('.thread-row.is-open').getAttribute('data-id')).toBe(last);
    expect(ids.length).toBeGreaterThan(5);
    await keepScreenshot(page, 'mailbox-classic');
    expect(session.problems).toEqual([]);
  });

  it('Ctrl+Z pressed before the move has answered waits for it, then takes it back', async () => {
    const page = await ready();
    await row(page, 't-welcome').click();
    await page.evaluate(() => ((window as any).__release = (window as any).__quillmarchMock.hold('triage.move')));
    await page.keyboard.press('e');
    await settled(() => rowIds(page)).not.toContain('t-welcome');
    await page.keyboard.press('Control+z');
    await settled(() => calls(page, 'triage.move')).toHaveLength(1);
    expect(await calls(page, 'triage.undo')).toEqual([]);
    await page.evaluate(() => (window as any).__release());
    await settled(() => calls(page, 'triage.undo')).toHaveLength(1);
    await settled(() => page.locator('.thread-row.is-open').getAttribute('data-id')).toBe('t-welcome');
  });

  it('a selection of three is acted on as one and the reader offers no Reply', async () => {
    const page = await ready();
    await row(page, 't-0').click();
    await row(page, 't-2').click({ modifiers: ['Shift'] });
    await settled(() => page.locator('.thread-row.is-selected').count()).toBe(3);
    await settled(() => page.getByRole('heading', { name: '3 conversations selected' }).count()).toBe(1);
    await expect(page.getByRole('toolbar', { name: 'Message actions' }).getByRole('button', { name: 'Reply', exact: true }).isDisabled()).resolves.toBe(true);
    await page.locator('.reader-empty').getByRole('button', { name: 'Flag', exact: true }).click();
    await settled(() => calls(page, 'messages.setFlagged')).toEqual([{ threadIds: ['t-0', 't-1', 't-2'], flagged: true }]);
  });

  it('a long conversation fills in from the top without moving its first rows; a collapsed message opens with its body by click and by keyboard', async () => {
    const page = await ready('&long=60');
    const NAMES = ['Ben Carter', 'Chloé Martin', 'Dev Patel', 'Eva Novak', 'Farid Haddad', 'Grace Kim', 'Hugo Silva', 'Ines Weber', 'Jonas Berg', 'Kaori Ito'];
    // Frame by frame from the click: the rows drawn, and where the first one stands.
    const frames = await page.evaluate(
      () =>
        new Promise<{ rows: number; top: number | null }[]>((done) => {
          const seen: { rows: number; top: number | null }[] = [];
          (document.querySelector('.thread-row[data-id="t-long"]') as HTMLElement).click();
          const look = () => {
            const rows = document.querySelectorAll('.message-collapsed');
            seen.push({ rows: rows.length, top: rows[0]?.getBoundingClientRect().top ?? null });
            if (rows.length === 59 && document.querySelector('iframe.body-frame') && !document.querySelector('.conversation-rest')) done(seen);
            else requestAnimationFrame(look);
          };
          requestAnimationFrame(look);
        }),
    );
    const drawn = frames.filter((f) => f.rows > 0);
    expect(drawn[0]!.rows).toBeLessThan(59);
    expect(drawn.map((f) => f.rows)).toEqual([...drawn.map((f) => f.rows)].sort((a, b) => a - b));
    expect(new Set(drawn.map((f) => f.top)).size).toBe(1);
    // every row in the conversation's order, named by its sender; the newest, unread, is open
    const labels = await page.locator('.message-collapsed').evaluateAll((rows) => rows.map((r) => r.getAttribute('aria-label')));
    expect(labels).toEqual(Array.from({ length: 59 }, (_, i) => `Open message from ${NAMES[i % NAMES.length]}`));
    await expect.poll(() => page.frameLocator('iframe.body-frame').locator('body').textContent()).toContain('Reply number 59 in a long conversation.');
    // by keyboard: the 50th row, far below, takes the focus and opens on Enter
    await page.locator('.message-collapsed').nth(49).focus();
    await page.keyboard.press('Enter');
    await settled(() => page.locator('article.message-open').getAttribute('aria-label')).toBe(`Message from ${NAMES[49 % NAMES.length]}`);
    await expect.poll(() => page.frameLocator('iframe.body-frame').locator('body').textContent()).toContain('Reply number 49 in a long conversation.');
    await settled(() => page.locator('.message-collapsed').count()).toBe(59);
    // by click: the first row
    await page.locator('.message-collapsed').first().click();
    await settled(() => page.locator('article.message-open').getAttribute('aria-label')).toBe(`Message from ${NAMES[0]}`);
    await expect.poll(() => page.frameLocator('iframe.body-frame').locator('body').textContent()).toContain('Reply number 0 in a long conversation.');
    const after = await page.locator('.message-collapsed').evaluateAll((rows) => rows.map((r) => r.getAttribute('aria-label')));
    expect(after).toEqual(Array.from({ length: 60 }, (_, i) => `Open message from ${NAMES[i % NAMES.length]}`).slice(1));
    expect(session.problems).toEqual([]);
  });

  it('a long conversation scrolled to its end while it is still being drawn stays at its end, the open newest message in sight', async () => {
    const page = await ready('&long=200');
    // The person goes to the end (End, or the scroll bar dragged down) in the first frame that
    // shows rows (and, while the rest is still to come, the room kept for it).
    await page.evaluate(
      () =>
        new Promise<void>((done) => {
          (document.querySelector('.thread-row[data-id="t-long"]') as HTMLElement).click();
          const look = () => {
            const scroller = document.querySelector('.reader-scroll') as HTMLElement;
            if (document.querySelector('.message-collapsed')) {
              scroller.scrollTop = scroller.scrollHeight;
              done();
            } else requestAnimationFrame(look);
          };
          requestAnimationFrame(look);
        }),
    );
    await settled(() => page.evaluate(() => document.querySelectorAll('.message-collapsed').length === 199 && !document.querySelector('.conversation-rest'))).toBe(true);
    const view = await page.locator('.reader-scroll').evaluate((el) => {
      const open = document.querySelector('article.message-open')!.getBoundingClientRect();
      return { end: el.scrollHeight - el.clientHeight - el.scrollTop, openBottomInSight: open.bottom <= el.getBoundingClientRect().bottom + 1 };
    });
    expect(view).toEqual({ end: 0, openBottomInSight: true });
    expect(session.problems).toEqual([]);
  });

  it('the open message of a long conversation takes its body, its detections and a changed record while the rows are still being drawn', async () => {
    const page = await ready('&long=200');
    await page.locator('.thread-row[data-id="t-long"]').waitFor();
    await page.evaluate(() => {
      const m = (window as any).__quillmarchMock;
      const item = { id: 'd-long', kind: 'task', title: 'Send the figures', startMs: null, endMs: null, isAllDay: false, timeZone: null, location: null, deliveryStatus: null, details: [], messageId: 'm-long-199', addedAtMs: null };
      m.mail.threads.find((t: any) => t.id === 't-long').detections = { items: [item] };
      (window as any).__release = [m.hold('message.body'), m.hold('thread.detections')];
    });
    // In the first frame that shows rows the open message waits for its body and shows the unread
    // mark of the record that opened it; then, with the rest of the rows still to come, the body
    // and the detections answer and the record changes (the opening marked it read).
    const first = await page.evaluate(
      () =>
        new Promise<{ loading: boolean; unread: boolean; card: boolean }>((done) => {
          (document.querySelector('.thread-row[data-id="t-long"]') as HTMLElement).click();
          const look = () => {
            if (!document.querySelector('.message-collapsed')) return void requestAnimationFrame(look);
            const open = document.querySelector('article.message-open')!;
            const seen = { loading: !!open.querySelector('.body-loading'), unread: !!open.querySelector('.unread-dot'), card: !!open.querySelector('.detected-card') };
            const m = (window as any).__quillmarchMock;
            m.emit({ kind: 'mailboxChanged', accountId: null });
            for (const release of (window as any).__release) release();
            done(seen);
          };
          requestAnimationFrame(look);
        }),
    );
    expect(first).toEqual({ loading: true, unread: true, card: false });
    const open = page.locator('article.message-open');
    await expect.poll(() => page.frameLocator('iframe.body-frame').locator('body').textContent()).toContain('Reply number 199 in a long conversation.');
    await open.getByRole('region', { name: 'In this email' }).getByText('Send the figures').waitFor();
    await settled(() => open.locator('.unread-dot').count()).toBe(0);
    await settled(() => page.locator('.message-collapsed').count()).toBe(199);
    expect(session.problems).toEqual([]);
  });

  it('shows a phishing conversation\'s code without a copy button, no magic link, and makes its links inert', async () => {
    const page = await ready();
    await row(page, 't-phish').click();
    await page.getByRole('alert').filter({ hasText: 'This message may be impersonating Example Bank.' }).waitFor();
    await settled(() => page.locator('.signin-code').textContent()).toBe('482 913');
    expect(await page.getByRole('button', { name: 'Copy Code' }).count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Open Link' }).count()).toBe(0);
    const frame = page.locator('iframe.body-frame');
    await settled(() => frame.getAttribute('sandbox')).toBe('');
    const frameDoc = page.frameLocator('iframe.body-frame');
    await settled(() => frameDoc.locator('#phish-link').evaluate((a) => getComputedStyle(a).pointerEvents)).toBe('none');
    expect(session.problems).toEqual([]);
  });

  it('makes a phishing message\'s links inert when the report comes after its body, in a frame of its own', async () => {
    const page = await ready();
    // The list doesn't mark the conversation (the report is newer than the list): its body comes
    // with live links, then the report.
    await page.evaluate(() => {
      const m = (window as any).__quillmarchMock;
      m.mail.threads.find((t: any) => t.id === 't-phish').isPhishing = false;
      m.emit({ kind: 'mailboxChanged', accountId: null });
    });
    await settled(() => row(page, 't-phish').locator('.chip.tone-danger').count()).toBe(0);
    await page.evaluate(() => ((window as any).__release = (window as any).__quillmarchMock.hold('thread.detections')));
    await row(page, 't-phish').click();
    const link = page.frameLocator('iframe.body-frame').locator('#phish-link');
    await settled(() => link.evaluate((a) => getComputedStyle(a).pointerEvents)).toBe('auto');
    // The browser may drop a new srcdoc given to a frame still loading its first one, leaving the
    // live links in place: the inert page must come in a new frame, not as the old frame's srcdoc.
    await page.locator('iframe.body-frame').evaluate((frame) => frame.setAttribute('data-before-report', ''));
    await page.evaluate(() => (window as any).__release());
    await page.getByRole('alert').filter({ hasText: 'This message may be impersonating Example Bank.' }).waitFor();
    await settled(() => page.locator('iframe.body-frame:not([data-before-report])').getAttribute('sandbox')).toBe('');
    await settled(() => link.evaluate((a) => getComputedStyle(a).pointerEvents)).toBe('none');
    expect(await page.locator('iframe').count()).toBe(1);
    expect(session.problems).toEqual([]);
  });

  // The list already says the conversation is phishing: its body must not come with live links
  // (and pop-ups allowed) while the report is on its way, or at all when the report fails.
  it.each([
    ['still on its way', 'hold'],
    ['failed', 'fail'],
  ])('makes the links inert of a conversation the list marks as phishing while its report is %s', async (_, how) => {
    const page = await ready();
    await page.evaluate((how) => {
      const m = (window as any).__quillmarchMock;
      if (how === 'hold') (window as any).__release = m.hold('thread.detections');
      else m.failures.set('thread.detections', 'The check is busy.');
    }, how);
    await row(page, 't-phish').click();
    const link = page.frameLocator('iframe.body-frame').locator('#phish-link');
    await link.waitFor();
    expect(await page.locator('iframe.body-frame').getAttribute('sandbox')).toBe('');
    expect(await link.evaluate((a) => getComputedStyle(a).pointerEvents)).toBe('none');
  });

  it('shows the body asked for last when the answer for the scheme before it comes later', async () => {
    const page = await ready();
    const bodies = () => page.evaluate(() => (window as any).__quillmarchMock.calls.filter((c: any) => c.name === 'message.body').length);
    // Counts the answers the back end has given, to know when the late one has been handled.
    await page.evaluate(() => {
      const m = (window as any).__quillmarchMock;
      const body = m.handlers['message.body'];
      (window as any).__answered = 0;
      m.handlers['message.body'] = (args: unknown) => {
        (window as any).__answered++;
        return body(args);
      };
    });
    await row(page, 't-welcome').click();
    await page.frameLocator('iframe.body-frame').locator('p').first().waitFor();
    await page.evaluate(() => ((window as any).__dark = (window as any).__quillmarchMock.hold('message.body')));
    await page.keyboard.press('Alt+t'); // light → dark: the body is asked for in dark colours
    await settled(bodies).toBe(2);
    await page.evaluate(() => ((window as any).__light = (window as any).__quillmarchMock.hold('message.body')));
    await page.keyboard.press('Alt+t'); // and back to light before it has answered
    await settled(bodies).toBe(3);
    await page.evaluate(() => (window as any).__light());
    await settled(() => page.evaluate(() => (window as any).__answered)).toBe(2);
    await page.evaluate(() => (window as any).__dark());
    await settled(() => page.evaluate(() => (window as any).__answered)).toBe(3);
    await page.evaluate(() => new Promise((done) => setTimeout(done)));
    const bodyClass = await page.locator('iframe.body-frame').evaluate((f) => /<body class="([^"]*)"/.exec(f.getAttribute('srcdoc') ?? '')?.[1]);
    expect(bodyClass).toBe('plain');
    expect(session.problems).toEqual([]);
  });

  it('makes the links inert of a conversation opened from search results that mark it as phishing while its report is on its way', async () => {
    const page = await ready();
    // Searching from the Archive: the conversation is not in the mailbox's list, only in the results.
    await page.getByRole('group', { name: 'Mailboxes' }).getByRole('button', { name: 'Archive' }).click();
    await settled(() => page.locator('.list-title').textContent()).toBe('Archive');
    await page.getByRole('searchbox', { name: 'Search mail' }).fill('account');
    await row(page, 't-phish').locator('.chip.tone-danger').waitFor();
    await page.evaluate(() => ((window as any).__release = (window as any).__quillmarchMock.hold('thread.detections')));
    await row(page, 't-phish').click();
    const link = page.frameLocator('iframe.body-frame').locator('#phish-link');
    await link.waitFor();
    expect(await page.locator('iframe.body-frame').getAttribute('sandbox')).toBe('');
    expect(await link.evaluate((a) => getComputedStyle(a).pointerEvents)).toBe('none');
  });

  it('makes the links live after It\'s Safe when the list could not be loaded again', async () => {
    const page = await ready();
    await row(page, 't-phish').click();
    await page.getByRole('alert').filter({ hasText: 'This message may be impersonating Example Bank.' }).waitFor();
    await page.evaluate(() => (window as any).__quillmarchMock.failures.set('threads.list', 'The store is busy.'));
    await page.getByRole('button', { name: "It's Safe" }).click();
    await settled(() => page.getByRole('alert').count()).toBe(0);
    // The alert and its button are gone: nothing on the page can make the links live again.
    const link = page.frameLocator('iframe.body-frame').locator('#phish-link');
    await settled(() => link.evaluate((a) => getComputedStyle(a).pointerEvents)).toBe('auto');
    expect(await row(page, 't-phish').locator('.chip.tone-danger').count()).toBe(0);
  });

  it('offers no sign-in link to open in a conversation the list marks as phishing when its report does not', async () => {
    const page = await ready();
    await page.evaluate(() => {
      const t = (window as any).__quillmarchMock.mail.threads.find((t: any) => t.id === 't-phish');
      t.detections = { ...t.detections, phishing: null };
    });
    await row(page, 't-phish').click();
    await page.locator('.signin-card').waitFor();
    // its body's links are inert, as the list marks it
    const link = page.frameLocator('iframe.body-frame').locator('#phish-link');
    await settled(() => link.evaluate((a) => getComputedStyle(a).pointerEvents)).toBe('none');
    expect(await page.locator('.signin-card').getByRole('button', { name: 'Open Link' }).count()).toBe(0);
    expect(await page.locator('.signin-card').getByRole('button', { name: 'Copy Code' }).count()).toBe(0);
  });

  it('shows the body that came when the one asked for after it failed', async () => {
    const page = await ready();
    // Counts the answers the back end has given, to know when the late one has been handled.
    await page.evaluate(() => {
      const m = (window as any).__quillmarchMock;
      const body = m.handlers['message.body'];
      (window as any).__answered = 0;
      m.handlers['message.body'] = (args: unknown) => {
        (window as any).__answered++;
        return body(args);
      };
      (window as any).__first = m.hold('message.body');
    });
    const bodies = () => calls(page, 'message.body').then((c) => c.length);
    await row(page, 't-welcome').click();
    await settled(bodies).toBe(1);
    // The body in the new colours is asked for while the first is on its way, and fails.
    await page.evaluate(() => {
      const m = (window as any).__quillmarchMock;
      m.gates.delete('message.body');
      m.failures.set('message.body', 'The store is busy.');
    });
    await page.keyboard.press('Alt+t');
    await settled(bodies).toBe(2);
    await settled(() => page.locator('.notice-message').allTextContents()).toContain('The store is busy.');
    await page.evaluate(() => {
      const m = (window as any).__quillmarchMock;
      m.failures.delete('message.body');
      (window as any).__first();
    });
    await settled(() => page.evaluate(() => (window as any).__answered)).toBe(1);
    // the message is shown (in the colours before), not left loading
    await settled(() => page.locator('iframe.body-frame').count()).toBe(1);
    expect(await page.locator('.body-loading').count()).toBe(0);
  });

  it('shows a message opened before a change of scheme in the new colours when it is expanded again', async () => {
    const page = await ready();
    await row(page, 't-welcome').click();
    await page.frameLocator('iframe.body-frame').locator('p').first().waitFor();
    await page.getByRole('button', { name: 'Open message from Ben Carter' }).first().click();
    await settled(() => calls(page, 'message.body').then((c) => c.map((a: any) => a.id))).toEqual(['m-welcome-3', 'm-welcome-1']);
    await page.keyboard.press('Alt+t'); // light → dark: the open message is asked for again
    await settled(() => calls(page, 'message.body').then((c) => c.length)).toBe(3);
    await page.getByRole('button', { name: 'Open message from Ben Carter' }).last().click(); // the newest, seen in light colours
    const bodyClass = () => page.locator('iframe.body-frame').evaluate((f) => /<body class="([^"]*)"/.exec(f.getAttribute('srcdoc') ?? '')?.[1]);
    await settled(bodyClass).toBe('plain quillmarch-dark');
  });

  it('shows an attachment name that hides a right-to-left override without it, blocked', async () => {
    const page = await ready();
    await row(page, 't-files').click();
    const blocked = page.locator('.attachment.is-blocked');
    await settled(() => blocked.locator('.attachment-name').textContent()).toBe('invoicefdp.exe');
    await settled(() => blocked.locator('.attachment-kind').textContent()).toBe('Blocked');
    expect(await blocked.getByRole('button').count()).toBe(0);
    await settled(() => page.locator('.attachment:not(.is-blocked) .attachment-kind').first().textContent()).toBe('PDF, 1.2 MB');
    await settled(() => page.locator('.attachments h3').textContent()).toBe('3 attachments · 1.6 MB');
  });

  // The reader's marks (verified sender, unread) and the attachment buttons, whose names hold the
  // text they show; label-content-name-mismatch is one of axe's experimental rules, asked for here.
  it.each(['t-welcome', 't-files', 't-0'])('the reader of %s: no serious axe finding', async (id) => {
    const page = await ready();
    await row(page, id).click();
    await page.locator('.message-open').first().waitFor();
    await page.evaluate(AXE);
    const findings = await page.evaluate(async () => {
      const result = await (window as any).axe.run('.message-open', { resultTypes: ['violations'], rules: { 'label-content-name-mismatch': { enabled: true } } });
      return result.violations
        .filter((v: any) => v.impact === 'serious' || v.impact === 'critical' || ['aria-prohibited-attr', 'label-content-name-mismatch'].includes(v.id))
        .map((v: any) => `${v.id}: ${v.nodes.map((n: any) => n.target.join(' ')).join(', ')}`);
    });
    expect(findings).toEqual([]);
  });

  it('Copy Text copies only the new text of a reply quoting a German attribution line', async () => {
    const page = await ready();
    await page.evaluate(() => {
      (window as any).__copied = null;
      navigator.clipboard.writeText = async (text: string) => void ((window as any).__copied = text);
    });
    await row(page, 't-german').click();
    const copy = page.getByRole('button', { name: 'Copy Text' });
    await settled(() => copy.isEnabled()).toBe(true);
    await copy.click();
    await settled(() => page.evaluate(() => (window as any).__copied)).toBe('Danke, passt!\nBis dann.');
    await settled(() => page.locator('.copy-text').textContent()).toBe('Copied');
  });

  it('a message from the user to the user reads "You" and "to you"', async () => {
    const page = await ready();
    await row(page, 't-self').click();
    await settled(() => page.locator('.message-open .message-sender').textContent()).toBe('You');
    await settled(() => page.locator('.message-open .message-head-line2').textContent()).toBe('to you');
  });
});

describe('the body frame', () => {
  it('runs nothing and requests nothing from a hostile message', async () => {
    const page = await ready();
    trapped.length = 0;
    await page.evaluate(() => {
      (window as any).__ran = 0;
      addEventListener('message', () => (window as any).__ran++);
    });
    await row(page, 't-hostile').click();
    const frame = page.locator('iframe.body-frame');
    await settled(() => frame.getAttribute('sandbox')).toBe('allow-popups');
    expect(await frame.getAttribute('referrerpolicy')).toBe('no-referrer');
    await settled(() => page.frameLocator('iframe.body-frame').locator('p').textContent()).toBe('Hello');
    // the form cannot be sent either
    await page.frameLocator('iframe.body-frame').locator('#go').click();
    // Every attempt is refused and says so; once all the refusals are in, nothing reached the trap.
    const refused = [
      /redirect specified via '<meta http-equiv='refresh'/,
      /Blocked script execution in 'about:srcdoc'/,
      /Blocked form submission/,
      /Loading the image '.*pixel\.png'/,
      /Loading the stylesheet '.*style\.css'/,
      /Loading the stylesheet '.*import\.css'/,
      /Framing '/,
    ];
    await settled(() => refused.filter((pattern) => !session.problems.some((p) => pattern.test(p))).map(String)).toEqual([]);
    expect(await page.evaluate(() => (window as any).__ran)).toBe(0);
    expect(await frame.evaluate((f) => (f as HTMLIFrameElement).contentDocument === null)).toBe(true);
    expect(trapped).toEqual([]);
  });
});

describe('mailboxes and triage', () => {
  it('refuses a drop of two accounts\' conversations on one account\'s folder, and never offers the chosen mailbox', async () => {
    const page = await ready();
    await row(page, 't-0').click();
    await row(page, 't-2').click({ modifiers: ['Control'] });
    await page.getByRole('button', { name: "Show Ana López's folders" }).click();
    const archiveFolder = page.getByRole('group', { name: "Ana López's folders" }).getByRole('button', { name: 'Archive' });
    await row(page, 't-0').dragTo(archiveFolder);
    await settled(() => page.locator('[role=status] .notice-message').textContent()).toBe('Mail can only go to a folder in its own account');
    expect(await calls(page, 'triage.move')).toEqual([]);
    // Inbox is chosen: it is no drop target; Archive in Mailboxes is one
    expect(await page.getByRole('group', { name: 'Focus' }).locator('[data-drop]').count()).toBe(0);
    await row(page, 't-1').click();
    await row(page, 't-1').dragTo(page.getByRole('group', { name: 'Mailboxes' }).getByRole('button', { name: 'Archive' }));
    await settled(() => calls(page, 'triage.move')).toEqual([{ from: { kind: 'inbox' }, threadIds: ['t-1'], to: { kind: 'archive' } }]);
  });

  it('ignores a drop whose ids did not come from a drag in this page', async () => {
    const page = await ready();
    await page.evaluate(() => {
      const target = [...document.querySelectorAll<HTMLElement>('[data-drop]')].find((el) => el.textContent?.includes('Archive'))!;
      const data = new DataTransfer();
      data.setData('application/x-quillmarch-threads', '["t-0"]');
      target.dispatchEvent(new DragEvent('dragover', { dataTransfer: data, bubbles: true, cancelable: true }));
      target.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    });
    await page.locator('.thread-row').first().click();
    expect(await calls(page, 'triage.move')).toEqual([]);
  });

  it('a touchpad swipe of half the row stays open; past 60 % it archives', async () => {
    const page = await ready();
    const target = row(page, 't-0');
    await target.scrollIntoViewIfNeeded();
    const box = (await target.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(box.width * 0.5, 0);
    await settled(() => target.locator('.swipe-button').count()).toBe(2);
    await settled(() => target.locator('.thread-row-body').evaluate((el) => getComputedStyle(el).transform)).toBe('matrix(1, 0, 0, 1, -144, 0)');
    expect(await calls(page, 'triage.move')).toEqual([]);
    // a click while swiped open only closes it
    await target.click();
    await settled(() => target.locator('.swipe-button').count()).toBe(0);
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(box.width * 0.61 + 2, 0);
    await settled(() => calls(page, 'triage.move')).toEqual([{ from: { kind: 'inbox' }, threadIds: ['t-0'], to: { kind: 'archive' } }]);
  });

  it('drops a list answer that arrives after another mailbox was chosen', async () => {
    const page = await ready();
    await page.evaluate(() => ((window as any).__release = (window as any).__quillmarchMock.hold('threads.list')));
    const mailboxes = page.getByRole('group', { name: 'Mailboxes' });
    await mailboxes.getByRole('button', { name: 'Archive' }).click();
    await mailboxes.getByRole('button', { name: 'Trash' }).click();
    await settled(() => calls(page, 'threads.list')).toHaveLength(3);
    await page.evaluate(() => (window as any).__release());
    await settled(() => rowIds(page)).toEqual(['t-trash']);
    await settled(() => page.locator('.list-title').textContent()).toBe('Trash');
    expect(await rowIds(page)).toEqual(['t-trash']);
  });

  it('deletes in Trash only after asking, and snoozes inside Snoozed without removing the row', async () => {
    const page = await ready();
    await page.getByRole('group', { name: 'Mailboxes' }).getByRole('button', { name: 'Trash' }).click();
    await row(page, 't-trash').click();
    await page.keyboard.press('Delete');
    const question = page.getByRole('alertdialog', { name: 'Delete permanently?' });
    await question.waitFor();
    await question.getByRole('button', { name: 'Delete Permanently' }).click();
    await settled(() => calls(page, 'triage.deleteForever')).toEqual([{ threadIds: ['t-trash'] }]);
    await settled(() => page.getByText('Nothing here').count()).toBe(1);
    await page.getByRole('group', { name: 'Focus' }).getByRole('button', { name: 'Snoozed' }).click();
    await row(page, 't-snoozed').click();
    await page.keyboard.press('s');
    const dialog = page.getByRole('dialog', { name: 'Snooze until' });
    await dialog.waitFor();
    await page.keyboard.press('Enter');
    await settled(() => calls(page, 'triage.snooze')).toHaveLength(1);
    await settled(() => page.locator('[role=status] .notice-message').textContent()).toMatch(/^Snoozed until /);
    expect(await rowIds(page)).toEqual(['t-snoozed']);
  });

  it('empties the unified Trash after asking, naming the one account that has messages', async () => {
    const page = await ready();
    await page.getByRole('group', { name: 'Mailboxes' }).getByRole('button', { name: 'Trash' }).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Empty Trash…' }).click();
    const question = page.getByRole('alertdialog');
    await settled(() => question.locator('h2').textContent()).toMatch(/^Permanently delete 3 messages from Trash \((Ana López|Ana at work)\)\?$/);
    await question.getByRole('button', { name: 'Empty Trash' }).click();
    await settled(() => page.locator('[role=status] .notice-message').textContent()).toBe('Deleted 3 messages for good');
  });
});

describe('the reading view layout', () => {
  // From the default window with four panes down to one column: no text of the open message's head
  // breaks inside (name, date), Copy Text stays whole inside the reader, and nothing in the reader
  // or the context panel scrolls sideways, even for a long name and address.
  test.each([
    ['harbor-1200x800-four', 1200, 800, 'harbor'],
    ['classic-1200x800-three', 1200, 800, 'classic'],
    ['classic-1000x700-two', 1000, 700, 'classic'],
    ['harbor-800x700-two', 800, 700, 'harbor'],
    ['classic-640x700-one', 640, 700, 'classic'],
    ['harbor-420x700-phone', 420, 700, 'harbor'],
  ] as const)('%s', async (name, width, height, look) => {
    const page = await ready('', { width, height, storage: look === 'harbor' ? harborLook() : classicLook() });
    await page.evaluate(() => {
      const thread = (window as any).__quillmarchMock.mail.threads.find((t: any) => t.id === 't-files');
      thread.messages[0].from = { name: 'Maximiliane Wolkenstein-Rautenberg', address: 'maximiliane.wolkenstein-rautenberg@accounts-payable.very-long-department.example' };
    });
    await row(page, 't-files').click();
    await page.locator('.message-open .message-head').waitFor();
    await page.locator('.message-open .attachments').waitFor();
    const layout = await page.evaluate(() => {
      const q = (s: string) => document.querySelector<HTMLElement>(s);
      const lines = (el: HTMLElement | null) => (el ? new Set([...el.getClientRects()].map((r) => Math.round(r.top))).size : 0);
      const reader = q('.reader-pane')!.getBoundingClientRect();
      const copy = [...document.querySelectorAll<HTMLElement>('.message-open .message-head button')].find((b) => /Copy/.test(b.textContent ?? ''));
      const c = copy?.getBoundingClientRect();
      const sideways = [...document.querySelectorAll<HTMLElement>('.reader-pane, .reader-pane *, .context-pane, .context-pane *')]
        .filter((el) => el.scrollWidth > el.clientWidth + 1 && !['hidden', 'clip'].includes(getComputedStyle(el).overflowX) && getComputedStyle(el).display !== 'inline')
        .map((el) => el.className);
      return {
        page: document.documentElement.scrollWidth <= innerWidth,
        senderLines: lines(q('.message-open .message-sender')),
        dateLines: lines(q('.message-open .message-date')),
        copyInside: !!c && c.left >= reader.left - 0.5 && c.right <= reader.right + 0.5 && c.width > 0,
        copyWhole: !!copy && copy.scrollWidth <= copy.clientWidth + 1,
        sideways,
      };
    });
    await keepScreenshot(page, `reader-layout-${name}`);
    expect(layout).toEqual({ page: true, senderLines: 1, dateLines: 1, copyInside: true, copyWhole: true, sideways: [] });
  });
});

describe('the command palette', () => {
  it('lists Archive first for "arch", runs it, and searches all mail with Tab', async () => {
    const page = await ready();
    await row(page, 't-welcome').click();
    await page.keyboard.press('Control+k');
    const palette = page.getByRole('dialog', { name: 'Search and Commands' });
    const typing = () => settled(() => page.evaluate(() => document.activeElement?.getAttribute('role'))).toBe('combobox');
    await typing();
    await page.keyboard.type('arch');
    await settled(() => palette.locator('.palette-row .palette-label').first().textContent()).toBe('Archive');
    await page.keyboard.press('Enter');
    await settled(() => calls(page, 'triage.move')).toHaveLength(1);
    await page.keyboard.press('Control+k');
    await typing();
    await page.keyboard.type('when is lunch?');
    await settled(() => palette.locator('.palette-row .palette-label').first().textContent()).toBe('Ask your mailbox: “when is lunch?”');
    await page.keyboard.press('Tab');
    await settled(() => page.getByRole('searchbox', { name: 'Search mail' }).inputValue()).toBe('when is lunch?');
  });
});

describe('folder names', () => {
  it('shows and finds folders by their decoded names: the sidebar, Move to with "Über", the list title', async () => {
    const page = await ready();
    await page.getByRole('button', { name: "Show Ana López's folders" }).click();
    const folders = page.getByRole('group', { name: "Ana López's folders" });
    await settled(() => folders.locator('.nav-label').allTextContents()).toEqual(expect.arrayContaining(['Проекты', 'Factures & reçus', 'Reisen', 'Überfahrt 2024']));
    // The subfolder stands under its parent, a step in, and is still named in full on hover.
    const labels = await folders.locator('.nav-label').allTextContents();
    expect(labels.indexOf('Überfahrt 2024')).toBe(labels.indexOf('Reisen') + 1);
    const parent = folders.getByRole('button', { name: 'Reisen', exact: true });
    const child = folders.getByRole('button', { name: 'Überfahrt 2024' });
    expect(await child.getAttribute('title')).toBe('Reisen/Überfahrt 2024');
    const iconOf = (b: typeof parent) => b.locator('.nav-tile').evaluate((el) => el.getBoundingClientRect().left);
    expect(await iconOf(child)).toBeGreaterThan((await iconOf(parent)) + 8);
    await row(page, 't-welcome').click();
    await page.keyboard.press('v');
    const palette = page.getByRole('dialog', { name: 'Move to…' });
    await settled(() => page.evaluate(() => document.activeElement?.getAttribute('role'))).toBe('combobox');
    await page.keyboard.type('Über');
    await settled(() => palette.locator('.palette-row .palette-label').allTextContents()).toEqual(['Reisen/Überfahrt 2024']);
    await page.keyboard.press('Enter');
    await settled(() => calls(page, 'triage.move')).toEqual([expect.objectContaining({ threadIds: ['t-welcome'], to: { kind: 'folder', id: '6F1C2A4E-O3' } })]);
    await folders.getByRole('button', { name: 'Проекты' }).click();
    await settled(() => page.locator('.list-title').textContent()).toBe('Проекты');
  });
});

describe('account set-up', () => {
  it('adds a Gmail account through its form and shows it in the sidebar', async () => {
    const page = await ready();
    await page.getByRole('button', { name: 'Add account' }).click();
    const dialog = page.getByRole('dialog', { name: 'Add Account' });
    await dialog.getByRole('button', { name: /Gmail/ }).click();
    await dialog.getByLabel('Email address').fill('new@gmail.com');
    await dialog.getByLabel('App password').fill('secret');
    await dialog.getByRole('button', { name: 'Connect' }).click();
    await settled(() => page.locator('[role=status] .notice-message').textContent()).toBe('new@gmail.com added.');
    expect((await calls(page, 'accounts.add'))[0]).toMatchObject({ name: '', address: 'new@gmail.com', provider: 'gmail', username: null, password: 'secret' });
    await settled(() => page.locator('.nav-account .nav-label').allTextContents()).toContain('new@gmail.com');
  });

  it('keeps the form filled and offers Learn More when the server refuses; port fields keep digits', async () => {
    const page = await ready();
    await page.getByRole('button', { name: 'Add account' }).click();
    const dialog = page.getByRole('dialog', { name: 'Add Account' });
    await dialog.getByRole('button', { name: /Other mail service/ }).click();
    await dialog.getByLabel('Email address').fill('me@example.org');
    await dialog.getByLabel('Password').fill('wrong');
    const port = dialog.getByRole('group', { name: 'Incoming mail (IMAP)' }).getByLabel('Port');
    await port.fill('');
    await port.pressSequentially('9a9b3');
    await settled(() => port.inputValue()).toBe('993');
    await dialog.getByRole('button', { name: 'Connect' }).click();
    await dialog.getByRole('alert').filter({ hasText: 'The server refused the password.' }).waitFor();
    await dialog.getByRole('button', { name: 'Learn More' }).waitFor();
    expect(await dialog.getByLabel('Email address').inputValue()).toBe('me@example.org');
  });

  it('says that no password store is running, in view beside Connect, when the system has none', async () => {
    const page = await ready('', { height: 560 });
    await page.evaluate(() => (window as any).__quillmarchMock.failures.set('accounts.add', "The system's password store isn't available on this computer yet."));
    await page.getByRole('button', { name: 'Add account' }).click();
    const dialog = page.getByRole('dialog', { name: 'Add Account' });
    await dialog.getByRole('button', { name: /Other mail service/ }).click();
    await dialog.getByLabel('Email address').fill('me@example.org');
    await dialog.getByLabel('Password').fill('secret');
    await dialog.getByRole('button', { name: 'Connect' }).click();
    const alert = dialog.getByRole('alert');
    await settled(() => alert.textContent()).toContain('none is running on this computer. Start GNOME Keyring, or turn on the Secret Service in KeePassXC');
    // in view, not below the fold of the scrolling form
    await settled(() => alert.evaluate((el) => {
      const box = el.getBoundingClientRect();
      return box.top >= 0 && box.bottom <= innerHeight;
    })).toBe(true);
    await keepScreenshot(page, 'account-setup-no-password-store');
  });

  it('cancels a waiting Microsoft sign-in when the dialog closes with Escape', async () => {
    const page = await ready();
    await page.getByRole('button', { name: 'Add account' }).click();
    const dialog = page.getByRole('dialog', { name: 'Add Account' });
    await dialog.getByRole('button', { name: /Outlook/ }).click();
    await dialog.getByRole('heading', { name: 'Add Outlook or Microsoft 365' }).waitFor();
    await dialog.getByRole('button', { name: 'Sign in with Microsoft' }).click();
    await dialog.getByText('Waiting for Microsoft…').waitFor();
    await page.keyboard.press('Escape');
    await settled(() => calls(page, 'accounts.cancelMicrosoft')).toHaveLength(1);
  });
});

describe('bodies kept across a change of colours, and the suspect mark', () => {
  const bodyClass = (page: Page) => page.locator('iframe.body-frame').evaluate((f) => /<body class="([^"]*)"/.exec(f.getAttribute('srcdoc') ?? '')?.[1]);
  const bodies = (page: Page) => calls(page, 'message.body').then((c) => c.length);

  it('shows a message whose body was still on its way at a change of scheme in the new colours when it is expanded again', async () => {
    const page = await ready();
    await row(page, 't-welcome').click();
    await page.frameLocator('iframe.body-frame').locator('p').first().waitFor();
    // The oldest message is asked for in light colours; its answer is held.
    await page.evaluate(() => ((window as any).__release = (window as any).__quillmarchMock.hold('message.body')));
    await page.getByRole('button', { name: 'Open message from Ben Carter' }).first().click();
    await settled(() => bodies(page)).toBe(2);
    // Back to the newest (kept), then light → dark while the oldest's answer is still held.
    await page.getByRole('button', { name: 'Open message from Ben Carter' }).last().click();
    await page.keyboard.press('Alt+t');
    await settled(() => bodies(page)).toBe(3);
    await page.evaluate(() => (window as any).__release());
    await settled(() => bodyClass(page)).toBe('plain quillmarch-dark');
    // The oldest came in light colours after the change: opening it again asks for it in dark.
    await page.getByRole('button', { name: 'Open message from Ben Carter' }).first().click();
    await settled(() => bodyClass(page)).toBe('plain quillmarch-dark');
  });

  it('asks again for the open message whose body in the new colours failed when it is next expanded', async () => {
    const page = await ready();
    await row(page, 't-welcome').click();
    await page.frameLocator('iframe.body-frame').locator('p').first().waitFor();
    await page.evaluate(() => (window as any).__quillmarchMock.failures.set('message.body', 'The store is busy.'));
    await page.keyboard.press('Alt+t'); // light → dark: the open message's new body fails
    await settled(() => page.locator('.notice-message').allTextContents()).toContain('The store is busy.');
    await page.evaluate(() => (window as any).__quillmarchMock.failures.delete('message.body'));
    await page.getByRole('button', { name: 'Open message from Ben Carter' }).first().click();
    await settled(() => bodyClass(page)).toBe('plain quillmarch-dark');
    await page.getByRole('button', { name: 'Open message from Ben Carter' }).last().click();
    await settled(() => bodyClass(page)).toBe('plain quillmarch-dark');
  });

  it('keeps the bodies right over two changes of scheme with messages expanded in turn', async () => {
    const page = await ready();
    await row(page, 't-welcome').click();
    await page.frameLocator('iframe.body-frame').locator('p').first().waitFor();
    await page.getByRole('button', { name: 'Open message from Ben Carter' }).first().click();
    await settled(() => bodyClass(page)).toBe('plain');
    await page.keyboard.press('Alt+t'); // light → dark, the oldest open
    await settled(() => bodyClass(page)).toBe('plain quillmarch-dark');
    await page.getByRole('button', { name: 'Open message from Ben Carter' }).last().click();
    await settled(() => bodyClass(page)).toBe('plain quillmarch-dark');
    await page.keyboard.press('Alt+t'); // dark → system (light here), the newest open
    await settled(() => bodyClass(page)).toBe('plain');
    await page.getByRole('button', { name: 'Open message from Ben Carter' }).first().click();
    await settled(() => bodyClass(page)).toBe('plain');
    expect(session.problems).toEqual([]);
  });

  it('shows the body in the colours chosen last when a stale one is re-expanded while held and the scheme switched again', async () => {
    const page = await ready();
    await row(page, 't-welcome').click();
    await page.frameLocator('iframe.body-frame').locator('p').first().waitFor();
    await page.getByRole('button', { name: 'Open message from Ben Carter' }).first().click();
    await settled(() => bodyClass(page)).toBe('plain');
    await page.getByRole('button', { name: 'Open message from Ben Carter' }).last().click();
    await page.keyboard.press('Alt+t'); // light → dark: the oldest's kept body is stale
    await settled(() => bodyClass(page)).toBe('plain quillmarch-dark');
    await page.evaluate(() => ((window as any).__release = (window as any).__quillmarchMock.hold('message.body')));
    const before = await bodies(page);
    await page.getByRole('button', { name: 'Open message from Ben Carter' }).first().click();
    await settled(() => bodies(page)).toBe(before + 1);
    await page.keyboard.press('Alt+t'); // dark → system (light)
    await settled(() => bodies(page)).toBe(before + 2);
    await page.evaluate(() => (window as any).__release());
    await settled(() => bodyClass(page)).toBe('plain');
    await page.getByRole('button', { name: 'Open message from Ben Carter' }).last().click();
    await settled(() => bodyClass(page)).toBe('plain');
    expect(session.problems).toEqual([]);
  });

  it('asks once for a message expanded again while its body is on its way', async () => {
    const page = await ready();
    await row(page, 't-welcome').click();
    await page.frameLocator('iframe.body-frame').locator('p').first().waitFor();
    await page.evaluate(() => ((window as any).__release = (window as any).__quillmarchMock.hold('message.body')));
    const before = await bodies(page);
    const oldest = page.getByRole('button', { name: 'Open message from Ben Carter' }).first();
    await oldest.click();
    await settled(() => bodies(page)).toBe(before + 1);
    await oldest.click().catch(() => {});
    await page.evaluate(() => (window as any).__release());
    await page.frameLocator('iframe.body-frame').locator('p').first().waitFor();
    expect(await bodies(page)).toBe(before + 1);
  });

  it('offers Copy Code in a conversation nothing marks as phishing', async () => {
    const page = await ready();
    await page.evaluate(() => {
      const t = (window as any).__quillmarchMock.mail.threads.find((t: any) => t.id === 't-welcome');
      t.detections = { signInCode: { code: '135790', display: '135 790', expiresAtMs: Date.now() + 600_000 } };
    });
    await row(page, 't-welcome').click();
    await page.locator('.signin-card').waitFor();
    await settled(() => page.locator('.signin-card').getByRole('button', { name: 'Copy Code' }).count()).toBe(1);
  });

  it('keeps the mark and says why when It\'s Safe fails', async () => {
    const page = await ready();
    await row(page, 't-phish').click();
    await page.getByRole('alert').filter({ hasText: 'This message may be impersonating Example Bank.' }).waitFor();
    await page.evaluate(() => (window as any).__quillmarchMock.failures.set('phishing.markSafe', 'The store is busy.'));
    await page.getByRole('button', { name: "It's Safe" }).click();
    await settled(() => page.locator('.notice-message').allTextContents()).toContain('The store is busy.');
    expect(await row(page, 't-phish').locator('.chip.tone-danger').count()).toBe(1);
    expect(await page.getByRole('button', { name: "It's Safe" }).count()).toBe(1);
    const link = page.frameLocator('iframe.body-frame').locator('#phish-link');
    expect(await link.evaluate((a) => getComputedStyle(a).pointerEvents)).toBe('none');
    expect(await page.locator('.signin-card').getByRole('button', { name: 'Open Link' }).count()).toBe(0);
  });

  it('makes the links inert again when the list read after It\'s Safe still marks the conversation', async () => {
    const page = await ready();
    await row(page, 't-phish').click();
    await page.getByRole('alert').filter({ hasText: 'This message may be impersonating Example Bank.' }).waitFor();
    // The back end takes the report's mark off but its list still marks the row.
    await page.evaluate(() => {
      const m = (window as any).__quillmarchMock;
      const safe = m.handlers['phishing.markSafe'];
      m.handlers['phishing.markSafe'] = (args: unknown) => {
        const r = safe(args);
        m.mail.threads.find((t: any) => t.id === 't-phish').isPhishing = true;
        return r;
      };
    });
    const lists = await calls(page, 'threads.list').then((c) => c.length);
    await page.getByRole('button', { name: "It's Safe" }).click();
    await settled(() => calls(page, 'threads.list').then((c) => c.length)).toBeGreaterThan(lists);
    await settled(() => row(page, 't-phish').locator('.chip.tone-danger').count()).toBe(1);
    const link = page.frameLocator('iframe.body-frame').locator('#phish-link');
    await settled(() => link.evaluate((a) => getComputedStyle(a).pointerEvents)).toBe('none');
    expect(session.problems).toEqual([]);
  });
});

describe('the open body and the chosen theme', () => {
  it('asks for the open message again in the colours of a theme chosen for the same scheme', async () => {
    const page = await ready();
    await row(page, 't-welcome').click();
    await page.frameLocator('iframe.body-frame').locator('p').first().waitFor();
    const asked = await calls(page, 'message.body').then((c) => c.length);
    const colours = () => page.evaluate(() => document.documentElement.getAttribute('style'));
    const before = await colours();
    await page.keyboard.press('Control+,');
    const dialog = page.getByRole('dialog', { name: 'Settings' });
    await dialog.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'Appearance', exact: true }).click();
    await dialog.locator('.theme-button').click();
    await page.getByRole('menu', { name: 'Theme' }).getByRole('menuitemradio', { name: 'Sand' }).click();
    await settled(colours).not.toBe(before);
    expect(await page.evaluate(() => document.documentElement.style.colorScheme)).toBe('light');
    await page.keyboard.press('Escape');
    // the page's colours changed: the open message's body follows them
    await settled(() => calls(page, 'message.body').then((c) => c.length)).toBeGreaterThan(asked);
  });
});

describe('the open body and the system scheme', () => {
  const bodyClass = (page: Page) => page.locator('iframe.body-frame').evaluate((f) => /<body class="([^"]*)"/.exec(f.getAttribute('srcdoc') ?? '')?.[1]);
  const darkFlags = (page: Page) => calls(page, 'message.body').then((c) => c.map((a: any) => a.dark));

  it('asks once in dark for a message opened on a page that starts dark, and again when the system turns light', async () => {
    const page = await ready('', { storage: classicLook({ mode: 'system' }), colorScheme: 'dark' });
    await row(page, 't-welcome').click();
    await settled(() => bodyClass(page)).toBe('plain quillmarch-dark');
    expect(await darkFlags(page)).toEqual([true]);
    await page.emulateMedia({ colorScheme: 'light' });
    await settled(() => bodyClass(page)).toBe('plain');
    expect(await darkFlags(page)).toEqual([true, false]);
    expect(session.problems).toEqual([]);
  });

  it('asks once for the open message in new colours when the conversation is refreshed while that body is on its way', async () => {
    const page = await ready();
    await row(page, 't-welcome').click();
    await settled(() => bodyClass(page)).toBe('plain');
    await page.evaluate(() => ((window as any).__release = (window as any).__quillmarchMock.hold('message.body')));
    await page.keyboard.press('Alt+t'); // light → dark: the open message is asked for in dark, held
    await settled(() => darkFlags(page)).toEqual([false, true]);
    await page.evaluate(() => ((window as any).__releaseThread = (window as any).__quillmarchMock.hold('thread.open')));
    const opens = await calls(page, 'thread.open').then((c) => c.length);
    await page.evaluate(() => (window as any).__quillmarchMock.emit({ kind: 'mailboxChanged', accountId: null }));
    await settled(() => calls(page, 'thread.open').then((c) => c.length)).toBe(opens + 1);
    // The refreshed conversation comes while the body in dark is still on its way.
    await page.evaluate(async () => {
      (window as any).__releaseThread();
      for (let i = 0; i < 3; i++) await new Promise((r) => setTimeout(r, 0));
    });
    await page.evaluate(() => (window as any).__release());
    await settled(() => bodyClass(page)).toBe('plain quillmarch-dark');
    expect(await darkFlags(page)).toEqual([false, true]);
  });

  it('asks once for the open message in new colours when it is expanded again while that body is on its way', async () => {
    const page = await ready();
    await row(page, 't-welcome').click();
    await settled(() => bodyClass(page)).toBe('plain');
    await page.evaluate(() => ((window as any).__release = (window as any).__quillmarchMock.hold('message.body')));
    await page.keyboard.press('Alt+t'); // light → dark: the newest is asked for in dark, held
    await page.getByRole('button', { name: 'Open message from Ben Carter' }).first().click();
    await settled(() => calls(page, 'message.body').then((c) => c.map((a: any) => [a.id, a.dark]))).toEqual([['m-welcome-3', false], ['m-welcome-3', true], ['m-welcome-1', true]]);
    // Back to the newest, whose body in dark is still on its way.
    await page.getByRole('button', { name: 'Open message from Ben Carter' }).last().click();
    await page.evaluate(() => (window as any).__release());
    await settled(() => bodyClass(page)).toBe('plain quillmarch-dark');
    expect(await calls(page, 'message.body').then((c) => c.length)).toBe(3);
  });
});
