import { entryOf, t } from '../i18n/language';
import { AppMenu } from './AppMenu';
import { Dialog } from './Dialog';
import { OutboxDialog } from './compose/ComposeHost';
import { ShortcutsDialog } from './ShortcutsDialog';
import { useApp, type Overlay } from './context';
import type { Mailbox } from '../mailbox/state';
import { AccountDialog } from './account/AccountDialog';
import { ConfirmDelete, ConfirmEmpty, ConversationMenu, Palette, SnoozeDialog } from './mailbox/Overlays';
import { useMailbox } from './mailbox/context';
import type { EmptyQuestion } from './mailbox/emptying';
import { printThread } from './mailbox/print';
import { SettingsDialog } from './settings/SettingsDialog';
import { AboutDialog } from './settings/GeneralPages';
import { LookPicker } from './settings/LookPicker';
import { AskDialog } from './intel/AskDialog';
import { CategoryMenu, DeleteCategoryQuestion, SubscriptionsDialog, UnsubscribeQuestion } from './hygiene/Overlays';
import type { Subscription } from '../hygiene/controller';
import type { Category } from '../mailbox/lists';

// Titles of the overlays whose screens arrive with later parts of the interface: until then they
// open as an empty dialog, so that focus, Escape and the shortcut rules behave as they will.
const PENDING_TITLES = {
  settings: 'Settings',
  addAccount: 'Add Account',
  palette: 'Search and Commands',
  outbox: 'Outbox',
  about: 'About Quillmarch',
  snooze: 'Snooze until',
  ask: 'Ask your mailbox',
  savePdf: 'Save as PDF',
  subscriptions: 'Subscriptions',
  unsubscribe: 'Unsubscribe',
  deleteCategory: 'Delete Category',
  confirmDelete: 'Delete Permanently',
  confirmEmpty: 'Empty',
} as const satisfies Partial<Record<Overlay['kind'], string>>;

export function OverlayHost(props: { onRefresh(): void; onCompose?(mailto: string): void; goMailbox?(m: Mailbox): void }) {
  const app = useApp();
  const mailbox = useMailbox();
  const overlay = app.overlay;
  if (!overlay) return null;
  const close = () => app.setOverlay(null);
  switch (overlay.kind) {
    case 'contextMenu':
      return <ConversationMenu x={overlay.x} y={overlay.y} onClose={close} />;
    case 'palette':
      return (
        <Palette
          mode={overlay.mode}
          onClose={close}
          goMailbox={(m) => props.goMailbox?.(m)}
          openSettings={(section) => app.setOverlay({ kind: 'settings', section })}
        />
      );
    case 'snooze':
      return <SnoozeDialog threadIds={overlay.threadIds} onClose={close} />;
    case 'confirmDelete':
      return <ConfirmDelete threadIds={overlay.threadIds} onClose={close} />;
    case 'confirmEmpty':
      return <ConfirmEmpty question={{ role: overlay.role as EmptyQuestion['role'], targets: overlay.targets as EmptyQuestion['targets'] }} onClose={close} />;
    case 'addAccount': {
      const account = mailbox.state.sidebar?.accounts.find((a) => a.id === overlay.accountId);
      return (
        <AccountDialog
          address={overlay.address}
          accountId={overlay.accountId}
          provider={account?.provider ?? null}
          onClose={close}
          onAdded={() => void mailbox.controller.loadSidebar()}
        />
      );
    }
    case 'savePdf':
      return (
        <Dialog label={t('Save as PDF')} onClose={close}>
          <div class="dialog-body">
            <h2>{t('Save as PDF')}</h2>
            <p>{t('In the print dialog, choose Save as PDF or Microsoft Print to PDF as the printer.')}</p>
            <div class="button-row">
              <button type="button" class="button" onClick={close}>
                {t('Cancel')}
              </button>
              <button
                type="button"
                class="button tone-accent is-primary"
                data-autofocus
                onClick={() => {
                  close();
                  printThread(app.bridge, mailbox.state, overlay.threadId).catch((e: Error) => app.notices.notify(e.message));
                }}
              >
                {t('Print…')}
              </button>
            </div>
          </div>
        </Dialog>
      );
    case 'shortcuts':
      return <ShortcutsDialog onClose={close} />;
    case 'outbox':
      return <OutboxDialog onClose={close} />;
    case 'appMenu':
      return <AppMenu x={overlay.x} y={overlay.y} onClose={close} onRefresh={props.onRefresh} onCompose={props.onCompose} />;
    case 'categoryMenu':
      return <CategoryMenu x={overlay.x} y={overlay.y} threadIds={overlay.threadIds} onClose={close} />;
    case 'settings':
      return <SettingsDialog section={overlay.section} rule={overlay.rule} category={overlay.category} onClose={close} />;
    case 'about':
      return <AboutDialog onClose={close} />;
    case 'ask':
      return <AskDialog question={overlay.question} onClose={close} />;
    case 'lookPicker':
      return <LookPicker onClose={close} />;
    case 'subscriptions':
      return <SubscriptionsDialog onClose={close} />;
    case 'unsubscribe':
      return <UnsubscribeQuestion subscription={overlay.subscription as Subscription} onClose={close} />;
    case 'deleteCategory':
      return <DeleteCategoryQuestion category={overlay.category as Category} onClose={close} />;
    default: {
      const kind = (overlay as Overlay).kind;
      const pending = entryOf(PENDING_TITLES, kind);
      const title = pending ? t(pending) : kind;
      return (
        <Dialog label={title} onClose={close} class="pending-dialog">
          <header class="dialog-head">
            <h2>{title}</h2>
            <button type="button" class="dialog-close is-primary" onClick={close}>
              {t('Close')}
            </button>
          </header>
        </Dialog>
      );
    }
  }
}
