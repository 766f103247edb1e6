import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import type { Server } from 'node:http';
import { classicLook, keepScreenshot, launchChromium, serveDist, Session, settled } from './harness';

// The model features against the simulated back end: the summary card and suggested replies,
// Today, the morning-brief notice and Ask your mailbox.
let browser: Browser;
let server: Server;
let session: Session;
const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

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

const mock = (page: Page, script: string) => page.evaluate((s) => new Function('m', s)((window as any).__quillmarchMock), script);
const calls = (page: Page, name: string) => page.evaluate((n) => (window as any).__quillmarchMock.calls.filter((c: any) => c.name === n).map((c: any) => c.args), name);
const row = (page: Page, id: string) => page.locator(`.thread-row[data-id="${id}"]`);

async function ready(extra = '', options: Parameters<Session['open']>[1] = {}) {
  const page = await session.open(`#mock&instant&platform=linux${extra}`, { storage: classicLook(), ...options });
  await page.locator('.thread-row').first().waitFor();
  return page;
}

async function seriousFindings(page: Page, selector: string) {
  await page.evaluate(AXE);
  return (await page.evaluate(async (within) => {
    const result = await (window as any).axe.run(within, { resultTypes: ['violations'] });
    return result.violations.filter((v: any) => v.impact === 'serious' || v.impact === 'critical').map((v: any) => `${v.id}: ${v.nodes.map((n: any) => n.target.join(' ')).join(', ')}`);
  }, selector)) as string[];
}

describe('the summary card and suggested replies', () => {
  it('shows the stored summary with its writer, starts a reply from a chip, and writes again on Summarize again', async () => {
    const page = await ready();
    await row(page, 't-welcome').click();
    const card = page.getByRole('region', { name: 'Summary' });
    await card.getByText('Ben welcomes you aboard and will see you on Monday.').waitFor();
    expect(await card.locator('.badge').getAttribute('title')).toBe('Written on this computer by your model server');
    await keepScreenshot(page, 'intel-summary-card');
    expect(await seriousFindings(page, '.summary-card, .suggested-replies')).toEqual([]);
    const release = await mock(page, "window.__release = m.hold('ai.summarize');");
    void release;
    await card.getByRole('button', { name: 'Summarize again' }).click();
    await settled(() => card.getAttribute('aria-busy')).toBe('true');
    await card.getByText('Writing on this computer…').waitFor();
    await page.evaluate(() => (window as any).__release());
    await card.getByText('Ben Carter writes about “Welcome to the team”.').waitFor();
    await settled(() => card.getAttribute('aria-busy')).toBe('false');
    await page.getByRole('region', { name: 'Suggested replies' }).getByRole('button', { name: 'Thanks!' }).click();
    await settled(() => calls(page, 'compose.start')).toEqual([{ kind: 'reply', threadId: 't-welcome' }]);
    await settled(() => page.locator('.composer [contenteditable]').first().textContent()).toContain('Thanks!');
  });

  it('with the engine off and no cloud key: no Summarize button, none in the actions; never anything for suspected phishing', async () => {
    const page = await ready('&noai');
    await row(page, 't-files').click();
    await page.locator('.conversation-subject').waitFor();
    await page.waitForTimeout(200);
    expect(await page.getByRole('button', { name: /^Summarize/ }).count()).toBe(0);
    await page.getByRole('button', { name: 'More actions' }).first().click().catch(() => {});
    expect(await page.getByRole('menuitem', { name: 'Summarize' }).count()).toBe(0);
    await page.keyboard.press('Escape');
    const phish = await ready();
    await row(phish, 't-phish').click();
    await phish.getByRole('alert').first().waitFor();
    await phish.waitForTimeout(200);
    expect(await phish.getByRole('button', { name: /^Summarize/ }).count()).toBe(0);
    expect(await phish.getByRole('region', { name: 'Summary' }).count()).toBe(0);
  });

  it('a conversation without insights offers Summarize; model text with markup and 100 KB is shown as text', async () => {
    const page = await ready();
    await row(page, 't-files').click();
    await page.getByRole('button', { name: 'Summarize this conversation' }).click();
    await page.getByRole('region', { name: 'Summary' }).getByText(/writes about/).waitFor();
    await mock(page, `m.intel.insights.set('t-hostile', { threadId: 't-hostile', oneLine: '<img src=x onerror="window.__ran=1"><script>window.__ran=2</script>' + 'x'.repeat(100000),
      bullets: ['<a href="https://evil.example">click</a>'], suggestedReplies: ['<b>bold</b>'], writer: 'zeta', isCurrent: true });`);
    await row(page, 't-hostile').click();
    const card = page.getByRole('region', { name: 'Summary' });
    await card.getByText('<a href="https://evil.example">click</a>').waitFor();
    expect(await card.locator('img, script, a').count()).toBe(0);
    expect(await card.locator('.badge').textContent()).toContain('Custom provider');
    await page.getByRole('button', { name: '<b>bold</b>' }).waitFor();
    expect(await page.evaluate(() => (window as any).__ran)).toBeUndefined();
  });
});

describe('Today', () => {
  it('opens on Alt+5 in place of the list and the reader, writes the brief once, and lists sections, trips and sources', async () => {
    const page = await ready();
    await page.keyboard.press('Alt+5');
    const today = page.getByRole('region', { name: 'Today', exact: true });
    await today.waitFor();
    expect(await page.locator('.list-pane, .reader-pane').count()).toBe(0);
    const brief = today.getByRole('region', { name: 'Since yesterday' });
    await brief.getByText('Your flight to London leaves in three days.').waitFor();
    expect(await calls(page, 'today.writeBrief')).toEqual([{ force: false }]);
    expect(await brief.getByRole('button', { name: 'Open source 2' }).count()).toBe(1);
    expect(await brief.getByRole('button', { name: 'Open source 3' }).count()).toBe(1);
    for (const name of ['Needs a reply', 'Waiting on', "Today's meetings", 'Upcoming deadlines', 'Parcels arriving']) await today.getByRole('region', { name: new RegExp(`^${name}`) }).waitFor();
    const waiting = today.getByRole('region', { name: /^Waiting on/ });
    await waiting.getByText('Waiting 3 days').waitFor();
    const parcels = today.getByRole('region', { name: /^Parcels arriving/ });
    expect(await parcels.locator('.today-row-detail').textContent()).toMatch(/^Out for delivery today · From the Paper Shop$/);
    const trip = today.getByRole('region', { name: /^Trip · London/ });
    expect(await trip.locator('.today-row-detail').first().textContent()).toContain('Zurich → London');
    await keepScreenshot(page, 'intel-today-full');
    expect(await seriousFindings(page, '.today-pane')).toEqual([]);
    await waiting.getByRole('button', { name: 'Show all 4 in Waiting On' }).click();
    await settled(() => page.getByRole('region', { name: 'Today', exact: true }).count()).toBe(0);
    await page.keyboard.press('Alt+5');
    await page.getByRole('region', { name: 'Today', exact: true }).getByRole('button', { name: 'Open source 2' }).click();
    await settled(() => page.locator('.conversation-subject').textContent()).toBe('Files for you');
  });

  it('keyboard alone: Tab reaches the rows, Enter opens a conversation; Alt+1 goes back to the Inbox', async () => {
    const page = await ready();
    await page.keyboard.press('Alt+5');
    const today = page.getByRole('region', { name: 'Today', exact: true });
    await today.getByRole('region', { name: /^Needs a reply/ }).waitFor();
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press('Tab');
      if (await page.evaluate(() => document.activeElement?.closest('[aria-labelledby="today-needsReply"]') !== null)) break;
    }
    await page.keyboard.press('Enter');
    await settled(() => page.locator('.conversation-subject').textContent()).toBe('Welcome to the team');
    await page.keyboard.press('Alt+5');
    await page.getByRole('region', { name: 'Today', exact: true }).waitFor();
    await page.keyboard.press('Alt+1');
    await settled(() => page.getByRole('region', { name: 'Today', exact: true }).count()).toBe(0);
    await page.locator('.thread-row').first().waitFor();
  });

  it('the empty day; ten mailboxChanged within 60 ms ask for Today once', async () => {
    const page = await ready();
    await mock(page, "m.intel.today = 'empty';");
    await page.keyboard.press('Alt+5');
    const today = page.getByRole('region', { name: 'Today', exact: true });
    await today.getByText('Nothing needs you today').waitFor();
    await today.getByText('No replies owed, meetings, deadlines, trips or parcels.').waitFor();
    await keepScreenshot(page, 'intel-today-empty');
    const before = (await calls(page, 'today.get')).length;
    await mock(page, "for (let i = 0; i < 10; i++) m.emit({ kind: 'mailboxChanged', accountId: 'acc-personal' });");
    await settled(() => calls(page, 'today.get').then((c) => c.length)).toBe(before + 1);
    await page.waitForTimeout(400);
    expect((await calls(page, 'today.get')).length).toBe(before + 1);
  });

  it('Show Trip opens Today on the item, highlighted, with its trip at the top', async () => {
    const page = await ready('', { height: 520 });
    await row(page, 't-trip').click();
    await page.getByRole('button', { name: 'Show Trip' }).click();
    const focused = page.locator('.today-row[aria-current="true"]');
    await focused.waitFor();
    expect(await focused.getAttribute('data-item')).toBe('d-flight');
    expect(await calls(page, 'today.get')).toContainEqual({ focusItemId: 'd-flight' });
    await settled(() => page.evaluate(() => {
      const trip = document.querySelector('.today-trip')!.getBoundingClientRect().top;
      const pane = document.querySelector('.today-pane') as HTMLElement;
      // at the top, or as near it as the pane can scroll
      return Math.abs(trip - pane.getBoundingClientRect().top) < 4 || (pane.scrollTop > 0 && pane.scrollTop >= pane.scrollHeight - pane.clientHeight - 1);
    })).toBe(true);
  });

  it('the morning-brief notice counts through the plural forms and opens Today', async () => {
    const page = await ready();
    await mock(page, "m.emit({ kind: 'morningBrief', day: 'today', written: null, counts: { needsReply: 2, meetings: 0, deadlines: 0, waitingOn: 0, parcels: 1, trips: 0 } });");
    await page.getByText('Your Morning brief: 2 need a reply · 1 parcel arriving').waitFor();
    await page.getByRole('button', { name: 'Open Today' }).click();
    await page.getByRole('region', { name: 'Today', exact: true }).waitFor();
  });
});

describe('Ask your mailbox', () => {
  it('a question from the palette is asked as the dialog opens; only the cited sources show, and one opens its conversation', async () => {
    const page = await ready();
    await page.keyboard.press('Control+k');
    await settled(() => page.evaluate(() => document.activeElement?.getAttribute('role'))).toBe('combobox');
    await page.keyboard.type('when is the form due?');
    await page.getByRole('dialog', { name: 'Search and Commands' }).getByText('Ask your mailbox: “when is the form due?”').waitFor();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Ask your mailbox' });
    await dialog.getByRole('heading', { name: 'Answer' }).waitFor();
    expect(await calls(page, 'ai.ask')).toEqual([{ question: 'when is the form due?' }]);
    const sources = dialog.getByRole('region', { name: 'Sources' });
    await settled(() => sources.locator('.ask-source-number').allTextContents()).toEqual(['[1]', '[3]']);
    await keepScreenshot(page, 'intel-ask');
    expect(await seriousFindings(page, '.ask-dialog')).toEqual([]);
    await sources.getByRole('button').nth(1).click();
    await settled(() => page.getByRole('dialog', { name: 'Ask your mailbox' }).count()).toBe(0);
    await settled(() => page.locator('.conversation-subject').textContent()).not.toBe(null);
  });

  it('the search box asks a question on Enter, as its placeholder says, and still searches plain words', async () => {
    const page = await ready();
    const box = page.getByRole('searchbox', { name: 'Search mail' });
    expect(await box.getAttribute('placeholder')).toBe('Search mail, or ask your mailbox');
    for (const question of ['When is the form due?', 'who sent the deck']) {
      await box.click();
      await page.keyboard.type(question);
      await page.keyboard.press('Enter');
      const dialog = page.getByRole('dialog', { name: 'Ask your mailbox' });
      await dialog.getByRole('heading', { name: 'Answer' }).waitFor();
      expect(await dialog.getByRole('searchbox', { name: 'Ask your mailbox' }).inputValue()).toBe(question);
      expect((await calls(page, 'ai.ask')).at(-1)).toEqual({ question });
      await dialog.getByRole('button', { name: 'Done' }).click();
      await settled(() => page.getByRole('dialog', { name: 'Ask your mailbox' }).count()).toBe(0);
      expect(await box.inputValue()).toBe('');
    }
    await box.click();
    await page.keyboard.type('lunch');
    await page.keyboard.press('Enter');
    await settled(() => page.evaluate(() => document.activeElement?.getAttribute('role'))).toBe('listbox');
    await settled(async () => (await calls(page, 'search.local')).map((a: any) => a.query)).toContain('lunch');
    expect(await page.getByRole('dialog', { name: 'Ask your mailbox' }).count()).toBe(0);
    expect(await calls(page, 'ai.ask')).toHaveLength(2);
  });

  it('one question at a time; citations naming no listed source show the closest emails; Escape gives the focus back', async () => {
    const page = await ready();
    await mock(page, "m.intel.askAnswer = { state: 'written', text: '<script>x</script> see [99]', citations: [99, 0], isAnswered: true, writer: 'modelServer' }; window.__release = m.hold('ai.ask');");
    const rail = page.getByRole('button', { name: 'Ask your mailbox' }).first();
    await rail.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Ask your mailbox' });
    const field = dialog.getByRole('searchbox', { name: 'Ask your mailbox' });
    await field.fill('what is due?');
    await field.press('Enter');
    await dialog.getByText('Reading your mail…').waitFor();
    await field.press('Enter');
    await page.evaluate(() => (window as any).__release());
    await dialog.getByRole('region', { name: 'Closest emails' }).waitFor();
    expect(await calls(page, 'ai.ask')).toHaveLength(1);
    expect(await dialog.locator('.ask-text').textContent()).toBe('<script>x</script> see [99]');
    expect(await dialog.locator('.ask-source').count()).toBe(6);
    await page.keyboard.press('Escape');
    await settled(() => page.getByRole('dialog', { name: 'Ask your mailbox' }).count()).toBe(0);
    await settled(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Ask your mailbox');
  });

  it('with no engine, the emails that best match', async () => {
    const page = await ready('&noai');
    await mock(page, '');
    await page.getByRole('button', { name: 'Ask your mailbox' }).first().click();
    const dialog = page.getByRole('dialog', { name: 'Ask your mailbox' });
    await dialog.getByRole('searchbox').fill('lunch');
    await dialog.getByRole('searchbox').press('Enter');
    await dialog.getByText("Here are the emails that best match. (Answers need a model server on this computer, or a cloud model you've allowed.)").waitFor();
    await dialog.getByRole('heading', { name: 'No answer found' }).waitFor();
    expect(await dialog.locator('.badge').textContent()).toContain('On this computer');
  });
});
