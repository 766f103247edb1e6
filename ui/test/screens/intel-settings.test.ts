import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Locator, Page } from 'playwright-core';
import type { Server } from 'node:http';
import { classicLook, keepScreenshot, launchChromium, serveDist, Session, settled } from './harness';

// Settings › Intelligence against the simulated back end: the local server, the cloud key and its
// sheets, the uses, the writing instructions and the outside assistants.
let browser: Browser;
let server: Server;
let session: Session;
const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

beforeAll(async () => {
  let base: string;
  ({ url: base, server } = await serveDist());
  browser = await launchChromium();
  session = await Session.start(browser, base);
  await session.context.grantPermissions(['clipboard-read', 'clipboard-write']);
});
afterAll(async () => {
  await browser?.close();
  server?.close();
});

const mock = (page: Page, script: string) => page.evaluate((s) => new Function('m', s)((window as any).__quillmarchMock), script);
const state = <T>(page: Page, expression: string) => page.evaluate((e) => new Function('m', `return ${e}`)((window as any).__quillmarchMock), expression) as Promise<T>;
const calls = (page: Page, name: string) => page.evaluate((n) => (window as any).__quillmarchMock.calls.filter((c: any) => c.name === n).map((c: any) => c.args), name);

async function seriousFindings(page: Page, selector: string) {
  await page.evaluate(AXE);
  return (await page.evaluate(async (within) => {
    const result = await (window as any).axe.run(within, { resultTypes: ['violations'] });
    return result.violations.filter((v: any) => v.impact === 'serious' || v.impact === 'critical').map((v: any) => `${v.id}: ${v.nodes.map((n: any) => n.target.join(' ')).join(', ')}`);
  }, selector)) as string[];
}

// The Intelligence page, opened from the keyboard.
async function intelligence(extra = '', before = '') {
  const page = await session.open(`#mock&instant&platform=linux${extra}`, { storage: classicLook() });
  await page.locator('.thread-row').first().waitFor();
  if (before) await mock(page, before);
  await page.keyboard.press('Control+,');
  const dialog = page.getByRole('dialog', { name: 'Settings' });
  await dialog.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'Intelligence', exact: true }).click();
  await dialog.getByRole('heading', { name: 'Writing and summaries' }).waitFor();
  return { page, dialog };
}

const switchOf = (scope: Locator, name: string) => scope.getByRole('switch', { name, exact: true });

describe('the local model server', () => {
  it('tests the connection, lists the server models, and shows the background switches', async () => {
    const { page, dialog } = await intelligence();
    await dialog.getByRole('button', { name: 'Ollama' }).waitFor();
    expect(await dialog.getByRole('button', { name: 'Ollama' }).getAttribute('aria-pressed')).toBe('true');
    await settled(() => dialog.getByRole('combobox', { name: 'Model' }).locator('option').allTextContents()).toEqual(["Server's first", 'llama3.2', 'qwen2.5']);
    await dialog.getByRole('button', { name: 'Test Connection' }).click();
    await dialog.getByText(/^Connected to llama3\.2 · 0\.8/).waitFor();
    await dialog.getByRole('heading', { name: 'In the background' }).waitFor();
    await keepScreenshot(page, 'intel-settings-local');
    expect(await seriousFindings(page, '.settings-dialog')).toEqual([]);
  });

  it('engine off and no cloud key: no "In the background", and the reader offers no Summarize', async () => {
    const { page, dialog } = await intelligence('&noai');
    await dialog.getByText('Nothing is written for you.').waitFor();
    expect(await dialog.getByRole('heading', { name: 'In the background' }).count()).toBe(0);
    expect(await dialog.getByRole('textbox', { name: 'Server address' }).count()).toBe(0);
    await page.keyboard.press('Escape');
    await page.locator('.thread-row[data-id="t-files"]').click();
    await page.locator('.conversation-subject').waitFor();
    expect(await page.getByRole('button', { name: /^Summarize/ }).count()).toBe(0);
  });

  it('texts typed and left by closing Settings with Escape are saved; How you write keeps 500 characters', async () => {
    const { page, dialog } = await intelligence();
    const address = dialog.getByRole('textbox', { name: 'Server address' });
    await address.fill('http://127.0.0.1:1234/v1');
    const writing = dialog.getByRole('textbox', { name: 'How you write: tone, length, greeting, sign-off, language' });
    await writing.focus();
    await page.keyboard.insertText('é'.repeat(600));
    await settled(() => dialog.locator('.char-count').textContent()).toBe('500/500');
    await page.keyboard.press('Escape');
    await settled(() => page.getByRole('dialog', { name: 'Settings' }).count()).toBe(0);
    await settled(() => state(page, 'm.intel.settings.writingInstructions.length')).toBe(500);
    expect(await state(page, 'm.intel.settings.serverAddress')).toBe('http://127.0.0.1:1234/v1');
  });

  it('two switches flipped before the first answer are both stored', async () => {
    const { page, dialog } = await intelligence();
    await mock(page, "window.__release = m.hold('intelligence.setSettings');");
    await switchOf(dialog, 'Summaries').click();
    await switchOf(dialog, 'Suggested replies').click();
    await page.evaluate(() => (window as any).__release());
    await settled(() => state(page, '[m.intel.settings.writesSummaries, m.intel.settings.suggestsReplies]')).toEqual([false, false]);
    expect(await switchOf(dialog, 'Summaries').isChecked()).toBe(false);
    expect(await switchOf(dialog, 'Suggested replies').isChecked()).toBe(false);
  });
});

describe('the cloud model', () => {
  it('connects a key through the sheet by keyboard: blanks give the back end\'s message, the key is never shown or stored', async () => {
    const { page, dialog } = await intelligence();
    await dialog.getByRole('button', { name: 'Add Key…' }).focus();
    await page.keyboard.press('Enter');
    const sheet = page.getByRole('dialog', { name: 'Connect a cloud model?' });
    await sheet.waitFor();
    expect(await sheet.getByRole('button', { name: 'Connect' }).isDisabled()).toBe(true);
    expect(await seriousFindings(page, '.connect-sheet')).toEqual([]);
    await sheet.getByRole('combobox', { name: 'Provider' }).selectOption('openAI');
    const key = sheet.getByRole('textbox', { name: 'Paste your OpenAI API key' }).or(sheet.locator('input[type=password]'));
    await key.fill('sk-abc def');
    await key.press('Enter');
    await sheet.getByText("That doesn't look like an API key: it has spaces or line breaks in it. Copy it again from OpenAI.").waitFor();
    await sheet.getByRole('button', { name: 'Get a key from OpenAI' }).click();
    await settled(() => state(page, 'm.linksOpened')).toEqual(['https://platform.openai.com/api-keys']);
    await key.fill(' sk-live-5150 ');
    await key.press('Enter');
    await settled(() => page.getByRole('dialog', { name: 'Connect a cloud model?' }).count()).toBe(0);
    await dialog.getByText('Your key is kept on this computer. Quillmarch has no server in between.').waitFor();
    expect(await calls(page, 'cloud.connect')).toEqual([{ provider: 'openAI', key: 'sk-abc def' }, { provider: 'openAI', key: 'sk-live-5150' }]);
    const everywhere = await page.evaluate(() => document.body.innerHTML + JSON.stringify(localStorage) + [...document.querySelectorAll('input')].map((i) => i.value).join('|'));
    expect(everywhere).not.toContain('sk-live-5150');
    await dialog.getByRole('heading', { name: 'When you ask' }).waitFor();
    await keepScreenshot(page, 'intel-settings-cloud');
    expect(await seriousFindings(page, '.settings-dialog')).toEqual([]);
  });

  it('a custom provider connects with an address and no key, and takes a model field when it lists none', async () => {
    const { page, dialog } = await intelligence('&noai');
    await dialog.getByRole('button', { name: 'Add Key…' }).click();
    const sheet = page.getByRole('dialog', { name: 'Connect a cloud model?' });
    await sheet.getByRole('combobox', { name: 'Provider' }).selectOption('custom');
    const connect = sheet.getByRole('button', { name: 'Connect' });
    expect(await connect.isDisabled()).toBe(true);
    expect(await sheet.getByRole('button', { name: /^Get a key/ }).count()).toBe(0);
    expect(await sheet.getByRole('textbox', { name: 'Address' }).getAttribute('placeholder')).toMatch(/^https:\/\/[^/]*example\.com\/.*v1$/);
    await sheet.getByRole('textbox', { name: 'Name, such as Company AI' }).fill('House AI');
    await sheet.getByRole('textbox', { name: 'Address' }).fill('https://ai.house.example/v1');
    expect(await connect.isDisabled()).toBe(false);
    await connect.click();
    await sheet.getByText('This provider lists no models. Type the name of the one to use.').waitFor();
    await sheet.getByRole('textbox', { name: 'Model, if it lists none' }).fill('house-7b');
    await connect.click();
    await settled(() => page.getByRole('dialog', { name: 'Connect a cloud model?' }).count()).toBe(0);
    await dialog.getByText('House AI (ai.house.example)').waitFor();
    await dialog.getByText('Connected without a key. Quillmarch has no server in between.').waitFor();
    await dialog.getByRole('textbox', { name: 'Model' }).first().waitFor();
    expect(await calls(page, 'cloud.connect')).toContainEqual({ provider: 'custom', key: '', custom: { name: 'House AI', address: 'https://ai.house.example/v1' }, model: 'house-7b' });
  });

  it("the provider's last problem is shown in place of the key's note, with a warning", async () => {
    const { dialog } = await intelligence('&cloud=anthropic', "m.intel.cloud.problem = 'Anthropic is busy. Try again in a minute.';");
    await dialog.getByText('Anthropic is busy. Try again in a minute.').waitFor();
    expect(await dialog.getByText('Your key is kept on this computer. Quillmarch has no server in between.').count()).toBe(0);
  });

  it('"Meetings, tasks, travel and parcels": the consent sheet the first time, none after agreeing, off and on', async () => {
    const { page, dialog } = await intelligence('&cloud=anthropic');
    const detection = switchOf(dialog, 'Meetings, tasks, travel and parcels');
    await detection.focus();
    await page.keyboard.press('Space');
    const sheet = page.getByRole('dialog', { name: 'Send new mail to Claude without asking?' });
    await sheet.getByText('Each new message goes to Anthropic').waitFor();
    await keepScreenshot(page, 'intel-consent-sheet');
    expect(await seriousFindings(page, '.consent-sheet')).toEqual([]);
    await page.keyboard.press('Escape');
    await settled(() => sheet.count()).toBe(0);
    await settled(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Meetings, tasks, travel and parcels');
    expect(await detection.isChecked()).toBe(false);
    await page.keyboard.press('Space');
    await sheet.getByRole('combobox', { name: 'Daily limit' }).selectOption('200');
    await sheet.getByRole('button', { name: 'Turn On' }).click();
    await settled(() => detection.isChecked()).toBe(true);
    expect(await state(page, '[m.intel.cloud.onItsOwn, m.intel.cloud.dailyLimit]')).toEqual([['detection'], 200]);
    await detection.click();
    await settled(() => state(page, 'm.intel.cloud.onItsOwn')).toEqual([]);
    await detection.click();
    await settled(() => state(page, 'm.intel.cloud.onItsOwn')).toEqual(['detection']);
    expect(await page.getByRole('dialog', { name: 'Send new mail to Claude without asking?' }).count()).toBe(0);
  });

  it('two uses switched before the first answer are both stored; Remove asks first', async () => {
    const { page, dialog } = await intelligence('&cloud=anthropic');
    await mock(page, "window.__release = m.hold('cloud.setAccess');");
    await switchOf(dialog, 'Summarize').click();
    await switchOf(dialog, 'Draft with AI').click();
    await page.evaluate(() => (window as any).__release());
    await settled(() => state(page, 'm.intel.cloud.allowed')).toEqual(['rewrite', 'ask', 'writeRule']);
    await dialog.getByRole('button', { name: 'Remove', exact: true }).click();
    const question = page.getByRole('alertdialog', { name: 'Remove your Claude key?' });
    await question.getByRole('button', { name: 'Remove Key' }).click();
    await dialog.getByRole('button', { name: 'Add Key…' }).waitFor();
    expect(await state(page, 'm.intel.cloud')).toBeNull();
  });

  it('a status with an unknown provider and missing parts still renders', async () => {
    const { dialog } = await intelligence('', `const s = m.intel.status(); m.intel.status = () => ({ ...s, presets: null, uses: null, problem: 'The key was refused.',
      cloud: { ...s.cloud, provider: 'zeta', hasKey: true, custom: null, models: null, allowed: null, onItsOwn: null, agreed: null, excludedAccounts: null } });`);
    await dialog.getByText('Custom provider').first().waitFor();
    await dialog.getByText('The key was refused.').waitFor();
  });
});

describe('outside assistants', () => {
  it('asks before turning on, then shows the week, copies the snippet, and stores two account switches flipped at once', async () => {
    const { page, dialog } = await intelligence('', 'm.intel.assistants.isOn = false;');
    const on = switchOf(dialog, 'Let assistants read mail and save drafts');
    await dialog.getByText('Off. No app can reach your mail through Quillmarch.').waitFor();
    await on.click();
    const consent = page.getByRole('dialog', { name: 'Let outside assistants read your mail?' });
    await consent.getByRole('region', { name: "It can't" }).waitFor();
    expect(await seriousFindings(page, '.assistants-consent')).toEqual([]);
    await page.keyboard.press('Escape');
    await settled(() => consent.count()).toBe(0);
    expect(await on.isChecked()).toBe(false);
    await on.click();
    await consent.getByRole('button', { name: 'Turn On' }).click();
    await dialog.getByText(/^Claude Code read 3 conversations and searched or listed your mail once\. Last connected today at/).waitFor();
    await dialog.getByRole('button', { name: 'Copy' }).click();
    await dialog.getByRole('button', { name: 'Copied' }).waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toContain('"mcpServers"');
    await keepScreenshot(page, 'intel-assistants-on');
    await settled(() => dialog.getByRole('button', { name: 'Copy', exact: true }).count()).toBe(1);
    await mock(page, "window.__release = m.hold('assistants.set');");
    await switchOf(dialog, 'Ana López').click();
    await switchOf(dialog, 'Ana at work').click();
    await page.evaluate(() => (window as any).__release());
    await settled(() => state(page, 'm.intel.assistants.excludedAccounts.length')).toBe(2);
    expect(await state(page, 'm.intel.assistants.isOn')).toBe(true);
  });
});
