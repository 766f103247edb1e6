import type { Bridge } from '../bridge/backend';
import { backendText } from '../i18n/backend';
import type { IconName } from '../view/icons';

// The lists the mailbox screens show beside the mail itself: the outbox (for the sidebar's Outbox
// item and the reader's waiting replies) and the categories (for the sidebar and the list's tabs).

export interface OutboxItem {
  draftId: string;
  accountId: string;
  threadId: string | null;
  subject: string;
  to: { name: string; address: string }[];
  state: 'queued' | 'sending' | 'failed';
  sendAtMs: number | null;
  sendAttempts: number;
  lastError: string | null;
  preview: string;
}

export interface Category {
  id: string;
  name: string;
  shortName: string;
  symbol: string;
  isBuiltIn: boolean;
  unread: number;
  definition: string | null;
  sorting: { kind: 'none' | 'waiting' | 'sorting'; byDescription?: boolean };
}

export interface SideLists {
  outbox: OutboxItem[];
  categories: Category[];
}

const SYMBOL_ICONS: Record<string, IconName> = {
  tag: 'tag', 'doc.text': 'doc', calendar: 'calendar', person: 'person', bell: 'bell', flag: 'flag', key: 'key', phone: 'phone',
  laptop: 'laptop', sparkles: 'sparkle', receipt: 'doc', 'bell.badge': 'bell', airplane: 'send',
};

export const categoryIcon = (symbol: string): IconName => SYMBOL_ICONS[symbol] ?? 'tag';

// Built-in names are catalogue keys and shown translated; the user's own are shown as typed.
export const categoryName = (c: Category) => (c.isBuiltIn ? backendText(c.name) : c.name);
export const categoryShortName = (c: Category) => (c.isBuiltIn ? backendText(c.shortName || c.name) : c.shortName || c.name);

// The ids of the preference categoryOrder first, in that order, then the rest in the back end's order.
export function orderCategories(categories: Category[], order: readonly string[]): Category[] {
  const byId = new Map(categories.map((c) => [c.id, c]));
  const first = order.flatMap((id) => {
    const c = byId.get(id);
    if (!c) return [];
    byId.delete(id);
    return [c];
  });
  return [...first, ...categories.filter((c) => byId.has(c.id))];
}

// Moving a category by one swaps it with its neighbour in the combined order; the whole order is stored.
export function moveCategory(ordered: Category[], id: string, by: -1 | 1): string[] | null {
  const ids = ordered.map((c) => c.id);
  const at = ids.indexOf(id);
  const to = at + by;
  if (at < 0 || to < 0 || to >= ids.length) return null;
  [ids[at], ids[to]] = [ids[to]!, ids[at]!];
  return ids;
}

// The list header's tabs: the first three categories, the rest behind "More"; the More tab takes
// the chosen category's name when that category is one of the rest.
export function categoryTabs(ordered: Category[], chosenId: string | null): { tabs: Category[]; rest: Category[]; moreChosen: Category | null } {
  const tabs = ordered.slice(0, 3);
  const rest = ordered.slice(3);
  return { tabs, rest, moreChosen: rest.find((c) => c.id === chosenId) ?? null };
}

// The sidebar's Outbox item: absent while the outbox is empty; any failed item calls for attention.
export function outboxMark(items: OutboxItem[]): { count: number; failed: boolean } | null {
  if (items.length === 0) return null;
  return { count: items.length, failed: items.some((i) => i.state === 'failed') };
}

type Listener = (lists: SideLists) => void;

// Loads and holds the lists; a failed load keeps the old list.
export class SideListStore {
  private lists: SideLists = { outbox: [], categories: [] };
  private readonly listeners = new Set<Listener>();
  private asked = { categories: 0 };

  constructor(private readonly bridge: Bridge) {}

  get(): SideLists {
    return this.lists;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(change: Partial<SideLists>): void {
    this.lists = { ...this.lists, ...change };
    for (const l of [...this.listeners]) l(this.lists);
  }

  // The outbox is loaded by the compose controller, which hands each new list here.
  setOutbox(outbox: OutboxItem[]): void {
    this.set({ outbox });
  }

  // The hygiene controller loads the categories with its other lists and hands them here.
  setCategories(categories: Category[]): void {
    this.asked.categories++;
    this.set({ categories });
  }

  // Only the newest answer counts.

  async loadCategories(): Promise<void> {
    const ask = ++this.asked.categories;
    try {
      const categories = await this.bridge.call<Category[]>('categories.list');
      if (ask === this.asked.categories) this.set({ categories });
    } catch {
      // keep the old list
    }
  }
}
