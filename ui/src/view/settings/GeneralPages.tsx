import { useEffect, useState } from 'preact/hooks';
import type { DesktopView } from '../../bridge/desktop';
import { heldRecord } from './records';
import { applyLanguage, BUNDLES, formattingLocaleNow, LANGUAGES, systemLanguages, t } from '../../i18n/language';
import { hoverPrefs, swipePrefs, type SwipeChoice } from '../../mailbox/actions';
import { weekLine } from '../../intel/week';
import { useApp, useStore } from '../context';
import { Dialog } from '../Dialog';
import { AppMark, Icon } from '../Icon';
import { MAKER } from '../maker';
import { clampDays, formatMinute, parseTime, PRIVACY_ROWS, SWIPE_CHOICES, updateButton, updateText, weekIsEmpty, type PrivacyWeek } from './model';
import { Choice, Note, Row, Segmented, SwitchRow } from './widgets';

// A settings record kept by the back end: shown at once from the copy held since Settings opened
// (or since a page last showed it), asked for again as the page opens, written whole on every
// change. A refused write shows its notice and the stored value again.
export function useBackendRecord<T extends object>(load: string, write: string) {
  const app = useApp();
  const record = heldRecord<T>(app, load, write);
  const [value, setValue] = useState<T | null>(() => record.writer.get());
  useEffect(() => {
    const stop = record.listen(setValue);
    setValue(record.writer.get());
    void record.refresh();
    return stop;
  }, [record]);
  return [value, (patch: Partial<T>) => void record.writer.patch(patch)] as const;
}

function useDesktop(): DesktopView | null {
  const app = useApp();
  return useStore(app.desktop);
}

export function GeneralPage() {
  const app = useApp();
  const desktop = useDesktop();
  const [images, setImages] = useBackendRecord<{ load: string }>('settings.remoteImages', 'settings.setRemoteImages');
  const [hygiene, setHygiene] = useBackendRecord<{ waitingOnDays: number }>('settings.hygiene', 'settings.setHygiene');
  const [about, setAbout] = useState(false);
  const prefs = app.prefs;
  const days = Array.from({ length: 14 }, (_, i) => [i + 1, t('After %lld days', i + 1)] as const);

  return (
    <div class="settings-page settings-general">
      {Object.keys(BUNDLES).length > 0 && (
        <Row title={t('Language')} detail={t('Follows Windows when set to System')}>
          <Choice
            label={t('Language')}
            value={prefs.language}
            options={[['system', t('System')], ...LANGUAGES.map((l) => [l.code, l.name] as const)]}
            onChange={(language) => {
              app.prefsStore.update({ language });
              void applyLanguage(language, systemLanguages());
            }}
          />
        </Row>
      )}
      <h3>{t('Conversations')}</h3>
      <Row title={t('After archiving or deleting')} detail={t("What opens when the conversation you're reading leaves the list.")}>
        <Segmented
          label={t('After archiving or deleting')}
          value={prefs.afterTriage}
          options={[
            ['below', t('Open the one below')],
            ['above', t('Open the one above')],
            ['nothing', t('Open nothing')],
          ]}
          onChange={(afterTriage) => app.prefsStore.update({ afterTriage })}
        />
      </Row>
      {images && (
        <Row title={t('Load remote images')} detail={t("Pictures in mail that come from the web. Loading them tells the sender's server you opened it.")}>
          <Segmented
            label={t('Load remote images')}
            value={images.load}
            options={[
              ['trusted', t('From trusted senders')],
              ['ask', t('Ask each time')],
              ['always', t('Always')],
            ]}
            onChange={(load) => setImages({ load })}
          />
        </Row>
      )}
      {hygiene && (
        <Row title={t('Waiting On')} detail={t('Mail you sent that asks a question or asks for something shows here when no one has answered it after this long.')}>
          <Choice label={t('Show in Waiting On after')} value={clampDays(hygiene.waitingOnDays)} options={days} onChange={(waitingOnDays) => setHygiene({ waitingOnDays })} />
        </Row>
      )}
      {desktop && <ProductSection desktop={desktop} onAbout={() => setAbout(true)} />}
      {desktop && <SystemSection desktop={desktop} />}
      {about && <AboutDialog onClose={() => setAbout(false)} />}
    </div>
  );
}

function ProductSection(props: { desktop: DesktopView; onAbout(): void }) {
  const app = useApp();
  const { desktop } = props;
  const detail = updateText(desktop.update, desktop.version);
  const button = updateButton(desktop.update);
  const unavailable = desktop.update.kind === 'unavailable';
  return (
    <>
      <h3>{t('Quillmarch')}</h3>
      <Row title={t('Version %@', desktop.version)} detail={detail} class="settings-version">
        <button type="button" class="button" onClick={props.onAbout}>
          {t('About')}
        </button>
        {button?.kind === 'restart' && (
          <button type="button" class="button tone-accent is-primary" onClick={() => void app.desktop.restartToUpdate()}>
            {t('Restart to Update')}
          </button>
        )}
        {button?.kind === 'check' && (
          <button type="button" class="button" disabled={button.disabled} onClick={() => void app.desktop.checkForUpdates()}>
            {t('Check for Updates')}
          </button>
        )}
      </Row>
      <Row title={t('Community')} detail={t('Ask questions, request features, report bugs and talk with other Quillmarch users.')}>
        <button
          type="button"
          class="button"
          onClick={() => app.bridge.call('link.open', { url: MAKER.community }).catch((e: Error) => app.notices.notify(e.message))}
        >
          {t('Join Discord')}
        </button>
      </Row>
      {!unavailable && (
        <SwitchRow
          title={t('Check for updates automatically')}
          detail={t("Asks Quillmarch's website when Quillmarch opens and every few hours whether there's a new version, and downloads it so Restart to Update installs it. Nothing about you or your mail is sent.")}
          checked={desktop.settings.checkForUpdates}
          onChange={(checkForUpdates) => void app.desktop.set({ checkForUpdates })}
        />
      )}
    </>
  );
}

function defaultAppDetail(d: DesktopView['defaultMailApp']): string {
  switch (d.kind) {
    case 'isDefault':
      return t('Quillmarch opens mail links (mailto:).');
    case 'notDefault':
      return t('Another app opens mail links. Make Default takes you to Windows Settings to choose Quillmarch.');
    case 'chooseInSystemSettings':
      return t('Choose Quillmarch for Email in Windows Settings, which just opened.');
    default:
      return d.reason === 'testOnly' ? t("Test-only mode: Quillmarch doesn't register itself with the system.") : t("Set the default mail app in your system's settings.");
  }
}

function SystemSection(props: { desktop: DesktopView }) {
  const app = useApp();
  const { desktop } = props;
  const keepBlocked = desktop.keepRunningBlocked;
  const blocked = desktop.defaultMailApp.kind === 'blocked';
  return (
    <>
      <h3>{t('System')}</h3>
      {!desktop.openAtSignInBlocked && (
        <SwitchRow
          title={t('Open at sign-in')}
          detail={t('Starts Quillmarch in the notification area when you sign in to Windows.')}
          checked={desktop.settings.openAtSignIn}
          onChange={(openAtSignIn) => void app.desktop.set({ openAtSignIn })}
        />
      )}
      {keepBlocked !== 'notHere' && (
        <SwitchRow
          title={t('Keep running when the window is closed')}
          detail={
            keepBlocked === 'noTray'
              ? t('Your desktop has no system tray, so closing the window quits Quillmarch.')
              : t('Closing the window leaves Quillmarch in the notification area, so mail keeps syncing and notifying. Quit from its menu, or with Ctrl+Q.')
          }
          checked={keepBlocked ? false : desktop.settings.keepRunning}
          disabled={!!keepBlocked}
          onChange={(keepRunning) => void app.desktop.set({ keepRunning })}
        />
      )}
      <Row title={t('Default mail app')} detail={defaultAppDetail(desktop.defaultMailApp)}>
        {desktop.defaultMailApp.kind === 'isDefault' ? (
          <span class="chip">{t('Default')}</span>
        ) : (
          <button type="button" class="button" disabled={blocked} onClick={() => void app.desktop.makeDefaultMailApp()}>
            {t('Make Default…')}
          </button>
        )}
      </Row>
    </>
  );
}

export function NotificationsPage() {
  const app = useApp();
  const desktop = useDesktop();
  const [brief, setBrief] = useBackendRecord<{ enabled: boolean; minute: number }>('settings.morningBrief', 'settings.setMorningBrief');
  const [typed, setTyped] = useState<string | null>(null);
  const blocked = !!desktop?.notificationsBlocked;
  return (
    <div class="settings-page settings-notifications">
      <h3>{t('New mail')}</h3>
      {desktop && (
        <SwitchRow
          title={t('Notify me about new mail')}
          detail={
            blocked
              ? t('Notifications come from the app on Windows and Linux.')
              : t("Who it's from, the subject and the summary, for mail in your Inbox. Updates and Promotions stay quiet. Click one to open the conversation.")
          }
          checked={blocked ? false : desktop.settings.notifyNewMail}
          disabled={blocked}
          onChange={(notifyNewMail) => void app.desktop.set({ notifyNewMail })}
        />
      )}
      <Note>{t('More than four at once arrive as one notification.')}</Note>
      {brief && (
        <>
          <h3>{t('Morning brief')}</h3>
          <SwitchRow
            title={t('Every morning')}
            detail={t("What needs a reply, today's meetings, deadlines, trips and parcels, with a written summary when a model can write one.")}
            checked={brief.enabled}
            onChange={(enabled) => setBrief({ ...brief, enabled })}
          />
          {brief.enabled && (
            <Row title={t('At')}>
              <input
                type="text"
                class="time-field"
                inputMode="numeric"
                aria-label={t('Morning brief time')}
                value={typed ?? formatMinute(brief.minute)}
                onInput={(e) => {
                  const text = (e.currentTarget as HTMLInputElement).value;
                  setTyped(text);
                  const minute = parseTime(text);
                  if (minute !== null && minute !== brief.minute) setBrief({ ...brief, minute });
                }}
                onBlur={() => setTyped(null)}
              />
            </Row>
          )}
          <Note>{t('Today in Quillmarch has the same lists. A notification opens it.')}</Note>
        </>
      )}
    </div>
  );
}

function SwipeTile(props: { choice: SwipeChoice }) {
  const label = SWIPE_CHOICES.find(([c]) => c === props.choice)?.[1] ?? ('Nothing' as const);
  return <span class={`swipe-tile swipe-${props.choice}`}>{t(label)}</span>;
}

export function SwipeHoverPage() {
  const app = useApp();
  const swipes = swipePrefs(app.prefs.swipes, app.platform);
  const hover = hoverPrefs(app.prefs.hover);
  const defaults = swipePrefs(null, app.platform);
  const hoverDefaults = hoverPrefs(null);
  const options = SWIPE_CHOICES.map(([c, l]) => [c as SwipeChoice, t(l)] as const);
  const setSwipe = (patch: Partial<typeof swipes>) => app.prefsStore.update({ swipes: { ...swipes, ...patch } });
  const sample = <span class="swipe-sample">{t('Sample conversation')}</span>;
  return (
    <div class="settings-page settings-swipes">
      <h3>{t('Swipe Right')}</h3>
      <div class="swipe-preview" aria-hidden="true">
        <SwipeTile choice={swipes.right} />
        {sample}
      </div>
      <Row title={t('Action')} detail={t('Swiping all the way runs it.')}>
        <Choice label={t('Swipe right')} value={swipes.right} options={options} onChange={(right) => setSwipe({ right })} />
      </Row>
      <h3>{t('Swipe Left')}</h3>
      <div class="swipe-preview" aria-hidden="true">
        {sample}
        <SwipeTile choice={swipes.left} />
        <SwipeTile choice={swipes.leftSecond} />
      </div>
      <Row title={t('Full swipe')} detail={t('Also runs when you swipe all the way.')}>
        <Choice label={t('Swipe left')} value={swipes.left} options={options} onChange={(left) => setSwipe({ left })} />
      </Row>
      <Row title={t('Second action')} detail={t('Beside the first.')}>
        <Choice label={t('Swipe left, second')} value={swipes.leftSecond} options={options} onChange={(leftSecond) => setSwipe({ leftSecond })} />
      </Row>
      <Note>{t('Swipe a conversation in the list with two fingers on the touchpad, or a finger on a touch screen. A full swipe to the left does the first action.')}</Note>
      <button type="button" class="button" disabled={JSON.stringify(swipes) === JSON.stringify(defaults)} onClick={() => app.prefsStore.update({ swipes: null })}>
        {t('Restore Defaults')}
      </button>
      <h3>{t('Hover Buttons')}</h3>
      <SwitchRow
        title={t('Show buttons on hover')}
        detail={t("Over a message's trailing edge, one level with each of its lines.")}
        checked={hover.shown}
        onChange={(shown) => app.prefsStore.update({ hover: { ...hover, shown } })}
      />
      {hover.shown && (
        <>
          <div class="swipe-preview" aria-hidden="true">
            {hover.actions.map((a, i) => (
              <SwipeTile key={i} choice={a} />
            ))}
          </div>
          {(['Beside the sender', 'Beside the subject', 'Beside the summary'] as const).map((slot, i) => (
            <Row key={slot} title={t(slot)}>
              <Choice
                label={t(slot)}
                value={hover.actions[i]!}
                options={options}
                onChange={(choice) => {
                  const actions = [...hover.actions];
                  actions[i] = choice;
                  app.prefsStore.update({ hover: { ...hover, actions } });
                }}
              />
            </Row>
          ))}
          <Note>{t('Clicking one runs it without opening the message.')}</Note>
        </>
      )}
      <button type="button" class="button" disabled={JSON.stringify(hover) === JSON.stringify(hoverDefaults)} onClick={() => app.prefsStore.update({ hover: null })}>
        {t('Restore Defaults')}
      </button>
    </div>
  );
}

export interface ReceiptRow {
  provider: string | null;
  count: number;
  summaries: number;
  drafts: number;
  questions: number;
  rules: number;
  read: number;
  sent: number;
  briefs: number;
}

const VENDORS: Record<string, string> = { anthropic: 'Anthropic', openAI: 'OpenAI', gemini: 'Google', mistral: 'Mistral AI', deepSeek: 'DeepSeek' };

function listAnd(parts: string[]): string {
  try {
    return new Intl.ListFormat(formattingLocaleNow(), { style: 'long', type: 'conjunction' }).format(parts);
  } catch {
    return parts.join(', ');
  }
}

export function receiptRowText(row: ReceiptRow, onItsOwn: boolean, customName = ''): { title: string; detail: string } {
  if (row.provider !== null) {
    const parts = [
      row.summaries ? t('%lld summaries', row.summaries) : null,
      row.drafts ? t('%lld drafts or rewrites', row.drafts) : null,
      row.questions ? t('%lld questions', row.questions) : null,
      row.rules ? t('%lld rules', row.rules) : null,
    ].filter((p): p is string => p !== null);
    return {
      title: t('Sent to %@', VENDORS[row.provider] ?? (customName || row.provider)),
      detail: parts.length ? t('%@, when you asked', listAnd(parts)) : t('Nothing this week.'),
    };
  }
  const parts = [
    row.summaries ? t('%lld summaries', row.summaries) : null,
    row.read ? t('%lld messages read for Today', row.read) : null,
    row.sent ? t('%lld sent messages', row.sent) : null,
    row.briefs ? t('%lld Morning briefs', row.briefs) : null,
  ].filter((p): p is string => p !== null);
  return {
    title: t('Sent on its own'),
    detail: !onItsOwn ? t('Nothing. On its own is off in Settings › Intelligence') : parts.length ? listAnd(parts) : t('Nothing this week.'),
  };
}

export function PrivacyPage() {
  const app = useApp();
  const [week, setWeek] = useState<PrivacyWeek | null | 'failed'>(null);
  const [receipt, setReceipt] = useState<{ rows: ReceiptRow[]; isOnItsOwnOn: boolean } | null>(null);
  const [assistants, setAssistants] = useState<unknown>(null);
  useEffect(() => {
    app.bridge.call<PrivacyWeek>('privacy.week', null).then(setWeek, () => setWeek('failed'));
    app.bridge.call<{ rows: ReceiptRow[]; isOnItsOwnOn: boolean }>('intelligence.receipt', null).then(setReceipt, () => {});
    app.bridge.call('assistants.get', null).then(setAssistants, () => {});
  }, [app.bridge]);
  const number = (n: number) => new Intl.NumberFormat(formattingLocaleNow()).format(n);
  const shownWeek = week === 'failed' ? null : week;
  const line = weekLine(assistants);
  return (
    <div class="settings-page settings-privacy">
      <h3>{t('This week')}</h3>
      {week !== null &&
        (weekIsEmpty(shownWeek) ? (
          <div class="settings-empty">
            <strong>{t('Nothing to report yet')}</strong>
            <p>{t('Trackers and tracking links that Quillmarch removes from mail you open will show here.')}</p>
          </div>
        ) : (
          <ul class="privacy-rows">
            {PRIVACY_ROWS.map(([key, title, detail]) => (
              <li key={key} class="settings-row">
                <div class="settings-row-text">
                  <span class="settings-row-title">{t(title)}</span>
                  <span class="settings-row-detail">{t(detail)}</span>
                </div>
                <span class={shownWeek![key] ? 'privacy-count' : 'privacy-count is-zero'}>{number(shownWeek![key])}</span>
              </li>
            ))}
          </ul>
        ))}
      <Note>{t('The last seven days, counted once per message as you open it. The counts stay on this PC. Tracking pictures and link parameters are always taken out.')}</Note>
      {((receipt && receipt.rows.length > 0) || line.shown) && (
        <>
          <h3>{t('What left this PC')}</h3>
          <ul class="privacy-rows">
            {receipt?.rows.map((row, i) => {
              const text = receiptRowText(row, receipt.isOnItsOwnOn);
              return (
                <li key={i} class="settings-row">
                  <Icon name={row.provider !== null ? 'send' : 'clock'} />
                  <div class="settings-row-text">
                    <span class="settings-row-title">{text.title}</span>
                    <span class="settings-row-detail">{text.detail}</span>
                  </div>
                  <span class="privacy-count">{number(row.count)}</span>
                </li>
              );
            })}
            {line.shown && (
              <li class="settings-row">
                <Icon name="person" />
                <div class="settings-row-text">
                  <span class="settings-row-title">{t('Read by assistants')}</span>
                  <span class="settings-row-detail">{line.text}</span>
                </div>
                <span class="privacy-count">{number(line.total)}</span>
              </li>
            )}
          </ul>
          <Note>{t('Counts only, kept on this PC: no message text, subjects or addresses.')}</Note>
        </>
      )}
    </div>
  );
}

export function AboutDialog(props: { onClose(): void }) {
  const app = useApp();
  const [about, setAbout] = useState<{ version: string; notices: { package: string; licence: string }[] } | null>(null);
  useEffect(() => {
    app.bridge.call<typeof about>('app.about', null).then(setAbout, () => setAbout(null));
  }, [app.bridge]);
  const site = MAKER.site.replace(/^[a-z]+:\/\//i, '');
  return (
    <Dialog label={t('About Quillmarch')} onClose={props.onClose} class="about-dialog">
      <div class="dialog-body about-body">
        <AppMark size={48} />
        <h2>{t('Quillmarch')}</h2>
        {about?.version && <p>{t('Version %@', about.version)}</p>}
        <p>{t('Private, local-first email. Your mail stays on this device.')}</p>
        <button type="button" class="link-button" onClick={() => app.bridge.call('link.open', { url: MAKER.site }).catch((e: Error) => app.notices.notify(e.message))}>
          {site}
        </button>
        {about && about.notices.length > 0 && (
          <>
            <h3>{t('Open-source notices')}</h3>
            <p>{t('Quillmarch is built with these open-source packages, under their licences.')}</p>
            <ul class="about-notices">
              {about.notices.map((n, i) => (
                <li key={i}>
                  <span>{n.package}</span> <span class="about-licence">{n.licence}</span>
                </li>
              ))}
            </ul>
          </>
        )}
        <div class="button-row">
          <button type="button" class="button is-primary" onClick={props.onClose}>
            {t('Close')}
          </button>
        </div>
      </div>
    </Dialog>
  );
}
