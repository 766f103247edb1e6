import type { AppEvent, Bridge } from '../bridge/backend';
import { toCommandError, type CommandError } from '../bridge/errors';
import type { NoticeStore, Timers, UndoRecord } from '../bridge/notices';
import { RecordWriter } from '../bridge/record';
import { readJson, writeJson, type KeyValueStore } from '../bridge/storage';
import { t } from '../i18n/language';
import type { OutboxItem } from '../mailbox/lists';
import { Autosaver } from './autosaver';
import { isEmptyDraft, isReply, tabTitle, translateStarters, withTextBefore } from './drafts';
import { reminderNoticeText, scheduledText } from './format';
import type { ComposeSettings, Draft, Identity, SendAnswer, SendHow, SendIssue, StartRequest, Template } from './types';

export const TABS_KEY = 'quillmarch.composeTabs.v1';
export const SAVE_ALL_LIMIT_MS = 1500;

export interface OpenComposer {
  key: number;
  draftId: string;
  saver: Autosaver;
  title: string;
  error: string | null;
  fresh: boolean;
  startedFrom: string | null;
}

export interface ChecksSheet {
  key: number;
  issues: SendIssue[];
  how: SendHow;
  whom: string;
}

export interface ComposeState {
  tabs: OpenComposer[];
  active: number | null;
  identities: Identity[];
  templates: Template[];
  settings: ComposeSettings | null;
  outbox: OutboxItem[];
  sheet: ChecksSheet | null;
}

export interface ComposeDeps {
  bridge: Bridge;
  notices: NoticeStore;
  timers?: Timers;
  storage?: KeyValueStore | null;
  // The mailbox side: a sent reply's archived conversation leaves the list; undo refreshes it.
  dropThreads?(ids: string[]): void;
  fullRefresh?(): Promise<void> | void;
  onOutbox?(items: OutboxItem[]): void;
  now?(): number;
}

const globalTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
};

const messageOf = (error: unknown) => toCommandError(error).message;

// The drafts open in this window: their tabs and autosavers, sending with the checks before it,
// undo while a message waits, the outbox, identities, templates and the compose settings.
export class ComposeController {
  private state: ComposeState = { tabs: [], active: null, identities: [], templates: [], settings: null, outbox: [], sheet: null };
  private readonly listeners = new Set<(s: ComposeState) => void>();
  private readonly timers: Timers;
  private keys = 0;
  private outboxAsks = 0;
  private restored = false;
  // Per tab: hands edits the composer has not reported yet to the autosaver.
  private readonly flushers = new Map<number, () => void>();
  readonly sentHere = new Set<string>();
  readonly settingsWriter: RecordWriter<ComposeSettings>;

  constructor(private readonly deps: ComposeDeps) {
    this.timers = deps.timers ?? globalTimers;
    this.settingsWriter = new RecordWriter<ComposeSettings>({
      write: (record) => deps.bridge.call('settings.setCompose', record),
      fromAnswer: () => undefined,
      load: () => deps.bridge.call<ComposeSettings>('settings.compose', null),
      onFailure: (error) => this.fail(error),
      onChange: (settings) => this.set({ settings }),
    });
  }

  get(): ComposeState {
    return this.state;
  }

  subscribe(listener: (s: ComposeState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(change: Partial<ComposeState>): void {
    const tabsChanged = change.tabs !== undefined && change.tabs !== this.state.tabs;
    this.state = { ...this.state, ...change };
    if (tabsChanged) this.storeTabs();
    for (const l of [...this.listeners]) l(this.state);
  }

  private storeTabs(): void {
    const ids = this.state.tabs.map((tab) => tab.draftId);
    if (ids.length === 0) {
      try {
        this.deps.storage?.removeItem(TABS_KEY);
      } catch {
        // storage that can't be written counts as empty
      }
    } else writeJson(TABS_KEY, ids, this.deps.storage);
  }

  setFlusher(key: number, flush: (() => void) | null): void {
    if (flush) this.flushers.set(key, flush);
    else this.flushers.delete(key);
  }

  private flushEdits(key: number): void {
    this.flushers.get(key)?.();
  }

  tab(key: number): OpenComposer | undefined {
    return this.state.tabs.find((tab) => tab.key === key);
  }

  private patchTab(key: number, patch: Partial<OpenComposer>): void {
    if (!this.tab(key)) return;
    this.set({ tabs: this.state.tabs.map((tab) => (tab.key === key ? { ...tab, ...patch } : tab)) });
  }

  private fail(error: unknown): void {
    this.deps.notices.notify(messageOf(error));
  }

  // --- opening ---

  async start(request: StartRequest): Promise<void> {
    try {
      const draft = await this.deps.bridge.call<Draft>('compose.start', request);
      this.openDraft(draft, { fresh: request.kind !== 'sendAgain', startedFrom: request.kind === 'sendAgain' ? request.messageId ?? null : null });
    } catch (error) {
      this.fail(error);
    }
  }

  async startReplyWith(threadId: string, text: string): Promise<void> {
    try {
      const draft = await this.deps.bridge.call<Draft>('compose.start', { kind: 'reply', threadId });
      this.openDraft(withTextBefore(draft, text), { fresh: true });
    } catch (error) {
      this.fail(error);
    }
  }

  openDraft(draft: Draft, options: { fresh?: boolean; startedFrom?: string | null; activate?: boolean } = {}): number {
    const open = this.state.tabs.find((tab) => tab.draftId === draft.id);
    if (open) {
      this.set({ active: open.key });
      return open.key;
    }
    const key = ++this.keys;
    const saver: Autosaver = new Autosaver(draft, {
      save: (d, mirror, shownAttachments) => this.deps.bridge.call('compose.save', { draft: d, mirror, shownAttachments }),
      timers: this.timers,
      onError: (error) => this.patchTab(key, { error: error?.message ?? null }),
    });
    const tab: OpenComposer = { key, draftId: draft.id, saver, title: tabTitle(draft), error: null, fresh: options.fresh ?? false, startedFrom: options.startedFrom ?? null };
    saver.subscribe((d) => {
      const current = this.tab(key);
      if (current && current.title !== tabTitle(d)) this.patchTab(key, { title: tabTitle(d) });
    });
    this.set({ tabs: [...this.state.tabs, tab], active: options.activate === false ? this.state.active : key });
    void this.loadIdentities();
    void this.loadTemplates();
    return key;
  }

  activate(key: number): void {
    if (this.tab(key)) this.set({ active: key });
  }

  tuck(): void {
    this.set({ active: null });
  }

  selectTab(key: number): void {
    if (this.state.active === key) this.tuck();
    else this.activate(key);
  }

  private removeTab(key: number): void {
    const tabs = this.state.tabs.filter((tab) => tab.key !== key);
    this.set({ tabs, active: this.state.active === key ? null : this.state.active, sheet: this.state.sheet?.key === key ? null : this.state.sheet });
  }

  // An empty draft is deleted; any other is kept with one last save. When that save fails the tab
  // stays, showing the error, so nothing typed since the last save is lost.
  async close(key: number): Promise<void> {
    const tab = this.tab(key);
    if (!tab) return;
    this.flushEdits(key);
    const { saver } = tab;
    if ((tab.fresh && saver.changes === 0) || isEmptyDraft(saver.draft)) {
      await this.discard(key);
      return;
    }
    if (await saver.close()) this.removeTab(key);
    else saver.resume();
  }

  async discard(key: number): Promise<void> {
    const tab = this.tab(key);
    if (!tab) return;
    this.removeTab(key);
    await tab.saver.stop(() => this.deps.bridge.call('compose.discard', { id: tab.draftId }).catch((e) => this.fail(e)));
  }

  // Once per page: the drafts that were open before, as tabs, none of them active.
  async restore(): Promise<void> {
    if (this.restored) return;
    this.restored = true;
    const stored = readJson(TABS_KEY, this.deps.storage);
    const ids = Array.isArray(stored) ? [...new Set(stored.filter((id): id is string => typeof id === 'string' && id !== ''))].slice(0, 50) : [];
    for (const id of ids) {
      if (this.state.tabs.some((tab) => tab.draftId === id)) continue;
      try {
        const draft = await this.deps.bridge.call<Draft>('compose.open', { id });
        if (draft && draft.state === 'editing') this.openDraft(draft, { activate: false });
      } catch {
        // a draft that is gone stays closed
      }
    }
    this.storeTabs();
  }

  // Every open draft with changes is saved with its mirror; "timedOut" after 1.5 s.
  saveAll(): Promise<'saved' | 'timedOut'> {
    for (const tab of this.state.tabs) this.flushEdits(tab.key);
    const pending = this.state.tabs
      .map((tab) => tab.saver)
      .filter((s) => !s.stopped && (s.unsaved || s.unmirrored))
      .map((s) => s.flush(true));
    let timer: unknown;
    const limit = new Promise<'timedOut'>((done) => (timer = this.timers.setTimeout(() => done('timedOut'), SAVE_ALL_LIMIT_MS)));
    return Promise.race([Promise.all(pending).then(() => 'saved' as const), limit]).finally(() => this.timers.clearTimeout(timer));
  }

  // The page is being hidden: the shown draft is saved with its mirror.
  flushActive(): void {
    const tab = this.state.active === null ? undefined : this.tab(this.state.active);
    if (tab) this.flushEdits(tab.key);
    if (tab && !tab.saver.stopped) void tab.saver.flush(true);
  }

  // --- sending ---

  async send(key: number, how: SendHow = {}): Promise<void> {
    const tab = this.tab(key);
    if (!tab) return;
    this.flushEdits(key);
    let issues: SendIssue[];
    try {
      const answer = await this.deps.bridge.call<SendIssue[] | null>('compose.checks', tab.saver.draft);
      issues = Array.isArray(answer) ? answer : [];
    } catch (error) {
      this.patchTab(key, { error: messageOf(error) });
      return;
    }
    if (issues.length === 0) return this.sendNow(key, how);
    this.set({ sheet: { key, issues, how, whom: whomOf(issues, tab.saver.draft) } });
  }

  async resolveChecks(choice: 'fix' | 'quiet' | 'send'): Promise<void> {
    const sheet = this.state.sheet;
    if (!sheet) return;
    this.set({ sheet: null });
    if (choice === 'fix') return;
    if (choice === 'quiet') {
      try {
        await this.deps.bridge.call('compose.quietChecks', { issues: sheet.issues });
      } catch (error) {
        this.fail(error);
      }
    }
    await this.sendNow(sheet.key, sheet.how);
  }

  private async sendNow(key: number, how: SendHow): Promise<void> {
    const tab = this.tab(key);
    if (!tab) return;
    const { saver } = tab;
    let answer: SendAnswer;
    try {
      answer = await saver.stop(() => {
        const draft = saver.draft;
        const args: Record<string, unknown> = { draft, archiveThread: how.archive === true && isReply(draft), shownAttachments: saver.shown };
        if (how.sendAtMs !== undefined) args.sendAtMs = how.sendAtMs;
        return this.deps.bridge.call<SendAnswer>('compose.send', args);
      });
    } catch (error) {
      saver.resume();
      this.patchTab(key, { error: messageOf(error) });
      return;
    }
    const draft = saver.draft;
    this.removeTab(key);
    if (answer.scheduled) this.deps.notices.notify(t('Scheduled for %@', scheduledText(answer.sendAtMs, this.now())));
    else {
      this.sentHere.add(answer.draftId);
      const seconds = Math.max(1, Math.round((answer.sendAtMs - this.now()) / 1000));
      this.deps.notices.notify(t('Sending…'), { kind: 'send', draftId: answer.draftId, archive: answer.archive ?? null }, { seconds });
    }
    if (answer.archive && draft.replyThreadId) this.deps.dropThreads?.([draft.replyThreadId]);
    void this.refreshOutbox();
  }

  private now(): number {
    return this.deps.now?.() ?? Date.now();
  }

  // The notice's Undo: the draft comes back as a tab, or "Already sent".
  async undoSend(undo: UndoRecord): Promise<void> {
    if (undo.kind !== 'send') return;
    this.sentHere.delete(undo.draftId);
    try {
      const draft = await this.deps.bridge.call<Draft | null>('compose.undoSend', { id: undo.draftId });
      if (undo.archive) {
        await this.deps.bridge.call('triage.undo', undo.archive);
        await this.deps.fullRefresh?.();
      }
      if (draft) this.openDraft(draft);
      else this.deps.notices.notify(t('Already sent'));
    } catch (error) {
      this.fail(error);
    }
    void this.refreshOutbox();
  }

  async editQueued(draftId: string): Promise<void> {
    this.sentHere.delete(draftId);
    try {
      const draft = await this.deps.bridge.call<Draft | null>('compose.undoSend', { id: draftId });
      if (draft) this.openDraft(draft);
      else this.deps.notices.notify(t('Already sent'));
    } catch (error) {
      this.fail(error);
    }
    void this.refreshOutbox();
  }

  async retry(draftId: string): Promise<void> {
    try {
      await this.deps.bridge.call('outbox.retry', { id: draftId });
    } catch (error) {
      this.fail(error);
    }
    void this.refreshOutbox();
  }

  async remove(draftId: string): Promise<void> {
    this.sentHere.delete(draftId);
    try {
      await this.deps.bridge.call('compose.discard', { id: draftId });
    } catch (error) {
      this.fail(error);
    }
    void this.refreshOutbox();
  }

  async refreshOutbox(): Promise<void> {
    const ask = ++this.outboxAsks;
    try {
      const outbox = await this.deps.bridge.call<OutboxItem[]>('outbox.list', null);
      if (ask !== this.outboxAsks) return;
      this.set({ outbox });
      this.deps.onOutbox?.(outbox);
    } catch {
      // the old list stays
    }
  }

  // --- identities, templates, settings, contacts ---

  async loadIdentities(): Promise<void> {
    try {
      this.set({ identities: await this.deps.bridge.call<Identity[]>('identities.list', null) });
    } catch (error) {
      this.fail(error);
    }
  }

  async loadTemplates(): Promise<void> {
    try {
      this.set({ templates: translateStarters(await this.deps.bridge.call<Template[]>('templates.list', null)) });
    } catch (error) {
      this.fail(error);
    }
  }

  loadSettings(): Promise<ComposeSettings | null> {
    return this.settingsWriter.load();
  }

  setSettings(settings: ComposeSettings): Promise<void> {
    return this.settingsWriter.patch(settings);
  }

  // The identity is saved first and the relay password after it: a refused save must not leave a
  // new password paired with the old relay host. When the password can't be stored after the
  // relay changed, the previous identity is put back.
  // onError, when given, receives the failure instead of the notice (the Accounts page shows it
  // in its editor).
  async saveIdentity(identity: Identity, relayPassword?: string | null, onError?: (error: CommandError) => void): Promise<boolean> {
    const fail = (error: unknown) => (onError ? onError(toCommandError(error)) : this.fail(error));
    if (!this.state.identities.some((i) => i.id === identity.id)) await this.loadIdentities();
    const previous = this.state.identities.find((i) => i.id === identity.id) ?? null;
    try {
      await this.deps.bridge.call('identities.save', identity);
    } catch (error) {
      fail(error);
      return false;
    }
    if (relayPassword) {
      try {
        await this.deps.bridge.call('identities.setRelayPassword', { identityId: identity.id, password: relayPassword });
      } catch (error) {
        const relayChanged = previous !== null && (previous.smtp?.host ?? null) !== (identity.smtp?.host ?? null);
        if (relayChanged) await this.deps.bridge.call('identities.save', previous).catch(() => {});
        fail(error);
        await this.loadIdentities();
        return false;
      }
    }
    await this.loadIdentities();
    return true;
  }

  async deleteIdentity(id: string): Promise<void> {
    try {
      await this.deps.bridge.call('identities.delete', { id });
    } catch (error) {
      this.fail(error);
    }
    await this.loadIdentities();
  }

  async saveTemplate(template: Template): Promise<boolean> {
    try {
      await this.deps.bridge.call('templates.save', template);
    } catch (error) {
      this.fail(error);
      return false;
    }
    await this.loadTemplates();
    return true;
  }

  async deleteTemplate(id: string): Promise<void> {
    try {
      await this.deps.bridge.call('templates.delete', { id });
    } catch (error) {
      this.fail(error);
    }
    await this.loadTemplates();
  }

  async searchContacts(text: string): Promise<{ name: string; address: string }[]> {
    try {
      return await this.deps.bridge.call('contacts.search', { text, limit: 6 });
    } catch {
      return [];
    }
  }

  async remindAgain(threadId: string): Promise<void> {
    try {
      await this.deps.bridge.call('reminders.remindAgain', { threadId });
    } catch (error) {
      this.fail(error);
    }
  }

  setTabError(key: number, error: CommandError | string | null): void {
    this.patchTab(key, { error: error === null ? null : typeof error === 'string' ? error : error.message });
  }

  // --- events ---

  // Was this draft sent from this window? Forgets it either way once it has gone.
  takeSentHere(draftId: string): boolean {
    return this.sentHere.delete(draftId);
  }

  forgetSent(draftId: string): void {
    this.sentHere.delete(draftId);
  }

  replyReminder(event: AppEvent): void {
    const threadId = typeof event.threadId === 'string' && event.threadId !== '' ? event.threadId : null;
    this.deps.notices.notify(reminderNoticeText(event, this.now()), undefined, {
      seconds: 12,
      ...(threadId ? { action: { kind: 'remindAgain' as const, threadId } } : {}),
    });
  }
}

// The sheet's "Don't Warn for %@": the first word of the one recipient's name (else the address)
// when the issues concern exactly one address.
function whomOf(issues: SendIssue[], draft: Draft): string {
  const addresses = new Set(issues.flatMap((i) => i.recipients.map((r) => r.toLowerCase())));
  if (addresses.size !== 1) return t('These Recipients');
  const [address] = [...addresses];
  const person = [...draft.to, ...draft.cc, ...draft.bcc].find((p) => p.address.toLowerCase() === address);
  const first = person?.name.trim().split(/\s+/)[0];
  return first || person?.address || address!;
}
