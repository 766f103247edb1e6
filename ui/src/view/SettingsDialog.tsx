import { t } from '../i18n/language';
import { AccountsPage } from './account/AccountsPage';
import { useApp } from './context';
import { Dialog } from './Dialog';

// Settings: the pages built so far, chosen from the list on its side. Sections without a page yet
// open on an empty pane.
const PAGES: [string, string][] = [['accounts', 'Accounts']];

export function SettingsDialog(props: { section: string; onClose(): void }) {
  const app = useApp();
  return (
    <Dialog label={t('Settings')} onClose={props.onClose} class="settings-dialog">
      <header class="dialog-head">
        <h2>{t('Settings')}</h2>
        <button type="button" class="dialog-close is-primary" onClick={props.onClose}>
          {t('Close')}
        </button>
      </header>
      <div class="settings-body">
        <nav class="settings-nav" aria-label={t('Settings')}>
          {PAGES.map(([id, label]) => (
            <button key={id} type="button" class={props.section === id ? 'nav-item is-selected' : 'nav-item'} aria-current={props.section === id ? 'page' : undefined} onClick={() => app.setOverlay({ kind: 'settings', section: id })}>
              {t(label)}
            </button>
          ))}
        </nav>
        <div class="settings-pane">{props.section === 'accounts' && <AccountsPage />}</div>
      </div>
    </Dialog>
  );
}
