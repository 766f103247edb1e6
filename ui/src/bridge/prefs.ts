import { readJson, writeJson, type KeyValueStore } from './storage';

export type PaneWidths = Record<string, { sidebar?: number; list?: number }>;

export interface Prefs {
  afterTriage: 'below' | 'above' | 'nothing';
  sidebarWidth: number;
  listWidth: number;
  paneWidths: PaneWidths;
  listHeight: number;
  contextOpen: boolean;
  sidebarHidden: boolean;
  language: string;
  categoryOrder: string[];
  swipes: unknown;
  hover: unknown;
  categoriesHidden: boolean;
  hiddenCategories: string[];
  appearance?: unknown; // an older version kept its appearance here; read once at start
}

export const PREFS_KEY = 'quillmarch.prefs.v1';

export const DEFAULT_PREFS: Prefs = {
  afterTriage: 'below',
  sidebarWidth: 196,
  listWidth: 316,
  paneWidths: {},
  listHeight: 400,
  contextOpen: true,
  sidebarHidden: false,
  language: 'system',
  categoryOrder: [],
  swipes: null,
  hover: null,
  categoriesHidden: false,
  hiddenCategories: [],
};

// The interface's own preferences: read once (merged over the defaults), written whole after every
// change, observed by the screens that use them.
export class PrefsStore {
  private value: Prefs;
  private readonly listeners = new Set<(prefs: Prefs) => void>();

  constructor(private readonly store?: KeyValueStore | null) {
    const stored = store === undefined ? readJson(PREFS_KEY) : readJson(PREFS_KEY, store);
    this.value =
      stored && typeof stored === 'object' && !Array.isArray(stored)
        ? { ...DEFAULT_PREFS, ...(stored as Partial<Prefs>) }
        : { ...DEFAULT_PREFS };
  }

  get(): Prefs {
    return this.value;
  }

  update(patch: Partial<Prefs> | ((prefs: Prefs) => Partial<Prefs>)): void {
    const change = typeof patch === 'function' ? patch(this.value) : patch;
    this.value = { ...this.value, ...change };
    if (this.store === undefined) writeJson(PREFS_KEY, this.value);
    else writeJson(PREFS_KEY, this.value, this.store);
    for (const listener of [...this.listeners]) listener(this.value);
  }

  subscribe(listener: (prefs: Prefs) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}
