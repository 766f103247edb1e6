import { formattingLocaleNow, t } from '../i18n/language';
import type { Person } from './state';

// Texts the mailbox screens build from dates, sizes, people and file names. Dates are in the
// computer's time zone; "now" is passed in so that tests fix it.

const DAY = 86_400_000;
// Building a formatter costs far more than using one: they are kept per options and locale. The
// options are this file's constants, so the options object itself is the key.
const formatters = new Map<Intl.DateTimeFormatOptions, Map<string, Intl.DateTimeFormat>>();
const fmt = (options: Intl.DateTimeFormatOptions, at: number | Date, locale = formattingLocaleNow()) => {
  let byLocale = formatters.get(options);
  if (!byLocale) {
    byLocale = new Map();
    formatters.set(options, byLocale);
  }
  let format = byLocale.get(locale);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, options);
    byLocale.set(locale, format);
  }
  return format.format(at);
};
const TIME: Intl.DateTimeFormatOptions = { hour: 'numeric', minute: '2-digit' };
const WEEKDAY: Intl.DateTimeFormatOptions = { weekday: 'short' };
const DAY_MONTH: Intl.DateTimeFormatOptions = { day: 'numeric', month: 'short' };
const DAY_MONTH_YEAR: Intl.DateTimeFormatOptions = { day: 'numeric', month: 'short', year: 'numeric' };
const WEEKDAY_DAY_MONTH: Intl.DateTimeFormatOptions = { weekday: 'short', day: 'numeric', month: 'short' };
const WEEKDAY_DAY_MONTH_YEAR: Intl.DateTimeFormatOptions = { weekday: 'short', day: 'numeric', month: 'short', year: 'numeric' };
const WEEKDAY_TIME: Intl.DateTimeFormatOptions = { weekday: 'short', hour: 'numeric', minute: '2-digit' };

const startOfDay = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
// Whole calendar days from now's day to the day of at (negative in the past).
export const dayDifference = (at: number, now: Date) => Math.round((startOfDay(new Date(at)) - startOfDay(now)) / DAY);

export const timeText = (at: number) => fmt(TIME, at);

// The list's date: today or later the time; within 7 days the short weekday; this year day and
// short month; else also the year.
export function listDate(at: number, now: Date = new Date()): string {
  const days = dayDifference(at, now);
  if (days >= 0) return timeText(at);
  if (days > -7) return fmt(WEEKDAY, at);
  if (new Date(at).getFullYear() === now.getFullYear()) return fmt(DAY_MONTH, at);
  return fmt(DAY_MONTH_YEAR, at);
}

// The long relative form: "Today, 09:30", "Yesterday, …", "Tomorrow, …", a short weekday within
// six days either way, else weekday, day and month (with the year when another year).
export function longRelative(at: number, now: Date = new Date()): string {
  const days = dayDifference(at, now);
  const time = timeText(at);
  if (days === 0) return t('Today, %@', time);
  if (days === -1) return t('Yesterday, %@', time);
  if (days === 1) return t('Tomorrow, %@', time);
  if (Math.abs(days) <= 6) return `${fmt(WEEKDAY, at)}, ${time}`;
  const sameYear = new Date(at).getFullYear() === now.getFullYear();
  return `${fmt(sameYear ? WEEKDAY_DAY_MONTH : WEEKDAY_DAY_MONTH_YEAR, at)}, ${time}`;
}

// "Snoozed until %@": short weekday, hour and two-digit minute.
export const snoozeTimeText = (at: number) => fmt(WEEKDAY_TIME, at);

export function waitingText(sinceMs: number, now: Date = new Date()): string {
  const since = new Date(sinceMs);
  let days = dayDifference(sinceMs, now) * -1;
  const sinceTime = since.getHours() * 3600 + since.getMinutes() * 60 + since.getSeconds();
  const nowTime = now.getHours() * 3600 + now.getMinutes() * 60 + now.getSeconds();
  if (nowTime < sinceTime) days -= 1;
  return days <= 0 ? t('Waiting since today') : t('Waiting %lld days', days);
}

// Sizes: bytes below 1000, then KB, MB, GB, TB with one decimal below 10 and from MB up.
export function sizeText(bytes: number, locale = formattingLocaleNow()): string {
  if (bytes < 1000) return new Intl.NumberFormat(locale, { style: 'unit', unit: 'byte', unitDisplay: 'long' }).format(bytes);
  const units = ['KB', 'MB', 'GB', 'TB'];
  let value = bytes / 1000;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit++;
  }
  const decimals = value < 10 || unit >= 1 ? 1 : 0;
  const number = new Intl.NumberFormat(locale, { minimumFractionDigits: decimals, maximumFractionDigits: decimals }).format(value);
  return `${number} ${units[unit]}`;
}

export const displayName = (p: Person) => (p.name.trim() ? p.name : p.address);

// "A", "A and B", "A, B and C".
export function joinNames(names: string[]): string {
  if (names.length <= 1) return names[0] ?? '';
  return t('%@ and %@', names.slice(0, -1).join(', '), names[names.length - 1]!);
}

export function ownAddresses(accounts: readonly { address: string }[]): Set<string> {
  return new Set(accounts.map((a) => a.address.toLowerCase()));
}

// The list's participants: those not the user, up to three names; "Me" when only the user took
// part; "No sender" when nobody.
export function rowParticipants(people: readonly Person[], own: Set<string>): string {
  if (people.length === 0) return t('No sender');
  const others = people.filter((p) => !own.has(p.address.toLowerCase()));
  if (others.length === 0) return t('Me');
  return others.slice(0, 3).map(displayName).join(', ');
}

// Characters that can hide or reorder a file name's true extension.
const INVISIBLE = /[\u200B-\u200F\u202A-\u202E\u2066-\u2069\uFEFF\u00AD]/g;
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001F\u007F-\u009F]/g;

export const visibleFileName = (name: string) => name.replace(INVISIBLE, '');

const BLOCKED_EXTENSIONS = new Set(
  (
    'exe msi msix msixbundle appx appxbundle bat cmd com scr pif cpl ps1 psm1 vbs vbe js jse wsf wsh hta jar lnk reg inf dll sys ' +
    'application gadget msc msp mst scf url iso img vhd vhdx sh run bin deb rpm appimage flatpakref desktop apk aab xapk app pkg ' +
    'command scpt dmg vb wsc chm msh msh1 msh2 mshxml ps1xml psc1 settingcontent-ms library-ms search-ms searchconnector-ms ' +
    'diagcab xbap one py pyw'
  ).split(' '),
);
const BLOCKED_TYPES = new Set([
  'application/x-msdownload',
  'application/x-msdos-program',
  'application/x-ms-installer',
  'application/x-executable',
  'application/x-sh',
  'application/vnd.android.package-archive',
  'application/java-archive',
]);

export function isBlockedAttachment(filename: string, mimeType: string): boolean {
  if (BLOCKED_TYPES.has(mimeType.trim().toLowerCase())) return true;
  const clean = filename.replace(INVISIBLE, '').replace(CONTROL, '').toLowerCase().trim().replace(/[.\s]+$/, '');
  const dot = clean.lastIndexOf('.');
  return dot >= 0 && BLOCKED_EXTENSIONS.has(clean.slice(dot + 1));
}

// "PDF, 1.2 MB" or "PNG image, 340 KB": the last extension in upper case, else the MIME type.
export function attachmentKind(filename: string, mimeType: string): string {
  const name = visibleFileName(filename);
  const dot = name.lastIndexOf('.');
  const kind = dot > 0 && dot < name.length - 1 ? name.slice(dot + 1).toUpperCase() : mimeType;
  return mimeType.toLowerCase().startsWith('image/') ? t('%@ image', kind) : kind;
}

// Longest subject a notice quotes, in characters; a longer one is cut with an ellipsis.
export const NOTICE_SUBJECT_CHARS = 60;

const graphemes = typeof Intl.Segmenter === 'function' ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null;

// The longest start of `text` within `limit` characters that ends where a user-perceived
// character ends: an emoji with its skin tone or the people of a joined sequence, or a letter
// with its marks, stays whole or goes whole. A first such character longer than the limit on its
// own (a letter under hundreds of marks) is cut, so a sender can't make the notice any longer.
function cutAtCharacters(text: string, limit: number): string {
  if (graphemes === null) return [...text].slice(0, limit).join('');
  let kept = '';
  let count = 0;
  for (const { segment } of graphemes.segment(text)) {
    const length = [...segment].length;
    if (count + length > limit) return kept !== '' ? kept : [...segment].slice(0, limit).join('');
    kept += segment;
    count += length;
  }
  return kept;
}

// A subject as a notice quotes it: on one line, without the controls that would reorder or hide
// the text around it, and cut to a length the bar can show.
function noticeSubject(subject: string): string {
  const plain = subject.replace(/[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]+/g, ' ').replace(/\s+/g, ' ').trim();
  if (plain === '') return t('(No subject)');
  return [...plain].length > NOTICE_SUBJECT_CHARS ? cutAtCharacters(plain, NOTICE_SUBJECT_CHARS).trimEnd() + '…' : plain;
}

// A notice that names what it acted on: the conversation's subject when it acted on one whose
// row is known, else how many conversations.
export function namedNotice(text: string, count: number, subject: string | null): string {
  if (count === 1 && subject !== null) return t('%@: “%@”', text, noticeSubject(subject));
  return t('%@: %@', text, t('%lld conversations', count));
}
