import type { Bridge } from '../bridge/backend';
import type { NoticeAction, NoticeStore, Timers, UndoRecord } from '../bridge/notices';
import { backendText } from '../i18n/backend';
import { entryOf, t } from '../i18n/language';
import {
  initialState,
  nextAfterRemoval,
  reduce,
  sameMailbox,
  searching,
  targets,
  visibleRows,
  type Action,
  type AfterTriage,
  type BodyRecord,
  type Mailbox,
  type MailboxState,
  type SidebarRecord,
  type ThreadRecord,
  type ThreadSummary,
} from './state';
import { namedNotice, snoozeTimeText } from './format';

export const LIST_LIMIT = 2000;
export const SEARCH_PAUSE_MS = 150;

export type Destination = { kind: 'inbox' | 'archive' | 'junk' | 'trash' } | { kind: 'folder'; id: string };

export interface UndoToken {
  rowIds: string[];
  description: string;
  kind: string;
  count: number;
  folderName: string | null;
}

const MOVE_NOTICES = {
  archive: 'Archived %lld conversations',
  trash: 'Moved %lld conversations to Trash',
  inbox: 'Moved %lld conversations to Inbox',
  junk: 'Moved %lld conversations to Junk',
  folder: 'Moved %lld conversations',
} as const;

// A move of one conversation, named by its subject.
const MOVE_ONE_NOTICES = {
  archive: 'Archived',
  trash: 'Moved to Trash',
  inbox: 'Moved to Inbox',
  junk: 'Moved to Junk',
  folder: 'Moved',
} as const;

// The notice after a move, worded from the token's kind and count so that every count has its
// translated plural; the back end's own description only for a kind the interface doesn't know.
// A move of one conversation whose subject is known names it instead of counting it.
export function moveNotice(token: UndoToken | null, moved: number, subject: string | null = null): string {
  const one = moved === 1 && subject !== null ? (token ? entryOf(MOVE_ONE_NOTICES, token.kind) : MOVE_ONE_NOTICES.folder) : undefined;
  if (one) return namedNotice(t(one), 1, subject);
  const key = token ? entryOf(MOVE_NOTICES, token.kind) : undefined;
  if (key) return t(key, token!.count);
  if (token?.description) return backendText(token.description);
  return t('Moved %lld conversations', token?.count ?? moved);
}

export interface MailboxDeps {
  bridge: Bridge;
  notices: NoticeStore;
  afterTriage(): AfterTriage;
  dark?(): boolean;
  themeCss?(): string | null;
  timers?: Timers;
  // Undo kinds owned by other controllers (send, silence, categories, waiting).
  otherUndo?(undo: UndoRecord): Promise<void>;
}

const defaultTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
};

const message = (error: unknown) => (error instanceof Error ? error.message : String((error as { message?: unknown })?.message ?? error));

// The mailbox controller: holds the state, sends the commands, applies the answers that still
// match, and keeps the list honest after failures with a full refresh.
export class MailboxController {
  private state: MailboxState = initialState();
  private readonly listeners = new Set<(s: MailboxState) => void>();
  private readonly timers: Timers;
  private searchTimer: unknown = null;
  private threadAsk = 0;
  // Per message: the number of its last ask, of the ask whose answer is shown and of the last one
  // still on its way (0: none), with the colours (the scheme and the theme's variables) of each.
  private readonly bodyAsks = new Map<string, { asked: number; shown: number; shownColours: string; pending: number; pendingColours: string }>();
  readonly saved = new Set<string>();
  // Undo records already taken back (a second click on a notice's Undo finds its record here).
  private readonly undone = new WeakSet<UndoRecord>();

  constructor(private readonly deps: MailboxDeps) {
    this.timers = deps.timers ?? defaultTimers;
  }

  get(): MailboxState {
    return this.state;
  }

  subscribe(listener: (s: MailboxState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  dispatch(action: Action): void {
    const next = reduce(this.state, action);
    if (next === this.state) return;
    this.state = next;
    for (const listener of [...this.listeners]) listener(next);
  }

  private get bridge() {
    return this.deps.bridge;
  }

  private notify(text: string, undo?: UndoRecord, action?: NoticeAction): void {
    this.deps.notices.notify(text, undo, action ? { action } : {});
  }

  // An action that answers with an undo record: an undo asked for before it answers waits for it.
  private tracked(work: () => Promise<void>): Promise<void> {
    return this.deps.notices.track(work());
  }

  private fail = (error: unknown) => this.notify(message(error));

  // --- loading ---

  start(): void {
    void this.loadSidebar();
    void this.loadList();
  }

  async loadSidebar(): Promise<void> {
    try {
      this.dispatch({ type: 'sidebar', sidebar: await this.bridge.call<SidebarRecord>('sidebar.get') });
    } catch {
      // a background reload keeps what is shown
    }
  }

  async loadList(quiet = false): Promise<void> {
    const mailbox = this.state.mailbox;
    try {
      const threads = await this.bridge.call<ThreadSummary[]>('threads.list', { mailbox, limit: LIST_LIMIT });
      this.dispatch({ type: 'threads', mailbox, threads });
    } catch (error) {
      if (!quiet && sameMailbox(mailbox, this.state.mailbox)) this.dispatch({ type: 'listFailed', message: message(error) });
    }
  }

  chooseMailbox(mailbox: Mailbox): void {
    const same = sameMailbox(mailbox, this.state.mailbox) && this.state.search.query === '';
    this.dispatch({ type: 'mailbox', mailbox });
    if (same) return;
    void this.loadList();
    // A quiet check: the list fills through mailboxChanged when the folder brings mail.
    for (const id of foldersToCheck(mailbox, this.state.sidebar)) this.bridge.call('sync.folder', { id }).catch(() => {});
  }

  open(id: string | null): void {
    const already = id !== null && id === this.state.openId;
    this.dispatch({ type: 'open', id });
    if (id === null || already) return;
    const row = visibleRows(this.state).find((r) => r.id === id);
    const unread = row !== undefined && row.unreadCount > 0;
    if (unread) this.dispatch({ type: 'patch', ids: [id], fields: { unreadCount: 0 } });
    // The conversation is marked read only once its record has answered: the record then always
    // shows the messages that were unread, and it opens on the first of them. Sent together, the
    // back end could mark them read first, and the same conversation opened on its newest.
    void this.loadThread(id, false).then(() => {
      if (unread) this.bridge.call('messages.setSeen', { threadIds: [id], seen: true }).catch(this.fail);
    });
  }

  // Asks for the open conversation; quiet (a refresh) keeps the bodies and shows no error.
  private async loadThread(id: string, quiet: boolean): Promise<void> {
    const ask = ++this.threadAsk;
    let thread: ThreadRecord;
    try {
      thread = await this.bridge.call<ThreadRecord>('thread.open', { id });
    } catch (error) {
      if (!quiet && ask === this.threadAsk && this.state.openId === id) this.dispatch({ type: 'threadFailed', message: message(error) });
      return;
    }
    if (this.state.openId !== id) return;
    const unseen = thread.messages.find((m) => !m.isSeen);
    const expanded = unseen?.id ?? thread.messages[thread.messages.length - 1]?.id ?? null;
    this.dispatch({ type: 'thread', thread, expandedId: expanded });
    const shown = this.state.expandedId;
    if (shown !== null && (!quiet || !this.hasCurrentBody(shown))) void this.loadBody(shown);
  }

  async loadBody(messageId: string): Promise<void> {
    const { dark, css, key: colours } = this.colours();
    const args: Record<string, unknown> = { id: messageId, loadImages: this.state.imagesAllowed[messageId] === true, dark };
    if (css) args.themeCss = css;
    // An answer is shown unless one asked for later has been shown already (one for the colours or
    // pictures of an earlier ask can come after it); a failure is told only for the last ask.
    const asks = this.bodyAsks.get(messageId) ?? { asked: 0, shown: 0, shownColours: '', pending: 0, pendingColours: '' };
    const ask = ++asks.asked;
    asks.pending = ask;
    asks.pendingColours = colours;
    this.bodyAsks.set(messageId, asks);
    try {
      const body = await this.bridge.call<BodyRecord>('message.body', args);
      if (asks.pending === ask) asks.pending = 0;
      if (ask < asks.shown) return;
      asks.shown = ask;
      asks.shownColours = colours;
      this.dispatch({ type: 'body', body });
    } catch (error) {
      if (asks.pending === ask) asks.pending = 0;
      if (ask === asks.asked) this.fail(error);
    }
  }

  expand(messageId: string): void {
    this.dispatch({ type: 'expand', messageId });
    if (!this.hasCurrentBody(messageId)) void this.loadBody(messageId);
  }

  // The colours bodies are asked for in now; a body kept from other colours (the scheme or the
  // theme changed while it was shown, on its way, or failed to come again) is asked for again
  // when its message is next opened.
  coloursKey(): string {
    return this.colours().key;
  }

  private colours(): { dark: boolean; css: string | null; key: string } {
    const dark = this.deps.dark?.() ?? false;
    const css = this.deps.themeCss?.() ?? null;
    return { dark, css, key: `${dark ? 'dark' : 'light'}|${css ?? ''}` };
  }

  // A body in the current colours is shown, or the last ask for one is still on its way.
  private hasCurrentBody(messageId: string): boolean {
    const colours = this.coloursKey();
    const asks = this.bodyAsks.get(messageId);
    if (!asks) return false;
    if (asks.pending !== 0 && asks.pendingColours === colours) return true;
    return !!this.state.bodies[messageId] && asks.shownColours === colours;
  }

  // The colours changed: the open message's body is asked for again in them.
  reloadExpandedBody(): void {
    if (this.state.expandedId !== null) void this.loadBody(this.state.expandedId);
  }

  async fullRefresh(): Promise<void> {
    const jobs: Promise<unknown>[] = [this.loadSidebar(), this.loadList(true)];
    if (searching(this.state)) jobs.push(this.runLocalSearch(this.state.search.query, true));
    if (this.state.openId !== null) jobs.push(this.loadThread(this.state.openId, true));
    await Promise.all(jobs);
  }

  // --- search ---

  setQuery(query: string): void {
    this.dispatch({ type: 'searchQuery', query });
    if (this.searchTimer !== null) this.timers.clearTimeout(this.searchTimer);
    this.searchTimer = null;
    if (query.trim() === '') return;
    this.searchTimer = this.timers.setTimeout(() => {
      this.searchTimer = null;
      void this.runLocalSearch(query, false);
    }, SEARCH_PAUSE_MS);
  }

  private async runLocalSearch(query: string, quiet: boolean): Promise<void> {
    try {
      const results = await this.bridge.call<ThreadSummary[]>('search.local', { query, limit: LIST_LIMIT });
      this.dispatch({ type: 'searchResults', query, results });
    } catch (error) {
      if (!quiet) this.fail(error);
    }
  }

  async searchServer(): Promise<void> {
    const query = this.state.search.query;
    this.dispatch({ type: 'searchServer', state: 'running' });
    try {
      const found = await this.bridge.call<number | null>('search.server', { query, limit: null });
      await this.runLocalSearch(query, false);
      if (this.state.search.query === query) this.dispatch({ type: 'searchServer', state: 'done', found });
    } catch (error) {
      if (this.state.search.query === query) this.dispatch({ type: 'searchServer', state: 'idle' });
      this.fail(error);
    }
  }

  // --- triage ---

  private rowsOf(ids: readonly string[]): ThreadSummary[] {
    const rows = visibleRows(this.state);
    const wanted = new Set(ids);
    const seen = new Set<string>();
    const out: ThreadSummary[] = [];
    for (const r of [...rows, ...this.state.threads]) if (wanted.has(r.id) && !seen.has(r.id)) seen.add(r.id), out.push(r);
    return out;
  }

  // The subject of the one conversation acted on, for its notice; null for several or an unknown row.
  subjectOf(ids: readonly string[]): string | null {
    return ids.length === 1 ? (this.rowsOf(ids)[0]?.subject ?? null) : null;
  }

  // Removes the rows at once and opens the row that follows.
  private removeRows(ids: string[]): void {
    const before = this.state.openId;
    const next = nextAfterRemoval(visibleRows(this.state), ids, before, this.deps.afterTriage());
    this.dispatch({ type: 'removed', ids, next });
    if (next === null || next === before) return;
    if (this.state.openId === next) void this.loadThread(next, false);
    else this.open(next);
  }

  private repair = (error: unknown) => {
    this.fail(error);
    void this.fullRefresh();
  };

  move(to: Destination, ids: string[] = targets(this.state)): Promise<void> {
    if (ids.length === 0) return Promise.resolve();
    const mailbox = this.state.mailbox;
    // No from while searching: the back end then moves the messages outside Sent and Drafts.
    const args: Record<string, unknown> = searching(this.state) ? { threadIds: ids, to } : { from: mailbox, threadIds: ids, to };
    const subject = this.subjectOf(ids);
    this.removeRows(ids);
    return this.tracked(async () => {
      try {
        const token = await this.bridge.call<UndoToken | null>('triage.move', args);
        this.notify(moveNotice(token, ids.length, subject), { kind: 'move', tokens: token ? [token] : [], threadIds: ids, mailbox });
      } catch (error) {
        this.repair(error);
      }
    });
  }

  async deleteForever(ids: string[]): Promise<void> {
    if (ids.length === 0) return;
    const subject = this.subjectOf(ids);
    this.removeRows(ids);
    // Nothing before a deletion for good is taken back after it.
    this.deps.notices.forgetUndo();
    try {
      await this.bridge.call('triage.deleteForever', { threadIds: ids });
      this.notify(namedNotice(t('Deleted permanently'), ids.length, subject));
    } catch (error) {
      this.repair(error);
    }
  }

  async snooze(untilMs: number, ids: string[] = targets(this.state)): Promise<void> {
    this.dispatch({ type: 'overlay', overlay: null });
    if (ids.length === 0) return;
    const inSnoozed = this.state.mailbox.kind === 'snoozed' && !searching(this.state);
    // Each row's earlier snooze time, so that undo puts every row back as it was.
    const previous = Object.fromEntries(this.rowsOf(ids).map((r) => [r.id, r.snoozedUntilMs]));
    const subject = this.subjectOf(ids);
    if (!inSnoozed) this.removeRows(ids);
    await this.tracked(async () => {
      try {
        await this.bridge.call('triage.snooze', { threadIds: ids, untilMs });
        this.notify(namedNotice(t('Snoozed until %@', snoozeTimeText(untilMs)), ids.length, subject), { kind: 'snooze', threadIds: ids, previous });
      } catch (error) {
        this.repair(error);
        return;
      }
      if (inSnoozed) await this.fullRefresh();
    });
  }

  async toggleFlag(ids: string[] = targets(this.state)): Promise<void> {
    if (ids.length === 0) return;
    const rows = this.rowsOf(ids);
    const flagged = !(rows.length > 0 && rows.every((r) => r.isFlagged));
    const previous = Object.fromEntries(rows.map((r) => [r.id, r.isFlagged]));
    const subject = this.subjectOf(ids);
    this.dispatch({ type: 'patch', ids, fields: { isFlagged: flagged } });
    await this.tracked(async () => {
      try {
        await this.bridge.call('messages.setFlagged', { threadIds: ids, flagged });
        this.notify(namedNotice(flagged ? t('Flagged') : t('Unflagged'), ids.length, subject), { kind: 'flag', threadIds: ids, flagged, previous });
      } catch (error) {
        this.repair(error);
      }
    });
  }

  async toggleRead(ids: string[] = targets(this.state)): Promise<void> {
    if (ids.length === 0) return;
    const rows = this.rowsOf(ids);
    const seen = rows.some((r) => r.unreadCount > 0);
    const previous = Object.fromEntries(rows.map((r) => [r.id, r.unreadCount]));
    const subject = this.subjectOf(ids);
    this.dispatch({ type: 'patch', ids, fields: { unreadCount: seen ? 0 : 1 } });
    await this.tracked(async () => {
      try {
        await this.bridge.call('messages.setSeen', { threadIds: ids, seen });
        this.notify(namedNotice(seen ? t('Marked as read') : t('Marked as unread'), ids.length, subject), { kind: 'seen', threadIds: ids, seen, previous });
      } catch (error) {
        this.repair(error);
      }
    });
  }

  dropThreads(ids: string[]): void {
    if (this.state.mailbox.kind === 'archive' || searching(this.state)) return;
    const shown = new Set(visibleRows(this.state).map((r) => r.id));
    const present = ids.filter((id) => shown.has(id));
    if (present.length === 0) return;
    this.removeRows(present);
  }

  // --- undo ---

  // Ctrl+Z and the notice's Undo. The notice's Undo takes back what that notice names, whatever
  // was done after it. Ctrl+Z takes back the newest action: one still on its way is waited for
  // and its own record taken back (none when it failed); otherwise the newest record, which
  // outlives its notice. A record is taken back once.
  async undo(fromNotice?: UndoRecord): Promise<void> {
    const { notices } = this.deps;
    let undo: UndoRecord | null;
    if (fromNotice) {
      undo = fromNotice;
    } else {
      if ((await notices.settle()) === false) return;
      undo = notices.latestUndo();
    }
    if (!undo || this.undone.has(undo)) return;
    this.undone.add(undo);
    notices.forgetUndo(undo);
    // Only the notice of what is taken back goes: a newer one stays with its own Undo.
    const shown = notices.get();
    if (shown?.undo === undo) notices.dismiss(shown.id);
    try {
      await this.runUndo(undo);
    } catch (error) {
      this.fail(error);
    }
  }

  private openFirstVisible(ids: readonly string[]): void {
    const shown = new Set(visibleRows(this.state).map((r) => r.id));
    const first = ids.find((id) => shown.has(id));
    if (first !== undefined) this.open(first);
  }

  private async runUndo(undo: UndoRecord): Promise<void> {
    switch (undo.kind) {
      case 'move':
        for (const token of undo.tokens) await this.bridge.call('triage.undo', token);
        await this.fullRefresh();
        this.openFirstVisible(undo.threadIds);
        return;
      case 'snooze': {
        // Rows that were snoozed before go back to their own earlier time, the rest wake up.
        const groups = groupBy(undo.threadIds, (id) => undo.previous?.[id] ?? null);
        for (const [untilMs, threadIds] of groups) await this.bridge.call('triage.snooze', { threadIds, untilMs });
        await this.fullRefresh();
        this.openFirstVisible(undo.threadIds);
        return;
      }
      case 'flag': {
        const was = (id: string) => undo.previous?.[id] ?? !undo.flagged;
        const groups = groupBy(undo.threadIds.filter((id) => was(id) !== undo.flagged), was);
        for (const [flagged, threadIds] of groups) {
          await this.bridge.call('messages.setFlagged', { threadIds, flagged });
          this.dispatch({ type: 'patch', ids: threadIds, fields: { isFlagged: flagged } });
        }
        return;
      }
      case 'seen': {
        const was = (id: string) => undo.previous?.[id] ?? (undo.seen ? 1 : 0);
        const changed = undo.threadIds.filter((id) => (was(id) > 0) === undo.seen);
        const groups = groupBy(changed, (id) => was(id) === 0);
        for (const [seen, threadIds] of groups) {
          await this.bridge.call('messages.setSeen', { threadIds, seen });
          this.dispatch({ type: 'patch', ids: threadIds, fields: (row) => ({ unreadCount: seen ? 0 : Math.max(1, was(row.id)) }) });
        }
        return;
      }
      case 'restoreItem':
        await this.bridge.call('detected.restore', { id: undo.itemId });
        await this.fullRefresh();
        return;
      default:
        await this.deps.otherUndo?.(undo);
        await this.fullRefresh();
        if (undo.kind === 'silence') {
          const token = undo.token as { threadIds?: unknown } | null;
          if (Array.isArray(token?.threadIds)) this.openFirstVisible(token.threadIds as string[]);
        }
    }
  }

  // --- pictures, attachments, printing, mail ---

  async loadImages(messageId: string): Promise<void> {
    this.dispatch({ type: 'allowImages', messageId });
    try {
      await this.bridge.call('images.loadMessage', { id: messageId });
    } catch (error) {
      this.fail(error);
    }
    await this.loadBody(messageId);
  }

  async alwaysLoadImages(messageId: string): Promise<void> {
    try {
      await this.bridge.call('images.alwaysForSender', { id: messageId });
    } catch (error) {
      this.fail(error);
      return;
    }
    const messages = this.state.thread?.messages ?? [];
    const sender = messages.find((m) => m.id === messageId)?.from.address.toLowerCase();
    const again = messages.filter((m) => m.id === messageId || (sender !== undefined && this.state.bodies[m.id] && m.from.address.toLowerCase() === sender));
    await Promise.all(again.map((m) => this.loadBody(m.id)));
  }

  async saveAttachment(id: string, as = false): Promise<void> {
    try {
      const path = await this.bridge.call<string | null>(as ? 'attachment.saveAs' : 'attachment.save', { id });
      if (path === null) return;
      this.saved.add(id);
      this.notify(t('Saved to %@', path), undefined, { kind: 'showInFolder', attachmentId: id });
    } catch (error) {
      this.fail(error);
    }
  }

  // Answers the caution the back end gave instead of opening, or null when it opened.
  async openAttachment(id: string, confirmed = false): Promise<string | null> {
    try {
      const answer = await this.bridge.call<{ opened: boolean; caution: string | null }>('attachment.open', { id, confirmed });
      return answer.opened ? null : (answer.caution ?? '');
    } catch (error) {
      this.fail(error);
      return null;
    }
  }

  showInFolder(id: string): Promise<void> {
    return this.bridge.call('attachment.showInFolder', { id }).then(() => {}, this.fail);
  }

  // Get New Mail: every account's pass, and a check of the folders behind the open mailbox that
  // the passes don't cover.
  getNewMail(): void {
    this.bridge.call('sync.refresh', { accountId: null }).catch(this.fail);
    for (const id of foldersToCheck(this.state.mailbox, this.state.sidebar)) this.bridge.call('sync.folder', { id }).catch(this.fail);
  }
}

// The roles whose folders every pass of an account's worker checks anyway.
const PASS_ROLES = new Set(['inbox', 'sent', 'drafts']);
const ROLE_MAILBOXES = new Set(['archive', 'junk', 'trash']);

// The server folders behind a mailbox that only a folder check brings up to date: an account's
// own folder (unless a pass covers its role), or every account's Archive, Junk or Trash.
export function foldersToCheck(mailbox: Mailbox, sidebar: SidebarRecord | null): string[] {
  if (mailbox.kind === 'folder') {
    const folder = sidebar?.folders.find((f) => f.id === mailbox.id);
    return folder && PASS_ROLES.has(folder.role) ? [] : [mailbox.id];
  }
  if (!ROLE_MAILBOXES.has(mailbox.kind)) return [];
  return (sidebar?.folders ?? []).filter((f) => f.role === mailbox.kind).map((f) => f.id);
}

function groupBy<K>(ids: readonly string[], key: (id: string) => K): Map<K, string[]> {
  const groups = new Map<K, string[]>();
  for (const id of ids) {
    const k = key(id);
    const list = groups.get(k);
    if (list) list.push(id);
    else groups.set(k, [id]);
  }
  return groups;
}
