import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import type { Server } from 'node:http';
import { classicLook, launchChromium, serveDist, Session, settled, SHELL_CSP } from './harness';

// The sidebar's Outbox and categories, the list's category tabs, the reader's invitation and
// detected-items cards, and the Accounts page, against the simulated back end.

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

const calls = (page: Page, name: string) => page.evaluate((n) => (window as any).__quillmarchMock.calls.filter((c: any) => c.name === n).map((c: any) => c.args), name);
const notice = (page: Page) => page.locator('[role=status] .notice-message').textContent();
const row = (page: Page, id: string) => page.locator(`.thread-row[data-id="${id}"]`);

async function ready(options: Parameters<Session['open']>[1] = {}) {
  const page = await session.open('#mock&instant&platform=linux&rows=12', { storage: classicLook(), ...options });
  await page.locator('.thread-row').first().waitFor();
  return page;
}

async function openConversation(page: Page, id: string) {
  await row(page, id).click();
  await page.locator('iframe.body-frame').waitFor();
}

async function openAccountsPage(page: Page) {
  await page.getByRole('button', { name: 'Quillmarch menu' }).click();
  await page.getByRole('menuitem', { name: /^Settings/ }).click();
  const dialog = page.getByRole('dialog', { name: 'Settings' });
  await dialog.getByRole('button', { name: 'Accounts' }).click();
  await dialog.getByRole('heading', { name: 'Accounts' }).waitFor();
  return dialog;
}

describe('the sidebar', () => {
  it('shows no Outbox while it is empty, and a warning as soon as one item has failed', async () => {
    const page = await ready();
    await page.getByRole('button', { name: 'Drafts' }).waitFor();
    expect(await page.locator('.nav-outbox').count()).toBe(0);
    const push = (state: string) =>
      page.evaluate((s) => {
        const mock = (window as any).__quillmarchMock;
        mock.mail.outbox.push({ draftId: `d-${mock.mail.outbox.length}`, accountId: 'a', threadId: null, subject: 'Hi', to: [], state: s, sendAtMs: null, sendAttempts: 0, lastError: null, preview: 'Hi' });
        mock.emit({ kind: 'outboxChanged' });
      }, state);
    await push('queued');
    const outbox = page.locator('.nav-outbox');
    await settled(() => outbox.getAttribute('title')).toBe('Waiting to send');
    await push('failed');
    await settled(() => outbox.getAttribute('title')).toBe("Some messages couldn't be sent");
    expect(await outbox.locator('.nav-count').textContent()).toBe('2');
    await outbox.click();
    await page.getByRole('dialog', { name: 'Outbox' }).waitFor();
  });

  it('opens the ask overlay from the foot in the contour look only', async () => {
    const contour = {
      'quillmarch.appearance.look.v1': {
        look: 'contour', chosen: true, classicConversation: 'stacked', summary: 'sidePanel',
        snapshot: { mode: 'light', lightTheme: 'paper', darkTheme: 'graphite', windowLayout: 'floating', sidebarStyle: 'full' },
      },
    };
    const page = await ready({ storage: contour });
    await page.locator('.sidebar-foot .ask-button').click();
    await page.getByRole('dialog', { name: 'Ask your mailbox' }).waitFor();
    const classic = await ready();
    await classic.locator('.sidebar-foot .sync-button').waitFor();
    expect(await classic.locator('.sidebar-foot .ask-button').count()).toBe(0);
  });
});

describe('category tabs', () => {
  it('shows three tabs and More; a category from More names the tab, lists its mail and offers to file older mail', async () => {
    const page = await ready();
    const tabs = page.getByRole('tablist', { name: 'Categories' });
    await settled(() => tabs.getByRole('tab').allTextContents()).toEqual(['All', 'Primary4', 'Updates2', 'Promos1', 'More']);
    expect(await tabs.getByRole('tab', { name: 'All' }).getAttribute('aria-selected')).toBe('true');
    await tabs.getByRole('tab', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: /Invoices to pay/ }).click();
    await settled(() => page.locator('.list-title').textContent()).toBe('Invoices to pay');
    const more = tabs.locator('[data-tab=more]');
    await settled(() => more.textContent()).toBe('Invoices');
    expect(await more.getAttribute('aria-selected')).toBe('true');
    expect((await calls(page, 'threads.list')).at(-1).mailbox).toEqual({ kind: 'category', id: 'cat-invoices' });
    await page.getByText('File older mail into Invoices to pay?').waitFor();
    await page.getByRole('button', { name: 'New Mail Only' }).click();
    await settled(() => page.getByText('File older mail into Invoices to pay?').count()).toBe(0);
    // the tabs go away while searching
    await tabs.getByRole('tab', { name: /^Updates/ }).click();
    await settled(() => page.locator('.list-title').textContent()).toBe('Updates');
    await page.getByRole('searchbox').first().fill('lunch');
    await settled(() => tabs.count()).toBe(0);
  });
});

describe('reader cards', () => {
  it('answers an invitation, shows who will be told, and adds it to the calendar', async () => {
    const page = await ready();
    await openConversation(page, 't-invite');
    const card = page.getByRole('region', { name: 'Invitation' });
    await card.getByText('Organised by Grace Kim').waitFor();
    await card.getByRole('button', { name: 'Accept' }).click();
    await settled(() => card.locator('.invite-status').textContent()).toBe('You accepted. The organiser was told.');
    expect(await card.getByRole('button', { name: 'Accept' }).getAttribute('aria-pressed')).toBe('true');
    expect(await calls(page, 'invite.respond')).toEqual([{ messageId: 'm-invite', answer: 'accepted', subject: 'Accepted: %@', text: '%@ accepted this invitation.' }]);
    await settled(() => notice(page)).toBe('Accepted · Grace Kim will be told');
    await card.getByRole('button', { name: 'Add to Calendar' }).click();
    await card.getByRole('button', { name: 'In Calendar' }).waitFor();
    expect(await calls(page, 'calendar.add')).toEqual([{ messageId: 'm-invite' }]);
    await settled(() => notice(page)).toBe("Saved /home/ana/.cache/quillmarch/event.ics. A test copy doesn't open the calendar app.");
  });

  it('shows a task due tomorrow, hides an item with Not Right and brings it back with Undo', async () => {
    const page = await ready();
    await openConversation(page, 't-trip');
    const card = page.getByRole('region', { name: 'In this email' });
    const task = card.locator('[data-item=d-form]');
    await settled(() => task.locator('.detected-detail').textContent()).toBe('Due tomorrow');
    await settled(() => card.locator('[data-item=d-flight] .detected-detail').textContent()).toMatch(/ · Zurich → London · Seat 12A$/);
    expect(await card.locator('[data-item=d-flight]').getByRole('button', { name: 'Show Trip' }).count()).toBe(1);
    expect(await task.getByRole('button', { name: 'Show Trip' }).count()).toBe(0);
    await task.getByRole('button', { name: 'Add to Calendar, Send the form' }).click();
    await task.getByRole('button', { name: 'In Calendar, Send the form' }).waitFor();
    await task.getByRole('button', { name: 'Not Right' }).click();
    await settled(() => notice(page)).toBe('Hidden “Send the form”');
    await settled(() => task.count()).toBe(0);
    expect(await calls(page, 'detected.dismiss')).toEqual([{ id: 'd-form' }]);
    await page.getByRole('button', { name: /^Undo/ }).click();
    await settled(() => task.count()).toBe(1);
    expect(await calls(page, 'detected.restore')).toEqual([{ id: 'd-form' }]);
  });
});

describe('remote pictures', () => {
  it('says why pictures loaded with Load Images didn\'t come, as it says why they were held back', async () => {
    const page = await ready();
    await page.evaluate(() =>
      (window as any).__quillmarchMock.mail.pictureFailures.set('m-welcome-3', {
        failed: 2,
        reasons: ["Quillmarch doesn't load pictures from this computer or its local network.", 'The picture is too large.'],
      }),
    );
    await openConversation(page, 't-welcome');
    const message = page.locator('.message-open');
    await message.getByText('2 remote images blocked to protect your privacy.').waitFor();
    // Held back, nothing was fetched, so nothing failed.
    expect(await calls(page, 'images.failures')).toEqual([]);
    await message.getByRole('button', { name: 'Load Images' }).click();
    await settled(() => message.locator('.pictures-note').textContent()).toBe(
      "2 remote images couldn't be loaded. Quillmarch doesn't load pictures from this computer or its local network. The picture is too large.",
    );
    expect(await calls(page, 'images.failures')).toContainEqual({ id: 'm-welcome-3' });
  });

  it('keeps the note when the new page has loaded and the back end answered before the effects of its drawing ran', async () => {
    const page = await ready();
    await page.evaluate(() =>
      (window as any).__quillmarchMock.mail.pictureFailures.set('m-welcome-3', { failed: 2, reasons: ['The picture is too large.'] }),
    );
    await openConversation(page, 't-welcome');
    const message = page.locator('.message-open');
    await message.getByRole('button', { name: 'Load Images' }).waitFor();
    // Effects run after the next animation frame (or a timer): held here, as a busy machine can
    // hold them, while the frame with the new page loads and the back end answers for it.
    await page.evaluate(() => {
      const held: (() => void)[] = [];
      const w = window as any;
      w.__later = { setTimeout: w.setTimeout, requestAnimationFrame: w.requestAnimationFrame };
      // The interface's effects wait on a frame or on a timer of 35 ms; other timers run.
      w.setTimeout = (run: () => void, ms?: number, ...rest: unknown[]) => (ms === 35 ? held.push(run) : w.__later.setTimeout(run, ms, ...rest));
      w.requestAnimationFrame = (run: () => void) => held.push(() => run());
      w.__flush = () => {
        Object.assign(w, w.__later);
        for (const run of held.splice(0)) run();
      };
    });
    await message.getByRole('button', { name: 'Load Images' }).click();
    await settled(() => calls(page, 'images.failures')).toEqual([{ id: 'm-welcome-3' }]);
    await page.evaluate(() => (window as any).__flush());
    await settled(() => message.locator('.pictures-note[role=status]').count()).toBe(1);
    expect(await message.locator('.pictures-note[role=status]').textContent()).toBe("2 remote images couldn't be loaded. The picture is too large.");
  });
});

describe('blocking', () => {
  it('Ctrl+Z takes back a block from the conversation and one from Subscriptions once its notice shows', async () => {
    const page = await ready();
    await openConversation(page, 't-welcome');
    await page.keyboard.press('Control+Shift+B');
    await settled(() => notice(page)).toBe('Sender blocked: “Welcome to the team”');
    await page.keyboard.press('Control+z');
    await settled(() => calls(page, 'triage.undoSilence')).toHaveLength(1);

    await page.getByRole('button', { name: 'Quillmarch menu' }).click();
    await page.getByRole('menuitem', { name: /^Subscriptions/ }).click();
    const dialog = page.getByRole('dialog', { name: 'Subscriptions' });
    await dialog.locator('.subscription-row', { hasText: "Ben's Weekly" }).getByRole('button', { name: /^More for/ }).click();
    await page.getByRole('menuitem', { name: 'Block sender' }).click();
    await settled(() => notice(page)).toBe('Blocked ben@mail.example');
    await dialog.getByRole('button', { name: 'Done' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.keyboard.press('Control+z');
    await settled(() => calls(page, 'senders.setBlocked')).toEqual([
      { addresses: ['ben@mail.example'], blocked: true },
      { addresses: ['ben@mail.example'], blocked: false },
    ]);
  });
});

describe('replies waiting in the outbox', () => {
  it('counts down a reply due in 30 seconds with Undo, and names the time of one scheduled for next week', async () => {
    const page = await ready();
    await openConversation(page, 't-welcome');
    await page.evaluate(() => {
      const mock = (window as any).__quillmarchMock;
      const item = (draftId: string, sendAtMs: number, preview: string) => ({
        draftId, accountId: 'a', threadId: 't-welcome', subject: 'Re: Welcome', to: [], state: 'queued', sendAtMs, sendAttempts: 0, lastError: null, preview,
      });
      mock.mail.outbox.push(item('d-soon', Date.now() + 30_500, 'Thanks, see you Monday'), item('d-later', Date.now() + 7 * 86_400_000, 'Next week then'));
      mock.emit({ kind: 'outboxChanged' });
    });
    const card = page.getByRole('region', { name: 'Your reply, sending' });
    await settled(() => card.locator('.outgoing-status').textContent()).toMatch(/^Sending in ([1-9]|[12][0-9]|30) s$/);
    await page.getByRole('alert').filter({ hasText: /^Your reply is scheduled for / }).getByText('“Next week then”').waitFor();
    await card.getByRole('button', { name: 'Undo' }).click();
    await settled(() => card.count()).toBe(0);
    expect(await calls(page, 'compose.undoSend')).toEqual([{ id: 'd-soon' }]);
  });
});

describe('signing in again from the sidebar', () => {
  for (const [provider, heading, field] of [
    ['fastmail', 'Fastmail', 'Email address'],
    ['outlook', 'Sign in to ana@example.org', null],
  ] as const) {
    it(`goes straight to the ${provider} form`, async () => {
      const page = await ready();
      await page.evaluate((p) => {
        const mock = (window as any).__quillmarchMock;
        Object.assign(mock.mail.accounts[0], { provider: p, state: { kind: 'needsSignIn', message: 'The password was refused.' } });
        mock.mail.accountsChanged = true;
        mock.emit({ kind: 'accounts' });
      }, provider);
      await page.getByRole('button', { name: 'Sign in again' }).click();
      const dialog = page.getByRole('dialog', { name: 'Add Account' });
      await dialog.getByRole('heading', { name: heading }).waitFor();
      if (field) expect(await dialog.getByLabel(field).inputValue()).toBe('ana@example.org');
      else await dialog.getByRole('button', { name: 'Sign in with Microsoft' }).waitFor();
    });
  }
});

describe('the Accounts page', () => {
  it('restores an emptied name on leaving the field, saves a changed one on Enter, and recolours at once', async () => {
    const page = await ready();
    const dialog = await openAccountsPage(page);
    const name = dialog.getByLabel('Name for ana@example.org');
    await name.fill('');
    await dialog.getByLabel('Name for ana.lopez@work.example').focus();
    await settled(() => name.inputValue()).toBe('Ana López');
    expect(await calls(page, 'accounts.update')).toEqual([]);
    await name.fill('Ana home');
    await name.press('Enter');
    // leaving the field right after Enter does not save the name a second time
    await dialog.getByLabel('Name for ana.lopez@work.example').focus();
    await settled(() => page.locator('.nav-account .nav-label').allTextContents()).toContain('Ana home');
    expect(await calls(page, 'accounts.update')).toEqual([{ id: '6F1C2A4E-5B7D-4C3A-9E21-0A1B2C3D4E5F', name: 'Ana home', color: null }]);
    await dialog.getByLabel('Colour for Ana home').selectOption('green');
    await settled(() => calls(page, 'accounts.update')).toHaveLength(2);
    expect((await calls(page, 'accounts.update'))[1]).toEqual({ id: '6F1C2A4E-5B7D-4C3A-9E21-0A1B2C3D4E5F', name: 'Ana home', color: 'green' });
  });

  it('signs a password account in again keeping the saved password, and removes an account after asking', async () => {
    const page = await ready();
    const dialog = await openAccountsPage(page);
    const work = dialog.locator('.account-row').nth(1);
    await work.getByRole('button', { name: 'Sign In…' }).click();
    const signIn = page.getByRole('dialog', { name: 'Sign in to ana.lopez@work.example' });
    await settled(() => signIn.getByLabel('Server').first().inputValue()).toBe('imap.mail.example');
    expect(await signIn.getByLabel('User name').inputValue()).toBe('');
    await signIn.getByRole('button', { name: 'Sign In' }).click();
    await settled(() => notice(page)).toBe('Signed in to ana.lopez@work.example again.');
    expect((await calls(page, 'accounts.update'))[0]).toEqual({
      id: 'A3D4E5F6-0B1C-4D2E-8F3A-4B5C6D7E8F90', name: 'Ana at work', color: 'teal',
      servers: { username: '', imap: { host: 'imap.mail.example', port: 993, security: 'tls' }, smtp: { host: 'smtp.mail.example', port: 465, security: 'tls' }, password: null },
    });
    await work.getByRole('button', { name: 'Remove…' }).click();
    await work.getByRole('button', { name: 'Remove Ana at work' }).click();
    await settled(() => calls(page, 'accounts.remove')).toEqual([{ id: 'A3D4E5F6-0B1C-4D2E-8F3A-4B5C6D7E8F90' }]);
    await settled(() => dialog.locator('.account-row').count()).toBe(1);
  });

  it('adds an alias: no Save with a relay but no host; with a host and no port it sends through 587', async () => {
    const page = await ready();
    const dialog = await openAccountsPage(page);
    const first = dialog.locator('.account-row').first();
    await first.getByRole('button', { name: 'Addresses…' }).click();
    const group = first.getByRole('group', { name: 'Addresses and signatures' });
    await settled(() => group.locator('.identity-summary').allTextContents()).toEqual(['Default · Signature']);
    await group.getByRole('button', { name: 'Add an alias' }).click();
    const editor = group.getByRole('group', { name: 'Alias' });
    await settled(() => editor.getByLabel('Email address').evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await editor.getByLabel('Name', { exact: true }).inputValue()).toBe('Ana López');
    await editor.getByLabel('Email address').fill('ana@alias.example');
    await editor.getByRole('switch').check();
    const save = editor.getByRole('button', { name: 'Save' });
    expect(await save.isDisabled()).toBe(true);
    await editor.getByRole('textbox', { name: 'Server' }).fill('smtp.relay.example');
    await editor.getByLabel('Password (leave empty to keep)').fill('relay-secret');
    await editor.getByRole('radio', { name: 'HTML' }).click();
    await editor.getByLabel('Signature HTML').fill('<p onclick="x()">Ana <b>L</b></p><script>parent.x=1</script>');
    expect(await editor.locator('iframe.signature-preview').getAttribute('sandbox')).toBe('');
    // The preview is a sandboxed frame of its own origin that Chromium may run in a process of
    // its own; on a loaded machine reaching into that process has taken longer than any wait,
    // so the look is at the page the frame is given: the markup kept, the script and handler gone.
    await settled(() => editor.locator('iframe.signature-preview').getAttribute('srcdoc')).toContain('<b>L</b>');
    const srcdoc = (await editor.locator('iframe.signature-preview').getAttribute('srcdoc')) ?? '';
    expect(srcdoc).not.toContain('<script');
    expect(srcdoc).not.toContain('onclick');
    expect(await page.evaluate(() => (window as any).x)).toBeUndefined();
    await editor.getByLabel('Signature HTML').press('Control+Enter');
    await settled(() => calls(page, 'identities.save')).toHaveLength(1);
    const [saved] = await calls(page, 'identities.save');
    expect(saved).toMatchObject({ accountId: '6F1C2A4E-5B7D-4C3A-9E21-0A1B2C3D4E5F', address: 'ana@alias.example', replyTo: null, isDefault: false, smtp: { host: 'smtp.relay.example', port: 587, security: 'startTls' }, smtpUsername: null });
    expect(await calls(page, 'identities.setRelayPassword')).toEqual([{ identityId: saved.id, password: 'relay-secret' }]);
    await settled(() => group.locator('.identity-summary').allTextContents()).toEqual(['Default · Signature', 'Sends via smtp.relay.example · Signature']);
    await group.getByRole('button', { name: 'Remove ana@alias.example' }).click();
    await settled(() => calls(page, 'identities.delete')).toEqual([{ id: saved.id }]);
  });
});
