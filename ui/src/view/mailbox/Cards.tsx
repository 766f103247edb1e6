import { useEffect, useState } from 'preact/hooks';
import { outgoingView } from '../../mailbox/outgoing';
import { t } from '../../i18n/language';
import {
  detectedDetail, invitationTimeText, inviteStatus, respondNotice, RESPONSE_TEMPLATES, showsTrip,
  type DetectedItem, type InviteAnswer, type Invitation,
} from '../../mailbox/detected';
import { useApp } from '../context';
import { Icon } from '../Icon';
import { useMailbox } from './context';
import { useCompose } from '../compose/context';

const message = (e: unknown, fallback: string) => String((e as { message?: unknown })?.message || fallback);

// "Add to Calendar" until added, then the chip "In Calendar"; either sends "calendar.add".
function AddToCalendar(props: { args: { messageId: string } | { itemId: string }; addedAtMs: number | null; title?: string; onAdded(at: number): void }) {
  const app = useApp();
  const add = () =>
    app.bridge.call<{ path: string; opened: boolean; addedAtMs: number }>('calendar.add', props.args).then(
      (r) => {
        props.onAdded(r.addedAtMs);
        app.notices.notify(r.opened ? t('Added to Calendar') : t("Saved %@. A test copy doesn't open the calendar app.", r.path));
      },
      (e) => app.notices.notify(message(e, '')),
    );
  const added = props.addedAtMs !== null;
  const when = added ? new Date(props.addedAtMs!).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' }) : '';
  if (props.title !== undefined) {
    // The compact form of the detected-items card.
    const label = `${added ? t('In Calendar') : t('Add to Calendar')}, ${props.title}`;
    return (
      <button type="button" class={added ? 'icon-button is-on' : 'icon-button'} aria-label={label} title={added ? t('Added %@. Click to add it again.', when) : t('Add to Calendar')} onClick={add}>
        <Icon name={added ? 'check' : 'calendar'} />
      </button>
    );
  }
  return added ? (
    <button type="button" class="chip calendar-chip" title={t('Added %@. Click to add it again.', when)} onClick={add}>
      <Icon name="check" /> {t('In Calendar')}
    </button>
  ) : (
    <button type="button" class="button" onClick={add}>
      <Icon name="calendar" /> {t('Add to Calendar')}
    </button>
  );
}

const ANSWERS = [['accepted', 'Accept'], ['tentative', 'Maybe'], ['declined', 'Decline']] as const satisfies readonly (readonly [InviteAnswer, string])[];

export function InvitationCard(props: { invitation: Invitation }) {
  const app = useApp();
  // What this card changed (its answer, its calendar entry) over the record it was given; the
  // parent keys the card by message, so another message starts afresh.
  const [local, setLocal] = useState<Partial<Invitation>>({});
  const [answering, setAnswering] = useState(false);
  const inv: Invitation = { ...props.invitation, ...local };
  const eyebrow = inv.isCancellation ? t('Cancelled') : t('Invitation');
  const status = inviteStatus(inv);
  const respond = async (answer: InviteAnswer) => {
    setAnswering(true);
    const template = RESPONSE_TEMPLATES[answer];
    try {
      const result = await app.bridge.call<{ told: boolean; organizer: string | null }>('invite.respond', {
        messageId: inv.messageId,
        answer,
        subject: t(template.subject),
        text: t(template.text),
      });
      setLocal((l) => ({ ...l, response: answer, replyStatus: result.told ? 'sent' : 'notRequested' }));
      app.notices.notify(respondNotice(answer, result));
    } catch (e) {
      app.notices.notify(message(e, t("Couldn't send the reply")));
    } finally {
      setAnswering(false);
    }
  };
  const organizer = inv.organizer ? inv.organizer.name.trim() || inv.organizer.address : null;
  return (
    <section class="invite-card" aria-label={eyebrow}>
      <span class="eyebrow">{eyebrow}</span>
      <strong class="invite-summary">{inv.summary}</strong>
      <span>{invitationTimeText(inv)}</span>
      {inv.location && <span>{inv.location}</span>}
      {organizer && <span>{t('Organised by %@', organizer)}</span>}
      {!inv.isCancellation && (
        <div class="button-row">
          {inv.expectsReply &&
            ANSWERS.map(([answer, label]) => (
              <button key={answer} type="button" class="button" aria-pressed={inv.response === answer} disabled={answering} onClick={() => void respond(answer)}>
                {t(label)}
              </button>
            ))}
          <AddToCalendar args={{ messageId: inv.messageId }} addedAtMs={inv.addedAtMs} onAdded={(at) => setLocal((l) => ({ ...l, addedAtMs: at }))} />
        </div>
      )}
      {inv.expectsReply && status && <p class={status.danger ? 'invite-status tone-danger' : 'invite-status'}>{status.text}</p>}
    </section>
  );
}

export function DetectedCard(props: { items: DetectedItem[]; onDismissed(id: string): void }) {
  const app = useApp();
  const { controller } = useMailbox();
  const [added, setAdded] = useState<Record<string, number>>({});
  const now = Date.now();
  const dismiss = (item: DetectedItem) =>
    app.bridge.call('detected.dismiss', { id: item.id }).then(
      () => {
        props.onDismissed(item.id);
        app.notices.notifyUndo(t('Hidden “%@”', item.title), { kind: 'restoreItem', itemId: item.id });
      },
      (e) => app.notices.notify(message(e, '')),
    );
  return (
    <section class="detected-card" aria-label={t('In this email')}>
      <span class="eyebrow">{t('In this email')}</span>
      <ul>
        {props.items.map((item) => (
          <li key={item.id} class="detected-item" data-item={item.id}>
            <Icon name={item.kind === 'task' ? 'listBullet' : 'calendar'} />
            <span class="detected-lines">
              <strong>{item.title}</strong>
              <span class="detected-detail">{detectedDetail(item, now)}</span>
            </span>
            {showsTrip(item) && (
              <button type="button" class="button is-small" onClick={() => controller.dispatch({ type: 'today', open: true, focusItemId: item.id })}>
                {t('Show Trip')}
              </button>
            )}
            <AddToCalendar args={{ itemId: item.id }} addedAtMs={added[item.id] ?? item.addedAtMs} title={item.title} onAdded={(at) => setAdded((a) => ({ ...a, [item.id]: at }))} />
            <button type="button" class="button is-small" title={t('Not right? Hide it')} onClick={() => void dismiss(item)}>
              {t('Not Right')}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

// The user's replies to this conversation that wait in the outbox, looked at again every 250 ms
// while there are any (the countdown and the switch from card to alert follow the clock).
export function OutgoingReplies(props: { threadId: string }) {
  const { lists } = useMailbox();
  const { controller } = useCompose();
  const items = lists.outbox.filter((i) => i.threadId === props.threadId);
  const [now, setNow] = useState(() => Date.now());
  const any = items.length > 0;
  useEffect(() => {
    if (!any) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 250);
    return () => clearInterval(timer);
  }, [any]);
  if (!any) return null;
  const editQueued = (draftId: string) => controller.editQueued(draftId);
  const retry = (draftId: string) => controller.retry(draftId);
  const remove = (draftId: string) => controller.remove(draftId);
  return (
    <>
      {items.map((item) => {
        const view = outgoingView(item, now);
        if (view.kind === 'card')
          return (
            <section key={item.draftId} class="outgoing-card" aria-label={t('Your reply, sending')} data-draft={item.draftId}>
              <span class="avatar is-small" aria-hidden="true">
                {[...t('You')][0]}
              </span>
              <strong>{t('You')}</strong>
              {view.secondsLeft !== null ? (
                <>
                  <span class="outgoing-status">{t('Sending in %lld s', view.secondsLeft)}</span>
                  <button type="button" class="button is-small" title={t('Take the reply back to keep writing')} onClick={() => void editQueued(item.draftId)}>
                    {t('Undo')}
                  </button>
                  <button type="button" class="button is-small" title={t('Send it without waiting')} onClick={() => void retry(item.draftId)}>
                    {t('Send Now')}
                  </button>
                </>
              ) : (
                <span class="outgoing-status">{t('Sending…')}</span>
              )}
              <p class="outgoing-preview">{item.preview}</p>
            </section>
          );
        return (
          <div key={item.draftId} class={view.danger ? 'alert tone-danger' : 'alert tone-warning'} role="alert" data-draft={item.draftId}>
            <strong>{view.title}</strong>
            <p>{view.detail}</p>
            {item.state !== 'sending' && (
              <div class="button-row">
                {view.primary && (
                  <button type="button" class="button" onClick={() => void retry(item.draftId)}>
                    {view.primary}
                  </button>
                )}
                <button type="button" class="button" onClick={() => void editQueued(item.draftId)}>
                  {t('Edit')}
                </button>
                <button type="button" class="button tone-danger" onClick={() => void remove(item.draftId)}>
                  {t('Delete')}
                </button>
              </div>
            )}
          </div>
        );
      })}
    </>
  );
}
