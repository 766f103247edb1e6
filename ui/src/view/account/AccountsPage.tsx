import { useEffect, useRef, useState } from 'preact/hooks';
import { ACCENTS } from '../../appearance/accents';
import { accountMarkColour } from '../../appearance/avatar';
import type { CommandError } from '../../bridge/errors';
import { t } from '../../i18n/language';
import type { SidebarAccount } from '../../mailbox/state';
import { useApp } from '../context';
import { Dialog } from '../Dialog';
import { useMailbox } from '../mailbox/context';
import { Failure, ServerFields, type Endpoint } from './AccountDialog';
import { AccountAddresses } from './Identities';

// The Accounts page of Settings: each account's name, colour, state and sign-in, its addresses,
// removing it, and adding another.
export function AccountsPage() {
  const app = useApp();
  const { state, controller } = useMailbox();
  const [openAddresses, setOpenAddresses] = useState<string | null>(null);
  const [removing, setRemoving] = useState<string | null>(null);
  const [signIn, setSignIn] = useState<SidebarAccount | null>(null);
  const accounts = state.sidebar?.accounts ?? [];
  const fail = (e: Error) => app.notices.notify(e.message);
  const update = (a: SidebarAccount, name: string, color: string | null) =>
    app.bridge.call('accounts.update', { id: a.id, name, color }).then(() => void controller.loadSidebar(), fail);

  return (
    <section class="settings-page accounts-page" aria-label={t('Accounts')}>
      {accounts.length === 0 && <p>{t('No accounts yet. Add one to start.')}</p>}
      <ul class="account-rows">
        {accounts.map((a) => (
          <li key={a.id} class="account-row" data-account={a.id}>
            <div class="account-row-main">
              <span class="account-letter" style={{ background: accountMarkColour(a, app.scheme === 'dark') }} aria-hidden="true">
                {([...a.name.trim()][0] ?? '?').toUpperCase()}
              </span>
              <div class="account-row-fields">
                <NameField account={a} onSave={(name) => update(a, name, a.color)} />
                <span class="account-address">{a.address}</span>
                <StateLine account={a} />
              </div>
            </div>
            <div class="button-row">
              <label class="field is-inline">
                <span class="visually-hidden">{t('Colour for %@', a.name)}</span>
                <select aria-label={t('Colour for %@', a.name)} value={a.color ?? ''} onChange={(e) => update(a, a.name, (e.currentTarget as HTMLSelectElement).value || null)}>
                  <option value="">{t('Automatic')}</option>
                  {ACCENTS.map((accent) => (
                    <option key={accent.id} value={accent.id}>
                      {t(accent.name)}
                    </option>
                  ))}
                </select>
              </label>
              <button
                type="button"
                class={a.state.kind === 'needsSignIn' ? 'button tone-accent' : 'button'}
                title={t('A new password, or different server settings, for %@', a.address)}
                onClick={() => (a.provider === 'outlook' ? app.setOverlay({ kind: 'addAccount', address: a.address, accountId: a.id }) : setSignIn(a))}
              >
                {a.state.kind === 'needsSignIn' ? t('Sign In Again…') : t('Sign In…')}
              </button>
              <button type="button" class="button" aria-expanded={openAddresses === a.id} onClick={() => setOpenAddresses((o) => (o === a.id ? null : a.id))}>
                {t('Addresses…')}
              </button>
              {removing === a.id ? (
                <>
                  <button type="button" class="button" onClick={() => setRemoving(null)}>
                    {t('Cancel')}
                  </button>
                  <button
                    type="button"
                    class="button tone-danger"
                    onClick={() => {
                      setRemoving(null);
                      app.bridge.call('accounts.remove', { id: a.id }).then(() => void controller.fullRefresh(), fail);
                    }}
                  >
                    {t('Remove %@', a.name)}
                  </button>
                </>
              ) : (
                <button type="button" class="button" onClick={() => setRemoving(a.id)}>
                  {t('Remove…')}
                </button>
              )}
            </div>
            {openAddresses === a.id && <AccountAddresses account={a} />}
          </li>
        ))}
      </ul>
      <button type="button" class="button" onClick={() => app.setOverlay({ kind: 'addAccount' })}>
        {t('Add Account…')}
      </button>
      <p class="note">{t('Removing an account deletes its mail from this device, not from the server.')}</p>
      {signIn && <SignInDialog account={signIn} onClose={() => setSignIn(null)} />}
    </section>
  );
}

function StateLine(props: { account: SidebarAccount }) {
  const s = props.account.state;
  if (s.kind === 'idle') return <span class="account-state">{t('Synced')}</span>;
  if (s.kind === 'syncing') return <span class="account-state">{s.step}</span>;
  return <span class="account-state tone-danger">{s.message}</span>;
}

// A changed, non-empty name is saved on Enter, on leaving the field or with Save; an empty one
// and Escape go back to the saved name.
function NameField(props: { account: SidebarAccount; onSave(name: string): void }) {
  const saved = props.account.name;
  const [value, setValue] = useState(saved);
  // The name last sent, so that Enter and then leaving the field save it once.
  const sent = useRef<string | null>(null);
  useEffect(() => {
    setValue(saved);
    sent.current = null;
  }, [saved]);
  const commit = () => {
    const name = value.trim();
    if (name === '') setValue(saved);
    else if (name !== saved && name !== sent.current) {
      sent.current = name;
      props.onSave(name);
    }
  };
  return (
    <span class="name-field">
      <input
        aria-label={t('Name for %@', props.account.address)}
        placeholder={t('Name in the sidebar')}
        value={value}
        onInput={(e) => setValue((e.currentTarget as HTMLInputElement).value)}
        onBlur={commit}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            commit();
          } else if (e.key === 'Escape') {
            e.preventDefault();
            e.stopPropagation();
            setValue(saved);
          }
        }}
      />
      {value.trim() !== '' && value.trim() !== saved && (
        <button type="button" class="button is-small" onMouseDown={(e) => e.preventDefault()} onClick={commit}>
          {t('Save')}
        </button>
      )}
    </span>
  );
}

interface AccountSettings {
  id: string;
  name: string;
  color: string | null;
  address: string;
  username: string;
  imap: Endpoint;
  smtp: Endpoint;
}

// Signing a password account in again: a new password and, when needed, other servers.
function SignInDialog(props: { account: SidebarAccount; onClose(): void }) {
  const app = useApp();
  const { controller } = useMailbox();
  const [settings, setSettings] = useState<AccountSettings | null>(null);
  const [password, setPassword] = useState('');
  const [username, setUsername] = useState('');
  const [imap, setImap] = useState<Endpoint>({ host: '', port: 993, security: 'tls' });
  const [smtp, setSmtp] = useState<Endpoint>({ host: '', port: 465, security: 'tls' });
  const [working, setWorking] = useState(false);
  const [error, setError] = useState<CommandError | null>(null);

  useEffect(() => {
    app.bridge.call<AccountSettings>('accounts.settings', { id: props.account.id }).then(
      (s) => {
        setSettings(s);
        setUsername(s.username.toLowerCase() === s.address.toLowerCase() ? '' : s.username);
        setImap(s.imap);
        setSmtp(s.smtp);
      },
      (e: CommandError) => setError(e),
    );
  }, []);

  const submit = async () => {
    if (!settings || working) return;
    setWorking(true);
    setError(null);
    try {
      await app.bridge.call('accounts.update', {
        id: settings.id,
        name: settings.name,
        color: settings.color,
        servers: { username: username.trim(), imap, smtp, password: password === '' ? null : password },
      });
      void controller.loadSidebar();
      app.notices.notify(t('Signed in to %@ again.', settings.address));
      props.onClose();
    } catch (e) {
      setError(e as CommandError);
      setWorking(false);
    }
  };
  const title = settings ? t('Sign in to %@', settings.address) : t('Sign In…');
  return (
    <Dialog label={title} onClose={props.onClose} class="account-dialog">
      <form
        class="dialog-body account-form"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <h2>{title}</h2>
        <p>{t('A new password, or different server settings. Your mail stays.')}</p>
        <label class="field">
          <span>{t('Password')}</span>
          <input type="password" data-autofocus autocomplete="current-password" placeholder={t('Leave empty to keep the saved one')} value={password} onInput={(e) => setPassword((e.currentTarget as HTMLInputElement).value)} />
        </label>
        <label class="field">
          <span>{t('User name')}</span>
          <input placeholder={t('Same as the address')} value={username} onInput={(e) => setUsername((e.currentTarget as HTMLInputElement).value)} />
        </label>
        <ServerFields legend={t('Incoming mail (IMAP)')} value={imap} onChange={setImap} placeholder="imap.example.com" />
        <ServerFields legend={t('Outgoing mail (SMTP)')} value={smtp} onChange={setSmtp} placeholder="smtp.example.com" />
        <Failure error={error} />
        <div class="button-row">
          {working && <span class="working">{t('Signing in to %@…', imap.host)}</span>}
          <button type="button" class="button" onClick={props.onClose}>
            {t('Cancel')}
          </button>
          <button type="submit" class="button tone-accent" disabled={working || !settings}>
            {t('Sign In')}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
