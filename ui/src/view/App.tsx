import { cycleAppearanceMode } from './AppMenu';
import { LinkTarget } from './LinkTarget';
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Bridge } from '../bridge/backend';
import { DesktopController } from '../bridge/desktop';
import { EventRouter } from '../bridge/events';
import { SideListStore } from '../mailbox/lists';
import { NoticeStore, type Notice, type NoticeAction } from '../bridge/notices';
import type { PrefsStore } from '../bridge/prefs';
import { applyAppearance, rootVariablesOf, rootVariablesText, systemAppearance, type SystemAppearance } from '../appearance/engine';
import type { LookStore } from '../appearance/looks';
import { language, systemLanguages, t } from '../i18n/language';
import { shellLabels } from '../i18n/labels';
import { markedByFilter } from '../keyboard/filter';
import { isEditable, matchKey, type Match } from '../keyboard/match';
import type { Command } from '../keyboard/bindings';
import { chooseLayout, hasSidebarPane, isSingleColumn } from '../layout/layout';
import { AppContext, useStore, type AppContextValue, type Overlay } from './context';
import { Frame } from './Frame';
import { OverlayHost } from './OverlayHost';
import { MailboxController } from '../mailbox/controller';
import { actionContext, inTrash, actionForCommand, type ActionId } from '../mailbox/actions';
import { targets, visibleRows, type Mailbox, type MailboxState } from '../mailbox/state';
import { MailboxContext, type MailboxView } from './mailbox/context';
import { mailboxName } from './mailbox/Sidebar';
import { printThread } from './mailbox/print';
import { ComposeController } from '../compose/controller';
import { IntelController } from '../intel/controller';
import { ComposeContext, type ComposeView } from './compose/context';
import { HygieneController } from '../hygiene/controller';
import { HygieneContext } from './hygiene/context';
import { setWordingPlatform } from '../i18n/platform';
import { askForSettings } from './settings/records';

const SETTINGS_AFTER_START_MS = 2000;

export interface Services {
  bridge: Bridge;
  prefsStore: PrefsStore;
  looks: LookStore;
  notices?: NoticeStore;
  lookPicker?: boolean;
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

// The commands that move in the list or open its rows; with the conversation actions they do
// nothing while the list isn't on screen.
const LIST_COMMANDS: ReadonlySet<Command> = new Set<Command>(['next', 'previous', 'extendNext', 'extendPrevious', 'open', 'back', 'selectAll', 'contextMenu']);

const themeCss = () => {
  const vars = rootVariablesOf(document.documentElement);
  return Object.keys(vars).length ? rootVariablesText(vars, document.documentElement.style.colorScheme === 'dark' ? 'dark' : 'light') : null;
};

export function App({ services }: { services: Services }) {
  const { bridge, prefsStore, looks } = services;
  const notices = useMemo(() => services.notices ?? new NoticeStore(), [services]);
  const prefs = useStore(prefsStore);
  // The store objects are made once: a new one on every render would subscribe again after each
  // render and read a fresh view, rendering twice and working out the whole appearance each time.
  const lookStore = useMemo(() => ({ get: () => looks.view(), subscribe: (l: (v: ReturnType<typeof looks.view>) => void) => looks.subscribe(l) }), [looks]);
  const stampStore = useMemo(() => ({ get: () => language.stamp(), subscribe: (l: (v: ReturnType<typeof language.stamp>) => void) => language.subscribe(l) }), []);
  const appearance = useStore(lookStore);
  const stamp = useStore(stampStore);
  const [platform, setPlatform] = useState<string | null>(() => (bridge.platform && KNOWN_PLATFORMS.has(bridge.platform) ? bridge.platform : null));
  const [system, setSystem] = useState<SystemAppearance>({ textScale: 1, accent: null });
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [contextOverlay, setContextOverlay] = useState(false);
  const [, setDesktopTick] = useState(0);
  const searchRef = useRef<HTMLInputElement | null>(null);
  const systemDark = useMedia('(prefers-color-scheme: dark)');
  const width = useWidth();
  const layout = chooseLayout(width, appearance.look, platform ?? 'other');
  const schemeRef = useRef<'light' | 'dark'>('light');
  const composeRef = useRef<ComposeController | null>(null);
  const hygieneRef = useRef<HygieneController | null>(null);
  if (platform) setWordingPlatform(platform);

  // The mailbox controller holds the mailbox state, including the overlay and the shown pane.
  const mailbox = useMemo(
    () =>
      new MailboxController({
        bridge,
        notices,
        afterTriage: () => prefsStore.get().afterTriage,
        dark: () => schemeRef.current === 'dark',
        themeCss: () => themeCss(),
        otherUndo: async (undo) => {
          if (undo.kind === 'send') await composeRef.current?.undoSend(undo);
          else await hygieneRef.current?.undo(undo);
        },
      }),
    [bridge, notices, prefsStore],
  );
  const mstate = useStore(mailbox);
  const listStore = useMemo(() => new SideListStore(bridge), [bridge]);
  const lists = useStore(listStore);
  const intel = useMemo(
    () => new IntelController(bridge, { notices, openId: () => mailbox.get().openId, today: () => mailbox.get().today }),
    [bridge, notices, mailbox],
  );
  useStore(intel); // the screens follow who may write
  const compose = useMemo(() => {
    const controller = new ComposeController({
      bridge,
      notices,
      dropThreads: (ids) => mailbox.dropThreads(ids),
      fullRefresh: () => mailbox.fullRefresh(),
      onOutbox: (items) => listStore.setOutbox(items),
    });
    composeRef.current = controller;
    return controller;
  }, [bridge, notices, mailbox, listStore]);
  const composeState = useStore(compose);
  const overlay = mstate.overlay;
  const setOverlay = useCallback((o: Overlay | null) => mailbox.dispatch({ type: 'overlay', overlay: o }), [mailbox]);
  const hygiene = useMemo(() => {
    const controller = new HygieneController({
      bridge,
      notices,
      mailbox,
      setOverlay: (o) => mailbox.dispatch({ type: 'overlay', overlay: o as Overlay | null }),
      overlayKind: () => mailbox.get().overlay?.kind ?? null,
      onCategories: (categories) => listStore.setCategories(categories),
    });
    hygieneRef.current = controller;
    return controller;
  }, [bridge, notices, mailbox, listStore]);
  const hygieneLists = useStore(hygiene);
  const pane = mstate.pane;
  const setPane = useCallback((p: 'list' | 'reader') => mailbox.dispatch({ type: 'pane', pane: p }), [mailbox]);
  const search = mstate.search.query;
  const setSearch = useCallback((q: string) => mailbox.setQuery(q), [mailbox]);
  const sidebar = mstate.sidebar;
  const dragged = useRef<string[] | null>(null);

  const desktop = useMemo(
    () =>
      new DesktopController({
        bridge,
        notices,
        onSystemAppearance: (scale, accent) => setSystem(systemAppearance(scale, accent)),
        saveAllDrafts: async () => void (await compose.saveAll()),
      }),
    [bridge, notices, compose],
  );

  const loadSidebar = useCallback(() => void mailbox.loadSidebar(), [mailbox]);
  const refresh = useCallback(() => mailbox.getNewMail(), [mailbox]);

  // Start: the platform, the launch intents (handed out once), the controllers.
  useEffect(() => {
    bridge.call<{ platform?: unknown }>('app.info').then(
      (info) => setPlatform(typeof info.platform === 'string' && KNOWN_PLATFORMS.has(info.platform) ? info.platform : 'other'),
      () => setPlatform('other'),
    );
    bridge.call<{ launchMailto?: string | null; launchShare?: string | null }>('app.info').then((info) => {
      if (info.launchMailto) void compose.start({ kind: 'new', mailto: info.launchMailto });
      else if (info.launchShare) void compose.start({ kind: 'new', share: info.launchShare });
    }, () => {});
    const offDesktop = desktop.subscribe(() => setDesktopTick((n) => n + 1));
    void desktop.start();
    loadSidebar();
    mailbox.start();
    void compose.refreshOutbox();
    void compose.restore();
    void intel.load();
    void hygiene.refresh();
    // The Settings pages' records once the window has settled, so that Settings opens complete.
    const settingsLater = setTimeout(() => askForSettings({ bridge, notices }, compose), SETTINGS_AFTER_START_MS);
    const onPageHide = () => compose.flushActive();
    addEventListener('pagehide', onPageHide);
    const router = new EventRouter(notices, {
      reloadOutbox: () => void compose.refreshOutbox(),
      sentHere: (draftId) => compose.takeSentHere(draftId),
      forgetSent: (draftId) => compose.forgetSent(draftId),
      composeMailto: (url) => void compose.start({ kind: 'new', mailto: url }),
      composeShared: (shareId) => void compose.start({ kind: 'new', share: shareId }),
      newMessage: () => void compose.start({ kind: 'new' }),
      replyReminder: (event) => compose.replyReminder(event),
      aiDraft: (event) => intel.route(event),
      reloadIntelligence: () => void intel.loadStatus(),
      reloadInsights: (ids) => intel.insightsChanged(ids),
      reloadToday: () => intel.scheduleToday(),
      morningBrief: (event) => intel.route(event),
      reloadHygiene: () => void hygiene.refresh(),
      reloadSidebar: loadSidebar,
      fullRefresh: () => void mailbox.fullRefresh(),
      reloadList: () => void mailbox.fullRefresh(),
      openSettings: () => setOverlay({ kind: 'settings', section: 'general' }),
      openThread: (threadId) => {
        setOverlay(null);
        mailbox.chooseMailbox({ kind: 'inbox' });
        if (threadId) mailbox.open(threadId);
      },
      openToday: () => {
        setOverlay(null);
        mailbox.dispatch({ type: 'today', open: true });
      },
    });
    router.start(bridge);
    return () => {
      clearTimeout(settingsLater);
      removeEventListener('pagehide', onPageHide);
      router.stop();
      desktop.stop();
      offDesktop();
    };
  }, [bridge, desktop, notices, loadSidebar, mailbox, listStore, compose, intel, hygiene]);

  useEffect(() => {
    if (platform) document.documentElement.dataset.platform = platform;
  }, [platform]);

  // The open conversation's insights are asked for when it opens.
  useEffect(() => {
    if (mstate.openId !== null) void intel.loadInsights(mstate.openId);
  }, [intel, mstate.openId]);

  // Today is asked for when it opens (again when opened on another item), and forgotten when it closes.
  useEffect(() => {
    if (mstate.today.open) void intel.loadToday(mstate.today.focusItemId);
    else intel.closeToday();
  }, [intel, mstate.today.open, mstate.today.focusItemId]);

  // The first-run look picker: once, when the sidebar has loaded with no account and no look was chosen.
  const pickerShown = useRef(false);
  useEffect(() => {
    if (pickerShown.current || !services.lookPicker || !sidebar || sidebar.accounts.length > 0 || appearance.chosen) return;
    pickerShown.current = true;
    setOverlay({ kind: 'lookPicker' });
  }, [services.lookPicker, sidebar, appearance.chosen, setOverlay]);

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
    document.title = t('%@ – Quillmarch', mailboxName(mstate.mailbox, sidebar, lists.categories));
  }, [sidebar, stamp, mstate.mailbox, lists.categories]);

  // A change of colours (the scheme, or the theme within one) loads the open message's body again
  // in the new colours.
  const coloursRef = useRef<string | null>(null);
  useEffect(() => {
    schemeRef.current = scheme;
    const colours = mailbox.coloursKey();
    const changed = coloursRef.current !== null && coloursRef.current !== colours;
    coloursRef.current = colours;
    if (changed) mailbox.reloadExpandedBody();
  }, [scheme, appearance, systemDark, platform, system, mailbox]);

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
    intel,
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
      document.querySelector<HTMLElement>('.thread-scroller') ?? document.querySelector<HTMLElement>('.list-pane'),
      document.querySelector<HTMLElement>('.reader-toolbar button:not([disabled])') ?? document.querySelector<HTMLElement>('.reader-pane'),
    ].filter((el): el is HTMLElement => !!el);
    if (targets.length === 0) return;
    const holder = targets.findIndex((el) => el.closest('aside, section, nav')?.contains(document.activeElement));
    const next = targets[(holder + delta + targets.length) % targets.length]!;
    if (!next.hasAttribute('tabindex') && !(next instanceof HTMLButtonElement)) next.tabIndex = -1;
    next.focus();
  };

  // The list and the reader are on screen unless Today stands in their place or a composer fills
  // the window: the list and conversation commands act only on what the user sees.
  const listShown = !mstate.today.open && !(single && composeState.active !== null);
  // A single column shows either the list or the open conversation. With the conversation shown,
  // the list's keys have no list to move in and the conversation commands act on that
  // conversation alone; with the list shown, only on rows in it (a search can leave the open
  // conversation out of the list, and then out of sight).
  const readerOnly = single && pane === 'reader';
  const onScreen = (s: MailboxState): string[] => {
    if (!listShown) return [];
    if (readerOnly) return s.openId !== null ? [s.openId] : [];
    const ids = targets(s);
    if (!single) return ids;
    const rows = new Set(visibleRows(s).map((r) => r.id));
    return ids.filter((id) => rows.has(id));
  };
  const openRow = mstate.threads.find((r) => r.id === mstate.openId);
  const actionExtra = {
    shown: listShown,
    ids: onScreen(mstate),
    canSummarize: intel.writer('summarize') !== null && !(openRow?.isPhishing ?? false),
    categoriesExist: hygieneLists.categories.length > 0,
    notificationSender: (threadId: string) => hygiene.notificationSender(threadId),
    hasSubscription: (threadId: string) => hygiene.hasSubscription(threadId),
  };

  // Runs one conversation action on the given conversations, else on the targets.
  const runAction = (id: ActionId, ids?: string[], at?: { x: number; y: number }) => {
    const s = mailbox.get();
    const threadIds = ids ?? onScreen(s);
    if (threadIds.length === 0) return;
    const fail = (error: Error) => notices.notify(error.message);
    const open = s.thread && s.thread.id === threadIds[0] ? s.thread : null;
    const expanded = open?.messages.find((m) => m.id === s.expandedId) ?? null;
    switch (id) {
      case 'archive':
        void mailbox.move({ kind: 'archive' }, threadIds);
        break;
      case 'moveToInbox':
        void mailbox.move({ kind: 'inbox' }, threadIds);
        break;
      case 'junk':
        void mailbox.move({ kind: 'junk' }, threadIds);
        break;
      case 'delete':
        if (inTrash(actionContext(s))) setOverlay({ kind: 'confirmDelete', threadIds });
        else void mailbox.move({ kind: 'trash' }, threadIds);
        break;
      case 'snooze':
        setOverlay({ kind: 'snooze', threadIds });
        break;
      case 'moveTo':
        setOverlay({ kind: 'palette', mode: 'moveTo' });
        break;
      case 'toggleRead':
        void mailbox.toggleRead(threadIds);
        break;
      case 'toggleFlag':
        void mailbox.toggleFlag(threadIds);
        break;
      case 'reply':
      case 'replyAll':
      case 'forward': {
        const answerable = expanded && (id === 'forward' || (!expanded.isFromMe && !expanded.isDraft));
        void compose.start({ kind: id, threadId: threadIds[0], ...(answerable ? { messageId: expanded.id } : {}) });
        break;
      }
      case 'editDraft': {
        const draft = [...(open?.messages ?? [])].reverse().find((m) => m.isDraft);
        if (draft) void compose.start({ kind: 'sendAgain', threadId: threadIds[0], messageId: draft.id });
        break;
      }
      case 'print':
        void printThread(bridge, s, threadIds[0]!).catch(fail);
        break;
      case 'savePdf':
        setOverlay({ kind: 'savePdf', threadId: threadIds[0]! });
        break;
      case 'category':
        setOverlay({ kind: 'categoryMenu', x: at?.x ?? innerWidth / 2 - 120, y: at?.y ?? 120, threadIds });
        break;
      case 'mute':
        void hygiene.mute(threadIds);
        break;
      case 'blockSender':
        void hygiene.block(threadIds);
        break;
      case 'createRule':
        void hygiene.createRuleFromSender(threadIds[0]!);
        break;
      case 'treatAsNotifications':
      case 'stopTreatingAsNotifications':
        void hygiene.setNotificationSender(threadIds[0]!, id === 'treatAsNotifications');
        break;
      case 'unsubscribe':
        void hygiene.askToUnsubscribe(threadIds[0]!);
        break;
      case 'notExpectingReply':
        void hygiene.stopWaiting(threadIds);
        break;
      case 'summarize':
        void intel.summarize(threadIds[0]!);
        break;
    }
  };

  const moveFocus = (delta: number, extend: boolean) => {
    const s = mailbox.get();
    const rows = visibleRows(s);
    if (rows.length === 0) return;
    const from = rows.findIndex((r) => r.id === (s.focusId ?? s.openId));
    const index = from < 0 ? 0 : Math.max(0, Math.min(rows.length - 1, from + delta));
    const id = rows[index]!.id;
    if (extend) mailbox.dispatch({ type: 'focus', id, extend: true });
    else if (s.openId !== null && !single) mailbox.open(id);
    else mailbox.dispatch({ type: 'focus', id });
  };

  // Runs a matched shortcut; answers whether it acted.
  const run = (match: Match): boolean => {
    if (!listShown && LIST_COMMANDS.has(match.command)) return false;
    if (readerOnly && LIST_COMMANDS.has(match.command) && match.command !== 'back') return false;
    const conversation = actionForCommand(match.command);
    if (conversation) {
      const ctx = actionContext(mailbox.get(), { ...actionExtra, ids: onScreen(mailbox.get()) });
      if (!conversation.available(ctx)) return false;
      runAction(conversation.id);
      return true;
    }
    switch (match.command) {
      case 'next':
      case 'previous':
        moveFocus(match.command === 'next' ? 1 : -1, false);
        return true;
      case 'extendNext':
      case 'extendPrevious':
        moveFocus(match.command === 'extendNext' ? 1 : -1, true);
        return true;
      case 'open': {
        const s = mailbox.get();
        if (s.focusId === null) return false;
        mailbox.open(s.focusId);
        return true;
      }
      case 'back':
        setPane('list');
        return true;
      case 'undo':
        void mailbox.undo();
        return true;
      case 'selectAll':
        mailbox.dispatch({ type: 'selectAll' });
        return true;
      case 'contextMenu': {
        const row = document.querySelector<HTMLElement>('.thread-row.is-focused') ?? document.querySelector<HTMLElement>('.thread-row.is-open');
        const box = row?.getBoundingClientRect();
        setOverlay({ kind: 'contextMenu', x: box ? box.left + 24 : innerWidth / 2, y: box ? box.bottom : innerHeight / 2 });
        return true;
      }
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
      case 'compose':
        void compose.start({ kind: 'new' });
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
        cycleAppearanceMode({ looks, notices });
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
        switch (match.index) {
          case 1:
            mailbox.chooseMailbox({ kind: 'inbox' });
            return true;
          case 2:
            notices.notify(t('This mailbox arrives with Intelligence.'));
            return true;
          case 3:
            mailbox.chooseMailbox({ kind: 'waitingOn' });
            return true;
          case 4:
            mailbox.chooseMailbox({ kind: 'snoozed' });
            return true;
          case 5:
            mailbox.dispatch({ type: 'today', open: true });
            return true;
          default:
            return false;
        }
      case 'escape':
        if (!sidebarPane && drawerOpen) setDrawerOpen(false);
        else if (layout === 'three' && contextOverlay) setContextOverlay(false);
        else if (search) setSearch('');
        else if (listShown && mstate.selection.length > 1) mailbox.dispatch({ type: 'click', id: mstate.openId ?? mstate.selection[0]!, mode: 'single' });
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
        void compose.remindAgain(action.threadId);
        break;
      case 'showInFolder':
        bridge.call('attachment.showInFolder', { id: action.attachmentId }).catch(fail);
        break;
      case 'today':
        setOverlay(null);
        mailbox.dispatch({ type: 'today', open: true });
        break;
    }
  };

  const mailboxView: MailboxView = { controller: mailbox, state: mstate, runAction, dragged, lists, listStore, actionExtra };
  const newMessage = () => void compose.start({ kind: 'new' });
  const composeView: ComposeView = { controller: compose, state: composeState, intel };

  return (
    <AppContext.Provider value={app}>
      <MailboxContext.Provider value={mailboxView}>
        <ComposeContext.Provider value={composeView}>
        <HygieneContext.Provider value={{ controller: hygiene, lists: hygieneLists }}>
        <Frame
          sidebar={sidebar}
          search={search}
          onSearch={setSearch}
          onCompose={newMessage}
          onRefresh={refresh}
          openAppMenu={openAppMenu}
          onAction={onAction}
          onUndo={(notice) => void mailbox.undo(notice.undo)}
          onSendNow={(notice) => notice.undo?.kind === 'send' && void compose.retry(notice.undo.draftId)}
        />
        <OverlayHost onRefresh={refresh} onCompose={(mailto) => void compose.start({ kind: 'new', mailto })} goMailbox={(m: Mailbox) => mailbox.chooseMailbox(m)} />
        <LinkTarget />
        </HygieneContext.Provider>
        </ComposeContext.Provider>
      </MailboxContext.Provider>
    </AppContext.Provider>
  );
}
