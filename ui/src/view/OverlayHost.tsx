import { t } from '../i18n/language';
import { AppMenu } from './AppMenu';
import { Dialog } from './Dialog';
import { ShortcutsDialog } from './ShortcutsDialog';
import { useApp, type Overlay } from './context';

// Titles of the overlays whose screens arrive with later parts of the interface: until then they
// open as an empty dialog, so that focus, Escape and the shortcut rules behave as they will.
const PENDING_TITLES: Partial<Record<Overlay['kind'], string>> = {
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
};

export function OverlayHost(props: { onRefresh(): void; onCompose?(mailto: string): void }) {
  const app = useApp();
  const overlay = app.overlay;
  if (!overlay) return null;
  const close = () => app.setOverlay(null);
  switch (overlay.kind) {
    case 'shortcuts':
      return <ShortcutsDialog onClose={close} />;
    case 'appMenu':
      return <AppMenu x={overlay.x} y={overlay.y} onClose={close} onRefresh={props.onRefresh} onCompose={props.onCompose} />;
    case 'contextMenu':
    case 'categoryMenu':
      return null;
    default: {
      const title = t(PENDING_TITLES[overlay.kind] ?? overlay.kind);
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
