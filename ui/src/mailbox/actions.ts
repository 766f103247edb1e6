import type { Command } from '../keyboard/bindings';
import { t } from '../i18n/language';
import type { IconName } from '../view/icons';
import { searching, targets, visibleRows, type MailboxState, type ThreadSummary } from './state';

// Everything the user can do to conversations, as one table. Menus, the palette, the toolbar,
// hover buttons, swipes and shortcuts all read it.

export interface ActionContext {
  targets: string[];
  rows: ThreadSummary[]; // the visible rows among the targets
  state: MailboxState;
  searching: boolean;
  hasDraft: boolean; // the one target is the open conversation and holds a draft
  categoriesExist: boolean;
  canSummarize: boolean;
  // The hygiene controller's knowledge of a conversation's sender (unknown without it).
  notificationSender(threadId: string): boolean | null;
  hasSubscription(threadId: string): boolean;
}

export type ActionExtra = Partial<Pick<ActionContext, 'categoriesExist' | 'canSummarize' | 'notificationSender' | 'hasSubscription'>> & {
  // Whether the window shows the list and the reader (false while Today or a composer filling the
  // window stands in their place): actions never reach conversations the user can't see.
  shown?: boolean;
  // The conversations on screen that the actions reach, where the window narrows them further
  // than the list's selection (a single column); else the selection's targets.
  ids?: string[];
};

export type ActionId =
  | 'reply' | 'replyAll' | 'forward' | 'editDraft' | 'archive' | 'snooze' | 'moveTo' | 'moveToInbox' | 'junk' | 'delete'
  | 'toggleRead' | 'toggleFlag' | 'mute' | 'blockSender' | 'createRule' | 'treatAsNotifications' | 'stopTreatingAsNotifications'
  | 'unsubscribe' | 'category' | 'summarize' | 'print' | 'savePdf' | 'notExpectingReply';

export interface ActionDef {
  id: ActionId;
  command: Command | null;
  group: 'reply' | 'move' | 'mark' | 'hygiene';
  icon: IconName;
  title(ctx: ActionContext): string;
  available(ctx: ActionContext): boolean;
}

export function actionContext(state: MailboxState, extra: ActionExtra = {}): ActionContext {
  const ids = extra.shown === false ? [] : extra.ids ?? targets(state);
  const wanted = new Set(ids);
  const rows = visibleRows(state).filter((r) => wanted.has(r.id));
  const open = ids.length === 1 && ids[0] === state.openId && state.thread?.id === state.openId;
  return {
    targets: ids,
    rows,
    state,
    searching: searching(state),
    hasDraft: open && !!state.thread?.messages.some((m) => m.isDraft),
    categoriesExist: extra.categoriesExist ?? false,
    canSummarize: extra.canSummarize ?? false,
    notificationSender: extra.notificationSender ?? (() => null),
    hasSubscription: extra.hasSubscription ?? (() => false),
  };
}

// "in" a mailbox: not searching and that mailbox chosen.
const inBox = (ctx: ActionContext, ...kinds: string[]) => !ctx.searching && kinds.includes(ctx.state.mailbox.kind);
const folderRole = (ctx: ActionContext) => {
  const m = ctx.state.mailbox;
  if (m.kind !== 'folder' || ctx.searching) return null;
  return ctx.state.sidebar?.folders.find((f) => f.id === m.id)?.role ?? null;
};
export const inTrash = (ctx: ActionContext) => inBox(ctx, 'trash') || folderRole(ctx) === 'trash';
const sentLike = (ctx: ActionContext) => inBox(ctx, 'sent', 'drafts') || folderRole(ctx) === 'sent' || folderRole(ctx) === 'drafts';
const has = (ctx: ActionContext) => ctx.targets.length > 0;
const one = (ctx: ActionContext) => ctx.targets.length === 1;

export const ACTIONS: readonly ActionDef[] = [
  { id: 'reply', command: 'reply', group: 'reply', icon: 'reply', title: () => t('Reply'), available: one },
  { id: 'replyAll', command: 'replyAll', group: 'reply', icon: 'replyAll', title: () => t('Reply All'), available: one },
  { id: 'forward', command: 'forward', group: 'reply', icon: 'forward', title: () => t('Forward'), available: one },
  { id: 'editDraft', command: 'editDraft', group: 'reply', icon: 'pencil', title: () => t('Edit Draft'), available: (c) => one(c) && c.hasDraft },
  { id: 'archive', command: 'archive', group: 'move', icon: 'archive', title: () => t('Archive'), available: (c) => has(c) && !inBox(c, 'archive', 'sent', 'drafts') },
  { id: 'snooze', command: 'snooze', group: 'move', icon: 'clock', title: () => t('Snooze…'), available: (c) => has(c) && !inBox(c, 'trash', 'junk') },
  { id: 'moveTo', command: 'moveTo', group: 'move', icon: 'folder', title: () => t('Move to…'), available: has },
  {
    id: 'moveToInbox', command: 'moveToInbox', group: 'move', icon: 'moveToInbox',
    title: (c) => (inBox(c, 'junk') ? t('Not Junk') : t('Move to Inbox')),
    available: (c) => has(c) && !inBox(c, 'inbox', 'sent', 'drafts', 'flagged'),
  },
  { id: 'junk', command: 'junk', group: 'move', icon: 'junk', title: () => t('Move to Junk'), available: (c) => has(c) && !inBox(c, 'junk', 'sent', 'drafts') },
  { id: 'delete', command: 'trash', group: 'move', icon: 'trash', title: () => t('Delete'), available: has },
  {
    id: 'toggleRead', command: 'toggleRead', group: 'mark', icon: 'unread',
    title: (c) => (c.rows.some((r) => r.unreadCount > 0) ? t('Mark as Read') : t('Mark as Unread')),
    available: has,
  },
  {
    id: 'toggleFlag', command: 'toggleFlag', group: 'mark', icon: 'flag',
    title: (c) => (c.rows.length > 0 && c.rows.every((r) => r.isFlagged) ? t('Unflag') : t('Flag')),
    available: has,
  },
  { id: 'mute', command: 'mute', group: 'hygiene', icon: 'mute', title: () => t('Mute Conversation'), available: (c) => has(c) && !sentLike(c) },
  { id: 'blockSender', command: 'block', group: 'hygiene', icon: 'hand', title: () => t('Block Sender'), available: (c) => has(c) && !sentLike(c) },
  { id: 'createRule', command: null, group: 'hygiene', icon: 'filter', title: () => t('Create Rule from Sender…'), available: (c) => one(c) && !inBox(c, 'drafts') },
  // The two notification-sender actions and unsubscribe ask the hygiene controller about the sender.
  {
    id: 'treatAsNotifications', command: null, group: 'hygiene', icon: 'bell', title: () => t('Treat Sender as Notifications'),
    available: (c) => one(c) && !sentLike(c) && c.notificationSender(c.targets[0]!) === false,
  },
  {
    id: 'stopTreatingAsNotifications', command: null, group: 'hygiene', icon: 'bell', title: () => t('Stop Treating Sender as Notifications'),
    available: (c) => one(c) && c.notificationSender(c.targets[0]!) === true,
  },
  { id: 'unsubscribe', command: null, group: 'hygiene', icon: 'unsubscribe', title: () => t('Unsubscribe…'), available: (c) => one(c) && c.hasSubscription(c.targets[0]!) },
  { id: 'category', command: null, group: 'hygiene', icon: 'tag', title: () => t('Category'), available: (c) => has(c) && c.categoriesExist && !inBox(c, 'sent', 'drafts') },
  { id: 'summarize', command: null, group: 'mark', icon: 'summarize', title: () => t('Summarize'), available: (c) => one(c) && c.targets[0] === c.state.openId && c.canSummarize },
  { id: 'print', command: 'print', group: 'mark', icon: 'printer', title: () => t('Print…'), available: one },
  { id: 'savePdf', command: 'savePdf', group: 'mark', icon: 'doc', title: () => t('Save as PDF…'), available: one },
  {
    id: 'notExpectingReply', command: null, group: 'hygiene', icon: 'checkCircle', title: () => t('Not Expecting a Reply'),
    available: (c) => has(c) && c.rows.some((r) => r.hygiene?.waitingSinceMs != null),
  },
];

export const actionById = (id: ActionId) => ACTIONS.find((a) => a.id === id)!;
export const actionForCommand = (command: Command) => ACTIONS.find((a) => a.command === command) ?? null;

export function availableActions(ctx: ActionContext): ActionDef[] {
  return ACTIONS.filter((a) => a.available(ctx));
}

// --- swipes and hover slots ---

export type SwipeChoice = 'none' | 'archive' | 'delete' | 'readUnread' | 'flag' | 'snooze' | 'move' | 'junk';
const CHOICES: readonly SwipeChoice[] = ['none', 'archive', 'delete', 'readUnread', 'flag', 'snooze', 'move', 'junk'];
export const CHOICE_ACTION: Record<Exclude<SwipeChoice, 'none'>, ActionId> = {
  archive: 'archive', delete: 'delete', readUnread: 'toggleRead', flag: 'toggleFlag', snooze: 'snooze', move: 'moveTo', junk: 'junk',
};

export interface Swipes {
  left: SwipeChoice;
  leftSecond: SwipeChoice;
  right: SwipeChoice;
}

export function swipePrefs(stored: unknown, platform: string): Swipes {
  const defaults: Swipes = platform === 'android' ? { left: 'archive', leftSecond: 'snooze', right: 'none' } : { left: 'archive', leftSecond: 'delete', right: 'readUnread' };
  const s = (stored ?? {}) as Record<string, unknown>;
  const pick = (key: keyof Swipes) => (CHOICES.includes(s[key] as SwipeChoice) ? (s[key] as SwipeChoice) : defaults[key]);
  return { left: pick('left'), leftSecond: pick('leftSecond'), right: pick('right') };
}

export function hoverPrefs(stored: unknown): { shown: boolean; actions: SwipeChoice[] } {
  const s = (stored ?? {}) as { shown?: unknown; actions?: unknown };
  const defaults: SwipeChoice[] = ['archive', 'readUnread', 'delete'];
  const actions = Array.isArray(s.actions) ? defaults.map((d, i) => (CHOICES.includes((s.actions as unknown[])[i] as SwipeChoice) ? ((s.actions as SwipeChoice[])[i]!) : d)) : defaults;
  return { shown: typeof s.shown === 'boolean' ? s.shown : true, actions };
}

// The actions of each side: a drag to the left shows the left side's actions.
export function swipeSides(prefs: Swipes, available: (id: ActionId) => boolean): { left: ActionId[]; right: ActionId[] } {
  const keep = (choices: SwipeChoice[]) => {
    const out: ActionId[] = [];
    for (const c of choices) {
      if (c === 'none') continue;
      const id = CHOICE_ACTION[c];
      if (!out.includes(id) && available(id)) out.push(id);
    }
    return out;
  };
  return { left: keep([prefs.left, prefs.leftSecond]), right: keep([prefs.right]) };
}

export const SWIPE_BUTTON = 72;
export const FULL_SWIPE = 0.6;

// What a released swipe does: offset is the row's travel (negative to the left).
export function swipeRelease(offset: number, width: number, sides: { left: ActionId[]; right: ActionId[] }):
  | { kind: 'run'; action: ActionId }
  | { kind: 'open'; offset: number }
  | { kind: 'close' } {
  const actions = offset < 0 ? sides.left : sides.right;
  if (actions.length === 0 || offset === 0) return { kind: 'close' };
  const travel = Math.abs(offset);
  if (travel > FULL_SWIPE * width) return { kind: 'run', action: actions[0]! };
  const reveal = actions.length * SWIPE_BUTTON;
  if (travel > reveal / 2) return { kind: 'open', offset: Math.sign(offset) * reveal };
  return { kind: 'close' };
}

// A touch swipe starts after 12 px of horizontal travel that is at least 1.5 times the vertical.
export const touchSwipeStarts = (dx: number, dy: number) => Math.abs(dx) >= 12 && Math.abs(dx) >= 1.5 * Math.abs(dy);

// --- drag and drop ---

export const DRAG_TYPE = 'application/x-quillmarch-threads';

// The conversations a drag from a row carries: the selected rows on screen when the row is one of
// them, else that row alone. A selected conversation the list no longer shows (a search or a
// refresh left it out) stays behind: a drag moves only what the user sees.
export function draggedIds(state: MailboxState, rowId: string): string[] {
  const shown = new Set(visibleRows(state).map((r) => r.id));
  if (!state.selection.includes(rowId) || !shown.has(rowId)) return [rowId];
  return state.selection.filter((id) => shown.has(id));
}

// A drop moves conversations only when the drag started in this page: the page remembers the ids
// it put on the drag, and the ids in the drop's data must be exactly those. A drag from outside
// (another window, another program) carries the same type but is ignored.
export function acceptedDrop(dragged: readonly string[] | null, data: string): string[] | null {
  if (!dragged || dragged.length === 0) return null;
  let ids: unknown;
  try {
    ids = JSON.parse(data);
  } catch {
    return null;
  }
  if (!Array.isArray(ids) || ids.length !== dragged.length || !ids.every((id, i) => id === dragged[i])) return null;
  return [...dragged];
}

// On an account's folder, every dragged conversation must be a visible row of that account only.
export function dropFitsAccount(ids: readonly string[], rows: readonly ThreadSummary[], accountId: string): boolean {
  const byId = new Map(rows.map((r) => [r.id, r]));
  return ids.every((id) => {
    const row = byId.get(id);
    return !!row && row.accountIds.length > 0 && row.accountIds.every((a) => a === accountId);
  });
}
