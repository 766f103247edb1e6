import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Bridge } from '../bridge/backend';
import { DesktopController } from '../bridge/desktop';
import { EventRouter } from '../bridge/events';
import { NoticeStore, type Notice, type NoticeAction } from '../bridge/notices';
import type { PrefsStore } from '../bridge/prefs';
import { applyAppearance, systemAppearance, type SystemAppearance } from '../appearance/engine';
import type { LookStore } from '../appearance/looks';
import { language, systemLanguages, t } from '../i18n/language';
import { shellLabels } from '../i18n/labels';
import { markedByFilter } from '../keyboard/filter';
import { isEditable, matchKey, type Match } from '../keyboard/match';
import { chooseLayout, hasSidebarPane, isSingleColumn } from '../layout/layout';
import { AppContext, useStore, type AppContextValue, type Overlay } from './context';
import { Frame, type SidebarData } from './Frame';
import { OverlayHost } from './OverlayHost';

export interface Services {
  bridge: Bridge;
  prefsStore: PrefsStore;
  looks: LookStore;
  notices?: NoticeStore;
}

const KNOWN_PLATFORMS = new Set(['windows', 'linux', 'android', 'macos']);

function useMedia(query: string): boolean {
  const list = useMemo(() => (typeof matchMedia === 'function' ? matchMedia(query) : null), [query]);
  const [matches, setMatches] = useState(list?.matches ?? false);
  useEffect(() => {
    if (!list) return;
    const change = () => setMatches(list.matches);
    list.addEventListener('change', change);
    return () => list.removeEventListener('change', change);
  }, [list]);
  return matches;
}

function useWidth(): number {
  const [width, setWidth] = useState(innerWidth);
  useEffect(() => {
    const resize = () => setWidth(innerWidth);
    addEventListener('resize', resize);
    return () => removeEventListener('resize', resize);
  }, []);
  return width;
}

const FOCUS_BLOCKS_OPEN = 'button, a, [role=menuitem], select';

export function App({ services }: { services: Services }) {
  const { bridge, prefsStore, looks } = services;
  const notices = useMemo(() => services.notices ?? new NoticeStore(), [services]);
  const prefs = useStore(prefsStore);
  const appearance = useStore({ get: () => looks.view(), subscribe: (l) => looks.subscribe(l) });
  const stamp = useStore({ get: () => language.stamp(), subscribe: (l) => language.subscribe(l) });
  const [platform, setPlatform] = useState<string | null>(null);
  const [system, setSystem] = useState<SystemAppearance>({ textScale: 1, accent: null });
  const [overlay, setOverlay] = useState<Overlay | null>(null);
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [contextOverlay, setContextOverlay] = useState(false);
  const [pane, setPane] = useState<'list' | 'reader'>('list');
  const [search, setSearch] = useState('');
  const [sidebar, setSidebar] = useState<SidebarData | null>(null);
  const [, setDesktopTick] = useState(0);
  const searchRef = useRef<HTMLInputElement | null>(null);
  const systemDark = useMedia('(prefers-color-scheme: dark)');
  const width = useWidth();
  const layout = chooseLayout(width, appearance.look, platform ?? 'other');

  const desktop = useMemo(
    () =>
      new DesktopController({
        bridge,
        notices,
        onSystemAppearance: (scale, accent) => setSystem(systemAppearance(scale, accent)),
      }),
    [bridge, notices],
  );

  const loadSidebar = useCallback(() => {
    bridge.call<SidebarData>('sidebar.get').then(setSidebar, () => {});
  }, [bridge]);

  const refresh = useCallback(() => {
    bridge.call('sync.refresh', { accountId: null }).catch((error: Error) => notices.notify(error.message));
  }, [bridge, notices]);

  // Start: the platform, the launch intents (handed out once), the controllers.
  useEffect(() => {
    bridge.call<{ platform?: unknown }>('app.info').then(
      (info) => setPlatform(typeof info.platform === 'string' && KNOWN_PLATFORMS.has(info.platform) ? info.platform : 'other'),
      () => setPlatform('other'),
    );
    bridge.call<{ launchMailto?: string | null; launchShare?: string | null }>('app.info').then((info) => {
      if (info.launchMailto) bridge.call('compose.start', { kind: 'new', mailto: info.launchMailto }).catch(() => {});
      else if (info.launchShare) bridge.call('compose.start', { kind: 'new', share: info.launchShare }).catch(() => {});
    }, () => {});
    const offDesktop = desktop.subscribe(() => setDesktopTick((n) => n + 1));
    void desktop.start();
    loadSidebar();
    const router = new EventRouter(notices, {
      reloadSidebar: loadSidebar,
      fullRefresh: loadSidebar,
      openSettings: () => setOverlay({ kind: 'settings', section: 'general' }),
      openThread: () => setOverlay(null),
      openToday: () => setOverlay(null),
    });
    router.start(bridge);
    return () => {
      router.stop();
      desktop.stop();
      offDesktop();
    };
  }, [bridge, desktop, notices, loadSidebar]);

  useEffect(() => {
    if (platform) document.documentElement.dataset.platform = platform;
  }, [platform]);

  // The shell's labels follow the language: sent once the platform is known, and again after
  // every language change, together with the locale for the model features.
  useEffect(() => {
    if (!platform) return;
    const [code] = stamp.split('|');
    bridge.call('intelligence.setLocale', { language: code || 'en', locale: systemLanguages()[0] ?? 'en-US' }).catch(() => {});
    if (platform !== 'other') bridge.call('desktop.setLabels', shellLabels()).catch(() => {});
  }, [platform, stamp, bridge]);

  const scheme = useMemo(
    () => applyAppearance(document.documentElement, { snapshot: appearance.snapshot, look: appearance.look, systemDark, platform: platform ?? 'other', system }),
    [appearance, systemDark, platform, system],
  );

  useEffect(() => {
    document.title = t('%@ – Quillmarch', sidebar && sidebar.accounts.length > 1 ? t('All Inboxes') : t('Inbox'));
  }, [sidebar, stamp]);

  // The drawer and the three-column context overlay are forgotten when the layout changes.
  useEffect(() => {
    setDrawerOpen(false);
    setContextOverlay(false);
  }, [layout]);

  const sidebarPane = hasSidebarPane(layout);
  const single = isSingleColumn(layout);
  const toolsIn: AppContextValue['toolsIn'] =
    layout === 'phone' || layout === 'tablet' || layout === 'tabletOne'
      ? 'list'
      : appearance.look !== 'harbor' && sidebarPane
        ? appearance.look === 'contour' && !prefs.sidebarHidden && appearance.snapshot.sidebarStyle !== 'icons'
          ? 'sidebar'
          : 'list'
        : 'strip';

  const app: AppContextValue = {
    bridge,
    notices,
    prefsStore,
    prefs,
    looks,
    appearance,
    desktop,
    platform: platform ?? 'other',
    scheme,
    layout,
    macKeys: platform === 'macos',
    sidebarOpen: sidebarPane ? !prefs.sidebarHidden : drawerOpen,
    toggleSidebar: () => (sidebarPane ? prefsStore.update((p) => ({ sidebarHidden: !p.sidebarHidden })) : setDrawerOpen((o) => !o)),
    closeDrawer: () => setDrawerOpen(false),
    contextOpen: layout === 'four' ? prefs.contextOpen : layout === 'three' ? contextOverlay : false,
    toggleContext: () => {
      if (layout === 'four') prefsStore.update((p) => ({ contextOpen: !p.contextOpen }));
      else if (layout === 'three') setContextOverlay((o) => !o);
    },
    focusSearch: () => searchRef.current?.focus(),
    searchRef,
    toolsIn,
    overlay,
    setOverlay,
    pane,
    showPane: setPane,
  };

  const openAppMenu = (anchor: HTMLElement | null) => {
    const el = anchor ?? document.querySelector<HTMLElement>('.app-menu-button');
    if (el) {
      const box = el.getBoundingClientRect();
      setOverlay({ kind: 'appMenu', x: box.left, y: box.top });
    } else setOverlay({ kind: 'appMenu', x: 16, y: innerHeight - 16 });
  };

  const moveBetweenPanes = (delta: number) => {
    const targets = [
      document.querySelector<HTMLElement>('.nav-list [aria-current], .nav-list button, .nav-rail button'),
      document.querySelector<HTMLElement>('.list-pane'),
      document.querySelector<HTMLElement>('.reader-toolbar button:not([disabled])') ?? document.querySelector<HTMLElement>('.reader-pane'),
    ].filter((el): el is HTMLElement => !!el);
    if (targets.length === 0) return;
    const holder = targets.findIndex((el) => el.closest('aside, section, nav')?.contains(document.activeElement));
    const next = targets[(holder + delta + targets.length) % targets.length]!;
    if (!next.hasAttribute('tabindex') && !(next instanceof HTMLButtonElement)) next.tabIndex = -1;
    next.focus();
  };

  // Runs a matched shortcut; answers whether it acted.
  const run = (match: Match): boolean => {
    switch (match.command) {
      case 'quit':
        void desktop.quit();
        return true;
      case 'closeWindow':
        bridge.windowOp('close');
        return true;
      case 'shortcuts':
        setOverlay({ kind: 'shortcuts' });
        return true;
      case 'settings':
        setOverlay({ kind: 'settings', section: 'general' });
        return true;
      case 'palette':
        setOverlay({ kind: 'palette', mode: 'commands' });
        return true;
      case 'outbox':
        setOverlay({ kind: 'outbox' });
        return true;
      case 'appMenu':
        openAppMenu(null);
        return true;
      case 'refresh':
        refresh();
        return true;
      case 'toggleSidebar':
        app.toggleSidebar();
        return true;
      case 'toggleContext':
        app.toggleContext();
        return true;
      case 'cycleAppearance':
        looks.cycleMode();
        return true;
      case 'search':
        if (single && pane === 'reader') setPane('list');
        setTimeout(() => searchRef.current?.focus());
        return true;
      case 'nextPane':
      case 'previousPane':
        moveBetweenPanes(match.command === 'nextPane' ? 1 : -1);
        return true;
      case 'goMailbox':
        if (match.index === 2) {
          notices.notify(t('This mailbox arrives with Intelligence.'));
          return true;
        }
        return false;
      case 'escape':
        if (!sidebarPane && drawerOpen) setDrawerOpen(false);
        else if (layout === 'three' && contextOverlay) setContextOverlay(false);
        else if (search) setSearch('');
        else if (single && pane === 'reader') setPane('list');
        else return false;
        return true;
      default:
        // the mailbox, conversation and compose commands act once their screens exist
        return false;
    }
  };

  const latest = useRef(run);
  latest.current = run;
  const overlayOpen = useRef(false);
  overlayOpen.current = overlay !== null;

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if ((event.defaultPrevented && !markedByFilter(event)) || event.isComposing) return;
      const match = matchKey(
        {
          key: event.key,
          ctrlKey: event.ctrlKey,
          metaKey: event.metaKey,
          altKey: event.altKey,
          shiftKey: event.shiftKey,
          altGraph: event.getModifierState?.('AltGraph') ?? false,
        },
        isEditable(event.target),
      );
      if (!match) return;
      if (overlayOpen.current && match.command !== 'quit') return;
      if (match.command === 'open' && (event.target as Element | null)?.closest?.(FOCUS_BLOCKS_OPEN)) return;
      if (latest.current(match)) event.preventDefault();
    };
    addEventListener('keydown', onKey);
    return () => removeEventListener('keydown', onKey);
  }, []);

  const onAction = (notice: Notice, action: NoticeAction) => {
    notices.dismiss(notice.id);
    const fail = (error: Error) => notices.notify(error.message);
    switch (action.kind) {
      case 'restartToUpdate':
        void desktop.restartToUpdate();
        break;
      case 'outbox':
        setOverlay({ kind: 'outbox' });
        break;
      case 'remindAgain':
        bridge.call('reminders.remindAgain', { threadId: action.threadId }).catch(fail);
        break;
      case 'showInFolder':
        bridge.call('attachment.showInFolder', { id: action.attachmentId }).catch(fail);
        break;
      case 'today':
        setOverlay(null);
        break;
    }
  };

  return (
    <AppContext.Provider value={app}>
      <Frame sidebar={sidebar} search={search} onSearch={setSearch} onCompose={() => {}} onRefresh={refresh} openAppMenu={openAppMenu} onAction={onAction} />
      <OverlayHost onRefresh={refresh} />
    </AppContext.Provider>
  );
}
