import { memo } from 'preact/compat';
import { useCallback, useEffect, useRef } from 'preact/hooks';
import { language, t } from '../../i18n/language';
import { detectedTimeText, type DetectedItem } from '../../mailbox/detected';
import { waitingText } from '../../mailbox/format';
import { isolate, itemDetailExtra, itemIcon, longDay, shortDate, SECTION_TITLES, tripDates, type Brief, type TodaySection, type Trip } from '../../intel/model';
import type { ThreadSummary } from '../../mailbox/state';
import { Icon } from '../Icon';
import type { IconName } from '../icons';
import { useMailbox } from '../mailbox/context';
import { useIntel } from './Insights';

// Today, in place of the list and the reader: the written brief since yesterday, the day's
// sections and the coming trips. Every row opens its conversation.
export function Today() {
  const { controller: intel, view } = useIntel();
  const { controller, state } = useMailbox();
  const today = view.today;
  const focus = state.today.focusItemId;
  const now = today?.builtAtMs ?? Date.now();
  const pane = useRef<HTMLElement>(null);
  // Stable, so that a new brief redraws only its card and not every row.
  const open = useCallback((threadId: string | undefined) => {
    if (threadId) controller.open(threadId);
  }, [controller]);
  const showAll = useCallback(() => controller.chooseMailbox({ kind: 'waitingOn' }), [controller]);

  // The item asked for is shown with its trip at the top.
  useEffect(() => {
    if (!today || !focus) return;
    const row = pane.current?.querySelector<HTMLElement>(`[data-item="${CSS.escape(focus)}"]`);
    const trip = row?.closest<HTMLElement>('.today-trip');
    (trip ?? row)?.scrollIntoView({ block: 'start' });
  }, [today, focus]);

  return (
    <section class="today-pane" role="region" aria-labelledby="today-title" ref={pane} tabIndex={-1}>
      <header class="today-head">
        <h1 id="today-title">{t('Today')}</h1>
        <span class="today-date">{longDay(Date.now())}</span>
      </header>
      {!today ? (
        <div class="today-busy" aria-busy="true">
          <span class="spinner" aria-hidden="true" />
        </div>
      ) : (
        <>
          <BriefCard brief={today.summary} writing={view.writingBrief} label={(w) => intel.writerLabel(w)} onRewrite={() => void intel.refreshBrief()} open={open} />
          {today.sections.length === 0 && today.trips.length === 0 ? (
            <div class="today-empty">
              <Icon name="sun" />
              <h2>{t('Nothing needs you today')}</h2>
              <p>{t('No replies owed, meetings, deadlines, trips or parcels.')}</p>
            </div>
          ) : (
            <>
              {today.sections.map((section) => (
                <Section key={section.kind} section={section} now={now} lang={language.stamp()} focus={focus} open={open} showAll={showAll} />
              ))}
              {today.trips.map((trip) => (
                <TripSection key={trip.id} trip={trip} now={now} lang={language.stamp()} focus={focus} open={open} />
              ))}
            </>
          )}
        </>
      )}
    </section>
  );
}

function BriefCard(props: { brief: Brief; writing: boolean; label(writer: string): string; onRewrite(): void; open(threadId: string | undefined): void }) {
  const { brief, writing } = props;
  if (brief.state === 'unavailable') return null;
  const reading = writing || brief.state === 'notWritten';
  const lines = Array.isArray(brief.lines) ? brief.lines : [];
  return (
    <section class="card today-brief" aria-labelledby="today-brief-title" aria-busy={reading}>
      <header class="today-brief-head">
        <h2 class="eyebrow" id="today-brief-title">
          {t('Since yesterday')}
        </h2>
        {brief.state === 'ready' && !writing && brief.writer && <span class="badge">{props.label(brief.writer)}</span>}
        <button type="button" class="button is-small" disabled={writing} onClick={props.onRewrite}>
          {t('Write the summary again')}
        </button>
      </header>
      <div aria-live="polite">
        {reading ? (
          <p class="today-reading">
            <span class="spinner is-small" aria-hidden="true" /> {t('Reading your mail…')}
          </p>
        ) : brief.state === 'failed' ? (
          <p>{t("The summary couldn't be written. The lists below are up to date.")}</p>
        ) : lines.length === 0 ? (
          <p>{t('Nothing important since yesterday.')}</p>
        ) : (
          <ul class="today-lines">
            {lines.map((line, i) => {
              const ids = Array.isArray(line.threadIds) ? line.threadIds : [];
              return (
                <li key={i}>
                  <button type="button" class="link-button" onClick={() => props.open(ids[0])}>
                    {typeof line.text === 'string' ? line.text : ''}
                  </button>
                  {ids.slice(1).map((id, j) => (
                    <button key={j} type="button" class="source-button" aria-label={t('Open source %lld', j + 2)} onClick={() => props.open(id)}>
                      [{j + 2}]
                    </button>
                  ))}
                </li>
              );
            })}
          </ul>
        )}
      </div>
    </section>
  );
}

function ThreadRow(props: { row: ThreadSummary; waiting: boolean; open(id: string): void }) {
  const { row } = props;
  const first = Array.isArray(row.participants) ? row.participants[0] : undefined;
  const since = row.hygiene?.waitingSinceMs;
  const detail = props.waiting && typeof since === 'number' ? waitingText(since) : [first?.name || first?.address || '', shortDate(row.dateMs)].filter(Boolean).join(' · ');
  return (
    <li>
      <button type="button" class="today-row" onClick={() => props.open(row.id)}>
        <span class="today-row-title">
          <bdi>{typeof row.subject === 'string' && row.subject.trim() ? row.subject : t('(No subject)')}</bdi>
        </span>
        <span class="today-row-detail">
          <bdi>{detail}</bdi>
        </span>
      </button>
    </li>
  );
}

function ItemRow(props: { item: DetectedItem; threadId: string | undefined; now: number; focused: boolean; open(id: string | undefined): void }) {
  const { item } = props;
  const detail = [detectedTimeText(item, props.now), itemDetailExtra(item)].filter(Boolean).join(' · ');
  return (
    <li>
      <button type="button" class={props.focused ? 'today-row is-focused' : 'today-row'} data-item={item.id} aria-current={props.focused ? 'true' : undefined} onClick={() => props.open(props.threadId)}>
        <Icon name={itemIcon(item.kind) as IconName} />
        <span class="today-row-title">
          <bdi>{item.title}</bdi>
        </span>
        <span class="today-row-detail">
          <bdi>{detail}</bdi>
        </span>
      </button>
    </li>
  );
}

const Section = memo(function Section(props: { section: TodaySection; now: number; lang: string; focus: string | null; open(id: string | undefined): void; showAll(): void }) {
  const { section } = props;
  const known = SECTION_TITLES[section.kind];
  if (!known) return null;
  const [title, icon] = known;
  const listed = section.threads.length + section.items.length;
  const more = section.total > listed;
  const id = `today-${section.kind}`;
  return (
    <section class="today-section" aria-labelledby={id}>
      <h2 id={id}>
        <Icon name={icon as IconName} /> {t(title)}
        {more && <span class="today-total">{section.total}</span>}
      </h2>
      <ul class="today-rows">
        {section.threads.map((row) => (
          <ThreadRow key={row.id} row={row} waiting={section.kind === 'waitingOn'} open={props.open} />
        ))}
        {section.items.map((item, i) => (
          <ItemRow key={item.id} item={item} threadId={section.itemThreadIds[i]} now={props.now} focused={item.id === props.focus} open={props.open} />
        ))}
      </ul>
      {section.kind === 'waitingOn' && more && (
        <button type="button" class="link-button today-show-all" onClick={props.showAll}>
          {t('Show all %lld in %@', section.total, t('Waiting On'))}
        </button>
      )}
    </section>
  );
});

const TripSection = memo(function TripSection(props: { trip: Trip; now: number; lang: string; focus: string | null; open(id: string | undefined): void }) {
  const { trip } = props;
  const id = `today-trip-${trip.id}`;
  return (
    <section class="today-section today-trip" aria-labelledby={id}>
      <h2 id={id}>
        <Icon name="send" /> {t('Trip · %@', isolate(trip.title))}
        <span class="today-trip-dates">{tripDates(trip.startMs, trip.endMs)}</span>
      </h2>
      <ul class="today-rows">
        {trip.items.map((item, i) => (
          <ItemRow key={item.id} item={item} threadId={trip.threadIds[i] ?? trip.threadIds[0]} now={props.now} focused={item.id === props.focus} open={props.open} />
        ))}
      </ul>
    </section>
  );
});
