import type { AppEvent } from '../bridge/backend';
import type { MockMail } from './mailHandlers';
import type { MockOptions } from './options';

// The simulated back end's model features: the intelligence status with its local server and
// cloud key, each conversation's insights, Today with its brief, Ask your mailbox, the usage
// receipt and the outside assistants. Answers follow the back end's records
// (IntelligenceStatusView, ThreadInsightsView, TodayView, BriefView, AskView, AssistantsView).

type Handler = (args: unknown) => unknown;
type Args = Record<string, unknown>;

const fail = (message: string, help: string | null = null) => {
  throw { message, help };
};

const HOUR = 3_600_000;
const DAY = 24 * HOUR;
const ASKED = ['summarize', 'draft', 'rewrite', 'ask', 'writeRule'];
const ALL_USES = [...ASKED, 'summaries', 'detection', 'waitingOn', 'morningBrief'];
const PROVIDERS: Record<string, { vendor: string; models: { id: string; name: string }[] }> = {
  anthropic: { vendor: 'Anthropic', models: [{ id: 'claude-sonnet', name: 'Claude Sonnet' }, { id: 'claude-haiku', name: 'Claude Haiku' }] },
  openAI: { vendor: 'OpenAI', models: [{ id: 'gpt-mini', name: 'GPT mini' }, { id: 'gpt-large', name: 'GPT large' }] },
  gemini: { vendor: 'Google', models: [{ id: 'gemini-flash', name: 'Gemini Flash' }] },
  mistral: { vendor: 'Mistral AI', models: [{ id: 'mistral-small', name: 'Mistral Small' }] },
  deepSeek: { vendor: 'DeepSeek', models: [{ id: 'deepseek-chat', name: 'DeepSeek Chat' }] },
  custom: { vendor: '', models: [] },
};

export interface MockCloud {
  provider: string;
  hasSavedKey: boolean;
  custom: { name: string; address: string; host: string } | null;
  model: string;
  modelOnItsOwn: string;
  models: { id: string; name: string }[];
  allowed: string[];
  onItsOwn: string[];
  agreed: string[];
  excludedAccounts: string[];
  dailyLimit: number;
  problem: string | null;
}

const dayStart = (now: number, days: number) => {
  const d = new Date(now);
  d.setHours(0, 0, 0, 0);
  d.setDate(d.getDate() + days);
  return d.getTime();
};

const item = (id: string, kind: string, title: string, startMs: number | null, extra: Args = {}) => ({
  id, kind, title, startMs, endMs: null, isAllDay: false, timeZone: null, location: null, videoLink: null, deliveryStatus: null,
  details: [] as string[], messageId: 'm-trip', addedAtMs: null, ...extra,
});

export class MockIntel {
  settings = { engine: 'localServer', serverAddress: 'http://127.0.0.1:11434/v1', model: '', writesSummaries: true, suggestsReplies: true, writingInstructions: '' };
  serverModels = ['llama3.2', 'qwen2.5'];
  cloud: MockCloud | null = null;
  insights = new Map<string, Args>();
  brief: Args = { state: 'notWritten' };
  // Today's size: the sample lists, none at all, or `rows` rows in each section and five trips.
  today: 'sample' | 'empty' | { rows: number } = 'sample';
  // The next answer of "ai.ask" (else one worked out from the question).
  askAnswer: Args | null = null;
  assistants = {
    supported: true, isOn: true, excludedAccounts: [] as string[], startProblem: null as string | null,
    snippet: '{\n  "mcpServers": {\n    "quillmarch": { "command": "quillmarch", "args": ["--mcp"] }\n  }\n}',
    week: [{ client: 'Claude Code', conversations: 3, lookups: 1, drafts: 0 }], lastConnectedMs: null as number | null, totalReads: 4,
  };

  constructor(private readonly mail: MockMail, options: MockOptions, private readonly composeWriter: () => string | null | undefined) {
    if (options.intelligence === 'none') this.settings.engine = 'off';
    if (options.cloud) this.connect(options.cloud, 'sk-sample', null);
    // An hour ago, but never before today began: the sample reads "today" at any time of day.
    this.assistants.lastConnectedMs = Math.max(mail.now - HOUR, new Date(mail.now).setHours(0, 0, 0, 0));
    if (!options.empty) {
      this.insights.set('t-welcome', {
        threadId: 't-welcome', oneLine: 'Ben welcomes you aboard and will see you on Monday.',
        bullets: ['The first steps are in his first message.', 'You start on Monday.'],
        suggestedReplies: ['See you on Monday!', 'Thanks, Ben.', 'Could we meet on Tuesday instead?'], writer: 'modelServer', isCurrent: true,
      });
    }
  }

  connect(provider: string, key: string, custom: { name: string; address: string } | null, model = ''): void {
    const host = custom ? new URL(custom.address).host : '';
    this.cloud = {
      provider, hasSavedKey: key !== '', custom: custom ? { name: custom.name || host, address: custom.address, host } : null,
      model: model || '', modelOnItsOwn: '', models: PROVIDERS[provider]?.models.map((m) => ({ ...m })) ?? [],
      allowed: [...ASKED], onItsOwn: [], agreed: [], excludedAccounts: [], dailyLimit: 100, problem: null,
    };
  }

  writer(use: string): string | null {
    const compose = this.composeWriter();
    if (compose !== undefined) return ['draft', 'rewrite', 'summarize'].includes(use) ? compose : null;
    const c = this.cloud;
    if (c && (ASKED.includes(use) ? c.allowed : c.onItsOwn).includes(use)) return c.provider;
    return this.settings.engine === 'localServer' ? 'modelServer' : null;
  }

  status() {
    const c = this.cloud;
    const defaultModel = c ? (PROVIDERS[c.provider]?.models[0]?.id ?? '') : '';
    return {
      settings: { ...this.settings },
      cloud: {
        provider: c?.provider ?? null, hasKey: c !== null, hasSavedKey: c?.hasSavedKey ?? false, custom: c?.custom ?? null,
        model: c?.model ?? '', defaultModel, modelOnItsOwn: c?.modelOnItsOwn ?? '', defaultModelOnItsOwn: defaultModel,
        models: c?.models ?? [], allowed: c?.allowed ?? [], onItsOwn: c?.onItsOwn ?? [], agreed: c?.agreed ?? [],
        excludedAccounts: c?.excludedAccounts ?? [], dailyLimit: c?.dailyLimit ?? 100,
      },
      problem: c?.problem ?? null,
      engineAvailable: this.settings.engine === 'localServer',
      uses: ALL_USES.map((use) => ({ use, writer: this.writer(use) })),
      presets: [{ name: 'Ollama', address: 'http://127.0.0.1:11434/v1' }, { name: 'LM Studio', address: 'http://127.0.0.1:1234/v1' }],
    };
  }

  todayView(focusItemId: string | null) {
    const now = this.mail.now;
    const rows = this.mail.threads.filter((t) => t.role === 'inbox' && !t.isPhishing).map((t) => this.mail.summary(t));
    const waiting = (row: (typeof rows)[number], days: number) => ({ ...row, hygiene: { ...(row.hygiene ?? { categoryId: 'cat-primary', userCategoryIds: [], isMuted: false }), waitingSinceMs: now - days * DAY } });
    if (this.today === 'empty' || rows.length === 0) return { sections: [], trips: [], summary: { ...this.brief }, builtAtMs: now };
    if (typeof this.today === 'object') {
      const n = this.today.rows;
      const many = (kind: string) => ({
        kind, threads: Array.from({ length: Math.ceil(n / 2) }, (_, i) => ({ ...rows[i % rows.length]!, id: `${kind}-t${i}`, subject: `${kind} conversation ${i}` })),
        items: Array.from({ length: Math.floor(n / 2) }, (_, i) => item(`${kind}-i${i}`, 'task', `${kind} item ${i}`, now + i * HOUR)),
        itemThreadIds: Array.from({ length: Math.floor(n / 2) }, () => rows[0]!.id), total: n + 10,
      });
      return {
        sections: ['needsReply', 'waitingOn', 'meetings', 'deadlines', 'parcels'].map(many),
        trips: Array.from({ length: 5 }, (_, i) => ({
          id: `trip-${i}`, title: `Trip ${i}`, startMs: dayStart(now, 3 + i * 7), endMs: dayStart(now, 5 + i * 7),
          items: [item(`trip-${i}-flight`, 'flight', `Flight ${i}`, dayStart(now, 3 + i * 7) + 7 * HOUR, { details: ['Zurich → London'] })], threadIds: [rows[0]!.id],
        })),
        summary: { ...this.brief }, builtAtMs: now,
      };
    }
    const byId = (id: string) => rows.find((r) => r.id === id);
    const some = (...ids: string[]) => ids.map(byId).filter((r): r is NonNullable<typeof r> => r !== undefined);
    const sections = [
      { kind: 'needsReply', threads: some('t-welcome', 't-german'), items: [], itemThreadIds: [], total: 2 },
      { kind: 'waitingOn', threads: some('t-files').map((r) => waiting(r, 3)), items: [], itemThreadIds: [], total: 4 },
      { kind: 'meetings', threads: [], items: [item('d-standup', 'meeting', 'Stand-up', dayStart(now, 0) + 15 * HOUR, { endMs: dayStart(now, 0) + 15.25 * HOUR, location: 'Room 4', messageId: 'm-invite' })], itemThreadIds: ['t-invite'], total: 1 },
      { kind: 'deadlines', threads: [], items: [item('d-form', 'task', 'Send the form', dayStart(now, 1), { isAllDay: true })], itemThreadIds: ['t-trip'], total: 1 },
      {
        kind: 'parcels', threads: [],
        items: [item('d-parcel', 'delivery', 'Your order', dayStart(now, 0) + 12 * HOUR, { deliveryStatus: 'outForDelivery', details: ['Tracking 1Z999AA10123456784', 'From the Paper Shop'] })],
        itemThreadIds: ['t-trip'], total: 1,
      },
    ].filter((s) => s.threads.length + s.items.length > 0);
    const trips = [{
      id: 'trip-london', title: 'London', startMs: dayStart(now, 3), endMs: dayStart(now, 5),
      items: [
        item('d-flight', 'flight', 'Flight LX 318', dayStart(now, 3) + 7 * HOUR, { endMs: dayStart(now, 3) + 9.5 * HOUR, details: ['Seat 12A', 'Zurich → London', 'Gate B4'] }),
        item('d-hotel', 'stay', 'Hotel Russell', dayStart(now, 3) + 15 * HOUR, { endMs: dayStart(now, 5) + 11 * HOUR, location: 'Russell Square' }),
      ],
      threadIds: ['t-trip'],
    }];
    void focusItemId;
    return { sections, trips, summary: { ...this.brief }, builtAtMs: now };
  }

  writeBrief() {
    const writer = this.writer('morningBrief');
    if (writer === null) return (this.brief = { state: 'unavailable' });
    this.brief = {
      state: 'ready',
      lines: [
        { text: 'Ben welcomes you aboard and asks you to read the first steps.', threadIds: ['t-welcome', 't-files', 't-trip'] },
        { text: 'Your flight to London leaves in three days.', threadIds: ['t-trip'] },
      ],
      writer, writtenAtMs: this.mail.now,
    };
    return { ...this.brief };
  }

  ask(question: string) {
    const inbox = this.mail.threads.filter((t) => t.role === 'inbox' && !t.isPhishing).slice(0, 6);
    const sources = inbox.map((t, i) => ({ index: i + 1, threadId: t.id, subject: t.subject, from: t.messages[t.messages.length - 1]!.from.name, dateMs: t.messages[t.messages.length - 1]!.dateMs }));
    const writer = this.writer('ask');
    if (this.askAnswer) return { answer: { ...this.askAnswer }, sources };
    if (writer === null) return { answer: { state: 'unavailable' }, sources };
    if (/nothing/i.test(question)) return { answer: { state: 'nothingFound', cloud: writer === 'modelServer' ? null : writer }, sources: [] };
    return { answer: { state: 'written', text: 'Ben asked for the form by tomorrow [1]; the flight leaves in three days [3].', citations: [1, 3], isAnswered: true, writer }, sources };
  }
}

export function intelHandlers(mail: MockMail, intel: MockIntel, emit: (event: AppEvent) => void): Record<string, Handler> {
  const a = (args: unknown) => (args ?? {}) as Args;
  const changed = () => {
    emit({ kind: 'intelligenceChanged' });
    return intel.status();
  };
  const cloud = () => intel.cloud ?? fail('Add a key first.');
  return {
    'intelligence.status': () => intel.status(),
    'intelligence.setSettings': (args) => {
      const s = a(args);
      if (s.engine !== 'localServer' && s.engine !== 'off') fail('intelligence.setSettings: unknown variant');
      intel.settings = {
        engine: String(s.engine), serverAddress: String(s.serverAddress ?? '').trim(), model: String(s.model ?? '').trim(),
        writesSummaries: s.writesSummaries === true, suggestsReplies: s.suggestsReplies === true,
        writingInstructions: [...String(s.writingInstructions ?? '')].slice(0, 500).join(''),
      };
      return intel.status();
    },
    'intelligence.serverModels': (args) => {
      const address = String(a(args).address ?? '');
      if (!/^https?:\/\/(127\.0\.0\.1|localhost)(:\d+)?\//i.test(address)) fail('Quillmarch only uses a model server on this computer. Use an address like http://127.0.0.1:11434/v1.');
      return [...intel.serverModels];
    },
    'intelligence.testServer': (args) => {
      const address = String(a(args).serverAddress ?? '');
      if (!/^https?:\/\/(127\.0\.0\.1|localhost)(:\d+)?\//i.test(address)) fail('Quillmarch only uses a model server on this computer. Use an address like http://127.0.0.1:11434/v1.');
      return { model: String(a(args).model ?? '') || intel.serverModels[0] || 'model', seconds: 0.84 };
    },
    'cloud.connect': (args) => {
      const x = a(args);
      const provider = String(x.provider);
      if (!(provider in PROVIDERS)) fail('cloud.connect: unknown variant');
      const key = String(x.key ?? '');
      let custom: { name: string; address: string } | null = null;
      if (provider === 'custom') {
        const c = (x.custom ?? null) as Args | null;
        const address = String(c?.address ?? '').trim();
        if (!/^https:\/\/[^/\s]+/i.test(address)) fail('The address must begin with https://.');
        custom = { name: String(c?.name ?? '').trim(), address };
      }
      const vendor = provider === 'custom' ? custom!.name || new URL(custom!.address).host : PROVIDERS[provider]!.vendor;
      if (/\s/.test(key)) fail(`That doesn't look like an API key: it has spaces or line breaks in it. Copy it again from ${vendor}.`);
      if (key === '' && provider !== 'custom') fail(`Paste your ${vendor} API key`);
      const model = provider === 'custom' ? String(x.model ?? '').trim() : '';
      if (provider === 'custom' && model === '' && !custom!.address.includes('lists')) fail('This provider lists no models. Type the name of the one to use.');
      intel.connect(provider, key, custom, model);
      if (provider === 'custom' && custom!.address.includes('lists')) intel.cloud!.models = [{ id: 'house-model', name: 'House model' }];
      return changed();
    },
    'cloud.setAccess': (args) => {
      const x = a(args);
      const c = cloud();
      const list = (v: unknown) => (Array.isArray(v) ? v.map(String) : fail('cloud.setAccess: expected a sequence'));
      c.model = String(x.model ?? '').trim();
      c.modelOnItsOwn = String(x.modelOnItsOwn ?? '').trim();
      c.allowed = [...new Set(list(x.allowed).filter((u) => ASKED.includes(u)))];
      const own = [...new Set(list(x.onItsOwn).filter((u) => ALL_USES.includes(u) && !ASKED.includes(u)))];
      c.agreed = [...new Set([...c.agreed, ...own])];
      c.onItsOwn = own;
      c.excludedAccounts = list(x.excludedAccounts);
      if ([50, 100, 200, 500, 1000].includes(Number(x.dailyLimit))) c.dailyLimit = Number(x.dailyLimit);
      return changed();
    },
    'cloud.test': () => ({ model: cloud().model || PROVIDERS[cloud().provider]?.models[0]?.name || cloud().model || 'model', seconds: 1.26 }),
    'cloud.reloadModels': () => {
      const c = cloud();
      c.models = PROVIDERS[c.provider]?.models.map((m) => ({ ...m })) ?? c.models;
      return changed();
    },
    'cloud.remove': () => {
      intel.cloud = null;
      return changed();
    },
    'ai.insights': (args) => {
      const id = String(a(args).id);
      mail.find(id);
      return intel.insights.get(id) ?? null;
    },
    'ai.summarize': (args) => {
      const x = a(args);
      const id = String(x.threadId);
      const t = mail.find(id);
      if (x.force !== true) return intel.insights.get(id) ?? null;
      const writer = intel.writer('summarize');
      if (writer === null) fail("Summaries need a model server on this computer, or a cloud model you've allowed.");
      const insights = {
        threadId: id, oneLine: `${t.messages[0]!.from.name} writes about “${t.subject}”.`,
        bullets: t.messages.slice(-3).map((m) => `${m.from.name}: ${m.snippet}`), suggestedReplies: ['Thanks!', 'Sounds good.'], writer, isCurrent: true,
      };
      intel.insights.set(id, insights);
      return insights;
    },
    'today.get': (args) => intel.todayView(typeof a(args).focusItemId === 'string' ? String(a(args).focusItemId) : null),
    'today.writeBrief': () => intel.writeBrief(),
    'ai.ask': (args) => intel.ask(String(a(args).question ?? '')),
    'assistants.get': () => ({ ...intel.assistants }),
    'assistants.set': (args) => {
      const x = a(args);
      intel.assistants = { ...intel.assistants, isOn: x.isOn === true, excludedAccounts: Array.isArray(x.excludedAccounts) ? x.excludedAccounts.map(String) : [] };
      return { ...intel.assistants };
    },
  };
}
