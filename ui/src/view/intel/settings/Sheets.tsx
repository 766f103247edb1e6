import { useState } from 'preact/hooks';
import { toCommandError } from '../../../bridge/errors';
import { formattingLocaleNow, t } from '../../../i18n/language';
import { CUSTOM_EXAMPLE_ADDRESS, PROVIDERS, providerInfo, type IntelligenceStatus, type Use } from '../../../intel/model';
import { useApp } from '../../context';
import { Dialog } from '../../Dialog';
import { Icon } from '../../Icon';
import { useMailbox } from '../../mailbox/context';
import { Choice } from '../../settings/widgets';
import { useIntel } from '../Insights';
import { DailyLimit } from './DailyLimit';
import { USE_TEXTS } from './uses';

const Point = (props: { lead: string; text: string }) => (
  <li>
    <strong>{props.lead}</strong> {props.text}
  </li>
);

// The connect sheet: a provider and its key. The key lives only in its password field and goes
// with the sheet when it closes.
export function ConnectSheet(props: { provider: string; onClose(): void }) {
  const app = useApp();
  const { controller: intel } = useIntel();
  const [provider, setProvider] = useState(PROVIDERS.some(([id]) => id === props.provider) || props.provider === 'custom' ? props.provider : 'anthropic');
  const [key, setKey] = useState('');
  const [name, setName] = useState('');
  const [address, setAddress] = useState('');
  const [model, setModel] = useState('');
  const [failure, setFailure] = useState<string | null>(null);
  const [connecting, setConnecting] = useState(false);
  const custom = provider === 'custom';
  const info = custom ? providerInfo('custom', { name: name.trim() || null }) : providerInfo(provider);
  const ready = custom ? address.trim() !== '' : key.trim() !== '';

  const connect = async () => {
    if (!ready || connecting) return;
    setConnecting(true);
    setFailure(null);
    const args = custom ? { provider, key: key.trim(), custom: { name: name.trim(), address: address.trim() }, model: model.trim() } : { provider, key: key.trim() };
    try {
      const status = await app.bridge.call<IntelligenceStatus>('cloud.connect', args);
      intel.setStatus(status);
      setKey('');
      props.onClose();
    } catch (error) {
      setFailure(toCommandError(error).message);
      setConnecting(false);
    }
  };
  const close = () => {
    setKey('');
    props.onClose();
  };
  const choices: [string, string][] = [...PROVIDERS.map(([id, short]) => [id, short] as [string, string]), ['custom', t('Custom')]];
  return (
    <Dialog label={t('Connect a cloud model?')} onClose={close} class="sheet connect-sheet">
      <form
        class="dialog-body"
        autocomplete="off"
        onSubmit={(e) => {
          e.preventDefault();
          void connect();
        }}
      >
        <header class="sheet-head">
          <Icon name="key" />
          <h2>{t('Connect a cloud model?')}</h2>
        </header>
        <p>{t('Your mail will go to the provider you choose.')}</p>
        <label class="field">
          <span>{t('Provider')}</span>
          <Choice label={t('Provider')} value={provider} options={choices} onChange={(p) => {
            setProvider(p);
            setFailure(null);
          }} />
        </label>
        {custom && (
          <>
            <input type="text" class="text-field" aria-label={t('Name, such as Company AI')} placeholder={t('Name, such as Company AI')} value={name} onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} />
            <input type="url" class="text-field" aria-label={t('Address')} placeholder={CUSTOM_EXAMPLE_ADDRESS} value={address} onInput={(e) => setAddress((e.currentTarget as HTMLInputElement).value)} />
            <p class="field-detail">{t("Any service that speaks OpenAI's Chat Completions. The address is where /chat/completions and /models are.")}</p>
          </>
        )}
        <input
          type="password"
          class="text-field"
          autocomplete="off"
          spellcheck={false}
          data-autofocus
          aria-label={custom ? t('Its API key, if it needs one') : t('Paste your %@ API key', info.short)}
          placeholder={custom ? t('Its API key, if it needs one') : t('Paste your %@ API key', info.short)}
          value={key}
          onInput={(e) => setKey((e.currentTarget as HTMLInputElement).value)}
        />
        {custom && <input type="text" class="text-field" aria-label={t('Model, if it lists none')} placeholder={t('Model, if it lists none')} value={model} onInput={(e) => setModel((e.currentTarget as HTMLInputElement).value)} />}
        {failure && (
          <p class="field-failure" role="alert">
            <Icon name="warning" /> {failure}
          </p>
        )}
        {!custom && info.keyPage && (
          <button type="button" class="link-button" onClick={() => app.bridge.call('link.open', { url: info.keyPage }).catch((e) => app.notices.notify(toCommandError(e).message))}>
            {t('Get a key from %@', info.vendor)}
          </button>
        )}
        <ul class="sheet-points">
          <Point lead={t('Only when you ask.')} text={t('Summarize, Draft with AI, Rewrite, Ask your mailbox and Write Rule send what they need when you press the button, including message and attachment text.')} />
          <Point lead={t('Nothing in the background.')} text={t('Opening a conversation sends nothing. Automatic features stay on this computer unless you turn them on.')} />
          <Point
            lead={t('Directly to %@.', info.short)}
            text={
              custom
                ? t("Quillmarch has no server in between, and only sends to the address you typed. %@'s terms decide what it keeps and for how long.", info.vendor)
                : t("Quillmarch has no server in between, and your key stays on this computer. %@'s terms decide what it keeps and for how long.", info.vendor)
            }
          />
          <Point lead={t('On your bill.')} text={t('%@ charges your key for each request.', info.vendor)} />
        </ul>
        <div class="button-row">
          <button type="button" class="button" onClick={close}>
            {t('Cancel')}
          </button>
          <button type="submit" class="button tone-accent is-primary" disabled={!ready || connecting}>
            {connecting ? t('Connecting…') : t('Connect')}
          </button>
        </div>
      </form>
    </Dialog>
  );
}

// Asks before a use done on its own sends mail to the cloud model.
export function ConsentSheet(props: { use: Use; onClose(): void }) {
  const { controller: intel, view } = useIntel();
  const { state } = useMailbox();
  const access = intel.access.get();
  const [limit, setLimit] = useState(access?.dailyLimit ?? 100);
  const names = intel.provider();
  const local = view.status?.settings?.engine === 'localServer';
  const [title] = USE_TEXTS[props.use];
  const excluded = access?.excludedAccounts ?? [];
  const ticked = (state.sidebar?.accounts ?? []).filter((a) => !excluded.includes(a.id)).map((a) => a.name);
  let list = '';
  try {
    list = new Intl.ListFormat(formattingLocaleNow(), { style: 'long', type: 'conjunction' }).format(ticked);
  } catch {
    list = ticked.join(', ');
  }
  const heading =
    props.use === 'waitingOn'
      ? t('Send mail you write to %@ without asking?', names.short)
      : props.use === 'morningBrief'
        ? t("Send each day's mail to %@ without asking?", names.short)
        : t('Send new mail to %@ without asking?', names.short);
  const [lead, text] =
    props.use === 'waitingOn'
      ? [t('What you send goes to %@', names.vendor), t('as you send it, when it might wait on an answer.')]
      : props.use === 'morningBrief'
        ? [t('The mail that needs you most goes to %@', names.vendor), t('when the brief is written each day.')]
        : [t('Each new message goes to %@', names.vendor), t('as it arrives, whether or not you open it.')];
  const turnOn = () => {
    if (access) void intel.access.patch({ onItsOwn: [...access.onItsOwn.filter((u) => u !== props.use), props.use], dailyLimit: limit });
    props.onClose();
  };
  return (
    <Dialog label={heading} onClose={props.onClose} class="sheet consent-sheet">
      <div class="dialog-body">
        <h2>{heading}</h2>
        <p>{ticked.length ? t('%@, for %@.', t(title), list) : `${t(title)}.`}</p>
        <ul class="sheet-points">
          <Point lead={lead} text={text} />
          <Point lead={t('From now on.')} text={local ? t("Mail that's already here isn't sent. Your model server or rules keep handling it.") : t("Mail that's already here isn't sent. Rules keep handling it.")} />
          <Point lead={t('On your bill.')} text={t('%@ charges your key for each request, so this can cost much more than asking now and then.', names.vendor)} />
        </ul>
        <label class="field">
          <span>{t('Daily limit')}</span>
          <DailyLimit value={limit} onChange={setLimit} />
        </label>
        <p class="settings-note">{t('Suspected phishing, spam and unticked accounts are never sent.')}</p>
        <div class="button-row">
          <button type="button" class="button" data-autofocus onClick={props.onClose}>
            {t('Keep on This Computer')}
          </button>
          <button type="button" class="button tone-accent is-primary" onClick={turnOn}>
            {t('Turn On')}
          </button>
        </div>
      </div>
    </Dialog>
  );
}

export function RemoveKeyQuestion(props: { onClose(): void }) {
  const app = useApp();
  const { controller: intel } = useIntel();
  const names = intel.provider();
  const remove = () => {
    props.onClose();
    intel.answered(app.bridge.call<IntelligenceStatus>('cloud.remove', null)).catch((e) => app.notices.notify(toCommandError(e).message));
  };
  return (
    <Dialog label={t('Remove your %@ key?', names.short)} role="alertdialog" onClose={props.onClose} class="sheet">
      <div class="dialog-body">
        <h2>{t('Remove your %@ key?', names.short)}</h2>
        <p>{t("Nothing more goes to %@. What you've allowed here is forgotten, and the key is deleted from this computer.", names.short)}</p>
        <div class="button-row">
          <button type="button" class="button" data-autofocus onClick={props.onClose}>
            {t('Cancel')}
          </button>
          <button type="button" class="button tone-danger is-primary" onClick={remove}>
            {t('Remove Key')}
          </button>
        </div>
      </div>
    </Dialog>
  );
}
