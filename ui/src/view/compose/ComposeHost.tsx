import { t } from '../../i18n/language';
import { useApp } from '../context';
import { Dialog } from '../Dialog';
import { Icon } from '../Icon';
import type { IconName } from '../icons';
import { isReply } from '../../compose/drafts';
import { scheduledText } from '../../compose/format';
import { timeText } from '../../mailbox/format';
import type { OutboxItem } from '../../mailbox/lists';
import { Composer } from './Composer';
import { useCompose } from './context';
import { oneLine } from './files';

// Every open composer (only the active one shown) and, below them, the tabs of the open drafts.
export function ComposeHost(props: { full: boolean }) {
  const { state } = useCompose();
  return (
    <>
      {state.tabs.map((tab) => (
        <Composer key={tab.key} tab={tab} shown={state.active === tab.key} full={props.full} />
      ))}
      {state.sheet && <ChecksSheet />}
    </>
  );
}

export function ComposeTabs() {
  const { state, controller } = useCompose();
  if (state.tabs.length === 0) return null;
  return (
    <div class="compose-tabs" role="group" aria-label={t('Drafts')}>
      {state.tabs.map((tab) => {
        const draft = tab.saver.draft;
        const active = state.active === tab.key;
        const label = draft.subject.trim() || (isReply(draft) ? t('Reply') : t('New Message'));
        return (
          <span key={tab.key} class={active ? 'compose-tab is-active' : 'compose-tab'}>
            <button type="button" class="compose-tab-main" aria-pressed={active} title={active ? t('Back to the conversation') : t('Show this draft')} onClick={() => controller.selectTab(tab.key)}>
              <Icon name={isReply(draft) ? 'reply' : 'compose'} />
              <span>{label}</span>
            </button>
            <button type="button" class="compose-tab-close" aria-label={t('Close %@', label)} title={t('Close the draft: what you wrote is kept in Drafts')} onClick={() => void controller.close(tab.key)}>
              <Icon name="close" />
            </button>
          </span>
        );
      })}
    </div>
  );
}

const CHECK_ICONS: Record<string, IconName> = { attachment: 'clip', replyAll: 'replyAll', sensitive: 'lock', recipients: 'person', unfinished: 'pencil', duplicate: 'copy' };

export function ChecksSheet() {
  const { state, controller } = useCompose();
  const sheet = state.sheet!;
  const fix = () => void controller.resolveChecks('fix');
  return (
    <Dialog label={sheet.issues.length === 1 ? t('Before you send') : t('Before you send: %lld things to check', sheet.issues.length)} onClose={fix} class="checks-sheet">
      <div class="dialog-body">
        <h2>{sheet.issues.length === 1 ? t('Before you send') : t('Before you send: %lld things to check', sheet.issues.length)}</h2>
        <ul class="check-list">
          {sheet.issues.map((issue, i) => (
            <li key={i} class="check-row">
              <Icon name={CHECK_ICONS[issue.check] ?? 'warning'} />
              <span>
                <strong>{issue.title}</strong>
                <span class="check-detail">{issue.detail}</span>
              </span>
            </li>
          ))}
        </ul>
        <div class="button-row">
          <button type="button" class="button" title={t("Send, and don't ask about these again for them. Settings › Composing › Before sending can turn the checks off.")} onClick={() => void controller.resolveChecks('quiet')}>
            {t("Don't Warn for %@", oneLine(sheet.whom))}
          </button>
          <button type="button" class="button" onClick={() => void controller.resolveChecks('send')}>
            {t('Send Anyway')}
          </button>
          <button type="button" class="button tone-accent is-primary" data-autofocus onClick={fix}>
            {t('Fix')}
          </button>
        </div>
      </div>
    </Dialog>
  );
}

function itemIcon(item: OutboxItem): IconName {
  if (item.state === 'failed') return 'warning';
  if (item.state === 'sending') return 'send';
  return item.sendAttempts > 0 ? 'hourglass' : 'clock';
}

export function outboxStatus(item: OutboxItem, now: number): string {
  if (item.state === 'failed') return t('Not sent: %@', item.lastError || t('unknown error'));
  if (item.state === 'sending') return t('Sending now…');
  if (item.sendAttempts > 0) {
    const error = item.lastError || t('no connection');
    return item.sendAtMs === null ? t('Not sent yet, trying again soon: %@', error) : t('Not sent yet, trying again at %@: %@', timeText(item.sendAtMs), error);
  }
  return item.sendAtMs === null ? t('Sends soon') : t('Sends %@', scheduledText(item.sendAtMs, now));
}

export function OutboxDialog(props: { onClose(): void }) {
  const { state, controller } = useCompose();
  const now = Date.now();
  useApp();
  return (
    <Dialog label={t('Outbox')} onClose={props.onClose} class="outbox-dialog">
      <header class="dialog-head">
        <h2>{t('Outbox')}</h2>
        <button type="button" class="dialog-close is-primary" data-autofocus onClick={props.onClose}>
          {t('Done')}
        </button>
      </header>
      {state.outbox.length === 0 ? (
        <p class="empty-note">
          <Icon name="send" /> {t('Nothing waiting to send')}
        </p>
      ) : (
        <ul class="outbox-list">
          {state.outbox.map((item) => {
            const subject = item.subject.trim() || t('(No subject)');
            const waitingRetry = item.state === 'queued' && item.sendAttempts > 0;
            return (
              <li key={item.draftId} class="outbox-item" data-draft={item.draftId}>
                <Icon name={itemIcon(item)} />
                <span class="outbox-lines">
                  <strong>{subject}</strong>
                  <span>{t('To %@', item.to.map((p) => p.name || p.address).join(', '))}</span>
                  <span class={item.state === 'failed' ? 'outbox-status tone-danger' : 'outbox-status'}>{outboxStatus(item, now)}</span>
                </span>
                {item.state !== 'sending' && (
                  <button
                    type="button"
                    class="button is-small"
                    onClick={() => {
                      props.onClose();
                      void controller.editQueued(item.draftId);
                    }}
                  >
                    {t('Edit')}
                  </button>
                )}
                {(item.state === 'failed' || waitingRetry) && (
                  <button type="button" class="button is-small" onClick={() => void controller.retry(item.draftId)}>
                    {t('Try Again')}
                  </button>
                )}
                {item.state !== 'sending' && (
                  <button type="button" class="button is-small tone-danger" aria-label={t('Delete %@', subject)} title={t('Delete')} onClick={() => void controller.remove(item.draftId)}>
                    <Icon name="trash" />
                  </button>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </Dialog>
  );
}
