import type { AppEvent, Bridge } from '../bridge/backend';
import { toCommandError } from '../bridge/errors';
import type { NoticeStore, Timers } from '../bridge/notices';
import { RecordWriter } from '../bridge/record';
import { briefNoticeText, providerInfo, writerLabel, type Brief, type CloudAccess, type Insights, type IntelligenceSettings, type IntelligenceStatus, type TodayRecord } from './model';

export type { IntelligenceStatus } from './model';

// The intelligence controller: which model may write for which use, each conversation's insights,
// the summaries being written, Today with its brief, the streamed model drafts routed to the
// request that asked for them, and the two settings records of the Intelligence page.

export interface AiDraftEvent {
  requestId: string;
  subject: string;
  body: string;
  finished: boolean;
  error: string | null;
}

export interface IntelView {
  status: IntelligenceStatus | null;
  insights: Record<string, Insights | null>;
  summarizing: string[];
  today: TodayRecord | null;
  writingBrief: boolean;
}

export interface IntelDeps {
  notices?: NoticeStore;
  openId?(): string | null; // the open conversation
  today?(): { open: boolean; focusItemId: string | null }; // Today's place in the window
  timers?: Timers;
}

// Today reloads after a burst of events once the events have paused this long.
export const TODAY_PAUSE_MS = 150;
export const BRIEF_NOTICE_SECONDS = 12;

const globalTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

const accessOf = (status: IntelligenceStatus): CloudAccess | undefined => {
  const c = status.cloud;
  if (!c) return undefined;
  return {
    model: c.model ?? '', modelOnItsOwn: c.modelOnItsOwn ?? '', allowed: [...(c.allowed ?? [])], onItsOwn: [...(c.onItsOwn ?? [])],
    excludedAccounts: [...(c.excludedAccounts ?? [])], dailyLimit: c.dailyLimit ?? 100,
  };
};

export class IntelController {
  private view: IntelView = { status: null, insights: {}, summarizing: [], today: null, writingBrief: false };
  private readonly listeners = new Set<(v: IntelView) => void>();
  private readonly drafts = new Map<string, (event: AiDraftEvent) => void>();
  private readonly insightAsks = new Map<string, number>();
  private statusAsks = 0;
  private todayAsks = 0;
  private todayTimer: unknown = null;
  private customName: string | null = null;
  private readonly timers: Timers;
  readonly settings: RecordWriter<IntelligenceSettings, IntelligenceStatus>;
  readonly access: RecordWriter<CloudAccess, IntelligenceStatus>;

  constructor(
    private readonly bridge: Bridge,
    private readonly deps: IntelDeps = {},
  ) {
    this.timers = deps.timers ?? globalTimers;
    const failed = (error: { message: string }) => this.deps.notices?.notify(error.message);
    // Both records go whole, built from one local copy that holds every earlier change, so a
    // second change made before the first answer doesn't send the first field's old value back.
    this.settings = new RecordWriter<IntelligenceSettings, IntelligenceStatus>({
      write: (record) => this.answered(this.bridge.call<IntelligenceStatus>('intelligence.setSettings', record)),
      fromAnswer: (status) => status.settings,
      load: async () => (await this.fetchStatus()).settings,
      onFailure: failed,
      onChange: () => this.set({}),
    });
    this.access = new RecordWriter<CloudAccess, IntelligenceStatus>({
      write: (record) => this.answered(this.bridge.call<IntelligenceStatus>('cloud.setAccess', record)),
      fromAnswer: (status) => accessOf(status),
      load: async () => accessOf(await this.fetchStatus()) ?? (this.access.get() as CloudAccess),
      onFailure: failed,
      onChange: () => this.set({}),
    });
  }

  // Every answer of a setting command replaces the status.
  async answered(call: Promise<IntelligenceStatus>): Promise<IntelligenceStatus> {
    const status = await call;
    this.setStatus(status);
    return status;
  }

  get(): IntelView {
    return this.view;
  }

  // The status alone, for the screens that only ask who writes.
  status(): IntelligenceStatus | null {
    return this.view.status;
  }

  subscribe(listener: (v: IntelView) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(patch: Partial<IntelView>): void {
    this.view = { ...this.view, ...patch };
    for (const l of [...this.listeners]) l(this.view);
  }

  // ---- Status -----------------------------------------------------------------------------

  private async fetchStatus(): Promise<IntelligenceStatus> {
    const status = await this.bridge.call<IntelligenceStatus>('intelligence.status', null);
    this.setStatus(status);
    return status;
  }

  // Asks for the status; a failure keeps the old one.
  async loadStatus(): Promise<void> {
    const ask = ++this.statusAsks;
    try {
      const status = await this.bridge.call<IntelligenceStatus>('intelligence.status', null);
      if (ask === this.statusAsks) this.setStatus(status);
    } catch {
      // the model features stay as they were
    }
  }

  load(): Promise<void> {
    return this.loadStatus();
  }

  setStatus(status: IntelligenceStatus | null): void {
    if (status !== null && (typeof status !== 'object' || Array.isArray(status))) return;
    const custom = status?.cloud?.custom;
    if (custom && typeof custom.name === 'string' && custom.name.trim()) this.customName = custom.name.trim();
    if (status) {
      if (status.settings && typeof status.settings === 'object') this.settings.adopt(status.settings);
      const access = accessOf(status);
      if (access) this.access.adopt(access);
    }
    this.set({ status });
  }

  // The writer of a use: a cloud provider, "modelServer", or null when nothing may write it.
  writer(use: string): string | null {
    const uses = Array.isArray(this.view.status?.uses) ? this.view.status!.uses : [];
    const entry = uses.find((u) => u?.use === use);
    return typeof entry?.writer === 'string' && entry.writer !== '' ? entry.writer : null;
  }

  // The names of the chosen provider (the custom one by the name it was given).
  provider(provider?: string | null) {
    const cloud = this.view.status?.cloud;
    const custom = cloud?.custom ?? (this.customName ? { name: this.customName, host: '' } : null);
    return providerInfo(provider ?? cloud?.provider ?? null, custom);
  }

  // A writer's label: a cloud writer by its short name, the local server "On this PC".
  writerLabel(writer: string): string {
    return writer === 'modelServer' ? writerLabel(writer) : this.provider(writer).short;
  }

  // The name the composer shows for a cloud writer.
  writerName(writer: string): string {
    return this.provider(writer).short;
  }

  // ---- Insights ---------------------------------------------------------------------------

  private storeInsights(threadId: string, insights: Insights | null): void {
    this.set({ insights: { ...this.view.insights, [threadId]: insights } });
  }

  // The stored insights of a conversation, then a summary when one may be written on its own.
  // Answers are kept for the conversation they belong to, whichever is open when they arrive.
  async loadInsights(threadId: string): Promise<void> {
    const ask = (this.insightAsks.get(threadId) ?? 0) + 1;
    this.insightAsks.set(threadId, ask);
    try {
      const stored = await this.bridge.call<Insights | null>('ai.insights', { id: threadId });
      if (this.insightAsks.get(threadId) === ask) this.storeInsights(threadId, validInsights(stored));
    } catch {
      if (this.insightAsks.get(threadId) === ask) this.storeInsights(threadId, null);
    }
    try {
      const written = await this.bridge.call<Insights | null>('ai.summarize', { threadId, force: false });
      const valid = validInsights(written);
      if (valid && this.insightAsks.get(threadId) === ask) this.storeInsights(threadId, valid);
    } catch {
      // a summary that can't be written leaves the card out
    }
  }

  async summarize(threadId: string): Promise<void> {
    if (this.view.summarizing.includes(threadId)) return;
    this.set({ summarizing: [...this.view.summarizing, threadId] });
    const ask = (this.insightAsks.get(threadId) ?? 0) + 1;
    this.insightAsks.set(threadId, ask);
    try {
      const written = await this.bridge.call<Insights | null>('ai.summarize', { threadId, force: true });
      const valid = validInsights(written);
      if (valid) this.storeInsights(threadId, valid);
    } catch (failure) {
      this.deps.notices?.notify(toCommandError(failure).message);
    } finally {
      this.set({ summarizing: this.view.summarizing.filter((id) => id !== threadId) });
    }
  }

  // ---- Today ------------------------------------------------------------------------------

  async loadToday(focusItemId: string | null = null): Promise<void> {
    const ask = ++this.todayAsks;
    try {
      const record = await this.bridge.call<TodayRecord>('today.get', { focusItemId });
      if (ask !== this.todayAsks) return;
      const today = validToday(record);
      if (!today) throw new Error('Today could not be read.');
      // A brief being written keeps its state: the newer record doesn't know about it yet.
      if (this.view.writingBrief && this.view.today) today.summary = this.view.today.summary;
      this.set({ today });
      if (today.summary.state === 'notWritten') void this.writeBrief(false);
    } catch (failure) {
      if (ask === this.todayAsks) this.deps.notices?.notify(toCommandError(failure).message);
    }
  }

  // Reloads Today once a burst of events has paused; only while Today is open.
  scheduleToday(): void {
    if (!this.deps.today?.().open) return;
    if (this.todayTimer !== null) this.timers.clearTimeout(this.todayTimer);
    this.todayTimer = this.timers.setTimeout(() => {
      this.todayTimer = null;
      const today = this.deps.today?.();
      if (today?.open) void this.loadToday(today.focusItemId);
    }, TODAY_PAUSE_MS);
  }

  // Insights changed: the open conversation's are asked again.
  insightsChanged(threadIds: unknown): void {
    const open = this.deps.openId?.() ?? null;
    const ids = Array.isArray(threadIds) ? threadIds : [];
    if (open !== null && ids.includes(open)) void this.loadInsights(open);
  }

  closeToday(): void {
    if (this.todayTimer !== null) this.timers.clearTimeout(this.todayTimer);
    this.todayTimer = null;
    this.todayAsks++;
    // Opened again, Today shows the busy area until its new record arrives.
    if (this.view.today !== null) this.set({ today: null });
  }

  // Writes the brief; one at a time, a second request while one runs is ignored.
  async writeBrief(force: boolean): Promise<void> {
    if (this.view.writingBrief) return;
    this.set({ writingBrief: true });
    let summary: Brief;
    try {
      const answer = await this.bridge.call<Brief>('today.writeBrief', { force });
      summary = answer && typeof answer === 'object' && typeof answer.state === 'string' ? answer : { state: 'failed' };
    } catch {
      summary = { state: 'failed' };
    }
    const today = this.view.today;
    this.set({ writingBrief: false, today: today ? { ...today, summary } : today });
  }

  refreshBrief(): Promise<void> {
    return this.writeBrief(true);
  }

  // ---- Drafts and events ------------------------------------------------------------------

  // Listens for the aiDraft events of one request; the returned function stops listening.
  onDraft(requestId: string, handler: (event: AiDraftEvent) => void): () => void {
    this.drafts.set(requestId, handler);
    return () => {
      if (this.drafts.get(requestId) === handler) this.drafts.delete(requestId);
    };
  }

  route(event: AppEvent): void {
    switch (event.kind) {
      case 'intelligenceChanged':
        void this.loadStatus();
        return;
      case 'insightsChanged':
        this.insightsChanged(event.threadIds);
        this.scheduleToday();
        return;
      case 'mailboxChanged':
        this.scheduleToday();
        return;
      case 'morningBrief':
        this.deps.notices?.notify(briefNoticeText({ written: event.written, counts: event.counts }), undefined, { action: { kind: 'today' }, seconds: BRIEF_NOTICE_SECONDS });
        return;
      case 'aiDraft': {
        if (typeof event.requestId !== 'string') return;
        const handler = this.drafts.get(event.requestId);
        if (!handler) return;
        handler({
          requestId: event.requestId,
          subject: typeof event.subject === 'string' ? event.subject : '',
          body: typeof event.body === 'string' ? event.body : '',
          finished: event.finished === true,
          error: typeof event.error === 'string' ? event.error : null,
        });
        return;
      }
    }
  }
}

const strings = (value: unknown): string[] => (Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : []);

// Insights as the screens use them, or null when the answer holds none.
function validInsights(raw: unknown): Insights | null {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const r = raw as Record<string, unknown>;
  return {
    threadId: typeof r.threadId === 'string' ? r.threadId : undefined,
    oneLine: typeof r.oneLine === 'string' ? r.oneLine : null,
    bullets: strings(r.bullets),
    suggestedReplies: strings(r.suggestedReplies),
    writer: typeof r.writer === 'string' ? r.writer : null,
  };
}

function validToday(raw: unknown): TodayRecord | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const list = <T>(v: unknown) => (Array.isArray(v) ? (v.filter((x) => x && typeof x === 'object') as T[]) : []);
  const summary = r.summary && typeof r.summary === 'object' && typeof (r.summary as Brief).state === 'string' ? { ...(r.summary as Brief) } : { state: 'unavailable' as const };
  return {
    sections: list<TodayRecord['sections'][number]>(r.sections).map((s) => ({
      ...s, threads: list(s.threads), items: list(s.items), itemThreadIds: strings(s.itemThreadIds), total: typeof s.total === 'number' ? s.total : 0,
    })),
    trips: list<TodayRecord['trips'][number]>(r.trips).map((trip) => ({ ...trip, items: list(trip.items), threadIds: strings(trip.threadIds) })),
    summary,
    builtAtMs: typeof r.builtAtMs === 'number' ? r.builtAtMs : undefined,
  };
}
