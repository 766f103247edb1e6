import type { AppEvent } from '../bridge/backend';
import { formattingLocaleNow, t } from '../i18n/language';

const SIX_DAYS = 6 * 86_400_000;
const fmt = (options: Intl.DateTimeFormatOptions, at: number) => new Intl.DateTimeFormat(formattingLocaleNow(), options).format(at);

// "Scheduled for %@" and "Sends %@": within six days the weekday and time, further ahead the date too.
export function scheduledText(at: number, now: number): string {
  return at - now > SIX_DAYS
    ? fmt({ weekday: 'short', day: 'numeric', month: 'short', hour: 'numeric', minute: '2-digit' }, at)
    : fmt({ weekday: 'short', hour: 'numeric', minute: '2-digit' }, at);
}

export function sinceText(ms: number): string {
  if (ms <= 3_600_000) return t('an hour');
  const hours = Math.floor(ms / 3_600_000);
  if (hours < 24) return t('%lld hours', hours);
  const days = Math.floor(hours / 24);
  return days <= 1 ? t('a day') : t('%lld days', days);
}

// The reply reminder's notice: who, what, and for how long no reply came.
export function reminderNoticeText(event: AppEvent, now: number): string {
  const text = (v: unknown) => (typeof v === 'string' ? v.trim() : '');
  const recipient = (event.recipient ?? null) as { name?: unknown; address?: unknown } | null;
  const who = recipient ? text(recipient.name) || text(recipient.address) : t('No reply yet');
  const sentAt = typeof event.sentAtMs === 'number' ? event.sentAtMs : null;
  const parts = [who, text(event.subject), sentAt === null ? '' : t('No reply for %@', sinceText(now - sentAt))];
  return parts.filter((p) => p !== '').join(' · ');
}
