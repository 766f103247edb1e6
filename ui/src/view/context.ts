import { createContext } from 'preact';
import { useContext, useEffect, useState } from 'preact/hooks';
import type { Bridge } from '../bridge/backend';
import type { DesktopController } from '../bridge/desktop';
import type { NoticeStore } from '../bridge/notices';
import type { Prefs, PrefsStore } from '../bridge/prefs';
import type { AppearanceView, LookStore } from '../appearance/looks';
import type { Layout } from '../layout/layout';
import type { IntelController } from '../intel/controller';

export type { Overlay } from '../mailbox/overlay';
import type { Overlay } from '../mailbox/overlay';

export interface AppContextValue {
  bridge: Bridge;
  notices: NoticeStore;
  intel: IntelController;
  prefsStore: PrefsStore;
  prefs: Prefs;
  looks: LookStore;
  appearance: AppearanceView;
  desktop: DesktopController;
  platform: string;
  scheme: 'light' | 'dark';
  layout: Layout;
  macKeys: boolean;
  sidebarOpen: boolean;
  toggleSidebar(): void;
  closeDrawer(): void;
  contextOpen: boolean;
  toggleContext(): void;
  focusSearch(): void;
  searchRef: { current: HTMLInputElement | null };
  toolsIn: 'strip' | 'sidebar' | 'list';
  overlay: Overlay | null;
  setOverlay(overlay: Overlay | null): void;
  pane: 'list' | 'reader';
  showPane(pane: 'list' | 'reader'): void;
}

export const AppContext = createContext<AppContextValue | null>(null);

export function useApp(): AppContextValue {
  const value = useContext(AppContext);
  if (!value) throw new Error('useApp outside AppContext');
  return value;
}

// Re-renders on every change of a store with get() and subscribe().
export function useStore<T>(store: { get(): T; subscribe(listener: (value: T) => void): () => void }): T {
  const [value, setValue] = useState(() => store.get());
  useEffect(() => {
    setValue(store.get());
    return store.subscribe(setValue);
  }, [store]);
  return value;
}
