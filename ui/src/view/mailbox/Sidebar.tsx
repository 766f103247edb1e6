import { useState } from 'preact/hooks';
import { accountMarkColour } from '../../appearance/avatar';
import { t } from '../../i18n/language';
import { acceptedDrop, DRAG_TYPE, dropFitsAccount, type ActionId } from '../../mailbox/actions';
import type { Destination } from '../../mailbox/controller';
import { sameMailbox, searching, visibleRows, type Mailbox, type SidebarAccount, type SidebarFolder, type SidebarRecord } from '../../mailbox/state';
import { useApp } from '../context';
import { Icon } from '../Icon';
import type { IconName } from '../icons';
import { Menu } from '../Menu';
import { useMailbox } from './context';
import { startEmptying } from './emptying';
import { categoryIcon, categoryName, moveCategory, orderCategories, outboxMark, type Category } from '../../mailbox/lists';

const count = (n: number | null | undefined) => (n ? (n > 99 ? '99+' : String(n)) : null);

export function mailboxName(mailbox: Mailbox, sidebar: SidebarRecord | null, categories: Category[] = []): string {
  switch (mailbox.kind) {
    case 'inbox':
      return sidebar && sidebar.accounts.length > 1 ? t('All Inboxes') : t('Inbox');
    case 'flagged':
      return t('Flagged');
    case 'snoozed':
      return t('Snoozed');
    case 'sent':
      return t('Sent');
    case 'drafts':
      return t('Drafts');
    case 'archive':
      return t('Archive');
    case 'junk':
      return t('Junk');
    case 'trash':
      return t('Trash');
    case 'waitingOn':
      return t('Waiting On');
    case 'folder': {
      const folder = sidebar?.folders.find((f) => f.id === mailbox.id);
      if (!folder) return t('Folder');
      if (folder.role === 'inbox') return sidebar!.accounts.find((a) => a.id === folder.accountId)?.name ?? folder.name;
      return folder.name;
    }
    case 'category': {
      const category = categories.find((c) => c.id === mailbox.id);
      return category ? categoryName(category) : t('Category');
    }
  }
}

const ROLE_ICONS: Record<SidebarFolder['role'], IconName> = {
  inbox: 'tray', sent: 'send', drafts: 'pencil', archive: 'archive', trash: 'trash', junk: 'junk', other: 'folder',
};

const LOGO_PROVIDERS = new Set(['gmail', 'icloud', 'yahoo', 'aol', 'fastmail', 'zoho', 'gmx', 'proton']);

export function AccountMark(props: { account: SidebarAccount; dark: boolean }) {
  const { account } = props;
  const colour = accountMarkColour(account, props.dark);
  const letter = ([...(account.name.trim() || account.address.trim())][0] ?? '?').toUpperCase();
  if (LOGO_PROVIDERS.has(account.provider))
    return (
      <span class={`account-mark is-logo provider-${account.provider}`} style={{ boxShadow: `0 0 0 1.5px ${colour}` }} aria-hidden="true">
        {account.provider.slice(0, 1).toUpperCase()}
      </span>
    );
  return (
    <span class="account-mark" style={{ background: colour }} aria-hidden="true">
      {letter}
    </span>
  );
}

// An account's folders as a tree: a folder whose name continues another's with "/" stands under it,
// named by the rest of its name ("Reisen/Überfahrt 2024" is "Überfahrt 2024" under "Reisen"). The
// back end lists each folder's subfolders right after it.
export function nestFolders<F extends { name: string }>(folders: readonly F[]): { folder: F; depth: number; label: string }[] {
  const names = new Set(folders.map((f) => f.name));
  return folders.map((folder) => {
    let depth = 0;
    let label = folder.name;
    // The nearest listed parent gives the label; every listed ancestor adds a level.
    for (let cut = folder.name.lastIndexOf('/'); cut > 0; cut = folder.name.lastIndexOf('/', cut - 1)) {
      const parent = folder.name.slice(0, cut);
      if (!names.has(parent)) continue;
      if (depth === 0) label = folder.name.slice(cut + 1);
      depth++;
    }
    return { folder, depth, label: label || folder.name };
  });
}

// Where a drop on a sidebar item moves conversations, and for account folders which account.
type DropTarget = { to: Destination; accountId?: string } | null;

function folderDrop(folder: SidebarFolder): DropTarget {
  if (folder.role === 'sent' || folder.role === 'drafts') return null;
  if (folder.role === 'other') return { to: { kind: 'folder', id: folder.id }, accountId: folder.accountId };
  return { to: { kind: folder.role }, accountId: folder.accountId };
}

export function Sidebar(props: { onMenu(el: HTMLElement): void }) {
  const app = useApp();
  const { controller, state, dragged, lists } = useMailbox();
  const [categoryMenu, setCategoryMenu] = useState<{ category: Category; x: number; y: number } | null>(null);
  const [openFolders, setOpenFolders] = useState<Record<string, boolean>>({});
  const [dropOver, setDropOver] = useState<string | null>(null);
  const [menu, setMenu] = useState<{ role: 'trash' | 'junk'; accountId: string | null; x: number; y: number } | null>(null);
  const sidebar = state.sidebar;
  const accounts = sidebar?.accounts ?? [];
  const folders = sidebar?.folders ?? [];
  const dark = app.scheme === 'dark';
  const selected = (m: Mailbox) => !state.today.open && !searching(state) && sameMailbox(m, state.mailbox);
  const outbox = outboxMark(lists.outbox);
  // Moving up and down works on the whole order, hidden ones included; the section leaves those out.
  const allCategories = orderCategories(lists.categories, app.prefs.categoryOrder);
  const categories = allCategories.filter((c) => !app.prefs.hiddenCategories.includes(c.id));
  const showCategories = accounts.length > 0 && !app.prefs.categoriesHidden;

  const choose = (m: Mailbox) => {
    controller.chooseMailbox(m);
    app.closeDrawer();
  };

  const dropProps = (key: string, target: DropTarget, mailbox: Mailbox) => {
    if (!target || sameMailbox(mailbox, state.mailbox)) return {};
    return {
      'data-drop': key,
      class: dropOver === key ? 'is-drop-target' : undefined,
      onDragOver: (e: DragEvent) => {
        if (!dragged.current || !e.dataTransfer?.types.includes(DRAG_TYPE)) return;
        e.preventDefault();
        e.dataTransfer.dropEffect = 'move';
        setDropOver(key);
      },
      onDragLeave: () => setDropOver((k) => (k === key ? null : k)),
      onDrop: (e: DragEvent) => {
        e.preventDefault();
        setDropOver(null);
        const ids = acceptedDrop(dragged.current, e.dataTransfer?.getData(DRAG_TYPE) ?? '');
        dragged.current = null;
        if (!ids) return;
        if (target.accountId && !dropFitsAccount(ids, visibleRows(state), target.accountId)) {
          app.notices.notify(t('Mail can only go to a folder in its own account'));
          return;
        }
        void controller.move(target.to, ids);
      },
    };
  };

  const item = (key: string, mailbox: Mailbox, label: string, icon: IconName, options: { count?: number | null; tile?: string; drop?: DropTarget; role?: 'trash' | 'junk'; depth?: number; title?: string } = {}) => {
    const { class: dropClass, ...drop } = dropProps(key, options.drop ?? null, mailbox) as { class?: string };
    const emptyMenu = options.role
      ? {
          onContextMenu: (e: MouseEvent) => {
            e.preventDefault();
            setMenu({ role: options.role!, accountId: null, x: e.clientX, y: e.clientY });
          },
        }
      : {};
    return (
      <li key={key}>
        <button
          type="button"
          class={['nav-item', selected(mailbox) && 'is-selected', dropClass].filter(Boolean).join(' ')}
          aria-current={selected(mailbox) ? 'page' : undefined}
          title={app.appearance.snapshot.sidebarStyle === 'icons' ? (options.title ?? label) : options.title}
          style={options.depth ? { '--depth': String(options.depth) } : undefined}
          data-depth={options.depth || undefined}
          onClick={() => choose(mailbox)}
          {...drop}
          {...emptyMenu}
        >
          <span class="nav-tile" style={options.tile ? { background: options.tile } : undefined}>
            <Icon name={icon} />
          </span>
          <span class="nav-label">{label}</span>
          {count(options.count) && <span class="nav-count">{count(options.count)}</span>}
        </button>
      </li>
    );
  };

  const inboxFolder = (account: SidebarAccount) => folders.find((f) => f.accountId === account.id && f.role === 'inbox');

  return (
    <>
    <nav class="nav-list" aria-label={t('Mailboxes')}>
      <ul class="nav-group" role="group" aria-label={t('Focus')}>
        <li>
          <button type="button" class={state.today.open ? 'nav-item is-selected' : 'nav-item'} onClick={() => controller.dispatch({ type: 'today', open: true })}>
            <span class="nav-tile" style={{ background: '#D9480F' }}>
              <Icon name="sun" />
            </span>
            <span class="nav-label">{t('Today')}</span>
          </button>
        </li>
        {item('inbox', { kind: 'inbox' }, mailboxName({ kind: 'inbox' }, sidebar), 'tray', { count: sidebar?.inboxUnread, tile: '#1864AB', drop: { to: { kind: 'inbox' } } })}
        {item('waitingOn', { kind: 'waitingOn' }, t('Waiting On'), 'hourglass', { count: sidebar?.waitingOn, tile: '#5F3DC4' })}
        {item('snoozed', { kind: 'snoozed' }, t('Snoozed'), 'clock', { count: sidebar?.snoozed, tile: '#946200' })}
      </ul>
      <h3 class="nav-heading">{t('Mailboxes')}</h3>
      <ul class="nav-group" role="group" aria-label={t('Mailboxes')}>
        {item('flagged', { kind: 'flagged' }, t('Flagged'), 'flag', { count: sidebar?.flagged })}
        {item('drafts', { kind: 'drafts' }, t('Drafts'), 'pencil', { count: sidebar?.drafts })}
        {outbox && (
          <li key="outbox">
            <button
              type="button"
              class={outbox.failed ? 'nav-item nav-outbox is-attention' : 'nav-item nav-outbox'}
              title={outbox.failed ? t("Some messages couldn't be sent") : t('Waiting to send')}
              onClick={() => {
                app.setOverlay({ kind: 'outbox' });
                app.closeDrawer();
              }}
            >
              <span class="nav-tile">
                <Icon name={outbox.failed ? 'warning' : 'outbox'} />
              </span>
              <span class="nav-label">{t('Outbox')}</span>
              <span class="nav-count">{count(outbox.count)}</span>
            </button>
          </li>
        )}
        {item('sent', { kind: 'sent' }, t('Sent'), 'send')}
        {item('archive', { kind: 'archive' }, t('Archive'), 'archive', { drop: { to: { kind: 'archive' } } })}
        {item('junk', { kind: 'junk' }, t('Junk'), 'junk', { drop: { to: { kind: 'junk' } }, role: 'junk' })}
        {item('trash', { kind: 'trash' }, t('Trash'), 'trash', { drop: { to: { kind: 'trash' } }, role: 'trash' })}
      </ul>
      {showCategories && (
        <>
          <h3 class="nav-heading">{t('Categories')}</h3>
          <ul class="nav-group" role="group" aria-label={t('Categories')}>
            {categories.map((c) => {
              const mailbox: Mailbox = { kind: 'category', id: c.id };
              const openMenu = (x: number, y: number) => setCategoryMenu({ category: c, x, y });
              return (
                <li
                  key={c.id}
                  onContextMenu={(e) => {
                    e.preventDefault();
                    openMenu(e.clientX, e.clientY);
                  }}
                  onKeyDown={(e) => {
                    if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) {
                      e.preventDefault();
                      const box = (e.target as HTMLElement).getBoundingClientRect();
                      openMenu(box.left, box.bottom);
                    }
                  }}
                >
                  <button
                    type="button"
                    class={['nav-item', selected(mailbox) && 'is-selected'].filter(Boolean).join(' ')}
                    aria-current={selected(mailbox) ? 'page' : undefined}
                    title={app.appearance.snapshot.sidebarStyle === 'icons' ? categoryName(c) : undefined}
                    data-category={c.id}
                    onClick={() => choose(mailbox)}
                  >
                    <span class="nav-tile">
                      <Icon name={categoryIcon(c.symbol)} />
                    </span>
                    <span class="nav-label">{categoryName(c)}</span>
                    {count(c.unread) && <span class="nav-count">{count(c.unread)}</span>}
                  </button>
                </li>
              );
            })}
            <li>
              <button type="button" class="nav-item" onClick={() => app.setOverlay({ kind: 'settings', section: 'categories', category: null })}>
                <span class="nav-tile">
                  <Icon name="plus" />
                </span>
                <span class="nav-label">{t('New category')}</span>
              </button>
            </li>
          </ul>
        </>
      )}
      {categoryMenu && (
        <Menu
          label={t('%@ actions', categoryName(categoryMenu.category))}
          x={categoryMenu.x}
          y={categoryMenu.y}
          onClose={() => setCategoryMenu(null)}
          items={[
            ...([['up', t('Move Up'), -1], ['down', t('Move Down'), 1]] as const).map(([id, label, by]) => {
              const order = moveCategory(allCategories, categoryMenu.category.id, by);
              return { kind: 'item' as const, id, label, disabled: order === null, run: () => order && app.prefsStore.update({ categoryOrder: order }) };
            }),
            ...(categoryMenu.category.isBuiltIn
              ? []
              : [
                  { kind: 'separator' as const, id: 's' },
                  { kind: 'item' as const, id: 'edit', label: t('Edit Category…'), run: () => app.setOverlay({ kind: 'settings', section: 'categories', category: categoryMenu.category }) },
                  { kind: 'item' as const, id: 'delete', label: t('Delete Category…'), run: () => app.setOverlay({ kind: 'deleteCategory', category: categoryMenu.category }) },
                ]),
          ]}
        />
      )}
      {accounts.length > 0 && <h3 class="nav-heading">{t('Accounts')}</h3>}
      {accounts.map((account) => {
        const own = folders.filter((f) => f.accountId === account.id);
        const unread = own.filter((f) => f.role === 'inbox').reduce((n, f) => n + f.unread, 0);
        const inbox = inboxFolder(account);
        const open = openFolders[account.id] === true;
        const toggleLabel = open ? t("Hide %@'s folders", account.name) : t("Show %@'s folders", account.name);
        return (
          <div key={account.id} class="nav-account-block">
            <div class="nav-account-row">
              <button
                type="button"
                class={['nav-item', 'nav-account', inbox && selected({ kind: 'folder', id: inbox.id }) && 'is-selected'].filter(Boolean).join(' ')}
                title={account.address}
                onClick={() => choose(inbox ? { kind: 'folder', id: inbox.id } : { kind: 'inbox' })}
              >
                <AccountMark account={account} dark={dark} />
                <span class="nav-label">{account.name}</span>
                {count(unread) && <span class="nav-count">{count(unread)}</span>}
              </button>
              <button type="button" class="icon-button" aria-label={toggleLabel} title={toggleLabel} aria-expanded={open} onClick={() => setOpenFolders((o) => ({ ...o, [account.id]: !open }))}>
                <Icon name={open ? 'chevronDown' : 'chevronRight'} />
              </button>
            </div>
            {account.state.kind === 'needsSignIn' && (
              <button type="button" class="nav-trouble" title={t('%@ Click to sign in again.', account.state.message)} onClick={() => app.setOverlay({ kind: 'addAccount', address: account.address, accountId: account.id })}>
                <Icon name="key" /> {t('Sign in again')}
              </button>
            )}
            {account.state.kind === 'failed' && (
              <button type="button" class="nav-trouble" title={t('%@ Click to try again.', account.state.message)} onClick={() => controller.getNewMail()}>
                <Icon name="warning" /> {t('Sync problem')}
              </button>
            )}
            {open && (
              <ul class="nav-group nav-folders" role="group" aria-label={t("%@'s folders", account.name)}>
                {nestFolders(own).map(({ folder, depth, label }) => {
                  const mailbox: Mailbox = { kind: 'folder', id: folder.id };
                  const role = folder.role === 'trash' || folder.role === 'junk' ? folder.role : undefined;
                  const showCount = folder.role !== 'trash' && folder.role !== 'junk' && folder.role !== 'archive';
                  const li = item(folder.id, mailbox, label, ROLE_ICONS[folder.role], { count: showCount ? folder.unread : null, drop: folderDrop(folder), depth, ...(depth ? { title: folder.name } : {}) });
                  return role ? (
                    <div
                      key={folder.id}
                      onContextMenu={(e) => {
                        e.preventDefault();
                        setMenu({ role, accountId: folder.accountId, x: e.clientX, y: e.clientY });
                      }}
                    >
                      {li}
                    </div>
                  ) : (
                    li
                  );
                })}
              </ul>
            )}
          </div>
        );
      })}
      <button type="button" class="nav-item nav-add" onClick={() => app.setOverlay({ kind: 'addAccount' })}>
        <Icon name="plus" /> <span class="nav-label">{t('Add account')}</span>
      </button>
      {menu && (
        <Menu
          label={menu.role === 'trash' ? t('Trash') : t('Junk')}
          x={menu.x}
          y={menu.y}
          onClose={() => setMenu(null)}
          items={[
            {
              kind: 'item',
              id: 'empty',
              danger: true,
              label: menu.role === 'trash' ? t('Empty Trash…') : t('Empty Junk…'),
              run: () => void startEmptying(app, state.sidebar, menu.role, menu.accountId),
            },
          ]}
        />
      )}
    </nav>
    <SyncFoot
      accounts={accounts}
      onRefresh={() => controller.getNewMail()}
      onMenu={props.onMenu}
      onAsk={app.appearance.look === 'contour' && app.appearance.snapshot.sidebarStyle !== 'rail' && app.layout !== 'phone' ? () => app.setOverlay({ kind: 'ask', question: '' }) : null}
    />
    </>
  );
}

function SyncFoot(props: { accounts: SidebarAccount[]; onRefresh(): void; onMenu(el: HTMLElement): void; onAsk: (() => void) | null }) {
  const syncing = props.accounts.find((a) => a.state.kind === 'syncing');
  const failed = props.accounts.find((a) => a.state.kind === 'failed');
  let icon: IconName = 'check';
  let label = t('Synced just now');
  let title = t('Get New Mail');
  if (props.accounts.length === 0) label = t('No accounts');
  else if (syncing) {
    icon = 'refresh';
    label = t('Syncing');
    title = (syncing.state as { step: string }).step;
  } else if (failed) {
    icon = 'warning';
    label = t('Sync problem');
    title = (failed.state as { message: string }).message;
  }
  return (
    <footer class="sidebar-foot">
      <button type="button" class={syncing ? 'sync-button is-syncing' : 'sync-button'} title={title} onClick={props.onRefresh}>
        <Icon name={icon} /> {label}
      </button>
      {props.onAsk && (
        <button type="button" class="icon-button ask-button" aria-label={t('Ask your mailbox')} title={t('Ask your mailbox')} onClick={props.onAsk}>
          <Icon name="sparkle" />
        </button>
      )}
      <button type="button" class="icon-button app-menu-button" aria-label={t('Quillmarch menu')} title={`${t('Quillmarch menu')} (F10)`} onClick={(e) => props.onMenu(e.currentTarget as HTMLElement)}>
        <Icon name="menu" />
      </button>
    </footer>
  );
}

export type { ActionId };
