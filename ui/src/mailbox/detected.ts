import { formattingLocaleNow, t } from '../i18n/language';

// Texts of the reader's invitation card and detected-items card. Invitations are shown in the
// computer's time zone; a detected item in its own time zone when it has one, with "today" and
// "tomorrow" judged on the calendar day there. "now" is passed in so that tests fix it.

export interface Invitation {
  messageId: string;
  summary: string;
  startMs: number;
  endMs: number | null;
  isAllDay: boolean;
  location: string | null;
  organizer: { name: string; address: string } | null;
  expectsReply: boolean;
  isCancellation: boolean;
  response: InviteAnswer | null;
  replyStatus: 'sending' | 'sent' | 'failed' | 'notRequested' | null;
  addedAtMs: number | null;
}

export type InviteAnswer = 'accepted' | 'tentative' | 'declined';

export interface DetectedItem {
  id: string;
  kind: 'meeting' | 'task' | 'flight' | 'stay' | 'train' | 'carRental' | 'reservation' | 'delivery';
  title: string;
  startMs: number | null;
  endMs: number | null;
  isAllDay: boolean;
  timeZone: string | null;
  location: string | null;
  deliveryStatus: string | null;
  details: string[];
  messageId: string;
  addedAtMs: number | null;
}

const formatters = new Map<string, Intl.DateTimeFormat>();
function fmt(options: Intl.DateTimeFormatOptions, at: number, timeZone?: string | null): string {
  const locale = formattingLocaleNow();
  const all = timeZone ? { ...options, timeZone } : options;
  const key = `${locale}|${JSON.stringify(all)}`;
  let format = formatters.get(key);
  if (!format) {
    try {
      format = new Intl.DateTimeFormat(locale, all);
    } catch {
      // An unknown zone name from the sender: the computer's zone.
      format = new Intl.DateTimeFormat(locale, options);
    }
    formatters.set(key, format);
  }
  return format.format(at);
}

// The calendar day of at in a zone, as a number of days that compare and subtract.
function dayNumber(at: number, timeZone: string | null): number {
  const parts = fmtParts(at, timeZone);
  return Math.round(Date.UTC(parts.year, parts.month - 1, parts.day) / 86_400_000);
}

// One formatter per zone: lists of items (Today) ask for hundreds of days at a time.
const dayFormats = new Map<string, Intl.DateTimeFormat>();
function fmtParts(at: number, timeZone: string | null): { year: number; month: number; day: number } {
  let format = dayFormats.get(timeZone ?? '');
  if (!format) {
    try {
      format = new Intl.DateTimeFormat('en-US', { year: 'numeric', month: 'numeric', day: 'numeric', ...(timeZone ? { timeZone } : {}) });
    } catch {
      format = new Intl.DateTimeFormat('en-US', { year: 'numeric', month: 'numeric', day: 'numeric' });
    }
    dayFormats.set(timeZone ?? '', format);
  }
  const out = { year: 0, month: 0, day: 0 };
  for (const p of format.formatToParts(at)) if (p.type === 'year' || p.type === 'month' || p.type === 'day') out[p.type] = Number(p.value);
  return out;
}

const timeOf = (at: number, zone?: string | null) => fmt({ hour: 'numeric', minute: '2-digit' }, at, zone);

// "today", "tomorrow", or the short weekday, day and short month.
export function dayWord(at: number, now: number, zone: string | null): string {
  const days = dayNumber(at, zone) - dayNumber(now, zone);
  if (days === 0) return t('today');
  if (days === 1) return t('tomorrow');
  return fmt({ weekday: 'short', day: 'numeric', month: 'short' }, at, zone);
}

const capitalised = (word: string) => (word ? word[0]!.toLocaleUpperCase() + word.slice(1) : word);

export function detectedTimeText(item: DetectedItem, now: number): string {
  const zone = item.timeZone;
  if (item.startMs === null) return '';
  const start = item.startMs;
  const word = dayWord(start, now, zone);
  switch (item.kind) {
    case 'task':
      return item.isAllDay ? t('Due %@', word) : t('Due %@, %@', word, timeOf(start, zone));
    case 'delivery':
      if (item.deliveryStatus === 'outForDelivery') return t('Out for delivery %@', word);
      if (item.deliveryStatus === 'delivered') return t('Delivered %@', word);
      return t('Arriving %@', word);
    case 'stay':
    case 'carRental': {
      const first = item.isAllDay ? capitalised(word) : `${capitalised(word)} ${timeOf(start, zone)}`;
      if (item.endMs === null) return first;
      const endWord = dayWord(item.endMs, now, zone);
      return `${first} – ${item.isAllDay ? endWord : `${endWord} ${timeOf(item.endMs, zone)}`}`;
    }
    default: {
      const first = capitalised(word);
      if (item.isAllDay) return first;
      if (item.endMs === null) return `${first} · ${timeOf(start, zone)}`;
      const sameDay = dayNumber(item.endMs, zone) === dayNumber(start, zone);
      const end = sameDay ? timeOf(item.endMs, zone) : `${dayWord(item.endMs, now, zone)} ${timeOf(item.endMs, zone)}`;
      return `${first} · ${timeOf(start, zone)}–${end}`;
    }
  }
}

// The detail line of a detected item: the time text and the first two details.
export const detectedDetail = (item: DetectedItem, now: number) => [detectedTimeText(item, now), ...item.details.slice(0, 2)].filter(Boolean).join(' · ');

export const showsTrip = (item: DetectedItem) => item.kind === 'flight' || item.kind === 'train' || item.kind === 'stay';

// An invitation's time: all day the full date; else short weekday, day, short month, hour and
// minute, then the end: only its time on the same calendar day, else in full.
export function invitationTimeText(inv: Invitation): string {
  if (inv.isAllDay) return fmt({ dateStyle: 'full' }, inv.startMs);
  const full = (at: number) => fmt({ weekday: 'short', day: 'numeric', month: 'short', hour: 'numeric', minute: '2-digit' }, at);
  const start = full(inv.startMs);
  if (inv.endMs === null) return start;
  const sameDay = dayNumber(inv.endMs, null) === dayNumber(inv.startMs, null);
  return `${start} – ${sameDay ? timeOf(inv.endMs) : full(inv.endMs)}`;
}

const ANSWERED = { accepted: 'You accepted', tentative: 'You tentatively accepted', declined: 'You declined' } as const satisfies Record<InviteAnswer, string>;

// The status line after answering, with its tone.
export function inviteStatus(inv: Invitation): { text: string; danger: boolean } | null {
  if (!inv.response) return null;
  const answered = t(ANSWERED[inv.response]);
  switch (inv.replyStatus) {
    case 'sending':
      return { text: t('%@. Sending your reply to the organiser…', answered), danger: false };
    case 'sent':
      return { text: t('%@. The organiser was told.', answered), danger: false };
    case 'failed':
      return { text: t("%@, but your reply couldn't be sent: see the Outbox.", answered), danger: true };
    case 'notRequested':
      return { text: t("%@. The organiser didn't ask for replies.", answered), danger: false };
    default:
      return { text: t('%@.', answered), danger: false };
  }
}

// What "invite.respond" carries beside the answer: the subject and text templates, placeholder left in.
export const RESPONSE_TEMPLATES = {
  accepted: { subject: 'Accepted: %@', text: '%@ accepted this invitation.', notice: 'Accepted' },
  tentative: { subject: 'Tentatively accepted: %@', text: '%@ tentatively accepted this invitation.', notice: 'Tentatively accepted' },
  declined: { subject: 'Declined: %@', text: '%@ declined this invitation.', notice: 'Declined' },
} as const satisfies Record<InviteAnswer, { subject: string; text: string; notice: string }>;

export function respondNotice(answer: InviteAnswer, result: { told: boolean; organizer: string | null }): string {
  const who = !result.told ? t('no reply was asked for') : result.organizer ? t('%@ will be told', result.organizer) : t('The organiser will be told');
  return `${t(RESPONSE_TEMPLATES[answer].notice)} · ${who}`;
}
