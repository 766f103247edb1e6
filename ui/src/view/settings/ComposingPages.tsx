import { useEffect, useRef, useState } from 'preact/hooks';
import type { ComposeSettings, Identity, Template } from '../../compose/types';
import { uniqueSuffix } from '../../hygiene/rules';
import { t } from '../../i18n/language';
import { signatureToStore } from '../account/identity';
import { useCompose } from '../compose/context';
import { FormatBar } from '../editing/FormatBar';
import { NO_FORMATS, RichEditor, type Formats, type RichEditorApi } from '../editing/RichEditor';
import { Icon } from '../Icon';
import { focusOnce } from './widgets';
import { replyAllOptions, signatureDetail, templateDetail } from './model';
import { Choice, Note, Row, Segmented, SwitchRow } from './widgets';

const CHECKS = [
  ['attachment', 'Forgotten attachments', 'The message mentions an attachment ("attached", "PFA", "anbei", "ci-joint"…) and nothing is attached.'],
  ['replyAll', 'Large reply-alls', 'A reply goes to more people than the limit below, or adds people from outside the conversation.'],
  ['sensitive', 'Card numbers, passwords and keys', 'Card and IBAN numbers, Aadhaar and PAN, and what looks like a password or an API key.'],
  ['recipients', 'Unfamiliar recipients', "An address that looks like one you've written to, or a first message to someone at a company where you write to someone else."],
  ['unfinished', 'Missing subject and placeholders', 'No subject, or something left to fill in, such as {name}, [date] or XXX.'],
  ['duplicate', 'The same message twice', 'A reply that says what one already in the Outbox, or one you sent to the conversation in the last day, says.'],
] as const satisfies readonly (readonly [string, string, string])[];

const parse = (html: string) => new DOMParser().parseFromString(html, 'text/html');

export function ComposingPage() {
  const { controller, state } = useCompose();
  useEffect(() => void controller.loadSettings(), [controller]);
  const settings = state.settings;
  if (!settings) return <div class="settings-page settings-composing" />;
  const change = (patch: Partial<ComposeSettings>) => void controller.setSettings({ ...settings, ...patch });
  return (
    <div class="settings-page settings-composing">
      <h3>{t('Sending')}</h3>
      <Row title={t('Undo Send')} detail={t('Messages wait this long before they go, so you can take them back.')}>
        <Segmented
          label={t('Undo Send delay')}
          value={settings.undoSendSeconds}
          options={[5, 10, 20, 30].map((s) => [s, t('%lld s', s)] as const)}
          onChange={(undoSendSeconds) => change({ undoSendSeconds })}
        />
      </Row>
      <h3>{t('Before sending')}</h3>
      {CHECKS.map(([id, title, detail]) => (
        <SwitchRow
          key={id}
          title={t(title)}
          detail={t(detail)}
          checked={!settings.checksOff.includes(id)}
          // unknown ids in checksOff are kept
          onChange={(on) => change({ checksOff: on ? settings.checksOff.filter((c) => c !== id) : [...settings.checksOff, id] })}
        />
      ))}
      <Row title={t('Reply-all limit')} detail={t('Ask before replying to more people than this.')}>
        <Choice
          label={t('Reply-all limit')}
          value={settings.replyAllLimit}
          options={replyAllOptions(settings.replyAllLimit).map((n) => [n, String(n)] as const)}
          onChange={(replyAllLimit) => change({ replyAllLimit })}
        />
      </Row>
      {settings.quietCount > 0 && (
        <Row title={t('Not warned about')} detail={t("%lld recipients you chose Don't Warn for.", settings.quietCount)}>
          <button type="button" class="button" onClick={() => change({ quietCount: 0 })}>
            {t('Reset')}
          </button>
        </Row>
      )}
      <Note>{t('Checked on this device as you press Send, before Undo Send starts. If something looks wrong, one sheet lists it all, with Fix and Send Anyway.')}</Note>
    </div>
  );
}

const personOf = (i: Identity) => (i.name ? `${i.name} <${i.address}>` : i.address);

export function SignaturesPage() {
  const { controller, state } = useCompose();
  const [editing, setEditing] = useState<string | null>(null);
  useEffect(() => void controller.loadIdentities(), [controller]);
  const identities = state.identities;
  return (
    <div class="settings-page settings-signatures">
      {identities.length === 0 && <p>{t('Add an account to give its address a signature.')}</p>}
      <ul class="settings-list">
        {identities.map((identity) =>
          editing === identity.id ? (
            <li key={identity.id}>
              <SignatureEditor identity={identity} onDone={() => setEditing(null)} />
            </li>
          ) : (
            <li key={identity.id} class="settings-row">
              <div class="settings-row-text">
                <bdi class="settings-row-title">{personOf(identity)}</bdi>
                <span class="settings-row-detail">{signatureDetail(identity.signatureHtml)}</span>
              </div>
              <button type="button" class="button" aria-label={t('Edit the signature for %@', identity.address)} onClick={() => setEditing(identity.id)}>
                {identity.signatureHtml.trim() ? t('Edit') : t('Add')}
              </button>
            </li>
          ),
        )}
      </ul>
      <Note>{t('New messages, replies and forwards from an address start with its signature, which you can change before you send.')}</Note>
    </div>
  );
}

const escapeHtml = (s: string) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

function SignatureEditor(props: { identity: Identity; onDone(): void }) {
  const { controller } = useCompose();
  const { identity } = props;
  const has = identity.signatureHtml.trim() !== '';
  const start = has ? identity.signatureHtml : `<div>${escapeHtml(t('Thanks & regards,'))}</div><div>${escapeHtml(identity.name)}</div>`;
  const html = useRef(start);
  const rich = useRef<RichEditorApi | null>(null);
  const [formats, setFormats] = useState<Formats>(NO_FORMATS);
  const [saving, setSaving] = useState(false);
  const save = async (signature: string) => {
    setSaving(true);
    const ok = await controller.saveIdentity({ ...identity, signatureHtml: signature });
    setSaving(false);
    if (ok) props.onDone();
  };
  const current = () => signatureToStore(rich.current?.html() ?? html.current, parse);
  return (
    <div
      class="signature-editor card"
      role="group"
      aria-label={t('Signature for %@', identity.address)}
      onKeyDown={(e) => {
        if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
          e.preventDefault();
          if (!saving) void save(current());
        } else if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          props.onDone();
        }
      }}
    >
      <bdi class="settings-row-title">{personOf(identity)}</bdi>
      <FormatBar editor={rich} formats={formats} />
      <RichEditor class="boxed" html={start} label={t('Signature')} api={rich} autofocus onFormats={setFormats} onChange={(h) => (html.current = h)} />
      <div class="button-row">
        {has && (
          <button type="button" class="button tone-danger" onClick={() => void save('')}>
            {t('Remove Signature')}
          </button>
        )}
        <button type="button" class="button" onClick={props.onDone}>
          {t('Cancel')}
        </button>
        <button type="button" class="button tone-accent is-primary" title={`${t('Save')} (Ctrl+Enter)`} disabled={saving} onClick={() => void save(current())}>
          {t('Save')}
        </button>
      </div>
    </div>
  );
}

export function TemplatesPage() {
  const { controller, state } = useCompose();
  const [editing, setEditing] = useState<Template | 'new' | null>(null);
  useEffect(() => void controller.loadTemplates(), [controller]);
  const templates = state.templates;
  return (
    <div class="settings-page settings-templates">
      {templates.length === 0 && editing === null && <p>{t('No templates yet. Save replies you send often.')}</p>}
      <ul class="settings-list">
        {templates.map((tpl) =>
          editing !== 'new' && editing?.id === tpl.id ? (
            <li key={tpl.id}>
              <TemplateEditor template={tpl} onDone={() => setEditing(null)} />
            </li>
          ) : (
            <li key={tpl.id} class="settings-row">
              <div class="settings-row-text">
                <bdi class="settings-row-title">{tpl.name}</bdi>
                <span class="settings-row-detail">{templateDetail(tpl)}</span>
              </div>
              <button type="button" class="icon-button" aria-label={t('Delete %@', tpl.name)} title={t('Delete')} onClick={() => void controller.deleteTemplate(tpl.id)}>
                <Icon name="trash" />
              </button>
              <button type="button" class="button" aria-label={t('Edit %@', tpl.name)} onClick={() => setEditing(tpl)}>
                {t('Edit')}
              </button>
            </li>
          ),
        )}
      </ul>
      {editing === 'new' && <TemplateEditor template={null} onDone={() => setEditing(null)} />}
      {editing === null && (
        <button type="button" class="button" onClick={() => setEditing('new')}>
          {t('New Template')}
        </button>
      )}
      <Note>{t('Insert a template from the composer. [Brackets] mark what to fill in.')}</Note>
    </div>
  );
}

function TemplateEditor(props: { template: Template | null; onDone(): void }) {
  const { controller } = useCompose();
  const tpl = props.template;
  const [name, setName] = useState(tpl?.name ?? '');
  const [subject, setSubject] = useState(tpl?.subject ?? '');
  const html = useRef(tpl?.bodyHtml ?? '');
  const rich = useRef<RichEditorApi | null>(null);
  const [formats, setFormats] = useState<Formats>(NO_FORMATS);
  const [saving, setSaving] = useState(false);
  const save = async () => {
    if (!name.trim() || saving) return;
    setSaving(true);
    const ok = await controller.saveTemplate({
      id: tpl?.id ?? `template-${uniqueSuffix()}`,
      name: name.trim(),
      subject: subject.trim(),
      bodyHtml: rich.current?.html() ?? html.current,
    });
    setSaving(false);
    if (ok) props.onDone();
  };
  return (
    <div
      class="template-editor card"
      role="group"
      aria-label={tpl ? t('Template %@', tpl.name) : t('New Template')}
      onKeyDown={(e) => {
        if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
          e.preventDefault();
          void save();
        } else if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          props.onDone();
        }
      }}
    >
      <label class="field">
        <span>{t('Name')}</span>
        <input value={name} data-autofocus ref={focusOnce} onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} />
      </label>
      <label class="field">
        <span>{t('Subject (optional)')}</span>
        <input value={subject} onInput={(e) => setSubject((e.currentTarget as HTMLInputElement).value)} />
      </label>
      <span class="field-label">{t('Text')}</span>
      <FormatBar editor={rich} formats={formats} />
      <RichEditor class="boxed" html={html.current} label={t('Template text')} api={rich} onFormats={setFormats} onChange={(h) => (html.current = h)} />
      <div class="button-row">
        <button type="button" class="button" onClick={props.onDone}>
          {t('Cancel')}
        </button>
        <button type="button" class="button tone-accent is-primary" disabled={!name.trim() || saving} onClick={() => void save()}>
          {t('Save')}
        </button>
      </div>
    </div>
  );
}
