import { useEffect, useRef, useState } from 'preact/hooks';
import { toCommandError } from '../../bridge/errors';
import { t } from '../../i18n/language';
import { answerText, shortDate, shownSources, type AskView } from '../../intel/model';
import { useApp } from '../context';
import { Dialog } from '../Dialog';
import { Icon } from '../Icon';
import { useMailbox } from '../mailbox/context';

// Ask your mailbox: one question at a time, the answer as text, and the emails it came from.
export function AskDialog(props: { question: string; onClose(): void }) {
  const app = useApp();
  const { controller } = useMailbox();
  const [question, setQuestion] = useState(props.question);
  const [asking, setAsking] = useState(false);
  const [result, setResult] = useState<AskView | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const running = useRef(false);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);

  const ask = async (text: string) => {
    const q = text.trim();
    if (!q || running.current) return;
    running.current = true;
    setAsking(true);
    setFailure(null);
    setResult(null);
    try {
      const view = await app.bridge.call<AskView>('ai.ask', { question: q });
      if (alive.current) setResult(view && typeof view === 'object' && view.answer ? view : { answer: { state: 'failed' }, sources: [] });
    } catch (error) {
      if (alive.current) setFailure(toCommandError(error).message);
    } finally {
      running.current = false;
      if (alive.current) setAsking(false);
    }
  };

  // A question given when opening is asked at once.
  useEffect(() => {
    if (props.question.trim()) void ask(props.question);
  }, []);

  const writer = app.intel.writer('ask');
  const shown = result ? shownSources(result) : null;
  const answered = result?.answer.state === 'written' && result.answer.isAnswered === true;
  const openSource = (threadId: string) => {
    props.onClose();
    controller.open(threadId);
  };

  return (
    <Dialog label={t('Ask your mailbox')} onClose={props.onClose} class="ask-dialog">
      <div class="dialog-body">
        <header class="ask-head">
          <h2>{t('Ask your mailbox')}</h2>
          <span class="badge">
            <Icon name={writer && writer !== 'modelServer' ? 'sparkle' : 'lock'} /> {writer ? app.intel.writerLabel(writer) : t('On this PC')}
          </span>
          <button type="button" class="button" onClick={props.onClose}>
            {t('Done')}
          </button>
        </header>
        <form
          class="search ask-field"
          role="search"
          onSubmit={(e) => {
            e.preventDefault();
            void ask(question);
          }}
        >
          <Icon name="search" class="search-icon" />
          <input
            type="search"
            aria-label={t('Ask your mailbox')}
            placeholder={t('When is the Q3 deck due?')}
            value={question}
            data-autofocus
            onInput={(e) => setQuestion((e.currentTarget as HTMLInputElement).value)}
          />
          <kbd aria-hidden="true">↩</kbd>
        </form>
        <div class="ask-result" aria-live="polite">
          {asking && (
            <p class="ask-reading" aria-busy="true">
              <span class="spinner is-small" aria-hidden="true" /> {t('Reading your mail…')}
            </p>
          )}
          {failure && (
            <p class="ask-failure" role="alert">
              {failure}
            </p>
          )}
          {result && shown && (
            <>
              <section class="card ask-answer" aria-labelledby="ask-answer-title">
                <h3 id="ask-answer-title">{answered ? t('Answer') : t('No answer found')}</h3>
                <p class="ask-text">{answerText(result.answer, (p) => app.intel.provider(p).short)}</p>
              </section>
              {shown.sources.length > 0 && (
                <section class="ask-sources" aria-labelledby="ask-sources-title">
                  <h3 id="ask-sources-title">{t(shown.heading)}</h3>
                  <ul>
                    {shown.sources.map((s) => (
                      <li key={`${s.index}-${s.threadId}`}>
                        <button type="button" class="ask-source" onClick={() => openSource(s.threadId)}>
                          <span class="ask-source-number">[{s.index}]</span>
                          <span class="ask-source-subject">
                            <bdi>{typeof s.subject === 'string' && s.subject.trim() ? s.subject : t('(No subject)')}</bdi>
                          </span>
                          <span class="ask-source-detail">
                            <bdi>{s.from}</bdi> · {shortDate(s.dateMs)}
                          </span>
                        </button>
                      </li>
                    ))}
                  </ul>
                </section>
              )}
            </>
          )}
        </div>
      </div>
    </Dialog>
  );
}
