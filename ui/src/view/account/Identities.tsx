import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../../i18n/language';
import { displayName } from '../../mailbox/format';
import { useApp } from '../context';
import { Icon } from '../Icon';
import { portValue } from './AccountDialog';
import { canSave, draftOf, identitySummary, identityToSave, newIdentity, previewPage, startsInHtml, type Identity, type IdentityDraft } from './identity';
import { FormatBar } from '../editing/FormatBar';
import { NO_FORMATS, RichEditor, type Formats, type RichEditorApi } from '../editing/RichEditor';
import { useCompose } from '../compose/context';

const parse = (html: string) => new DOMParser().parseFromString(html, 'text/html');
let suffix = 0;
const uniqueSuffix = () => `${Date.now().toString(36)}-${(++suffix).toString(36)}`;

// An account's addresses (group "Addresses and signatures"): each identity with its summary and
// buttons, and the editor for one of them at a time.
export function AccountAddresses(props: { account: { id: string; address: string } }) {
  const app = useApp();
  const compose = useCompose();
  const [identities, setIdentities] = useState<Identity[] | null>(null);
  const [editing, setEditing] = useState<Identity | null>(null);
  const load = () =>
    app.bridge.call<Identity[]>('identities.list').then(
      (all) => setIdentities(all.filter((i) => i.accountId === props.account.id)),
      (e: Error) => app.notices.notify(e.message),
    );
  useEffect(() => void load(), [props.account.id]);
  // Through the compose controller: the identity first, its relay password after it.
  const save = async (identity: Identity, relayPassword: string | null) => {
    let failure: Error | null = null;
    const saved = await compose.controller.saveIdentity(identity, relayPassword, (error) => (failure = error));
    if (!saved) throw failure ?? new Error('');
    await load();
  };
  const own = (i: Identity) => i.address.toLowerCase() === props.account.address.toLowerCase();
  const list = identities ?? [];
  return (
    <div class="identities" role="group" aria-label={t('Addresses and signatures')}>
      <ul>
        {list.map((i) => (
          <li key={i.id} class="identity" data-identity={i.id}>
            <span class="identity-lines">
              <strong>{i.name.trim() ? `${displayName(i)} <${i.address}>` : i.address}</strong>
              <span class="identity-summary">{identitySummary(i)}</span>
            </span>
            {!i.isDefault && (
              <button type="button" class="button is-small" onClick={() => save({ ...i, isDefault: true }, null).catch((e: Error) => app.notices.notify(e.message))}>
                {t('Make Default')}
              </button>
            )}
            <button type="button" class="button is-small" onClick={() => setEditing(i)}>
              {t('Edit')}
            </button>
            {!i.isDefault && !own(i) && (
              <button
                type="button"
                class="icon-button"
                aria-label={t('Remove %@', i.address)}
                title={t('Remove %@', i.address)}
                onClick={() => app.bridge.call('identities.delete', { id: i.id }).then(load, (e: Error) => app.notices.notify(e.message))}
              >
                <Icon name="trash" />
              </button>
            )}
          </li>
        ))}
      </ul>
      <p class="note">{t('New messages and replies come from the default. The From menu changes it for one message.')}</p>
      {editing ? (
        <IdentityEditor
          key={editing.id}
          identity={editing}
          own={own(editing)}
          onCancel={() => setEditing(null)}
          onSave={async (identity, password) => {
            await save(identity, password);
            setEditing(null);
          }}
        />
      ) : (
        <button type="button" class="button" onClick={() => setEditing(newIdentity(props.account.id, list, uniqueSuffix()))}>
          <Icon name="plus" /> {t('Add an alias')}
        </button>
      )}
    </div>
  );
}

function IdentityEditor(props: { identity: Identity; own: boolean; onCancel(): void; onSave(identity: Identity, relayPassword: string | null): Promise<void> }) {
  const [draft, setDraft] = useState<IdentityDraft>(() => draftOf(props.identity));
  const [mode, setMode] = useState<'formatted' | 'html'>(() => (startsInHtml(props.identity.signatureHtml, parse) ? 'html' : 'formatted'));
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const rich = useRef<RichEditorApi | null>(null);
  const [formats, setFormats] = useState<Formats>(NO_FORMATS);
  const addressField = useRef<HTMLInputElement>(null);
  const change = (patch: Partial<IdentityDraft>) => setDraft((d) => ({ ...d, ...patch }));

  useEffect(() => {
    if (props.identity.address === '') addressField.current?.focus();
  }, []);

  const ok = canSave(draft, saving);
  const save = async () => {
    if (!canSave(draft, saving)) return;
    setSaving(true);
    setError(null);
    try {
      // the editor reports typing after a pause: take its newest HTML
      const html = mode === 'formatted' && rich.current ? rich.current.html() : draft.html;
      await props.onSave(identityToSave({ ...draft, html }, parse), draft.relay && draft.relayPassword ? draft.relayPassword : null);
    } catch (e) {
      setError(String((e as { message?: unknown })?.message ?? e));
      setSaving(false);
    }
  };
  const text = (key: keyof IdentityDraft, label: string, extra: Record<string, unknown> = {}) => (
    <label class="field">
      <span>{label}</span>
      <input value={draft[key] as string} onInput={(e) => change({ [key]: (e.currentTarget as HTMLInputElement).value } as Partial<IdentityDraft>)} {...extra} />
    </label>
  );
  return (
    <div
      class="identity-editor"
      role="group"
      aria-label={props.own ? t('Account address') : t('Alias')}
      onKeyDown={(e) => {
        if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
          e.preventDefault();
          void save();
        } else if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          props.onCancel();
        }
      }}
    >
      {text('name', t('Name'))}
      {text('address', t('Email address'), { type: 'email', placeholder: 'ana@example.com', ref: addressField })}
      {text('replyTo', t('Reply-To (optional)'), { type: 'email' })}
      <div class="segmented" role="radiogroup" aria-label={t('Signature')}>
        {(['formatted', 'html'] as const).map((m) => (
          <button
            key={m}
            type="button"
            role="radio"
            aria-checked={mode === m}
            class={mode === m ? 'segment is-selected' : 'segment'}
            onClick={() => {
              if (mode === 'formatted' && rich.current) change({ html: rich.current.html() });
              setMode(m);
            }}
          >
            {m === 'formatted' ? t('Formatted') : t('HTML')}
          </button>
        ))}
      </div>
      {mode === 'formatted' ? (
        <>
          <FormatBar editor={rich} formats={formats} />
          <RichEditor class="boxed" html={draft.html} label={t('Signature')} api={rich} onFormats={setFormats} onChange={(html) => change({ html })} />
        </>
      ) : (
        <>
          <label class="field">
            <span>{t('Signature HTML')}</span>
            <textarea rows={5} value={draft.html} onInput={(e) => change({ html: (e.currentTarget as HTMLTextAreaElement).value })} />
          </label>
          <p class="note">{t("Paste a signature made elsewhere, or edit this one's HTML. Preview:")}</p>
          <iframe class="signature-preview" title={t('Signature')} sandbox="" referrerpolicy="no-referrer" srcdoc={previewPage(draft.html)} />
        </>
      )}
      <label class="switch-row">
        <input type="checkbox" role="switch" checked={draft.relay} onChange={(e) => change({ relay: (e.currentTarget as HTMLInputElement).checked })} />
        <span>{t('Send through a different SMTP server')}</span>
      </label>
      {draft.relay && (
        <fieldset class="server-fields">
          {text('relayHost', t('Server'), { placeholder: 'smtp.relay.example' })}
          <label class="field">
            <span>{t('Port')}</span>
            <input
              inputMode="numeric"
              placeholder="587"
              value={draft.relayPort ? String(draft.relayPort) : ''}
              onInput={(e) => {
                const input = e.currentTarget as HTMLInputElement;
                const port = portValue(input.value);
                input.value = port ? String(port) : '';
                change({ relayPort: port });
              }}
            />
          </label>
          <label class="field">
            <span>{t('Security')}</span>
            <select value={draft.relaySecurity} onChange={(e) => change({ relaySecurity: (e.currentTarget as HTMLSelectElement).value as IdentityDraft['relaySecurity'] })}>
              <option value="tls">{t('TLS')}</option>
              <option value="startTls">{t('STARTTLS')}</option>
              <option value="none">{t('None')}</option>
            </select>
          </label>
          {text('relayUser', t('User name'))}
          {text('relayPassword', t('Password (leave empty to keep)'), { type: 'password', autocomplete: 'new-password' })}
        </fieldset>
      )}
      {error && (
        <div class="alert tone-danger" role="alert">
          {error}
        </div>
      )}
      <div class="button-row">
        <button type="button" class="button" onClick={props.onCancel}>
          {t('Cancel')}
        </button>
        <button type="button" class="button tone-accent" title={`${t('Save')} (Ctrl+Enter)`} disabled={!ok} onClick={() => void save()}>
          {t('Save')}
        </button>
      </div>
    </div>
  );
}
