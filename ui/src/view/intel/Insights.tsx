import { t } from '../../i18n/language';
import { useApp, useStore } from '../context';
import { Icon } from '../Icon';

// The summary card and the suggested replies of the open conversation. Model text is shown as
// text only; neither is shown for suspected phishing.

export function useIntel() {
  const app = useApp();
  return { controller: app.intel, view: useStore(app.intel) };
}

export function SummaryCard(props: { threadId: string; phishing: boolean }) {
  const { controller, view } = useIntel();
  if (props.phishing) return null;
  const insights = view.insights[props.threadId] ?? null;
  const busy = view.summarizing.includes(props.threadId);
  const writer = controller.writer('summarize');
  const hasText = !!insights && (!!insights.oneLine?.trim() || insights.bullets.length > 0);
  const local = writer === 'modelServer';
  if (!hasText && !busy) {
    if (!writer) return null;
    return (
      <button type="button" class="button summary-button" onClick={() => void controller.summarize(props.threadId)}>
        <Icon name="summarize" /> {local ? t('Summarize this conversation') : t('Summarize with %@', controller.writerLabel(writer))}
      </button>
    );
  }
  const by = insights?.writer ?? null;
  const writing = writer && !local ? t('Writing with %@…', controller.writerLabel(writer)) : t('Writing on this computer…');
  return (
    <section class="card summary-card" aria-label={t('Summary')} aria-busy={busy}>
      <header class="summary-head">
        <span class="eyebrow">{t('Summary')}</span>
        {by && (
          <span class="badge" title={by === 'modelServer' ? t('Written on this computer by your model server') : t('Written by %@, through your key', controller.writerLabel(by))}>
            <Icon name={by === 'modelServer' ? 'lock' : 'sparkle'} /> {controller.writerLabel(by)}
          </span>
        )}
        <span class="summary-action" aria-live="polite">
          {busy ? (
            <span class="summary-writing">
              <span class="spinner is-small" aria-hidden="true" /> {writing}
            </span>
          ) : (
            writer && (
              <button type="button" class="button is-small" onClick={() => void controller.summarize(props.threadId)}>
                {t('Summarize again')}
              </button>
            )
          )}
        </span>
      </header>
      {hasText ? (
        <div class={busy ? 'summary-text is-dimmed' : 'summary-text'}>
          {insights!.oneLine?.trim() && <p class="summary-line">{insights!.oneLine}</p>}
          {insights!.bullets.length > 0 && (
            <ul>
              {insights!.bullets.map((b, i) => (
                <li key={i}>{b}</li>
              ))}
            </ul>
          )}
        </div>
      ) : (
        <div class="summary-placeholder" aria-hidden="true">
          <span />
          <span />
          <span />
        </div>
      )}
    </section>
  );
}

export function SuggestedReplies(props: { threadId: string; phishing: boolean; onReply(text: string): void }) {
  const { view } = useIntel();
  const replies = view.insights[props.threadId]?.suggestedReplies ?? [];
  if (props.phishing || replies.length === 0) return null;
  return (
    <section class="suggested-replies" aria-label={t('Suggested replies')}>
      <span class="eyebrow">{t('Suggested replies')}</span>
      <div class="chip-row">
        {replies.map((text, i) => (
          <button key={i} type="button" class="chip reply-chip" onClick={() => props.onReply(text)}>
            {text}
          </button>
        ))}
      </div>
    </section>
  );
}
