import type { Bridge } from '../bridge/backend';
import { toCommandError } from '../bridge/errors';
import type { NoticeStore, UndoRecord } from '../bridge/notices';
import { t } from '../i18n/language';
import { namedNotice } from '../mailbox/format';
import { categoryName, type Category } from '../mailbox/lists';
import { searching, targets, visibleRows, type Mailbox, type MailboxState } from '../mailbox/state';
import type { Rule } from './rules';

// Mute and block, waiting, categories, notification senders, subscriptions and unsubscribing:
// each turned into its command, with its notice and undo. The three lists (categories,
// subscriptions, notification senders) are loaded together; a failed load keeps the old lists.

export interface Subscription {
  key: string;
  accountId: string;
  accountAddress: string | null;
  name: string;
  address: string;
  messageCount: number;
  lastReceivedMs: number;
  unsubscribedAtMs: number | null;
  method: string;
}

export interface HygieneLists {
  categories: Category[];
  subscriptions: Subscription[];
  notificationSenders: string[];
}

export interface UnsubscribeOutcome {
  outcome: 'done' | 'emailSent' | 'pageOpened';
  archive: { count?: number } | null;
}

// The mailbox side the controller needs.
export interface HygieneMailbox {
  get(): MailboxState;
  dropThreads(ids: string[]): void;
  fullRefresh(): Promise<void> | void;
  chooseMailbox(mailbox: Mailbox): void;
}

export interface HygieneDeps {
  bridge: Bridge;
  notices: NoticeStore;
  mailbox: HygieneMailbox;
  // Opens an overlay (the unsubscribe question, Settings at a rule) or closes it (null).
  setOverlay(overlay: { kind: string; [key: string]: unknown } | null): void;
  overlayKind?(): string | null;
  onCategories?(categories: Category[]): void;
}

const messageOf = (error: unknown) => toCommandError(error).message;
const lower = (s: string) => s.toLowerCase();

export class HygieneController {
  private lists: HygieneLists = { categories: [], subscriptions: [], notificationSenders: [] };
  private readonly listeners = new Set<(lists: HygieneLists) => void>();
  private asks = 0;

  constructor(private readonly deps: HygieneDeps) {}

  get(): HygieneLists {
    return this.lists;
  }

  subscribe(listener: (lists: HygieneLists) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  get categories(): Category[] {
    return this.lists.categories;
  }

  get subscriptions(): Subscription[] {
    return this.lists.subscriptions;
  }

  // Loads the three lists together; only the newest load counts, and a list whose load fails keeps
  // its old contents (the others still arrive).
  async refresh(): Promise<void> {
    const ask = ++this.asks;
    const { bridge } = this.deps;
    const [categories, subscriptions, notificationSenders] = await Promise.allSettled([
      bridge.call<Category[]>('categories.list', null),
      bridge.call<Subscription[]>('subscriptions.list', null),
      bridge.call<string[]>('senders.notifications', null),
    ]);
    if (ask !== this.asks) return;
    const old = this.lists;
    const next: HygieneLists = {
      categories: categories.status === 'fulfilled' && Array.isArray(categories.value) ? categories.value : old.categories,
      subscriptions: subscriptions.status === 'fulfilled' && Array.isArray(subscriptions.value) ? subscriptions.value : old.subscriptions,
      notificationSenders:
        notificationSenders.status === 'fulfilled' && Array.isArray(notificationSenders.value) ? notificationSenders.value : old.notificationSenders,
    };
    if (next.categories === old.categories && next.subscriptions === old.subscriptions && next.notificationSenders === old.notificationSenders) return;
    this.lists = next;
    if (next.categories !== old.categories) this.deps.onCategories?.(next.categories);
    for (const l of [...this.listeners]) l(this.lists);
  }

  private fail(error: unknown, fallback?: string): void {
    const message = messageOf(error);
    this.deps.notices.notify(message || fallback || '');
  }

  private targetsOf(ids?: string[]): string[] {
    return ids ?? targets(this.deps.mailbox.get());
  }

  private silenceArgs(threadIds: string[]): { threadIds: string[]; from?: Mailbox } {
    const s = this.deps.mailbox.get();
    return searching(s) ? { threadIds } : { threadIds, from: s.mailbox };
  }

  async mute(ids?: string[]): Promise<void> {
    await this.silence('triage.mute', t('Muted'), ids);
  }

  async block(ids?: string[]): Promise<void> {
    await this.silence('triage.block', t('Sender blocked'), ids);
  }

  private async silence(command: string, notice: string, ids?: string[]): Promise<void> {
    const threadIds = this.targetsOf(ids);
    if (threadIds.length === 0) return;
    const args = this.silenceArgs(threadIds);
    const s = this.deps.mailbox.get();
    const row = threadIds.length === 1 ? [...visibleRows(s), ...s.threads].find((r) => r.id === threadIds[0]) : undefined;
    const named = namedNotice(notice, threadIds.length, row?.subject ?? null);
    this.deps.mailbox.dropThreads(threadIds);
    await this.deps.notices.track(
      (async () => {
        try {
          const token = await this.deps.bridge.call(command, args);
          this.deps.notices.notify(named, { kind: 'silence', token });
        } catch (error) {
          this.fail(error);
          await this.deps.mailbox.fullRefresh();
        }
      })(),
    );
  }

  async stopWaiting(ids?: string[]): Promise<void> {
    const threadIds = this.targetsOf(ids);
    if (threadIds.length === 0) return;
    const s = this.deps.mailbox.get();
    if (s.mailbox.kind === 'waitingOn' && !searching(s)) this.deps.mailbox.dropThreads(threadIds);
    await this.deps.notices.track(
      (async () => {
        try {
          const token = await this.deps.bridge.call('waiting.stop', { threadIds });
          this.deps.notices.notify(t('Not waiting on a reply'), { kind: 'waiting', token });
        } catch (error) {
          this.fail(error);
          await this.deps.mailbox.fullRefresh();
        }
      })(),
    );
  }

  async setCategory(categoryId: string, threadIds: string[]): Promise<void> {
    if (threadIds.length === 0) return;
    try {
      await this.deps.bridge.call('categories.set', { threadIds, categoryId });
    } catch (error) {
      this.fail(error);
    }
    await this.deps.mailbox.fullRefresh();
  }

  async removeCategory(categoryId: string, threadIds: string[]): Promise<void> {
    if (threadIds.length === 0) return;
    try {
      const token = await this.deps.bridge.call('categories.remove', { threadIds, categoryId });
      const category = this.lists.categories.find((c) => c.id === categoryId);
      const text = category ? t('Removed from %@', categoryName(category)) : t('Removed from the category');
      this.deps.notices.notify(text, { kind: 'categoryRemoval', token });
    } catch (error) {
      this.fail(error);
    }
    await this.deps.mailbox.fullRefresh();
  }

  // The category menu's choice: an own category that every chosen conversation has comes off them;
  // anything else is set.
  async chooseCategory(category: Category, threadIds: string[]): Promise<void> {
    if (!category.isBuiltIn && allHave(this.deps.mailbox.get(), category, threadIds)) await this.removeCategory(category.id, threadIds);
    else await this.setCategory(category.id, threadIds);
  }

  async askToUnsubscribe(threadId: string): Promise<void> {
    try {
      const subscription = await this.deps.bridge.call<Subscription | null>('subscriptions.forThread', { id: threadId });
      if (subscription) this.deps.setOverlay({ kind: 'unsubscribe', subscription });
      else this.deps.notices.notify(t("This sender doesn't offer an unsubscribe link."));
    } catch (error) {
      this.fail(error);
    }
  }

  // The conversations listed now that have a participant with this address (without case).
  private rowsFrom(address: string): string[] {
    const wanted = lower(address);
    return visibleRows(this.deps.mailbox.get())
      .filter((r) => r.participants.some((p) => lower(p.address) === wanted))
      .map((r) => r.id);
  }

  private moveUndo(token: unknown, threadIds: string[]): UndoRecord {
    return { kind: 'move', tokens: [token], threadIds, mailbox: this.deps.mailbox.get().mailbox };
  }

  async unsubscribe(subscription: Subscription, archiveAll: boolean): Promise<void> {
    if (this.deps.overlayKind?.() === 'unsubscribe') this.deps.setOverlay(null);
    try {
      const result = await this.deps.bridge.call<UnsubscribeOutcome>('subscriptions.unsubscribe', {
        key: subscription.key,
        accountId: subscription.accountId,
        archiveAll,
      });
      const text =
        result.outcome === 'done'
          ? t('Unsubscribed from %@', subscription.name)
          : result.outcome === 'emailSent'
            ? t('Unsubscribe request sent to %@', subscription.name)
            : t('Finish unsubscribing in your browser');
      if (result.archive) {
        const threadIds = this.rowsFrom(subscription.address);
        this.deps.mailbox.dropThreads(threadIds);
        this.deps.notices.notify(text, this.moveUndo(result.archive, threadIds));
      } else this.deps.notices.notify(text);
    } catch (error) {
      this.fail(error, t("Couldn't unsubscribe"));
    }
    await this.refresh();
  }

  // From the Subscriptions dialog: the same command, answering the result (or the failure) for the
  // dialog's row.
  async unsubscribeQuietly(subscription: Subscription, archiveAll: boolean): Promise<UnsubscribeOutcome | { error: string }> {
    try {
      const result = await this.deps.bridge.call<UnsubscribeOutcome>('subscriptions.unsubscribe', {
        key: subscription.key,
        accountId: subscription.accountId,
        archiveAll,
      });
      if (result.archive) {
        const threadIds = this.rowsFrom(subscription.address);
        this.deps.mailbox.dropThreads(threadIds);
        this.deps.notices.notify(t('Archived %lld', result.archive.count ?? threadIds.length), this.moveUndo(result.archive, threadIds));
      }
      void this.refresh();
      return result;
    } catch (error) {
      return { error: messageOf(error) || t("Couldn't unsubscribe") };
    }
  }

  async archiveAllFrom(subscription: Subscription): Promise<void> {
    try {
      const token = await this.deps.bridge.call<{ count?: number } | null>('subscriptions.archiveAll', { id: subscription.key });
      if (!token) return;
      const threadIds = this.rowsFrom(subscription.address);
      this.deps.mailbox.dropThreads(threadIds);
      this.deps.notices.notify(t('Archived %lld', token.count ?? threadIds.length), this.moveUndo(token, threadIds));
    } catch (error) {
      this.fail(error);
    }
  }

  async blockAddress(address: string): Promise<void> {
    try {
      await this.deps.bridge.call('senders.setBlocked', { addresses: [address], blocked: true });
      this.deps.notices.notify(t('Blocked %@', address), { kind: 'unblock', addresses: [address] });
    } catch (error) {
      this.fail(error);
    }
  }

  async createRuleFromSender(threadId: string): Promise<void> {
    try {
      const rule = await this.deps.bridge.call<Rule>('rules.fromSender', { id: threadId });
      this.deps.setOverlay({ kind: 'settings', section: 'rules', rule });
    } catch (error) {
      this.fail(error);
    }
  }

  async applyRulesToCategory(id: string): Promise<void> {
    try {
      await this.deps.bridge.call('categories.applyRules', { id });
    } catch (error) {
      this.fail(error);
    }
    await this.deps.mailbox.fullRefresh();
    await this.refresh();
  }

  async newMailOnly(id: string): Promise<void> {
    try {
      await this.deps.bridge.call('categories.skipSorting', { id });
    } catch (error) {
      this.fail(error);
    }
    await this.refresh();
  }

  async deleteCategory(category: Category): Promise<void> {
    if (this.deps.overlayKind?.() === 'deleteCategory') this.deps.setOverlay(null);
    try {
      await this.deps.bridge.call('categories.delete', { id: category.id });
      const m = this.deps.mailbox.get().mailbox;
      if (m.kind === 'category' && m.id === category.id) this.deps.mailbox.chooseMailbox({ kind: 'inbox' });
      this.deps.notices.notify(t('Deleted “%@”', categoryName(category)));
    } catch (error) {
      this.fail(error);
    }
    await this.refresh();
  }

  async setNotificationSender(threadId: string, on: boolean): Promise<void> {
    try {
      const token = await this.deps.bridge.call<{ name?: string }>('senders.setNotifications', { threadId, on });
      await this.refresh();
      const name = token?.name ?? '';
      this.deps.notices.notify(on ? t('%@ goes to Notifications', name) : t('%@ goes to Primary again', name), { kind: 'notificationSender', token });
    } catch (error) {
      this.fail(error);
    }
    await this.deps.mailbox.fullRefresh();
  }

  // Whether the conversation's first participant is a notification sender; null when it isn't listed.
  notificationSender(threadId: string): boolean | null {
    const row = visibleRows(this.deps.mailbox.get()).find((r) => r.id === threadId);
    if (!row) return null;
    const address = row.participants[0]?.address;
    if (!address) return false;
    const wanted = lower(address);
    return this.lists.notificationSenders.some((a) => lower(a) === wanted);
  }

  hasSubscription(threadId: string): boolean {
    const s = this.deps.mailbox.get();
    if (s.thread && s.thread.id === threadId && s.thread.messages.some((m) => hasUnsubscribeLink(m))) return true;
    const row = visibleRows(s).find((r) => r.id === threadId);
    if (!row) return false;
    const known = new Set(this.lists.subscriptions.map((x) => lower(x.address)));
    return row.participants.some((p) => known.has(lower(p.address)));
  }

  // The mailbox controller hands over the undo records of these commands.
  async undo(undo: UndoRecord): Promise<void> {
    switch (undo.kind) {
      case 'silence':
        await this.deps.bridge.call('triage.undoSilence', undo.token);
        return;
      case 'unblock':
        await this.deps.bridge.call('senders.setBlocked', { addresses: undo.addresses, blocked: false });
        return;
      case 'categoryRemoval':
        await this.deps.bridge.call('categories.undoRemove', undo.token);
        await this.refresh();
        return;
      case 'waiting':
        await this.deps.bridge.call('waiting.restore', undo.token);
        return;
      case 'notificationSender':
        await this.deps.bridge.call('senders.undoNotifications', undo.token);
        await this.refresh();
        return;
      default:
        return;
    }
  }
}

const hasUnsubscribeLink = (m: { unsubscribeUrl: string | null }) => !!m.unsubscribeUrl;

// Whether every chosen conversation already has the category (built-in: its categoryId; own: among
// its userCategoryIds). A conversation not listed counts as not having it.
export function allHave(state: MailboxState, category: Category, threadIds: readonly string[]): boolean {
  if (threadIds.length === 0) return false;
  const rows = new Map(visibleRows(state).map((r) => [r.id, r]));
  return threadIds.every((id) => {
    const h = rows.get(id)?.hygiene;
    if (!h) return false;
    return category.isBuiltIn ? h.categoryId === category.id : h.userCategoryIds.includes(category.id);
  });
}
