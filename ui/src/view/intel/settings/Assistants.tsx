import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { RecordWriter } from '../../../bridge/record';
import { t } from '../../../i18n/language';
import { assistantsWeekText, type AssistantsView } from '../../../intel/week';
import { isolate } from '../../../intel/model';
import { useApp } from '../../context';
import { Dialog } from '../../Dialog';
import { Icon } from '../../Icon';
import { useMailbox } from '../../mailbox/context';
import { Note, SwitchRow } from '../../settings/widgets';

interface AssistantsState extends AssistantsView {
  excludedAccounts: string[];
  startProblem: string | null;
  snippet: string;
}

interface AssistantsAccess {
  isOn: boolean;
  excludedAccounts: string[];
}

export const COPIED_MS = 2000;

// The outside assistants: on or off, what they did this week, the snippet to paste, and which
// accounts they may read. Every change goes whole, built from one local copy.
export function AssistantsSection() {
  const app = useApp();
  const { state: mail } = useMailbox();
  const [view, setView] = useState<AssistantsState | null>(null);
  const [asking, setAsking] = useState(false);
  const [copied, setCopied] = useState(false);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const switchRef = useRef<HTMLDivElement>(null);
  const writer = useMemo(
    () =>
      new RecordWriter<AssistantsAccess, AssistantsState>({
        write: async (record) => {
          const answer = await app.bridge.call<AssistantsState>('assistants.set', record);
          setView(answer);
          return answer;
        },
        fromAnswer: (answer) => ({ isOn: answer.isOn, excludedAccounts: [...(answer.excludedAccounts ?? [])] }),
        load: async () => {
          const answer = await app.bridge.call<AssistantsState>('assistants.get', null);
          setView(answer);
          return { isOn: answer.isOn, excludedAccounts: [...(answer.excludedAccounts ?? [])] };
        },
        onFailure: (error) => app.notices.notify(error.message),
        onChange: (record) => record && setView((v) => (v ? { ...v, ...record } : v)),
      }),
    [app.bridge, app.notices],
  );
  useEffect(() => {
    void writer.load();
    return () => {
      if (copyTimer.current) clearTimeout(copyTimer.current);
    };
  }, [writer]);
  if (!view || view.supported !== true) return null;
  const excluded = Array.isArray(view.excludedAccounts) ? view.excludedAccounts : [];
  const copy = () => {
    navigator.clipboard?.writeText(String(view.snippet ?? '')).then(
      () => {
        setCopied(true);
        if (copyTimer.current) clearTimeout(copyTimer.current);
        copyTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
      },
      () => {},
    );
  };
  const closeConsent = () => {
    setAsking(false);
    requestAnimationFrame(() => switchRef.current?.querySelector<HTMLElement>('[role=switch]')?.focus());
  };
  return (
    <>
      <h3>{t('Outside assistants')}</h3>
      <div ref={switchRef}>
        <SwitchRow
          title={t('Let assistants read mail and save drafts')}
          detail={view.startProblem ? view.startProblem : view.isOn ? t('On. Works while Quillmarch is open and unlocked.') : t('Off. No app can reach your mail through Quillmarch.')}
          checked={view.isOn}
          onChange={(on) => {
            if (on) {
              setAsking(true);
              setView({ ...view }); // the switch shows off until agreed
            } else void writer.patch({ isOn: false });
          }}
        />
      </div>
      {view.isOn ? (
        <>
          <h4>{t('This week')}</h4>
          <p class="assistants-week">{assistantsWeekText({ week: Array.isArray(view.week) ? view.week : [], lastConnectedMs: view.lastConnectedMs ?? null })}</p>
          <div class="settings-row is-wide">
            <div class="settings-row-text">
              <span class="settings-row-title">{t('Connect an assistant')}</span>
              <span class="settings-row-detail">{t("Paste this into its MCP settings. Quillmarch doesn't change other apps' settings.")}</span>
            </div>
            <button type="button" class="button is-small" onClick={copy}>
              {copied ? (
                <>
                  <Icon name="check" /> {t('Copied')}
                </>
              ) : (
                <>
                  <Icon name="copy" /> {t('Copy')}
                </>
              )}
            </button>
          </div>
          <section class="snippet" aria-label={t('Settings to paste')}>
            <pre tabIndex={0}>{String(view.snippet ?? '')}</pre>
          </section>
          <h4>{t('Accounts assistants may read')}</h4>
          {(mail.sidebar?.accounts ?? []).map((account) => (
            <SwitchRow
              key={account.id}
              title={isolate(account.name)}
              detail={account.address}
              checked={!excluded.includes(account.id)}
              onChange={(on) => {
                const now = writer.get()?.excludedAccounts ?? excluded;
                void writer.patch({ isOn: true, excludedAccounts: on ? now.filter((id) => id !== account.id) : [...now.filter((id) => id !== account.id), account.id] });
              }}
            />
          ))}
          <Note>{t("Assistants can never send, archive or delete. Suspected phishing, spam, Junk and Trash stay hidden from them. Coding agents such as Claude Code can't reach your mail from here.")}</Note>
        </>
      ) : (
        <Note>{t('For an assistant such as Claude Desktop, through MCP. It can never send, archive or delete.')}</Note>
      )}
      {asking && (
        <AssistantsConsent
          onCancel={closeConsent}
          onTurnOn={() => {
            closeConsent();
            void writer.patch({ isOn: true });
          }}
        />
      )}
    </>
  );
}

function AssistantsConsent(props: { onCancel(): void; onTurnOn(): void }) {
  const can = ['Search and read mail in the accounts you allow', 'See Today, Waiting On and deadlines', 'Save drafts for you to check'] as const;
  const cannot = ['Send, archive, move or delete anything', 'See suspected phishing, spam, Junk or Trash', 'Open attachments'] as const;
  return (
    <Dialog label={t('Let outside assistants read your mail?')} onClose={props.onCancel} class="sheet assistants-consent">
      <div class="dialog-body">
        <h2>{t('Let outside assistants read your mail?')}</h2>
        <p>{t('An assistant you connect, while Quillmarch is open and unlocked.')}</p>
        <div class="consent-cards">
          <section class="card" aria-labelledby="assistants-can">
            <h3 id="assistants-can">{t('It can')}</h3>
            <ul>
              {can.map((text) => (
                <li key={text}>
                  <Icon name="check" /> {t(text)}
                </li>
              ))}
            </ul>
          </section>
          <section class="card" aria-labelledby="assistants-cannot">
            <h3 id="assistants-cannot">{t("It can't")}</h3>
            <ul>
              {cannot.map((text) => (
                <li key={text}>
                  <Icon name="close" /> {t(text)}
                </li>
              ))}
            </ul>
          </section>
        </div>
        <p>
          <strong>{t('What it reads can leave this PC.')}</strong> {t('An assistant that runs in the cloud sends what it reads to its provider, and one with web or other tools can pass it on.')}
        </p>
        <p>
          <strong>{t('Emails can try to fool it.')}</strong> {t('Anyone can write instructions to your assistant in an email, so check every draft before you send it.')}
        </p>
        <div class="button-row">
          <button type="button" class="button" data-autofocus onClick={props.onCancel}>
            {t('Cancel')}
          </button>
          <button type="button" class="button tone-accent is-primary" onClick={props.onTurnOn}>
            {t('Turn On')}
          </button>
        </div>
      </div>
    </Dialog>
  );
}
