import { useEffect, useRef, useState } from 'preact/hooks';
import { toCommandError } from '../../../bridge/errors';
import { formattingLocaleNow, t } from '../../../i18n/language';
import { ASKED_USES, OWN_USES, type CloudAccess, type IntelligenceSettings, type ModelTest, type Use } from '../../../intel/model';
import { useApp } from '../../context';
import { Icon } from '../../Icon';
import type { IconName } from '../../icons';
import { useMailbox } from '../../mailbox/context';
import { Choice, Note, Row, Segmented, SwitchRow } from '../../settings/widgets';
import { useIntel } from '../Insights';
import { AssistantsSection } from './Assistants';
import { DailyLimit } from './DailyLimit';
import { ConnectSheet, ConsentSheet, RemoveKeyQuestion } from './Sheets';
import { USE_TEXTS } from './uses';

export const MAX_INSTRUCTIONS = 500;

// A text field saved on Enter, when it loses the focus, and when the page goes away with the focus
// still in it (a field removed with its dialog may get no blur event), each time only if changed.
export function useSavedText(stored: string, save: (value: string) => void) {
  const [draft, setDraft] = useState(stored);
  const latest = useRef({ draft: stored, stored, save });
  latest.current.save = save;
  // A new stored value replaces the draft unless the user has changed it since.
  useEffect(() => {
    if (latest.current.draft === latest.current.stored) setDraft(stored);
    latest.current.stored = stored;
  }, [stored]);
  latest.current.draft = draft;
  const commit = () => {
    const { draft: value, stored: was } = latest.current;
    if (value !== was) {
      latest.current.stored = value;
      latest.current.save(value);
    }
  };
  useEffect(() => () => commit(), []);
  return {
    value: draft,
    onInput: (value: string) => {
      latest.current.draft = value;
      setDraft(value);
    },
    commit,
  };
}

export function secondsText(seconds: number | null): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '–';
  try {
    return new Intl.NumberFormat(formattingLocaleNow(), { style: 'unit', unit: 'second', unitDisplay: 'short', minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(seconds);
  } catch {
    return `${seconds.toFixed(1)} s`;
  }
}

function TestConnection(props: { run(): Promise<ModelTest> }) {
  const [state, setState] = useState<{ kind: 'idle' } | { kind: 'testing' } | { kind: 'done'; text: string; failed: boolean }>({ kind: 'idle' });
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  const test = async () => {
    setState({ kind: 'testing' });
    try {
      const result = await props.run();
      if (alive.current) setState({ kind: 'done', text: t('Connected to %@ · %@', String(result?.model ?? ''), secondsText(result?.seconds ?? null)), failed: false });
    } catch (error) {
      if (alive.current) setState({ kind: 'done', text: toCommandError(error).message, failed: true });
    }
  };
  return (
    <Row title={t('Test the connection')} detail={t('Sends a one-line question and shows which model answered.')}>
      {/* Both labels hold the button's width, so it stays where it was pressed while testing. */}
      <button type="button" class="button steady-label" disabled={state.kind === 'testing'} onClick={() => void test()}>
        <span aria-hidden={state.kind === 'testing'}>{t('Test Connection')}</span>
        <span aria-hidden={state.kind !== 'testing'}>{t('Testing…')}</span>
      </button>
      <span class={state.kind === 'done' && state.failed ? 'test-result is-failed' : 'test-result'} aria-live="polite">
        {state.kind === 'done' && (
          <>
            {state.failed && <Icon name="warning" />}
            {state.text}
          </>
        )}
      </span>
    </Row>
  );
}

// A model choice: the listed models by name, the current one first when the list lacks it, and
// the first entry for the default.
function ModelChoice(props: { label: string; value: string; defaultLabel: string; models: { id: string; name: string }[]; onChange(value: string): void }) {
  const models = props.models.filter((m) => m && typeof m.id === 'string');
  const options: [string, string][] = [['', props.defaultLabel]];
  if (props.value && !models.some((m) => m.id === props.value)) options.push([props.value, props.value]);
  for (const m of models) options.push([m.id, m.name || m.id]);
  return <Choice label={props.label} value={props.value} options={options} onChange={props.onChange} />;
}

function LocalServer(props: { settings: IntelligenceSettings; presets: { name: string; address: string }[]; patch(p: Partial<IntelligenceSettings>): void }) {
  const app = useApp();
  const { settings } = props;
  const address = useSavedText(settings.serverAddress, (serverAddress) => props.patch({ serverAddress }));
  const [models, setModels] = useState<string[] | null>(null);
  const asks = useRef(0);
  const reload = () => {
    const ask = ++asks.current;
    app.bridge.call<string[]>('intelligence.serverModels', { address: settings.serverAddress }).then(
      (names) => ask === asks.current && setModels(Array.isArray(names) ? names.filter((n) => typeof n === 'string') : []),
      () => ask === asks.current && setModels([]),
    );
  };
  useEffect(reload, [settings.serverAddress]);
  const names = models ?? [];
  const options: [string, string][] = [['', t("Server's first")]];
  if (settings.model && !names.includes(settings.model)) options.push([settings.model, settings.model]);
  for (const n of names) options.push([n, n]);
  return (
    <>
      <Row title={t('Server address')} detail={t('Its OpenAI-compatible address, ending in /v1.')} class="is-wide">
        <div class="preset-row">
          {props.presets.map((p) => (
            <button key={p.address} type="button" class="button is-small" aria-pressed={settings.serverAddress === p.address} onClick={() => {
              address.onInput(p.address);
              address.commit();
            }}>
              {p.name}
            </button>
          ))}
        </div>
        <input
          type="url"
          class="text-field"
          aria-label={t('Server address')}
          placeholder={props.presets[0]?.address ?? ''}
          value={address.value}
          onInput={(e) => address.onInput((e.currentTarget as HTMLInputElement).value)}
          onBlur={address.commit}
          onKeyDown={(e) => e.key === 'Enter' && address.commit()}
        />
      </Row>
      <Row title={t('Model')} detail={models !== null && names.length === 0 ? t("The server's first model, unless you choose one.") : null}>
        <Choice label={t('Model')} value={settings.model} options={options} onChange={(model) => props.patch({ model })} />
        <button type="button" class="button is-small" title={t("Reload the server's models")} onClick={reload}>
          {t('Reload models')}
        </button>
      </Row>
      <TestConnection run={() => app.bridge.call<ModelTest>('intelligence.testServer', props.settings)} />
    </>
  );
}

function CustomModelField(props: { value: string; onSave(value: string): void }) {
  const field = useSavedText(props.value, props.onSave);
  return (
    <input
      type="text"
      class="text-field"
      aria-label={t('Model')}
      placeholder={t('Model')}
      value={field.value}
      onInput={(e) => field.onInput((e.currentTarget as HTMLInputElement).value)}
      onBlur={field.commit}
      onKeyDown={(e) => e.key === 'Enter' && field.commit()}
    />
  );
}

function CloudModel(props: { onConnect(provider: string): void; onConsent(use: Use): void; onRemove(): void }) {
  const app = useApp();
  const { controller: intel, view } = useIntel();
  const { state } = useMailbox();
  const status = view.status!;
  const cloud = status.cloud!;
  const access = intel.access.get();
  const names = intel.provider();
  const local = status.settings?.engine === 'localServer';
  const models = Array.isArray(cloud.models) ? cloud.models : [];
  const customWithoutList = cloud.provider !== null && !['anthropic', 'openAI', 'gemini', 'mistral', 'deepSeek'].includes(cloud.provider) && models.length === 0;
  if (!access) return null;
  const patch = (p: Partial<CloudAccess>) => void intel.access.patch(p);
  const toggle = (list: string[], use: string, on: boolean) => (on ? [...list.filter((u) => u !== use), use] : list.filter((u) => u !== use));
  const anyOwn = access.onItsOwn.length > 0;
  const reloadModels = () => intel.answered(app.bridge.call('cloud.reloadModels', null)).catch((e) => app.notices.notify(toCommandError(e).message));
  const modelRow = (title: string, value: string, save: (v: string) => void) =>
    customWithoutList ? (
      <Row title={title} detail={t("The model's name, as the provider spells it.")}>
        <CustomModelField value={value} onSave={save} />
      </Row>
    ) : (
      <Row title={title} detail={t("From %@'s list for your key.", names.vendor)}>
        <ModelChoice label={title} value={value} defaultLabel={models.find((m) => m.id === cloud.defaultModel)?.name || cloud.defaultModel || t('Model')} models={models} onChange={save} />
        <button type="button" class="button is-small" title={t('Ask %@ for its list again', names.vendor)} onClick={() => void reloadModels()}>
          {t('Reload models')}
        </button>
      </Row>
    );
  const accounts = state.sidebar?.accounts ?? [];
  return (
    <>
      <Row
        title={names.display}
        detail={status.problem ? status.problem : !cloud.hasSavedKey && cloud.provider === 'custom' ? t('Connected without a key. Quillmarch has no server in between.') : t('Your key is kept on this computer. Quillmarch has no server in between.')}
      >
        {status.problem && <Icon name="warning" />}
        <button type="button" class="button" onClick={() => props.onConnect(cloud.provider ?? 'anthropic')}>
          {t('Replace Key…')}
        </button>
        <button type="button" class="button tone-danger" onClick={props.onRemove}>
          {t('Remove')}
        </button>
      </Row>
      {modelRow(t('Model'), access.model, (model) => patch({ model }))}
      <TestConnection run={() => app.bridge.call<ModelTest>('cloud.test', null)} />
      <h4>{t('When you ask')}</h4>
      {ASKED_USES.map((use) => (
        <UseSwitch key={use} use={use} checked={access.allowed.includes(use)} onChange={(on) => patch({ allowed: toggle(access.allowed, use, on) })} />
      ))}
      <Note>{t('Sent only when you press the button. Opening a conversation sends nothing.')}</Note>
      <h4>{t('On its own')}</h4>
      {OWN_USES.map((use) => (
        <UseSwitch
          key={use}
          use={use}
          checked={access.onItsOwn.includes(use)}
          onChange={(on) => {
            if (on && !(cloud.agreed ?? []).includes(use)) props.onConsent(use);
            else patch({ onItsOwn: toggle(access.onItsOwn, use, on) });
          }}
        />
      ))}
      {anyOwn && (
        <>
          {modelRow(t('Model for these'), access.modelOnItsOwn, (modelOnItsOwn) => patch({ modelOnItsOwn }))}
          <Row title={t('Daily limit')} detail={local ? t('Past this, your model server or rules take over until tomorrow.') : t('Past this, rules take over until tomorrow.')}>
            <DailyLimit value={access.dailyLimit} onChange={(dailyLimit) => patch({ dailyLimit })} />
          </Row>
        </>
      )}
      <Note>{local ? t('Off until you agree. With these off, your model server or rules do them, as now.') : t('Off until you agree. With these off, rules do them, as now.')}</Note>
      <h4>{t('Accounts it may read')}</h4>
      {accounts.map((account) => (
        <label key={account.id} class="settings-row check-row">
          <input
            type="checkbox"
            checked={!access.excludedAccounts.includes(account.id)}
            onChange={(e) => patch({ excludedAccounts: toggle(access.excludedAccounts, account.id, !(e.currentTarget as HTMLInputElement).checked) })}
          />
          <span class="settings-row-text">
            <span class="settings-row-title">
              <bdi>{account.name}</bdi>
            </span>
            <span class="settings-row-detail">{account.address}</span>
          </span>
        </label>
      ))}
      <Note>{t('Mail in an unticked account is never sent. Neither is suspected phishing or spam.')}</Note>
    </>
  );
}

function UseSwitch(props: { use: Use; checked: boolean; onChange(on: boolean): void }) {
  const [title, detail, icon] = USE_TEXTS[props.use];
  return (
    <div class="use-switch">
      <Icon name={icon as IconName} />
      <SwitchRow title={t(title)} detail={t(detail)} checked={props.checked} onChange={props.onChange} />
    </div>
  );
}

// Settings › Intelligence: what may write for the user, and where mail may go.
export function IntelligencePage() {
  const { controller: intel, view } = useIntel();
  const [sheet, setSheet] = useState<{ kind: 'connect'; provider: string } | { kind: 'consent'; use: Use } | { kind: 'remove' } | null>(null);
  const opener = useRef<HTMLElement | null>(null);
  useEffect(() => void intel.loadStatus(), [intel]);
  const status = view.status;
  const settings = intel.settings.get() ?? status?.settings;
  // The page's last text fields are saved as the page goes; a patch needs the status still loaded.
  const patch = (p: Partial<IntelligenceSettings>) => void intel.settings.patch(p);
  const instructions = useSavedText(typeof settings?.writingInstructions === 'string' ? settings.writingInstructions : '', (writingInstructions) => patch({ writingInstructions }));
  if (!status || !settings || typeof settings !== 'object') {
    return (
      <div class="settings-page settings-intelligence">
        <p class="settings-empty">{t("Intelligence isn't available in this copy.")}</p>
      </div>
    );
  }
  const hasKey = status.cloud?.hasKey === true;
  const local = settings.engine === 'localServer';
  const open = (next: NonNullable<typeof sheet>) => {
    opener.current = document.activeElement as HTMLElement | null;
    setSheet(next);
  };
  const closeSheet = () => {
    setSheet(null);
    const back = opener.current;
    requestAnimationFrame(() => back?.isConnected && back.focus());
  };
  const detail = local
    ? hasKey
      ? t('A server running on this computer, for anything not allowed below.')
      : t('Ollama, LM Studio or another OpenAI-compatible server running on this computer.')
    : hasKey
      ? t("Nothing on this computer: only what's allowed below is written.")
      : t('Nothing is written for you.');
  const presets = Array.isArray(status.presets) ? status.presets.filter((p) => p && typeof p.address === 'string') : [];
  return (
    <div class="settings-page settings-intelligence">
      <h3>{t('Writing and summaries')}</h3>
      <Row title={t('Written by')} detail={detail}>
        <Segmented
          label={t('What writes summaries and drafts')}
          value={local ? 'localServer' : 'off'}
          options={[
            ['localServer', t('A model server on this computer')],
            ['off', t('Off')],
          ]}
          onChange={(engine) => patch({ engine })}
        />
      </Row>
      {local && <LocalServer settings={settings} presets={presets} patch={patch} />}
      {!hasKey && <Note>{t('These stay on this computer. A model server must be at an address on this computer (127.0.0.1 or localhost), through no proxy. Sorting mail into categories always works, with rules.')}</Note>}
      <h3>{t('Cloud model')}</h3>
      {!hasKey ? (
        <>
          <Row title={t('Use your own key: Claude, OpenAI, Gemini, Mistral, DeepSeek or another provider')} detail={t('Off. Nothing goes to a cloud model.')}>
            <button type="button" class="button" onClick={() => open({ kind: 'connect', provider: 'anthropic' })}>
              {t('Add Key…')}
            </button>
          </Row>
          <Note>{t('Optional. Your mail would go directly from this computer to the provider you choose, only for what you allow. Quillmarch has no server in between.')}</Note>
        </>
      ) : (
        <CloudModel onConnect={(provider) => open({ kind: 'connect', provider })} onConsent={(use) => open({ kind: 'consent', use })} onRemove={() => open({ kind: 'remove' })} />
      )}
      {(local || hasKey) && (
        <>
          <h3>{t('In the background')}</h3>
          <SwitchRow title={t('Summaries')} detail={t('A one-line summary in the message list and key points beside the conversation, for recent mail.')} checked={settings.writesSummaries === true} onChange={(writesSummaries) => patch({ writesSummaries })} />
          <SwitchRow title={t('Suggested replies')} detail={t('Three short replies under a message, written in your voice.')} checked={settings.suggestsReplies === true} onChange={(suggestsReplies) => patch({ suggestsReplies })} />
          <Note>{t('Draft with AI, Rewrite, Summarize and Ask your mailbox work whenever you ask, either way.')}</Note>
        </>
      )}
      <h3>{t('Your writing')}</h3>
      <div class="settings-row is-wide">
        <div class="settings-row-text">
          <span class="settings-row-title">{t('How you write')}</span>
          <span class="settings-row-detail">{t('Tone, length, greeting, sign-off and language, in your own words.')}</span>
        </div>
        <span class="char-count" aria-hidden="true">
          {instructions.value.length}/{MAX_INSTRUCTIONS}
        </span>
        <textarea
          class="text-area"
          aria-label={t('How you write: tone, length, greeting, sign-off, language')}
          placeholder={t("Short and friendly. Start with 'Hi <name>,'. British English.")}
          maxLength={MAX_INSTRUCTIONS}
          rows={3}
          value={instructions.value}
          onInput={(e) => {
            const el = e.currentTarget as HTMLTextAreaElement;
            const kept = el.value.slice(0, MAX_INSTRUCTIONS);
            if (kept !== el.value) el.value = kept;
            instructions.onInput(kept);
          }}
          onBlur={instructions.commit}
        />
      </div>
      <Note>{t("Draft with AI, Rewrite and suggested replies follow it. It can't add facts, and summaries aren't affected.")}</Note>
      <AssistantsSection />
      {sheet?.kind === 'connect' && <ConnectSheet provider={sheet.provider} onClose={closeSheet} />}
      {sheet?.kind === 'consent' && <ConsentSheet use={sheet.use} onClose={closeSheet} />}
      {sheet?.kind === 'remove' && <RemoveKeyQuestion onClose={closeSheet} />}
    </div>
  );
}
