import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Bridge } from '../bridge/backend';
import { NoticeStore } from '../bridge/notices';
import { createBridge } from '../bridge/backend';
import { createMockTransport, mockOptions } from '../mock/transport';
import { IntelController, TODAY_PAUSE_MS } from './controller';
import { briefNoticeText, isolate, itemDetailExtra, providerInfo, shownSources, tripDates, type AskView } from './model';
import { assistantsWeekText } from './week';

// A bridge whose answers the test releases one by one, in any order.
function heldBridge() {
  const calls: { name: string; args: unknown; answer(value: unknown): void; fail(message: string): void }[] = [];
  const bridge = {
    call: (name: string, args: unknown = null) =>
      new Promise((resolve, reject) => calls.push({ name, args, answer: resolve, fail: (message) => reject({ message, help: null }) })),
    subscribe: () => () => {},
    windowOp: () => {},
  } as unknown as Bridge;
  const next = (name: string) => {
    const at = calls.findIndex((c) => c.name === name);
    if (at < 0) throw new Error(`no pending ${name}; pending: ${calls.map((c) => c.name).join(', ')}`);
    return calls.splice(at, 1)[0]!;
  };
  return { bridge, calls, next };
}

const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

const status = (over: Record<string, unknown> = {}) => ({
  settings: { engine: 'localServer', serverAddress: 'http://127.0.0.1:11434/v1', model: '', writesSummaries: true, suggestsReplies: true, writingInstructions: '' },
  cloud: {
    provider: 'openAI', hasKey: true, hasSavedKey: true, custom: null, model: '', defaultModel: 'gpt', modelOnItsOwn: '', defaultModelOnItsOwn: 'gpt',
    models: [], allowed: ['summarize', 'draft'], onItsOwn: [], agreed: [], excludedAccounts: [], dailyLimit: 100,
  },
  problem: null,
  engineAvailable: true,
  uses: [{ use: 'summarize', writer: 'openAI' }, { use: 'ask', writer: null }],
  presets: [],
  ...over,
});

describe('the morning-brief notice', () => {
  const counts = (c: Record<string, number>) => ({ needsReply: 0, meetings: 0, deadlines: 0, waitingOn: 0, parcels: 0, trips: 0, ...c });
  it.each([
    ['2 replies and 1 parcel, no text', { written: null, counts: counts({ needsReply: 2, parcels: 1 }) }, 'Your Morning brief: 2 need a reply · 1 parcel arriving'],
    ['every count, in order', { written: null, counts: counts({ trips: 1, waitingOn: 3, deadlines: 1, meetings: 2, needsReply: 1, parcels: 2 }) },
      'Your Morning brief: 1 needs a reply · 2 meetings today · 1 deadline this week · waiting on 3 · 2 parcels arriving · 1 trip coming up'],
    ['nothing at all', { written: null, counts: counts({}) }, 'Your Morning brief'],
    ['the written text wins over the counts', { written: 'Ben needs the form.', counts: counts({ needsReply: 4 }) }, 'Your Morning brief: Ben needs the form.'],
    ['blank written text falls back to the counts', { written: '  ', counts: counts({ meetings: 1 }) }, 'Your Morning brief: 1 meeting today'],
    ['counts that are not numbers are left out', { written: null, counts: { needsReply: '3', parcels: -1, trips: Number.NaN } }, 'Your Morning brief'],
  ])('%s', (_name, event, text) => expect(briefNoticeText(event)).toBe(text));
});

describe('the sources an answer shows', () => {
  const sources = [1, 2, 3, 4, 5, 6].map((index) => ({ index, threadId: `t${index}`, subject: `S${index}`, from: 'Ben', dateMs: 0 }));
  const written = (citations: number[], isAnswered = true): AskView => ({ answer: { state: 'written', text: 'x', citations, isAnswered, writer: 'modelServer' }, sources });
  it.each([
    ['citing 1 and 3 of six', written([1, 3]), ['t1', 't3'], 'Sources'],
    ['citing nothing', written([]), ['t1', 't2', 't3', 't4', 't5', 't6'], 'Sources'],
    ['citing only numbers out of range', written([0, 7, 99]), ['t1', 't2', 't3', 't4', 't5', 't6'], 'Closest emails'],
    ['10,000 citations, one of them listed', written([...Array(9_999).fill(4_000), 2]), ['t2'], 'Sources'],
    ['repeats count once', written([3, 3, 3]), ['t3'], 'Sources'],
    ['written but not answered', written([2], false), ['t2'], 'Closest emails'],
    ['nothing could be written', { answer: { state: 'unavailable' }, sources } as AskView, ['t1', 't2', 't3', 't4', 't5', 't6'], 'Closest emails'],
  ])('%s', (_name, view, ids, heading) => {
    const shown = shownSources(view);
    expect(shown.sources.map((s) => s.threadId)).toEqual(ids);
    expect(shown.heading).toBe(heading);
  });
});

describe('provider names and outside text', () => {
  it.each([
    ['anthropic', null, ['Claude', 'Anthropic', 'Claude (Anthropic)']],
    ['gemini', null, ['Gemini', 'Google', 'Gemini (Google)']],
    ['custom', { name: 'Company AI', host: 'ai.company.example' }, ['Company AI', 'Company AI', 'Company AI (ai.company.example)']],
    ['custom', { name: '  ', host: '' }, ['Custom provider', 'Custom provider', 'Custom provider']],
    ['zeta', null, ['Custom provider', 'Custom provider', 'Custom provider']],
    [null, null, ['Custom provider', 'Custom provider', 'Custom provider']],
  ])('%s %j', (provider, custom, [short, vendor, display]) => {
    expect(providerInfo(provider, custom)).toMatchObject({ short, vendor, display });
  });

  it('every provider but custom has its own https key page', () => {
    for (const id of ['anthropic', 'openAI', 'gemini', 'mistral', 'deepSeek']) expect(providerInfo(id).keyPage).toMatch(/^https:\/\//);
    expect(providerInfo('custom').keyPage).toBeNull();
  });

  it('isolates a name with direction controls, and only such names', () => {
    expect(isolate('Claude Code')).toBe('Claude Code');
    expect(isolate('evil\u202Eedoc')).toBe('\u2068evil\u202Eedoc\u2069');
    expect(assistantsWeekText({ week: [{ client: '\u202Eabc', conversations: 1, lookups: 0, drafts: 1 }], lastConnectedMs: null })).toBe('\u2068\u202Eabc\u2069 read 1 conversation and saved 1 draft.');
  });
});

describe("Today's rows", () => {
  it.each([
    ['a flight shows the detail with the route', { kind: 'flight', details: ['Seat 12A', 'Zurich → London'], location: 'Gate 4' }, 'Zurich → London'],
    ['a train without a route shows none', { kind: 'train', details: ['Coach 5'], location: 'Platform 2' }, null],
    ['a delivery skips the tracking number', { kind: 'delivery', details: ['Tracking 1Z99', 'From the Paper Shop'], location: null }, 'From the Paper Shop'],
    ['a meeting shows its location', { kind: 'meeting', details: ['Agenda'], location: 'Room 4' }, 'Room 4'],
    ['a task without a location shows nothing', { kind: 'task', details: [], location: '  ' }, null],
  ])('%s', (_name, item, extra) => expect(itemDetailExtra(item as never)).toBe(extra));

  it('a trip within one day shows one date, else start – end', () => {
    const day = new Date(2026, 5, 12, 8).getTime();
    expect(tripDates(day, day + 3_600_000)).not.toContain('–');
    expect(tripDates(day, day + 2 * 86_400_000)).toContain(' – ');
  });
});

describe('the intelligence controller', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('keeps insights of a conversation that arrive after another opened, without showing them for the open one', async () => {
    const { bridge, next } = heldBridge();
    let open = 'A';
    const intel = new IntelController(bridge, { openId: () => open });
    void intel.loadInsights('A');
    open = 'B';
    void intel.loadInsights('B');
    next('ai.insights').answer(null); // A's stored answer is late: it arrives after B was asked for
    await flush();
    next('ai.insights').answer({ threadId: 'B', oneLine: 'B line', bullets: [], suggestedReplies: [], writer: 'modelServer', isCurrent: true });
    await flush();
    next('ai.summarize').answer({ threadId: 'A', oneLine: 'A line', bullets: ['a'], suggestedReplies: [], writer: 'modelServer', isCurrent: true });
    await flush();
    expect(intel.get().insights.A?.oneLine).toBe('A line');
    expect(intel.get().insights.B?.oneLine).toBe('B line');
  });

  it('asks the open conversation again on insightsChanged, and no other', async () => {
    const { bridge, calls } = heldBridge();
    const intel = new IntelController(bridge, { openId: () => 'B' });
    intel.route({ kind: 'insightsChanged', threadIds: ['A'] });
    expect(calls).toHaveLength(0);
    intel.route({ kind: 'insightsChanged', threadIds: ['A', 'B'] });
    expect(calls.map((c) => [c.name, c.args])).toEqual([['ai.insights', { id: 'B' }]]);
  });

  it('ten mailboxChanged within 60 ms while Today is open ask for Today once; none while it is closed', async () => {
    const { bridge, calls } = heldBridge();
    let today = { open: true, focusItemId: 'd-1' as string | null };
    const intel = new IntelController(bridge, { today: () => today });
    for (let i = 0; i < 10; i++) {
      intel.route({ kind: 'mailboxChanged', accountId: 'a' });
      vi.advanceTimersByTime(6);
    }
    vi.advanceTimersByTime(TODAY_PAUSE_MS);
    expect(calls.map((c) => [c.name, c.args])).toEqual([['today.get', { focusItemId: 'd-1' }]]);
    today = { open: false, focusItemId: null };
    intel.route({ kind: 'mailboxChanged', accountId: 'a' });
    vi.advanceTimersByTime(TODAY_PAUSE_MS * 2);
    expect(calls).toHaveLength(1);
  });

  it('only the newest Today counts, and a notWritten summary starts one brief; another asked meanwhile is ignored', async () => {
    const { bridge, calls, next } = heldBridge();
    const intel = new IntelController(bridge);
    void intel.loadToday(null);
    void intel.loadToday(null);
    const [older, newer] = [next('today.get'), next('today.get')];
    newer.answer({ sections: [], trips: [], summary: { state: 'notWritten' }, builtAtMs: 2 });
    await flush();
    older.answer({ sections: [{ kind: 'parcels', threads: [], items: [], itemThreadIds: [], total: 1 }], trips: [], summary: { state: 'notWritten' }, builtAtMs: 1 });
    await flush();
    expect(intel.get().today?.builtAtMs).toBe(2);
    expect(intel.get().writingBrief).toBe(true);
    void intel.refreshBrief();
    void intel.writeBrief(false);
    expect(calls.filter((c) => c.name === 'today.writeBrief')).toHaveLength(1);
    next('today.writeBrief').answer({ state: 'ready', lines: [{ text: 'L', threadIds: ['t'] }], writer: 'modelServer', writtenAtMs: 3 });
    await flush();
    expect(intel.get()).toMatchObject({ writingBrief: false, today: { summary: { state: 'ready' } } });
  });

  it('a brief that fails leaves the summary failed; a Today that fails keeps the previous one and tells', async () => {
    const { bridge, next } = heldBridge();
    const notices = new NoticeStore();
    const intel = new IntelController(bridge, { notices });
    void intel.loadToday(null);
    next('today.get').answer({ sections: [], trips: [], summary: { state: 'ready', lines: [], writer: null, writtenAtMs: 1 }, builtAtMs: 1 });
    await flush();
    void intel.refreshBrief();
    next('today.writeBrief').fail('The model server is not running.');
    await flush();
    expect(intel.get().today?.summary.state).toBe('failed');
    void intel.loadToday(null);
    next('today.get').fail('The store is busy.');
    await flush();
    expect(intel.get().today?.builtAtMs).toBe(1);
    expect(notices.get()?.message).toBe('The store is busy.');
  });

  it('a morningBrief event shows its notice for 12 seconds with Open Today', () => {
    const notices = new NoticeStore();
    const intel = new IntelController(heldBridge().bridge, { notices });
    intel.route({ kind: 'morningBrief', day: 'today', written: null, counts: { needsReply: 2, meetings: 0, deadlines: 0, waitingOn: 0, parcels: 1, trips: 0 } });
    expect(notices.get()).toMatchObject({ message: 'Your Morning brief: 2 need a reply · 1 parcel arriving', action: { kind: 'today' }, seconds: 12 });
  });

  it('summarize marks the conversation while it runs, and a failure tells and removes the mark', async () => {
    const { bridge, next } = heldBridge();
    const notices = new NoticeStore();
    const intel = new IntelController(bridge, { notices });
    void intel.summarize('A');
    expect(intel.get().summarizing).toEqual(['A']);
    next('ai.summarize').fail('Summaries need a model server.');
    await flush();
    expect(intel.get().summarizing).toEqual([]);
    expect(notices.get()?.message).toBe('Summaries need a model server.');
  });

  it('a status that fails to load keeps the old one; writers come from the status', async () => {
    const { bridge, next } = heldBridge();
    const intel = new IntelController(bridge);
    void intel.loadStatus();
    next('intelligence.status').answer(status());
    await flush();
    void intel.loadStatus();
    next('intelligence.status').fail('gone');
    await flush();
    expect(intel.writer('summarize')).toBe('openAI');
    expect(intel.writer('ask')).toBeNull();
    expect(intel.writerLabel('openAI')).toBe('OpenAI');
    expect(intel.writerLabel('modelServer')).toBe('On this PC');
  });

  it.each([
    ['intelligence.setSettings', 'settings', [{ writesSummaries: false }, { suggestsReplies: false }], { writesSummaries: false, suggestsReplies: false }],
    ['cloud.setAccess', 'access', [{ allowed: ['draft'] }, { dailyLimit: 500 }], { allowed: ['draft'], dailyLimit: 500 }],
  ] as const)('%s: a second change made before the first answer keeps the first', async (command, writer, patches, both) => {
    const { bridge, calls, next } = heldBridge();
    const intel = new IntelController(bridge);
    intel.setStatus(status() as never);
    void intel[writer].patch(patches[0] as never);
    void intel[writer].patch(patches[1] as never);
    next(command).answer(status());
    await flush();
    const second = calls.find((c) => c.name === command)!;
    expect(second.args).toMatchObject(both);
    second.answer(status({ engineAvailable: false }));
    await flush();
    expect(intel.get().status?.engineAvailable).toBe(false);
  });
});

describe('the simulated back end', () => {
  it('answers with the engine off and no key: nothing may write, Today unavailable to write', async () => {
    const { handle } = createMockTransport(mockOptions(new URLSearchParams('mock&instant&noai')));
    const bridge = createBridge(handle);
    const s = await bridge.call<{ uses: { writer: string | null }[] }>('intelligence.status');
    expect(s.uses.every((u) => u.writer === null)).toBe(true);
    expect(await bridge.call('today.writeBrief', { force: false })).toEqual({ state: 'unavailable' });
    expect(((await bridge.call('ai.ask', { question: 'when?' })) as AskView).answer).toEqual({ state: 'unavailable' });
  });
});
