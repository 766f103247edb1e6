import { t } from '../../i18n/language';
import { isBlockedAttachment, visibleFileName } from '../../mailbox/format';
import { useApp } from '../context';
import { Icon } from '../Icon';
import { useMailbox } from './context';
import { SummaryCard } from '../intel/Insights';

// The context panel: facts about the expanded message (else the last) of the open conversation.
export function ContextPanel(props: { overlay?: boolean }) {
  const app = useApp();
  const { state } = useMailbox();
  const thread = state.thread && state.thread.id === state.openId ? state.thread : null;
  const message = thread ? (thread.messages.find((m) => m.id === state.expandedId) ?? thread.messages[thread.messages.length - 1]) : undefined;
  const body = message ? state.bodies[message.id] : undefined;
  const auth = message?.authentication ?? null;
  const failed = auth ? (['spf', 'dkim', 'dmarc'] as const).filter((k) => !auth[k]).map((k) => k.toUpperCase()) : [];
  const files = thread ? thread.messages.flatMap((m) => m.attachments.filter((a) => !a.isInline)) : [];
  return (
    <section class="context-panel" aria-label={t('Context')}>
      <header class="context-head">
        <h2>{t('Context')}</h2>
        <span class="badge">
          <Icon name="lock" /> {t('On this PC')}
        </span>
        {props.overlay && (
          <button type="button" class="icon-button" aria-label={t('Hide context panel')} onClick={app.toggleContext}>
            <Icon name="close" />
          </button>
        )}
      </header>
      {!message ? (
        <p class="context-empty">{t('Details about the open conversation show here.')}</p>
      ) : (
        <>
          <SummaryCard threadId={thread!.id} phishing={state.threads.some((r) => r.id === thread!.id && r.isPhishing)} />
          {message.isBulk && (
            <div class="card">
              <h3>{t('Subscription')}</h3>
              <p>{t('You get this from a mailing list.')}</p>
            </div>
          )}
          <div class="card sender-card">
            <p>{message.from.address}</p>
            {auth && (
              <p>
                <Icon name={auth.dmarc ? 'shield' : 'shieldAlert'} /> {failed.length === 0 ? t('SPF, DKIM, DMARC pass') : t('%@ failed', failed.join(', '))}
              </p>
            )}
            {body && body.trackers.length > 0 && <p title={body.trackers.join(', ')}>{t('%lld trackers removed', body.trackers.length)}</p>}
          </div>
          {files.map((file) => (
            <div key={file.id} class={isBlockedAttachment(file.filename, file.mimeType) ? 'card file-card is-blocked' : 'card file-card'}>
              <Icon name={isBlockedAttachment(file.filename, file.mimeType) ? 'shieldAlert' : 'doc'} /> {visibleFileName(file.filename)}
            </div>
          ))}
        </>
      )}
    </section>
  );
}
