import { t } from '../i18n/language';
import { accountMarkColour, initials } from '../appearance/avatar';
import { hasSidebarPane, ICONS_SIDEBAR_WIDTH, isSingleColumn, LIST_HEIGHT, PANES, paneWidths, widthsPatch } from '../layout/layout';
import { useApp } from './context';
import { AppMark, Icon } from './Icon';
import { NoticeBar } from './NoticeBar';
import { ComposeHost, ComposeTabs } from './compose/ComposeHost';
import { useCompose } from './compose/context';
import { Resizer } from './Resizer';
import type { Notice, NoticeAction } from '../bridge/notices';
import type { SidebarRecord } from '../mailbox/state';
import { Sidebar } from './mailbox/Sidebar';
import { ThreadList } from './mailbox/ThreadList';
import { Reader } from './mailbox/Reader';
import { ContextPanel } from './mailbox/ContextPanel';
import { useMailbox } from './mailbox/context';
import { readsLikeQuestion } from '../mailbox/palette';
import { Today } from './intel/Today';

export type SidebarData = SidebarRecord;

const count = (n: number) => (n > 99 ? '99+' : String(n));

export function SearchField(props: { compact?: boolean; value: string; onInput(value: string): void }) {
  const app = useApp();
  const phoneLike = app.layout === 'phone' || app.layout === 'tablet' || app.layout === 'tabletOne';
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      if (props.value) props.onInput('');
      else (event.currentTarget as HTMLInputElement).blur();
    } else if (event.key === 'Enter' && !event.isComposing && readsLikeQuestion(props.value)) {
      // A question goes to Ask your mailbox, as the field's placeholder offers; its words are no
      // search of their own.
      event.preventDefault();
      const question = props.value.trim();
      props.onInput('');
      app.setOverlay({ kind: 'ask', question });
    } else if (event.key === 'ArrowDown' || event.key === 'Enter') {
      event.preventDefault();
      (document.querySelector<HTMLElement>('.thread-scroller') ?? document.querySelector<HTMLElement>('.list-pane'))?.focus();
    }
  };
  return (
    <div class={props.compact ? 'search is-small' : 'search'} role="search">
      {app.layout === 'phone' ? (
        <button type="button" class="icon-button" aria-label={t('Mailboxes')} title={t('Mailboxes')} onClick={app.toggleSidebar}>
          <Icon name="menu" />
        </button>
      ) : (
        <Icon name="search" class="search-icon" />
      )}
      <input
        ref={(el) => {
          app.searchRef.current = el;
        }}
        type="search"
        aria-label={t('Search mail')}
        placeholder={phoneLike ? t('Search, or ask your mailbox') : t('Search mail, or ask your mailbox')}
        value={props.value}
        onInput={(e) => props.onInput((e.currentTarget as HTMLInputElement).value)}
        onKeyDown={onKeyDown}
      />
      {props.value ? (
        <button type="button" class="icon-button" aria-label={t('Clear search')} title={t('Clear search')} onClick={() => props.onInput('')}>
          <Icon name="close" />
        </button>
      ) : (
        <kbd class="search-hint">Ctrl+K</kbd>
      )}
    </div>
  );
}

function SidebarToggle() {
  const app = useApp();
  const label = app.sidebarOpen ? t('Hide sidebar') : t('Show sidebar');
  return (
    <button type="button" class="icon-button" aria-label={label} title={`${label} (Alt+S)`} aria-expanded={app.sidebarOpen} onClick={app.toggleSidebar}>
      <Icon name="sidebar" />
    </button>
  );
}

function NewMessage(props: { short?: boolean; hideLabel?: boolean; onCompose(): void }) {
  const label = t('New message');
  return (
    <button type="button" class="button tone-accent new-message" title={`${label} (Ctrl+N, C)`} aria-label={label} onClick={props.onCompose}>
      <Icon name="compose" />
      {!props.hideLabel && <span>{props.short ? t('New') : label}</span>}
    </button>
  );
}

function TitleStrip(props: { search: string; onSearch(v: string): void; onCompose(): void }) {
  const app = useApp();
  const update = app.desktop.get()?.update;
  const windows = app.platform === 'windows';
  return (
    <header class="title-strip" data-drag-region={windows ? '' : undefined}>
      <AppMark size={16} />
      <SidebarToggle />
      <div class="title-strip-centre">
        <SearchField value={props.search} onInput={props.onSearch} />
      </div>
      {update?.kind === 'ready' && (
        <button type="button" class="button tone-accent" onClick={() => void app.desktop.restartToUpdate()}>
          {t('Restart to Update')}
        </button>
      )}
      <NewMessage hideLabel={app.layout === 'one'} onCompose={props.onCompose} />
      {windows && (
        <div class="window-buttons">
          <button type="button" class="icon-button" aria-label={t('Minimize')} onClick={() => app.bridge.windowOp('minimize')}>
            <Icon name="down" />
          </button>
          <button type="button" class="icon-button" aria-label={t('Maximize')} onClick={() => app.bridge.windowOp('toggleMaximize')}>
            <Icon name="up" />
          </button>
          <button type="button" class="icon-button" aria-label={t('Close')} onClick={() => app.bridge.windowOp('close')}>
            <Icon name="close" />
          </button>
        </div>
      )}
    </header>
  );
}

function Rail(props: { sidebar: SidebarData | null; onAsk(): void; onMenu(el: HTMLElement): void }) {
  const app = useApp();
  const { controller } = useMailbox();
  const accounts = props.sidebar?.accounts ?? [];
  const inboxName = accounts.length > 1 ? t('All Inboxes') : t('Inbox');
  const unreadOf = (id: string) => props.sidebar?.folders.find((f) => f.accountId === id && f.role === 'inbox')?.unread ?? 0;
  return (
    <nav class="nav-rail" aria-label={t('Navigation rail')}>
      <button type="button" class="rail-button" title={t('Today')} aria-label={t('Today')} onClick={() => controller.dispatch({ type: 'today', open: true })}>
        <Icon name="sun" />
      </button>
      <button type="button" class="rail-button" title={inboxName} aria-label={inboxName} onClick={() => controller.chooseMailbox({ kind: 'inbox' })}>
        <Icon name="tray" />
        {!!props.sidebar?.inboxUnread && <span class="rail-count">{count(props.sidebar.inboxUnread)}</span>}
      </button>
      <button type="button" class="rail-button" title={t('Snoozed')} aria-label={t('Snoozed')} onClick={() => controller.chooseMailbox({ kind: 'snoozed' })}>
        <Icon name="clock" />
        {!!props.sidebar?.snoozed && <span class="rail-count">{count(props.sidebar.snoozed)}</span>}
      </button>
      <hr class="rail-hairline" />
      {accounts.map((account) => {
        const unread = unreadOf(account.id);
        return (
          <button
            key={account.id}
            type="button"
            class="rail-button rail-account"
            title={`${account.name} · ${account.address}`}
            onClick={() => {
              const inbox = props.sidebar?.folders.find((f) => f.accountId === account.id && f.role === 'inbox');
              controller.chooseMailbox(inbox ? { kind: 'folder', id: inbox.id } : { kind: 'inbox' });
            }}
          >
            <span class="rail-mark" style={{ background: accountMarkColour(account, app.scheme === 'dark') }}>
              {initials(account)}
            </span>
            {unread > 0 && <span class="rail-count">{count(unread)}</span>}
          </button>
        );
      })}
      <div class="rail-spacer" />
      <button type="button" class="rail-button" title={t('Ask your mailbox')} aria-label={t('Ask your mailbox')} onClick={props.onAsk}>
        <Icon name="sparkle" />
      </button>
      <button type="button" class="rail-button" title={t('Settings')} aria-label={t('Settings')} onClick={(e) => props.onMenu(e.currentTarget as HTMLElement)}>
        <Icon name="gear" />
      </button>
    </nav>
  );
}

function SidebarContent(props: { sidebar: SidebarData | null; tools: boolean; search: string; onSearch(v: string): void; onCompose(): void; onMenu(el: HTMLElement): void }) {
  return (
    <div class="sidebar-content">
      {props.tools && (
        <div class="pane-tools">
          <SidebarToggle />
          <SearchField compact value={props.search} onInput={props.onSearch} />
          <NewMessage onCompose={props.onCompose} />
        </div>
      )}
      <Sidebar onMenu={props.onMenu} />
    </div>
  );
}

export function Frame(props: {
  sidebar: SidebarData | null;
  onCompose(): void;
  onRefresh(): void;
  openAppMenu(anchor: HTMLElement | null): void;
  onUndo?(notice: Notice): void;
  onAction?(notice: Notice, action: NoticeAction): void;
  onSendNow?(notice: Notice): void;
  search: string;
  onSearch(value: string): void;
}) {
  const app = useApp();
  const compose = useCompose();
  const { search, onSearch: setSearch } = props;
  const { layout, appearance, prefs } = app;
  const look = appearance.look;
  const snapshot = appearance.snapshot;
  const single = isSingleColumn(layout);
  const sidebarPane = hasSidebarPane(layout);
  const sidebarStyle = snapshot.sidebarStyle ?? 'rail';
  const below = snapshot.readingPane === 'below' && !single;
  const metrics = PANES[look];
  const widths = paneWidths(look, prefs);
  const showSidebar = sidebarPane && !prefs.sidebarHidden;
  const showStrip = app.toolsIn === 'strip';
  const storeWidth = (pane: 'sidebar' | 'list', value: number) => app.prefsStore.update((p) => widthsPatch(look, p, pane, value));
  const contextPane = layout === 'four' && prefs.contextOpen;
  const sidebarWidth = sidebarStyle === 'icons' ? ICONS_SIDEBAR_WIDTH : widths.sidebar;
  const onMenu = (el: HTMLElement) => props.openAppMenu(el);
  const todayOpen = useMailbox().state.today.open;
  const classes = ['window', `layout-${layout}`, single && `pane-${app.pane}`, below && 'is-stacked'].filter(Boolean).join(' ');

  const list = (
    <section class="list-pane" aria-label={t('Conversations')} tabIndex={-1} style={below ? { height: `${prefs.listHeight}px` } : single ? undefined : { width: `${widths.list}px` }}>
      {app.toolsIn === 'list' && (
        <div class="pane-tools">
          {!showSidebar && layout !== 'phone' && <SidebarToggle />}
          <SearchField compact value={search} onInput={setSearch} />
          {layout !== 'phone' && <NewMessage short onCompose={props.onCompose} />}
        </div>
      )}
      <ThreadList />
      {layout === 'phone' && (
        <button type="button" class="button tone-accent floating-compose" aria-label={t('New message')} onClick={props.onCompose}>
          <Icon name="compose" />
        </button>
      )}
    </section>
  );
  const reader = (
    <section class="reader-pane" aria-label={t('Reader')}>
      <Reader />
      {!single && <ComposeHost full={false} />}
      {!single && <ComposeTabs />}
      {layout === 'three' && app.contextOpen && (
        <aside class="context-overlay" aria-label={t('Context panel')}>
          <ContextPanel overlay />
        </aside>
      )}
    </section>
  );

  return (
    <div class={classes}>
      {showStrip && <TitleStrip search={search} onSearch={setSearch} onCompose={props.onCompose} />}
      <div class="window-body">
        {sidebarPane && sidebarStyle === 'rail' && <Rail sidebar={props.sidebar} onAsk={() => app.setOverlay({ kind: 'ask', question: '' })} onMenu={onMenu} />}
        {showSidebar && (
          <aside class="sidebar-pane" style={{ width: `${sidebarWidth}px` }} aria-label={t('Sidebar')}>
            <SidebarContent sidebar={props.sidebar} tools={app.toolsIn === 'sidebar'} search={search} onSearch={setSearch} onCompose={props.onCompose} onMenu={onMenu} />
          </aside>
        )}
        {showSidebar && sidebarStyle !== 'icons' && (
          <Resizer label="Resize the sidebar" orientation="vertical" value={widths.sidebar} bounds={metrics.sidebar} onChange={(v) => storeWidth('sidebar', v)} />
        )}
        {todayOpen ? (
          <Today />
        ) : below ? (
          <div class="stack">
            {list}
            <Resizer label="Resize the message list" orientation="horizontal" value={prefs.listHeight} bounds={LIST_HEIGHT} onChange={(v) => app.prefsStore.update({ listHeight: v })} />
            {reader}
          </div>
        ) : (
          <>
            {(!single || app.pane === 'list') && list}
            {!single && (
              <Resizer label="Resize the message list" orientation="vertical" value={widths.list} bounds={metrics.list} onChange={(v) => storeWidth('list', v)} />
            )}
            {(!single || app.pane === 'reader') && reader}
          </>
        )}
        {contextPane && (
          <aside class="context-pane" style={{ width: `${metrics.context}px` }} aria-label={t('Context panel')}>
            <ContextPanel />
          </aside>
        )}
      </div>
      {!sidebarPane && app.sidebarOpen && (
        <div class="drawer-scrim" onPointerDown={(e) => e.target === e.currentTarget && app.closeDrawer()}>
          <aside class="drawer" role="dialog" aria-modal="true" aria-label={t('Mailboxes')}>
            <SidebarContent sidebar={props.sidebar} tools={false} search={search} onSearch={setSearch} onCompose={props.onCompose} onMenu={onMenu} />
          </aside>
        </div>
      )}
      {single && <ComposeHost full />}
      {single && compose.state.active === null && <ComposeTabs />}
      <NoticeBar onUndo={props.onUndo} onAction={props.onAction} onSendNow={props.onSendNow} />
    </div>
  );
}
