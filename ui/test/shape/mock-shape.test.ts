import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { describe, expect, it } from 'vitest';
import { createMockTransport, mockOptions } from '../../src/mock/transport';
import { shapeDifferences } from '../../src/mock/shape';

// The simulated back end's answers must have the shape of the real records. The developer tool
// writes sample records of the back end's writers ("qm-dev records write <command>" prints the
// JSON answer of that command for a small sample). Until that tool is in the build, QM_DEV is not
// set and this comparison is skipped; ctest sets it to the tool's path.
const QM_DEV = process.env.QM_DEV;
// Run without blocking: the test worker must keep answering the runner while the tool starts.
const run = promisify(execFile);
const COMMANDS = ['app.info', 'desktop.get', 'desktop.set', 'desktop.makeDefaultMailApp', 'updates.check', 'sidebar.get'];
// Commands whose simulated answer depends on what they are asked about.
const ASKED: [string, unknown][] = [
  ['categories.list', null],
  ['identities.list', null],
  ['accounts.presets', null],
  ['accounts.settings', { id: '6F1C2A4E-5B7D-4C3A-9E21-0A1B2C3D4E5F' }],
  ['invite.respond', { messageId: 'm-invite', answer: 'accepted' }],
  ['calendar.add', { itemId: 'd-form' }],
  ['thread.detections', { id: 't-invite' }],
  ['thread.detections', { id: 't-trip' }],
  ['thread.detections', { id: 't-phish' }],
  ['images.failures', { id: 'm-welcome-3' }],
];

describe.skipIf(!QM_DEV)('the simulated back end against the real records', () => {
  const { engine } = createMockTransport(mockOptions(new URLSearchParams('mock&instant')));
  it.each(COMMANDS)('%s', async (name) => {
    const { stdout } = await run(QM_DEV!, ['records', 'write', name], { encoding: 'utf8' });
    const real = JSON.parse(stdout);
    const args = name === 'desktop.set' ? engine.desktop.settings : null;
    const mock = await engine.handle(name, args);
    expect(shapeDifferences(mock, real)).toEqual([]);
    // The test build's qm-dev runs under the sanitizers and starts slowly on a loaded machine.
  }, 120_000);
  it.each(ASKED)('%s %j', async (name, args) => {
    const { stdout } = await run(QM_DEV!, ['records', 'write', name], { encoding: 'utf8' });
    const mock = await engine.handle(name, args);
    expect(shapeDifferences(mock, JSON.parse(stdout))).toEqual([]);
  }, 120_000);
});

// The compose commands, each answered for a draft the simulated back end started.
describe.skipIf(!QM_DEV)('the simulated compose commands against the real records', () => {
  const { engine } = createMockTransport(mockOptions(new URLSearchParams('mock&instant')));
  const real = async (name: string) => JSON.parse((await run(QM_DEV!, ['records', 'write', name], { encoding: 'utf8' })).stdout);
  it('every answer has the back end\'s shape', async () => {
    const draft = (await engine.handle('compose.start', { kind: 'reply', threadId: 't-welcome' })) as { id: string };
    engine.compose.checks = [{ check: 'attachment', title: 'T', detail: 'D', recipients: ['a@x.org'] }];
    engine.compose.marks.set(draft.id, { client: 'Helper', neverWrittenTo: ['a@x.org'] });
    const answers: [string, unknown][] = [
      ['compose.start', draft],
      ['compose.open', await engine.handle('compose.open', { id: draft.id })],
      ['compose.attach', await engine.handle('compose.attach', { draftId: draft.id, filename: 'a.txt', mimeType: 'text/plain', dataBase64: 'aGk=', inline: false })],
      ['compose.checks', await engine.handle('compose.checks', draft)],
      ['compose.send', await engine.handle('compose.send', { draft, archiveThread: true })],
      ['outbox.list', await engine.handle('outbox.list', null)],
      ['compose.undoSend', await engine.handle('compose.undoSend', { id: draft.id })],
      ['settings.compose', await engine.handle('settings.compose', null)],
      ['templates.list', await engine.handle('templates.list', null)],
      ['contacts.search', await engine.handle('contacts.search', { text: 'b', limit: 6 })],
      ['assistants.mark', await engine.handle('assistants.mark', { draftId: draft.id })],
      ['intelligence.status', await engine.handle('intelligence.status', null)],
    ];
    for (const [name, mock] of answers) expect([name, shapeDifferences(mock, await real(name))]).toEqual([name, []]);
  }, 300_000);
});


// The hygiene and settings commands, each answered for something the simulated back end holds.
describe.skipIf(!QM_DEV)('the simulated hygiene and settings commands against the real records', () => {
  const { engine } = createMockTransport(mockOptions(new URLSearchParams('mock&instant')));
  const real = async (name: string) => JSON.parse((await run(QM_DEV!, ['records', 'write', name], { encoding: 'utf8' })).stdout);
  it('every answer has the back end\'s shape', async () => {
    const rule = await engine.handle('rules.fromSender', { id: 't-welcome' });
    await engine.handle('rules.save', { rules: [rule] });
    const ben = (engine.hygiene.subscriptions[0] as { key: string; accountId: string });
    const answers: [string, unknown][] = [
      ['triage.mute', await engine.handle('triage.mute', { threadIds: ['t-self'] })],
      ['triage.block', await engine.handle('triage.block', { threadIds: ['t-german'] })],
      ['subscriptions.list', await engine.handle('subscriptions.list', null)],
      ['subscriptions.forThread', await engine.handle('subscriptions.forThread', { id: 't-welcome' })],
      ['subscriptions.unsubscribe', await engine.handle('subscriptions.unsubscribe', { key: ben.key, accountId: ben.accountId, archiveAll: true })],
      // The sample writer shows a tagged union by its first kind ("none"): a built-in category has it.
      ['categories.editor', await engine.handle('categories.editor', { id: 'cat-promotions' })],
      ['categories.remove', await engine.handle('categories.remove', { threadIds: ['t-welcome'], categoryId: 'cat-invoices' })],
      // A new category sorts as "waiting", which carries byDescription; its other members are checked here.
      ['categories.save', { ...(await engine.handle('categories.save', { name: 'Trips', symbol: 'airplane', definition: '', field: 'from', value: '' }) as object), sorting: { kind: 'none' } }],
      ['rules.list', await engine.handle('rules.list', null)],
      ['rules.fromSender', rule],
      ['rules.preview', await engine.handle('rules.preview', { rule, limit: 8 })],
      ['rules.suggest', await engine.handle('rules.suggest', { text: 'archive mail from ben@mail.example' })],
      ['settings.hygiene', await engine.handle('settings.hygiene', null)],
      ['waiting.stop', await engine.handle('waiting.stop', { threadIds: ['t-files'] })],
      ['senders.setNotifications', await engine.handle('senders.setNotifications', { threadId: 't-files', on: true })],
      ['senders.notifications', await engine.handle('senders.notifications', null)],
      ['privacy.week', await engine.handle('privacy.week', null)],
      ['settings.remoteImages', await engine.handle('settings.remoteImages', null)],
      ['settings.morningBrief', await engine.handle('settings.morningBrief', null)],
      ['intelligence.receipt', await engine.handle('intelligence.receipt', null)],
      ['assistants.get', await engine.handle('assistants.get', null)],
      ['app.about', await engine.handle('app.about', null)],
    ];
    for (const [name, mock] of answers) expect([name, shapeDifferences(mock, await real(name))]).toEqual([name, []]);
  }, 300_000);
});

// The model commands, each answered for something the simulated back end holds. Answers whose
// sample shows only one case of a tagged record (the brief, the ask answer) are also handed to the
// back end's own writer, which must read them and write them back with the same members.
describe.skipIf(!QM_DEV)('the simulated model commands against the real records', () => {
  const { engine } = createMockTransport(mockOptions(new URLSearchParams('mock&instant&cloud=openAI')));
  const real = async (name: string, given?: unknown) =>
    JSON.parse((await run(QM_DEV!, ['records', 'write', name, ...(given === undefined ? [] : [JSON.stringify(given)])], { encoding: 'utf8' })).stdout);
  it('every answer has the back end\'s shape', async () => {
    const status = await engine.handle('intelligence.status', null) as { settings: unknown };
    const answers: [string, unknown][] = [
      ['intelligence.status', status],
      ['intelligence.setSettings', await engine.handle('intelligence.setSettings', status.settings)],
      ['intelligence.serverModels', await engine.handle('intelligence.serverModels', { address: 'http://127.0.0.1:11434/v1' })],
      ['intelligence.testServer', await engine.handle('intelligence.testServer', status.settings)],
      ['cloud.setAccess', await engine.handle('cloud.setAccess', { model: '', modelOnItsOwn: '', allowed: ['ask'], onItsOwn: ['detection'], excludedAccounts: [], dailyLimit: 200 })],
      ['cloud.test', await engine.handle('cloud.test', null)],
      ['cloud.reloadModels', await engine.handle('cloud.reloadModels', null)],
      ['ai.insights', await engine.handle('ai.insights', { id: 't-welcome' })],
      ['ai.summarize', await engine.handle('ai.summarize', { threadId: 't-files', force: true })],
      ['today.get', await engine.handle('today.get', { focusItemId: 'd-flight' })],
      ['ai.ask', await engine.handle('ai.ask', { question: 'when is the form due?' })],
      ['assistants.set', await engine.handle('assistants.set', { isOn: true, excludedAccounts: ['x'] })],
      ['cloud.connect', await engine.handle('cloud.connect', { provider: 'custom', key: '', custom: { name: 'House', address: 'https://ai.house.example/v1' }, model: 'm' })],
      ['cloud.remove', await engine.handle('cloud.remove', null)],
    ];
    for (const [name, mock] of answers) expect([name, shapeDifferences(mock, await real(name))]).toEqual([name, []]);
    const brief = await engine.handle('today.writeBrief', { force: true });
    expect(shapeDifferences(brief, await real('today.writeBrief', brief))).toEqual([]);
    for (const answer of [{ state: 'nothingFound', cloud: 'openAI' }, { state: 'unavailable' }, { state: 'failed', reason: null }]) {
      const view = { answer, sources: [] };
      expect(shapeDifferences(view, await real('ai.ask', view))).toEqual([]);
    }
  }, 300_000);
});
