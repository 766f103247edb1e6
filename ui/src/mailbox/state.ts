import type { Notice } from '../bridge/notices';
import type { Overlay } from './overlay';

// The interface's picture of the mailbox and its named transitions. reduce() is pure: the
// controller (controller.ts) turns the user's acts and the back end's answers into these actions.

export type Mailbox =
  | { kind: 'inbox' | 'flagged' | 'snoozed' | 'sent' | 'drafts' | 'archive' | 'junk' | 'trash' | 'waitingOn' }
  | { kind: 'folder'; id: string }
  | { kind: 'category'; id: string };

export interface Person {
  name: string;
  address: string;
}

export interface ThreadSummary {
  id: string;
  subject: string;
  participants: Person[];
  dateMs: number;
  unreadCount: number;
  isFlagged: boolean;
  isPinned: boolean;
  isPhishing: boolean;
  summary: string | null;
  snippet: string;
  messageCount: number;
  hasAttachments: boolean;
  snoozedUntilMs: number | null;
  signInCode: { code: string; expiresAtMs: number | null } | null;
  hygiene: { isMuted: boolean; waitingSinceMs: number | null; categoryId: string | null; userCategoryIds: string[] } | null;
  accountIds: string[];
}

export interface Attachment {
  id: string;
  filename: string;
  mimeType: string;
  size: number;
  isInline: boolean;
}

export interface ThreadMessage {
  id: string;
  from: Person;
  to: Person[];
  cc: Person[];
  dateMs: number;
  isSeen: boolean;
  snippet: string;
  attachments: Attachment[];
  authentication: { spf: boolean; dkim: boolean; dmarc: boolean } | null;
  isBulk: boolean;
  unsubscribeUrl: string | null;
  isFromMe: boolean;
  isDraft: boolean;
}

export interface ThreadRecord {
  id: string;
  subject: string;
  messages: ThreadMessage[];
}

export interface BodyRecord {
  messageId: string;
  html: string;
  blockedImages: number;
  trackers: string[];
  senderCanBeTrusted: boolean;
  incomplete: boolean;
}

export type SyncState =
  | { kind: 'idle' }
  | { kind: 'syncing'; step: string }
  | { kind: 'failed'; message: string }
  | { kind: 'needsSignIn'; message: string };

export interface SidebarAccount {
  id: string;
  name: string;
  address: string;
  color: string | null;
  provider: string;
  state: SyncState;
}

export interface SidebarFolder {
  id: string;
  accountId: string;
  name: string;
  role: 'inbox' | 'sent' | 'drafts' | 'archive' | 'trash' | 'junk' | 'other';
  unread: number;
}

export interface SidebarRecord {
  accounts: SidebarAccount[];
  folders: SidebarFolder[];
  inboxUnread: number;
  waitingOn: number | null;
  snoozed: number;
  flagged: number;
  drafts: number;
}

export type Filter = 'all' | 'unread' | 'flagged' | 'attachments';
export type ClickMode = 'single' | 'toggle' | 'range';

export interface SearchState {
  query: string;
  results: ThreadSummary[] | null;
  server: 'idle' | 'running' | 'done';
  serverFound: number | null;
}

export interface MailboxState {
  sidebar: SidebarRecord | null;
  mailbox: Mailbox;
  filter: Filter;
  threads: ThreadSummary[];
  listLoaded: boolean;
  listError: string | null;
  selection: string[];
  anchor: string | null;
  focusId: string | null;
  openId: string | null;
  thread: ThreadRecord | null;
  threadError: string | null;
  expandedId: string | null;
  bodies: Record<string, BodyRecord>;
  imagesAllowed: Record<string, true>;
  search: SearchState;
  pane: 'list' | 'reader';
  overlay: Overlay | null;
  notice: Notice | null;
  today: { open: boolean; focusItemId: string | null };
}

export const EMPTY_SEARCH: SearchState = { query: '', results: null, server: 'idle', serverFound: null };

export function initialState(): MailboxState {
  return {
    sidebar: null,
    mailbox: { kind: 'inbox' },
    filter: 'all',
    threads: [],
    listLoaded: false,
    listError: null,
    selection: [],
    anchor: null,
    focusId: null,
    openId: null,
    thread: null,
    threadError: null,
    expandedId: null,
    bodies: {},
    imagesAllowed: {},
    search: EMPTY_SEARCH,
    pane: 'list',
    overlay: null,
    notice: null,
    today: { open: false, focusItemId: null },
  };
}

export type Action =
  | { type: 'sidebar'; sidebar: SidebarRecord }
  | { type: 'mailbox'; mailbox: Mailbox }
  | { type: 'threads'; mailbox: Mailbox; threads: ThreadSummary[] }
  | { type: 'listFailed'; message: string }
  | { type: 'filter'; filter: Filter }
  | { type: 'click'; id: string; mode: ClickMode }
  | { type: 'focus'; id: string | null; extend?: boolean }
  | { type: 'focusFirst'; id?: string }
  | { type: 'selectAll' }
  | { type: 'open'; id: string | null }
  | { type: 'thread'; thread: ThreadRecord; expandedId: string | null }
  | { type: 'threadFailed'; message: string }
  | { type: 'expand'; messageId: string }
  | { type: 'body'; body: BodyRecord }
  | { type: 'allowImages'; messageId: string }
  | { type: 'removed'; ids: string[]; next: string | null }
  | { type: 'patch'; ids: string[]; fields: Partial<ThreadSummary> | ((row: ThreadSummary) => Partial<ThreadSummary>) }
  | { type: 'searchQuery'; query: string }
  | { type: 'searchResults'; query: string; results: ThreadSummary[] }
  | { type: 'searchServer'; state: SearchState['server']; found?: number | null }
  | { type: 'pane'; pane: 'list' | 'reader' }
  | { type: 'overlay'; overlay: Overlay | null }
  | { type: 'notice'; notice: Notice | null }
  | { type: 'today'; open: boolean; focusItemId?: string | null };

export function sameMailbox(a: Mailbox, b: Mailbox): boolean {
  if (a.kind !== b.kind) return false;
  if (a.kind === 'folder' || a.kind === 'category') return a.id === (b as { id: string }).id;
  return true;
}

export const searching = (s: MailboxState) => s.search.query.trim() !== '';

function passes(filter: Filter, row: ThreadSummary): boolean {
  switch (filter) {
    case 'all':
      return true;
    case 'unread':
      return row.unreadCount > 0;
    case 'flagged':
      return row.isFlagged;
    case 'attachments':
      return row.hasAttachments;
  }
}

// The rows the list shows: the search results once they have arrived for a non-blank query, else
// the list; then filtered, the open conversation always kept.
export function visibleRows(s: MailboxState): ThreadSummary[] {
  const source = searching(s) && s.search.results !== null ? s.search.results : s.threads;
  if (s.filter === 'all') return source;
  return source.filter((row) => row.id === s.openId || passes(s.filter, row));
}

// The conversations an action applies to.
export function targets(s: MailboxState): string[] {
  if (s.selection.length > 0) return s.selection;
  if (s.openId !== null) return [s.openId];
  if (s.focusId !== null) return [s.focusId];
  return [];
}

export type AfterTriage = 'below' | 'above' | 'nothing';

// Which conversation opens after rows leave the list.
export function nextAfterRemoval(rows: readonly ThreadSummary[], removed: readonly string[], openId: string | null, afterTriage: AfterTriage): string | null {
  const gone = new Set(removed);
  if (openId !== null && !gone.has(openId)) return openId;
  if (afterTriage === 'nothing') return null;
  let from = openId !== null ? rows.findIndex((r) => r.id === openId) : -1;
  if (from < 0) from = rows.findIndex((r) => gone.has(r.id));
  if (from < 0) return null;
  const after = () => {
    for (let i = from + 1; i < rows.length; i++) if (!gone.has(rows[i]!.id)) return rows[i]!.id;
    return null;
  };
  const before = () => {
    for (let i = from - 1; i >= 0; i--) if (!gone.has(rows[i]!.id)) return rows[i]!.id;
    return null;
  };
  return afterTriage === 'below' ? (after() ?? before()) : (before() ?? after());
}

// Every visible row between the anchor (else the open row) and the clicked one, both included.
export function rangeSelection(rows: readonly ThreadSummary[], anchor: string | null, openId: string | null, clicked: string): string[] {
  const to = rows.findIndex((r) => r.id === clicked);
  if (to < 0) return [];
  const start = anchor ?? openId;
  if (start === null) return [clicked];
  const from = rows.findIndex((r) => r.id === start);
  if (from < 0) return [clicked];
  const [lo, hi] = from <= to ? [from, to] : [to, from];
  return rows.slice(lo, hi + 1).map((r) => r.id);
}

function inListOrder(rows: readonly ThreadSummary[], ids: Iterable<string>): string[] {
  const set = new Set(ids);
  return rows.filter((r) => set.has(r.id)).map((r) => r.id);
}

const closedToday = { open: false, focusItemId: null };

export function reduce(s: MailboxState, a: Action): MailboxState {
  switch (a.type) {
    case 'sidebar':
      return { ...s, sidebar: a.sidebar };
    case 'mailbox':
      if (sameMailbox(a.mailbox, s.mailbox) && s.search.query === '') return { ...s, pane: 'list', today: closedToday };
      return {
        ...s,
        today: closedToday,
        mailbox: a.mailbox,
        filter: 'all',
        threads: [],
        listLoaded: false,
        listError: null,
        selection: [],
        anchor: null,
        focusId: null,
        search: EMPTY_SEARCH,
        pane: 'list',
        // The conversation of the mailbox left behind doesn't stay in the reader.
        openId: null,
        thread: null,
        threadError: null,
        expandedId: null,
      };
    case 'threads': {
      if (!sameMailbox(a.mailbox, s.mailbox)) return s;
      const listed = new Set(a.threads.map((r) => r.id));
      const search = searching(s);
      return {
        ...s,
        threads: a.threads,
        listLoaded: true,
        listError: null,
        selection: search ? s.selection : s.selection.filter((id) => listed.has(id)),
        focusId: search || (s.focusId !== null && listed.has(s.focusId)) ? s.focusId : null,
      };
    }
    case 'listFailed':
      return { ...s, listLoaded: true, listError: a.message };
    case 'filter': {
      const next = { ...s, filter: a.filter };
      const shown = new Set(visibleRows(next).map((r) => r.id));
      return {
        ...next,
        selection: s.selection.filter((id) => shown.has(id)),
        focusId: s.focusId !== null && shown.has(s.focusId) ? s.focusId : null,
      };
    }
    case 'click': {
      const rows = visibleRows(s);
      if (a.mode === 'toggle') {
        const chosen = new Set(s.selection);
        if (chosen.has(a.id)) chosen.delete(a.id);
        else chosen.add(a.id);
        return { ...s, selection: inListOrder(rows, chosen), anchor: a.id, focusId: a.id };
      }
      if (a.mode === 'range') return { ...s, selection: rangeSelection(rows, s.anchor, s.openId, a.id), focusId: a.id };
      return { ...s, selection: [a.id], anchor: a.id, focusId: a.id };
    }
    case 'focus':
      if (a.id === null) return { ...s, focusId: null };
      if (a.extend) return { ...s, selection: rangeSelection(visibleRows(s), s.anchor ?? s.focusId, null, a.id), focusId: a.id };
      return { ...s, focusId: a.id, selection: [a.id], anchor: a.id };
    case 'focusFirst': {
      if (s.focusId !== null || s.openId !== null) return s;
      const rows = visibleRows(s);
      const id = (a.id !== undefined && rows.some((r) => r.id === a.id) ? a.id : rows[0]?.id) ?? null;
      if (id === null) return s;
      return { ...s, focusId: id, anchor: id, selection: s.selection.length > 0 ? s.selection : [id] };
    }
    case 'selectAll':
      return { ...s, selection: visibleRows(s).map((r) => r.id) };
    case 'open':
      if (a.id === null) return { ...s, pane: 'list' };
      if (a.id === s.openId) return { ...s, pane: 'reader', today: closedToday };
      return {
        ...s,
        openId: a.id,
        focusId: a.id,
        selection: [a.id],
        anchor: a.id,
        thread: s.thread?.id === a.id ? s.thread : null,
        threadError: null,
        expandedId: null,
        pane: 'reader',
        today: closedToday,
      };
    case 'thread': {
      if (a.thread.id !== s.openId) return s;
      const keep = s.expandedId !== null && a.thread.messages.some((m) => m.id === s.expandedId);
      return { ...s, thread: a.thread, threadError: null, expandedId: keep ? s.expandedId : a.expandedId };
    }
    case 'threadFailed':
      return { ...s, threadError: a.message };
    case 'expand':
      return { ...s, expandedId: a.messageId };
    case 'body':
      return { ...s, bodies: { ...s.bodies, [a.body.messageId]: a.body } };
    case 'allowImages':
      return { ...s, imagesAllowed: { ...s.imagesAllowed, [a.messageId]: true } };
    case 'removed': {
      const gone = new Set(a.ids);
      const keep = (rows: ThreadSummary[]) => rows.filter((r) => !gone.has(r.id));
      const base = {
        ...s,
        threads: keep(s.threads),
        search: s.search.results ? { ...s.search, results: keep(s.search.results) } : s.search,
      };
      if (s.openId !== null && gone.has(s.openId)) {
        if (a.next === null)
          return { ...base, openId: null, thread: null, threadError: null, expandedId: null, selection: [], anchor: null, focusId: null, pane: 'list' };
        return { ...base, openId: a.next, thread: null, threadError: null, expandedId: null, selection: [a.next], anchor: a.next, focusId: a.next };
      }
      if (s.openId !== null)
        return { ...base, selection: [s.openId], anchor: s.openId, focusId: s.focusId !== null && gone.has(s.focusId) ? s.openId : s.focusId };
      return {
        ...base,
        selection: s.selection.filter((id) => !gone.has(id)),
        focusId: s.focusId !== null && gone.has(s.focusId) ? a.next : s.focusId,
      };
    }
    case 'patch': {
      const ids = new Set(a.ids);
      const fields = a.fields;
      const apply = (rows: ThreadSummary[]) =>
        rows.map((r) => (ids.has(r.id) ? { ...r, ...(typeof fields === 'function' ? fields(r) : fields) } : r));
      return { ...s, threads: apply(s.threads), search: s.search.results ? { ...s.search, results: apply(s.search.results) } : s.search };
    }
    case 'searchQuery':
      return {
        ...s,
        search: { query: a.query, results: a.query.trim() === '' ? null : s.search.results, server: 'idle', serverFound: null },
        selection: [],
      };
    case 'searchResults':
      if (a.query !== s.search.query) return s;
      return { ...s, search: { ...s.search, results: a.results } };
    case 'searchServer':
      return { ...s, search: { ...s.search, server: a.state, serverFound: a.found ?? null } };
    case 'pane':
      return { ...s, pane: a.pane };
    case 'overlay':
      return { ...s, overlay: a.overlay };
    case 'notice':
      return { ...s, notice: a.notice };
    case 'today':
      return { ...s, today: { open: a.open, focusItemId: a.focusItemId ?? null } };
  }
}
