import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { t } from '../../i18n/language';
import type { CommandError } from '../../bridge/errors';
import { useApp } from '../context';
import { Dialog } from '../Dialog';
import { Icon } from '../Icon';

export interface Endpoint {
  host: string;
  port: number;
  security: 'tls' | 'startTls' | 'none';
}

export interface Preset {
  provider: string;
  name: string;
  summary: string;
  domains: string[];
  steps: string[];
  helpTitle: string;
  passwordHelpUrl: string;
  asksUsername: boolean;
  passwordLabel: string;
  passwordHelp: string;
  imap: Endpoint;
  smtp: Endpoint;
}

export const SERVICE_ORDER = ['gmail', 'icloud', 'outlook', 'yahoo', 'aol', 'fastmail', 'zoho', 'gmx', 'proton', 'custom'];
const LETTERS: Record<string, string> = { gmail: 'G', icloud: 'iC', outlook: 'O', yahoo: 'Y', aol: 'Ao', fastmail: 'F', zoho: 'Z', gmx: 'GX', proton: 'P', custom: '@' };

export function sortPresets(presets: Preset[]): Preset[] {
  const rank = (p: Preset) => {
    const i = SERVICE_ORDER.indexOf(p.provider);
    return i < 0 ? SERVICE_ORDER.length : i;
  };
  return [...presets].sort((a, b) => rank(a) - rank(b));
}

// The preset of a sign-in again: the account's own provider (unless custom), else the one serving
// the address's domain, else custom.
export function presetFor(presets: Preset[], address: string, provider: string | null): Preset | null {
  const own = provider && provider !== 'custom' ? presets.find((p) => p.provider === provider) : undefined;
  if (own) return own;
  const domain = address.split('@').pop()?.toLowerCase() ?? '';
  return presets.find((p) => p.domains.includes(domain)) ?? presets.find((p) => p.provider === 'custom') ?? null;
}

// Port fields keep only digits; empty counts as 0.
export const portValue = (text: string) => {
  const digits = text.replace(/\D/g, '');
  return digits === '' ? 0 : Number(digits.slice(0, 5));
};

// The back end's answer when no Secret Service runs on the session bus (no password store at all).
export const NO_PASSWORD_STORE = "The system's password store isn't available on this computer yet.";

// A failed sign-in or save, shown where the person looks: the alert is brought into view when it
// appears (the forms are long enough to scroll). With no password store at all, it says what
// Quillmarch needs and how to get it, instead of only the back end's sentence.
export function Failure(props: { error: CommandError | null }) {
  const app = useApp();
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    ref.current?.scrollIntoView?.({ block: 'nearest' });
  }, [props.error]);
  if (!props.error) return null;
  const help = props.error.help;
  if (props.error.message === NO_PASSWORD_STORE) {
    return (
      <div class="alert tone-danger no-password-store" role="alert" ref={ref}>
        <strong>{t('No password store is running')}</strong>
        <p>{t("Quillmarch keeps passwords in your system's password store, and none is running on this computer. Start GNOME Keyring, or turn on the Secret Service in KeePassXC, then connect again.")}</p>
      </div>
    );
  }
  return (
    <div class="alert tone-danger" role="alert" ref={ref}>
      {props.error.message}{' '}
      {help && (
        <button type="button" class="link-button" onClick={() => app.bridge.call('link.open', { url: help }).catch(() => {})}>
          {t('Learn More')}
        </button>
      )}
    </div>
  );
}

export function ServerFields(props: { legend: string; value: Endpoint; onChange(v: Endpoint): void; placeholder: string }) {
  const { value } = props;
  return (
    <fieldset class="server-fields">
      <legend>{props.legend}</legend>
      <label class="field">
        <span>{t('Server')}</span>
        <input value={value.host} placeholder={props.placeholder} onInput={(e) => props.onChange({ ...value, host: (e.currentTarget as HTMLInputElement).value })} />
      </label>
      <label class="field">
        <span>{t('Port')}</span>
        <input
          inputMode="numeric"
          value={value.port ? String(value.port) : ''}
          onInput={(e) => {
            const input = e.currentTarget as HTMLInputElement;
            const port = portValue(input.value);
            input.value = port ? String(port) : '';
            props.onChange({ ...value, port });
          }}
        />
      </label>
      <label class="field">
        <span>{t('Security')}</span>
        <select value={value.security} onChange={(e) => props.onChange({ ...value, security: (e.currentTarget as HTMLSelectElement).value as Endpoint['security'] })}>
          <option value="tls">{t('TLS')}</option>
          <option value="startTls">{t('STARTTLS')}</option>
          <option value="none">{t('None')}</option>
        </select>
      </label>
    </fieldset>
  );
}

function PresetForm(props: { preset: Preset; address?: string; accountId?: string; onBack(): void; onDone(notice: string): void; onClose(): void }) {
  const app = useApp();
  const { preset } = props;
  const custom = preset.provider === 'custom';
  const [address, setAddress] = useState(props.address ?? '');
  const [name, setName] = useState('');
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [imap, setImap] = useState(preset.imap);
  const [smtp, setSmtp] = useState(preset.smtp);
  const [working, setWorking] = useState(false);
  const [error, setError] = useState<CommandError | null>(null);

  const connect = async () => {
    setWorking(true);
    setError(null);
    try {
      if (props.accountId) {
        await app.bridge.call('accounts.signIn', { id: props.accountId, password });
        props.onDone(t('Signed in to %@ again.', address.trim()));
      } else {
        await app.bridge.call('accounts.add', {
          name: name.trim(),
          address: address.trim(),
          provider: preset.provider,
          username: username.trim() || null,
          password,
          imap,
          smtp,
        });
        props.onDone(t('%@ added.', address.trim()));
      }
    } catch (failure) {
      setError(failure as CommandError);
      setWorking(false);
    }
  };

  const servers = (
    <>
      <ServerFields legend={t('Incoming mail (IMAP)')} value={imap} onChange={setImap} placeholder="imap.example.com" />
      <ServerFields legend={t('Outgoing mail (SMTP)')} value={smtp} onChange={setSmtp} placeholder="smtp.example.com" />
    </>
  );
  return (
    <form
      class="account-form"
      onSubmit={(e) => {
        e.preventDefault();
        if (!working && address.trim() && password) void connect();
      }}
    >
      <button type="button" class="link-button" onClick={props.onBack}>
        <Icon name="arrowBack" /> {t('All services')}
      </button>
      <h2>{custom ? t('Add an IMAP account') : preset.name}</h2>
      {preset.steps.length > 0 && (
        <ol class="preset-steps">
          {preset.steps.map((step, i) => (
            <li key={i}>{step}</li>
          ))}
        </ol>
      )}
      {preset.helpTitle && preset.passwordHelpUrl && (
        <button type="button" class="link-button" onClick={() => app.bridge.call('link.open', { url: preset.passwordHelpUrl }).catch(() => {})}>
          {preset.helpTitle}
        </button>
      )}
      <label class="field">
        <span>{t('Email address')}</span>
        <input type="email" required data-autofocus placeholder="ana@example.com" value={address} onInput={(e) => setAddress((e.currentTarget as HTMLInputElement).value)} />
      </label>
      <label class="field">
        <span>{t('Name in the sidebar')}</span>
        <input placeholder={t('Work')} value={name} onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} />
      </label>
      {(preset.asksUsername || custom) && (
        <label class="field">
          <span>{t('User name')}</span>
          <input placeholder={t('Same as the address')} value={username} onInput={(e) => setUsername((e.currentTarget as HTMLInputElement).value)} />
        </label>
      )}
      <label class="field">
        <span>{preset.passwordLabel}</span>
        <input type="password" required value={password} onInput={(e) => setPassword((e.currentTarget as HTMLInputElement).value)} />
        {preset.passwordHelp && <small>{preset.passwordHelp}</small>}
      </label>
      {custom ? (
        servers
      ) : (
        <details>
          <summary>{t('Server settings')}</summary>
          {servers}
        </details>
      )}
      <Failure error={error} />
      <div class="button-row">
        {working && <span class="working">{t('Signing in to %@…', imap.host || address.trim())}</span>}
        <button type="button" class="button" onClick={props.onClose}>
          {t('Cancel')}
        </button>
        <button type="submit" class="button tone-accent" disabled={working || !address.trim() || !password}>
          {t('Connect')}
        </button>
      </div>
    </form>
  );
}

function MicrosoftForm(props: { address?: string; accountId?: string; onBack(): void; onDone(notice: string): void; onClose(): void }) {
  const app = useApp();
  const [address, setAddress] = useState('');
  const [name, setName] = useState('');
  const [waiting, setWaiting] = useState(false);
  const [error, setError] = useState<CommandError | null>(null);
  const pending = useRef(false);
  const again = !!props.accountId;
  const form = useRef<HTMLDivElement>(null);

  // The form changes between waiting and not: the focus goes to its first button or input, before
  // the change is painted, so a key pressed at once (Escape) reaches the dialog.
  useLayoutEffect(() => {
    form.current?.querySelector<HTMLElement>(waiting ? '.waiting button' : '[data-autofocus], input, button:not([disabled])')?.focus();
  }, [waiting]);

  // Leaving the form while the browser sign-in waits cancels it.
  useEffect(
    () => () => {
      if (pending.current) app.bridge.call('accounts.cancelMicrosoft').catch(() => {});
    },
    [],
  );

  const signIn = async () => {
    setWaiting(true);
    setError(null);
    pending.current = true;
    try {
      if (again) {
        await app.bridge.call('accounts.signInMicrosoft', { id: props.accountId });
        pending.current = false;
        props.onDone(t('Signed in to %@ again.', props.address ?? ''));
      } else {
        const account = await app.bridge.call<{ address: string }>('accounts.addMicrosoft', { name: name.trim(), address: address.trim() || null });
        pending.current = false;
        props.onDone(t('%@ added.', account.address));
      }
    } catch (failure) {
      pending.current = false;
      setWaiting(false);
      setError(failure as CommandError);
    }
  };

  return (
    <div class="account-form" ref={form}>
      {!again && (
        <button type="button" class="link-button" disabled={waiting} onClick={props.onBack}>
          <Icon name="arrowBack" /> {t('All services')}
        </button>
      )}
      <h2>{again ? t('Sign in to %@', props.address ?? '') : t('Add Outlook or Microsoft 365')}</h2>
      {again ? (
        <p>{t('Your mail on this PC stays. The new sign-in is saved once Microsoft accepts it.')}</p>
      ) : (
        <>
          <label class="field">
            <span>{t('Email address (optional)')}</span>
            <input type="email" data-autofocus placeholder="ana@outlook.com" value={address} disabled={waiting} onInput={(e) => setAddress((e.currentTarget as HTMLInputElement).value)} />
          </label>
          <label class="field">
            <span>{t('Name in the sidebar')}</span>
            <input placeholder={t('Work')} value={name} disabled={waiting} onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} />
          </label>
        </>
      )}
      <Failure error={error} />
      {waiting ? (
        <div class="waiting" aria-busy="true">
          <span class="spinner" />
          <strong>{t('Finish signing in in your browser')}</strong>
          <p>{t('Waiting for Microsoft…')}</p>
          <div class="button-row">
            <button type="button" class="button" onClick={() => app.bridge.call('accounts.cancelMicrosoft').catch(() => {})}>
              {t('Cancel')}
            </button>
          </div>
        </div>
      ) : (
        <>
          <p>{t('A Microsoft sign-in page opens. Quillmarch receives a token for mail only; your password never reaches the app.')}</p>
          <div class="button-row">
            <button type="button" class="button" onClick={props.onClose}>
              {t('Cancel')}
            </button>
            <button type="button" class="button tone-accent" data-autofocus={again ? true : undefined} onClick={() => void signIn()}>
              <Icon name="key" /> {t('Sign in with Microsoft')}
            </button>
          </div>
        </>
      )}
    </div>
  );
}

export function AccountDialog(props: { address?: string; accountId?: string; provider?: string | null; onClose(): void; onAdded(): void }) {
  const app = useApp();
  const [presets, setPresets] = useState<Preset[] | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [chosen, setChosen] = useState<Preset | null>(null);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    app.bridge.call<Preset[]>('accounts.presets').then(
      (list) => {
        const sorted = sortPresets(list);
        setPresets(sorted);
        if (props.address) setChosen(presetFor(sorted, props.address, props.provider ?? null));
      },
      (e: CommandError) => {
        setPresets([]);
        setError(e);
      },
    );
  }, []);

  // When the form changes, the focus goes to its first button or input (before it is painted).
  useLayoutEffect(() => {
    const target = box.current?.querySelector<HTMLElement>('[data-autofocus]') ?? box.current?.querySelector<HTMLElement>('input, button');
    target?.focus();
  }, [chosen, presets !== null]);

  const done = (notice: string) => {
    props.onAdded();
    app.notices.notify(notice);
    props.onClose();
  };
  const microsoft = chosen?.provider === 'outlook' || props.provider === 'outlook';
  return (
    <Dialog label={t('Add Account')} onClose={props.onClose} class="account-dialog">
      <div class="dialog-body" ref={box}>
        {microsoft ? (
          <MicrosoftForm address={props.address} accountId={props.accountId} onBack={() => setChosen(null)} onDone={done} onClose={props.onClose} />
        ) : chosen ? (
          <PresetForm preset={chosen} address={props.address} accountId={props.accountId} onBack={() => setChosen(null)} onDone={done} onClose={props.onClose} />
        ) : (
          <>
            <h2>{t('Add an account')}</h2>
            <p>{t('Choose your mail service. This PC connects to it directly, with no server of ours in between.')}</p>
            <Failure error={error} />
            <ul class="service-list" aria-label={t('Mail services')}>
              {(presets ?? []).map((p) => (
                <li key={p.provider}>
                  <button type="button" class="service" onClick={() => setChosen(p)}>
                    <span class={`service-mark provider-${p.provider}`} aria-hidden="true">
                      {LETTERS[p.provider] ?? '@'}
                    </span>
                    <span class="service-name">{p.name}</span>
                    <span class="service-summary">{p.summary}</span>
                    <Icon name="chevronRight" />
                  </button>
                </li>
              ))}
            </ul>
            <div class="button-row">
              <button type="button" class="button" onClick={props.onClose}>
                {t('Cancel')}
              </button>
            </div>
          </>
        )}
      </div>
    </Dialog>
  );
}
