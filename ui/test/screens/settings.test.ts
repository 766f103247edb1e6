import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import type { Server } from 'node:http';
import { classicLook, keepScreenshot, launchChromium, serveDist, Session, settled } from './harness';

let browser: Browser;
let server: Server;
let session: Session;
const MOCK = '#mock&instant&platform=linux';

beforeAll(async () => {
  let base: string;
  ({ url: base, server } = await serveDist());
  browser = await launchChromium();
  session = await Session.start(browser, base);
});
afterAll(async () => {
  await browser?.close();
  server?.close();
});

async function ready(fragment = MOCK, options: Parameters<Session['open']>[1] = {}) {
  const page = await session.open(fragment, { storage: classicLook(), ...options });
  await page.locator('.window').waitFor();
  await page.getByRole('button', { name: 'Drafts' }).waitFor();
  return page;
}

const mock = (page: Page, script: string) => page.evaluate((s) => new Function('m', s)((window as any).__quillmarchMock), script);
const called = (page: Page, name: string) => page.evaluate((n) => (window as any).__quillmarchMock.calls.filter((c: any) => c.name === n).map((c: any) => c.args), name);

async function openSettings(page: Page, section?: string) {
  await page.keyboard.press('Control+,');
  const dialog = page.getByRole('dialog', { name: 'Settings' });
  await dialog.waitFor();
  if (section) {
    await dialog.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: section, exact: true }).click();
    await pageTitle(dialog, section).waitFor();
  }
  return dialog;
}

const pageTitle = (dialog: ReturnType<Page['getByRole']>, name: string) => dialog.locator('#settings-page-title', { hasText: name });

describe('the Settings dialog', () => {
  it('"Rules…" from the application menu opens Rules, selected in the list', async () => {
    const page = await ready();
    await page.getByRole('button', { name: 'Quillmarch menu' }).click();
    await page.getByRole('menuitem', { name: /^Rules/ }).click();
    const dialog = page.getByRole('dialog', { name: 'Settings' });
    await pageTitle(dialog, 'Rules').waitFor();
    await settled(() => dialog.getByRole('button', { name: 'Rules', exact: true }).getAttribute('aria-current')).toBe('page');
  });

  it('a section chosen in the frame Settings opens in stays chosen once the dialog has settled', async () => {
    const page = await ready();
    // Clicks Rules as soon as the dialog is in the document, before its first frame is painted. The
    // watcher is in place before the chord is pressed: a key can overtake a script still on its way.
    await page.evaluate(() => {
      (window as any).__rulesClicked = new Promise<void>((done) => {
        const observer = new MutationObserver(() => {
          const rules = document.querySelector<HTMLElement>('.settings-nav [data-section="rules"]');
          if (!rules) return;
          observer.disconnect();
          rules.click();
          done();
        });
        observer.observe(document.body, { childList: true, subtree: true });
      });
    });
    const clicked = page.evaluate(() => (window as any).__rulesClicked as Promise<void>);
    await page.keyboard.press('Control+,');
    // On a loaded machine a chord can come before the window takes keys: with no Settings after a
    // while, it is pressed again, as a person would.
    for (let again = 0; again < 6; again++) {
      if (await Promise.race([clicked.then(() => true), page.waitForTimeout(5000).then(() => false)])) break;
      // Pressed again with Settings open, the chord would ask for General again.
      if (await page.locator('.settings-dialog').count()) break;
      await page.keyboard.press('Control+,');
    }
    await clicked;
    const dialog = page.getByRole('dialog', { name: 'Settings' });
    // The focus comes into the dialog once its first effects have run.
    await settled(() => page.evaluate(() => !!document.activeElement?.closest('.settings-dialog'))).toBe(true);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect(await dialog.locator('#settings-page-title').textContent()).toBe('Rules');
    expect(await dialog.locator('.settings-rules').count()).toBe(1);
  });

  it('a page paints from the records asked for as Settings opened, and the stored record replaces them when it answers', async () => {
    const page = await ready();
    const dialog = await openSettings(page);
    await settled(async () => (await called(page, 'settings.compose')).length > 0).toBe(true);
    await dialog.getByRole('radio', { name: 'Ask each time' }).waitFor();
    // Both records change behind the held copies, and their answers wait.
    await mock(page, "m.compose.settings.replyAllLimit = 7; m.hygiene.remoteImages = 'always'; window.__composeRelease = m.hold('settings.compose'); window.__imagesRelease = m.hold('settings.remoteImages');");
    await dialog.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'Composing' }).click();
    const limit = dialog.getByRole('combobox', { name: 'Reply-all limit' });
    await settled(() => limit.inputValue()).toBe('5');
    await page.evaluate(() => (window as any).__composeRelease());
    await settled(() => limit.inputValue()).toBe('7');
    // General again: the held choice at once, then the stored one.
    await dialog.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'General' }).click();
    await settled(() => dialog.getByRole('radio', { name: 'Ask each time' }).getAttribute('aria-checked')).toBe('true');
    await page.evaluate(() => (window as any).__imagesRelease());
    await settled(() => dialog.getByRole('radio', { name: 'Always' }).getAttribute('aria-checked')).toBe('true');
  });

  it('shows the test-only update text without update buttons or the automatic check', async () => {
    const page = await ready();
    await mock(page, "m.emit({ kind: 'updateChanged', state: { kind: 'unavailable', reason: 'testOnly' } });");
    const dialog = await openSettings(page);
    await dialog.getByText('Test-only mode: updates only come from a feed on this computer (--dev-update-feed).').waitFor();
    await dialog.getByText(/^Version /).waitFor();
    expect(await dialog.getByRole('button', { name: 'Check for Updates' }).count()).toBe(0);
    expect(await dialog.getByRole('button', { name: 'Restart to Update' }).count()).toBe(0);
    expect(await dialog.getByRole('switch', { name: 'Check for updates automatically' }).count()).toBe(0);
  });

  it('a refused setting shows its notice and the stored value again', async () => {
    const page = await ready();
    await mock(page, "m.failures.set('settings.setRemoteImages', 'The settings file is read-only.');");
    const dialog = await openSettings(page);
    const always = dialog.getByRole('radio', { name: 'Always' });
    await always.click();
    await page.getByText('The settings file is read-only.').waitFor();
    await settled(() => dialog.getByRole('radio', { name: 'Ask each time' }).getAttribute('aria-checked')).toBe('true');
    await settled(() => always.getAttribute('aria-checked')).toBe('false');
  });

  it('lists a stored reply-all limit of 7 between 5 and 10, and ignores a morning brief time of 25:00', async () => {
    const page = await ready();
    await mock(page, 'm.compose.settings.replyAllLimit = 7;');
    const dialog = await openSettings(page, 'Composing');
    const limit = dialog.getByRole('combobox', { name: 'Reply-all limit' });
    await settled(() => limit.locator('option').allTextContents()).toEqual(['5', '7', '10', '15', '20', '30', '50']);
    await dialog.getByRole('radio', { name: '5 s' }).click();
    await settled(async () => (await called(page, 'settings.setCompose')).at(-1)?.undoSendSeconds).toBe(5);
    await dialog.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'Notifications' }).click();
    const time = dialog.getByRole('textbox', { name: 'Morning brief time' });
    await time.fill('25:00');
    await page.waitForTimeout(200);
    expect(await called(page, 'settings.setMorningBrief')).toEqual([]);
    await time.fill('06:45');
    await settled(async () => (await called(page, 'settings.setMorningBrief')).at(-1)).toEqual({ enabled: true, minute: 405 });
  });
});

describe('rules', () => {
  it('a rule edited and closed with Escape within 300 ms is saved; Alt+ArrowUp moves it and says so', async () => {
    const page = await ready();
    const dialog = await openSettings(page, 'Rules');
    await dialog.getByText('No rules yet').first().waitFor();
    await dialog.getByRole('button', { name: 'New Rule' }).click();
    await dialog.getByRole('button', { name: 'New Rule' }).click();
    const value = dialog.getByRole('textbox', { name: 'value' });
    await value.fill('"50%" (.*)');
    await dialog.getByText('When From contains “"50%" (.*)”: archive').first().waitFor();
    await page.keyboard.press('Escape');
    await settled(() => page.evaluate(() => (window as any).__quillmarchMock.hygiene.rules.map((r: any) => r.conditions[0].value))).toEqual(['', '"50%" (.*)']);
    const again = await openSettings(page, 'Rules');
    const rows = again.getByRole('option');
    await rows.first().click();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Alt+ArrowUp');
    await again.getByText(/moved to place 1 of 2/).waitFor();
    await settled(() => page.evaluate(() => (window as any).__quillmarchMock.hygiene.rules.map((r: any) => r.conditions[0].value))).toEqual(['"50%" (.*)', '']);
    await again.getByRole('switch', { name: /enabled$/ }).first().waitFor();
    await keepScreenshot(page, 'rule-editor');
  });

  it('New Rule waits for the stored list, so a rule made as the page opens is kept', async () => {
    const page = await ready();
    await mock(page, "window.__release = m.hold('rules.list');");
    const dialog = await openSettings(page, 'Rules');
    const add = dialog.getByRole('button', { name: 'New Rule' });
    expect(await add.isDisabled()).toBe(true);
    await page.evaluate(() => (window as any).__release());
    await add.click();
    await dialog.getByRole('textbox', { name: 'value' }).fill('kept@example.com');
    await settled(() => page.evaluate(() => (window as any).__quillmarchMock.hygiene.rules.map((r: any) => r.conditions[0].value))).toEqual(['kept@example.com']);
    expect(await dialog.locator('.rule-row').count()).toBe(1);
  });

  it('a save that kept a rule it could not read says so', async () => {
    const page = await ready();
    await mock(page, 'm.hygiene.unreadableRules = 1;');
    const dialog = await openSettings(page, 'Rules');
    await dialog.getByText('No rules yet').first().waitFor();
    await dialog.getByRole('button', { name: 'New Rule' }).click();
    await page.locator('.notice-message', { hasText: "1 rule couldn't be read. It's kept as it was and doesn't run." }).waitFor();
  });

  it('a rule made from a sender arrives switched off', async () => {
    const page = await ready();
    const row = page.locator('.thread-row').first();
    await row.click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Create Rule from Sender…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Settings' });
    await pageTitle(dialog, 'Rules').waitFor();
    const toggle = dialog.getByRole('switch', { name: /enabled$/ });
    await toggle.waitFor();
    expect(await toggle.isChecked()).toBe(false);
    await settled(() => page.evaluate(() => (window as any).__quillmarchMock.hygiene.rules.map((r: any) => r.isEnabled))).toEqual([false]);
  });

  it('after Apply to Inbox Now the preview counts only what is still in the Inbox, in the words for one', async () => {
    const page = await ready();
    await page.locator('.thread-row[data-id="t-phish"]').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Create Rule from Sender…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Settings' });
    const status = dialog.locator('.rule-preview-status');
    await settled(() => status.textContent()).toBe('1 message in Inbox matches.');
    await dialog.getByRole('button', { name: 'Apply to Inbox Now' }).click();
    await settled(() => page.locator('[role=status] .notice-message').textContent()).toMatch(/^Rule applied · 1 message in Inbox$/);
    await settled(() => status.textContent()).toBe('Nothing in Inbox matches. Mail that does is filed as it arrives.');
    expect(await dialog.getByRole('button', { name: 'Apply to Inbox Now' }).isDisabled()).toBe(true);
  });
});

describe('subscriptions', () => {
  it('filters without case, unsubscribes and archives, and Undo brings the rows back', async () => {
    const page = await ready();
    const fromBen = () => page.locator('.thread-row', { hasText: 'Ben Carter' }).count();
    const before = await fromBen();
    expect(before).toBeGreaterThan(0);
    await page.getByRole('button', { name: 'Quillmarch menu' }).click();
    await page.getByRole('menuitem', { name: /^Subscriptions/ }).click();
    const dialog = page.getByRole('dialog', { name: 'Subscriptions' });
    await dialog.waitFor();
    const filter = dialog.getByRole('searchbox', { name: 'Filter' });
    await filter.fill('ÉLISE');
    await settled(() => dialog.locator('.subscription-name').allTextContents()).toEqual(['Le journal d’élise']);
    await filter.fill('');
    await keepScreenshot(page, 'subscriptions');
    await dialog.locator('.subscription-row', { hasText: "Ben's Weekly" }).getByRole('button', { name: 'Unsubscribe' }).click();
    const question = page.getByRole('alertdialog', { name: "Unsubscribe from Ben's Weekly?" });
    await question.getByRole('button', { name: 'Unsubscribe and Archive Their Mail' }).click();
    await dialog.getByText('Unsubscribed.').waitFor();
    await settled(fromBen).toBe(0);
    await dialog.getByRole('button', { name: 'Done' }).click();
    await page.getByRole('button', { name: 'Undo' }).click();
    await settled(fromBen).toBe(before);
  });
});

describe('a long list of subscriptions', () => {
  // 300 lists, every one of them in the filter's results for "" and every third for "0": the rows
  // drawn are the filtered list's from the top, the spare rows out of view follow, the scroll
  // height stays that of the whole list, the keyboard goes from the filter to the first row and
  // the last entry can be scrolled to.
  it('shows the filtered rows from the top after each keystroke, and the whole list by scrolling', async () => {
    const page = await ready();
    await mock(page, `m.hygiene.subscriptions = Array.from({ length: 300 }, (_, i) => ({ key: 'sub-' + i, accountId: 'a', accountAddress: 'ana@example.org',
      name: 'Letter ' + i, address: 'letter' + i + '@news.example', messageCount: i, lastReceivedMs: Date.UTC(2026, 0, 1), method: 'oneClick', unsubscribedAtMs: null }));
      m.emit({ kind: 'mailboxChanged', accountId: null });`);
    await page.getByRole('button', { name: 'Quillmarch menu' }).click();
    await page.getByRole('menuitem', { name: /^Subscriptions/ }).click();
    const dialog = page.getByRole('dialog', { name: 'Subscriptions' });
    const rows = dialog.locator('.subscription-rows');
    await dialog.locator('.subscription-row').first().waitFor();
    const names = () => dialog.locator('.subscription-name').allTextContents();
    const matching = (text: string) => Array.from({ length: 300 }, (_, i) => `Letter ${i}`).filter((n) => n.toLowerCase().includes(text) || `letter${n.slice(7)}@news.example`.includes(text));
    const drawn = (await names()).length;
    expect(drawn).toBeLessThan(300);
    const filter = dialog.getByRole('searchbox', { name: 'Filter' });
    for (const [key, text] of [['0', '0'], ['Backspace', ''], ['0', '0'], ['Backspace', '']] as const) {
      await filter.press(key);
      await settled(names).toEqual(matching(text).slice(0, drawn));
      expect(await rows.evaluate((el) => el.scrollHeight)).toBe(matching(text).length * 56);
    }
    await filter.fill('0');
    await settled(names).toEqual(matching('0').slice(0, drawn));
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.closest('.subscription-row')?.querySelector('.subscription-name')?.textContent)).toBe('Letter 0');
    await rows.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await settled(async () => (await names()).at(-1)).toBe(matching('0').at(-1));
  });
});

describe('the first-run look picker', () => {
  it('shows once without an account; only quit acts; Enter off the cards continues', async () => {
    const page = await session.open('#mock&instant&platform=linux&empty&firstrun', { width: 720 });
    const picker = page.getByRole('dialog', { name: 'Pick a Look' });
    await picker.waitFor();
    await keepScreenshot(page, 'look-picker-720');
    await page.keyboard.press('Control+,');
    await page.waitForTimeout(200);
    expect(await page.getByRole('dialog', { name: 'Settings' }).count()).toBe(0);
    await picker.getByRole('radio', { name: /Contour/ }).click();
    await picker.getByRole('button', { name: 'Continue' }).focus();
    await page.keyboard.press('Enter');
    await settled(() => picker.count()).toBe(0);
    await settled(() => page.evaluate(() => JSON.parse(localStorage.getItem('quillmarch.appearance.look.v1')!))).toMatchObject({ look: 'contour', chosen: true });
  });

  it('Restore… is disabled for Classic at every default', async () => {
    const page = await session.open(MOCK, { storage: { 'quillmarch.appearance.look.v1': { look: 'classic', chosen: true, snapshot: null, classicConversation: null, summary: null } } });
    await page.getByRole('button', { name: 'Drafts' }).waitFor();
    const dialog = await openSettings(page, 'Appearance');
    expect(await dialog.getByRole('button', { name: 'Restore…' }).isDisabled()).toBe(true);
    expect(await dialog.getByRole('radiogroup', { name: 'Window background' }).count()).toBe(0);
  });
});

describe('categories and themes', () => {
  it('an own category chosen for two conversations that have it comes off both', async () => {
    const page = await ready();
    const row = (id: string) => page.locator(`.thread-row[data-id="${id}"]`);
    await row('t-1').click();
    await row('t-2').click({ modifiers: ['Control'] });
    const own = () => page.evaluate(() => ['t-1', 't-2'].map((id) => (window as any).__quillmarchMock.mail.threads.find((t: any) => t.id === id).userCategoryIds ?? []));
    for (const expected of [[['cat-invoices'], ['cat-invoices']], [[], []]]) {
      await page.keyboard.press('Shift+F10');
      await page.getByRole('menuitem', { name: 'Category' }).click();
      await page.getByRole('menu', { name: 'Category' }).getByRole('menuitem', { name: 'Invoices to pay' }).click();
      await settled(own).toEqual(expected);
    }
    await page.getByText('Removed from Invoices to pay').waitFor();
  });

  it('the theme menu opens above its button with little room below, and Escape gives the focus back', async () => {
    const page = await ready(MOCK, { height: 560 });
    const dialog = await openSettings(page, 'Appearance');
    const button = dialog.locator('.theme-button');
    await button.scrollIntoViewIfNeeded();
    await button.evaluate((el) => el.scrollIntoView({ block: 'end' }));
    await button.click();
    const menu = page.getByRole('menu', { name: 'Theme' });
    await menu.waitFor();
    const [b, m] = await Promise.all([button.boundingBox(), menu.boundingBox()]);
    expect(m!.y + m!.height).toBeLessThanOrEqual(b!.y + 1);
    await page.keyboard.press('Escape');
    await settled(() => menu.count()).toBe(0);
    await settled(() => button.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await page.getByRole('dialog', { name: 'Settings' }).count()).toBe(1);
  });
});
