import { formattingLocaleNow, t } from '../i18n/language';
import type { OutboxItem } from './lists';

// How the reader shows one of the user's replies that waits in the outbox: as the outgoing card
// while it is about to go (sending, or queued without a failed attempt and due within 45 seconds
// or without a time), else as an alert that says what happened and offers what can be done.

export type OutgoingView =
  | { kind: 'card'; secondsLeft: number | null } // null: "Sending…"
  | { kind: 'alert'; danger: boolean; title: string; detail: string; primary: string | null };

const SOON_MS = 45_000;

const format = (at: number, options: Intl.DateTimeFormatOptions) => new Intl.DateTimeFormat(formattingLocaleNow(), options).format(at);

export function outgoingView(item: OutboxItem, now: number): OutgoingView {
  const retrying = item.state === 'queued' && (item.sendAttempts > 0 || item.lastError !== null);
  if (item.state === 'sending' || (item.state === 'queued' && !retrying && (item.sendAtMs === null || item.sendAtMs - now <= SOON_MS))) {
    const left = item.state === 'queued' && item.sendAtMs !== null ? item.sendAtMs - now : 0;
    return { kind: 'card', secondsLeft: left >= 500 ? Math.round(left / 1000) : null };
  }
  const failed = item.state === 'failed';
  const title = failed
    ? t("Your reply wasn't sent")
    : retrying
      ? t('Your reply is waiting in the Outbox')
      : item.sendAtMs === null
        ? t('Your reply is about to send')
        : t('Your reply is scheduled for %@', format(item.sendAtMs, { weekday: 'short', hour: 'numeric', minute: '2-digit' }));
  const detail = [
    (failed || retrying) && item.lastError ? item.lastError : null,
    retrying && item.sendAtMs !== null && item.sendAtMs > now ? t('Quillmarch tries again at %@.', format(item.sendAtMs, { hour: 'numeric', minute: '2-digit' })) : null,
    `“${item.preview}”`,
  ]
    .filter(Boolean)
    .join(' ');
  return { kind: 'alert', danger: failed, title, detail, primary: failed ? t('Send Again') : retrying ? t('Try Now') : t('Send Now') };
}
