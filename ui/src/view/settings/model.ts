import type { UpdateState } from '../../bridge/desktop';
import { t } from '../../i18n/language';

// What the Settings pages work out before they draw: sections, update texts, choices and the
// small text rules of the pages.

export interface Section {
  id: string;
  label: string;
  icon: string;
  group: number;
}

export const SECTIONS = [
  { id: 'general', label: 'General', icon: 'gear', group: 1 },
  { id: 'accounts', label: 'Accounts', icon: 'at', group: 1 },
  { id: 'notifications', label: 'Notifications', icon: 'bell', group: 1 },
  { id: 'appearance', label: 'Appearance', icon: 'palette', group: 2 },
  { id: 'swipeHover', label: 'Swipe & Hover', icon: 'hand', group: 2 },
  { id: 'keyboard', label: 'Keyboard', icon: 'keyboard', group: 2 },
  { id: 'composing', label: 'Composing', icon: 'compose', group: 3 },
  { id: 'signatures', label: 'Signatures', icon: 'pencil', group: 3 },
  { id: 'templates', label: 'Templates', icon: 'doc', group: 3 },
  { id: 'rules', label: 'Rules', icon: 'filter', group: 4 },
  { id: 'categories', label: 'Categories', icon: 'tag', group: 4 },
  { id: 'intelligence', label: 'Intelligence', icon: 'sparkle', group: 5 },
  { id: 'privacy', label: 'Privacy', icon: 'shield', group: 5 },
] as const satisfies readonly Section[];

// The update line under the version, by the update's state (null: no line).
export function updateText(update: UpdateState, version: string): string | null {
  switch (update.kind) {
    case 'checking':
      return t('Checking for updates…');
    case 'upToDate':
      return t('Quillmarch %@ is the newest version.', version);
    case 'downloading':
      return t('Downloading Quillmarch %@…', update.version);
    case 'ready':
      return t('Quillmarch %@ is ready to install.', update.version);
    case 'installing':
      return t('Installing Quillmarch %@…', update.version);
    case 'failed':
      switch (update.step) {
        case 'check':
          return t("Couldn't check for updates. Check your internet connection and try again.");
        case 'download':
          return t("The download didn't finish. Try again.");
        case 'verify':
          return t("The update's signature doesn't match Quillmarch's release key, so it wasn't installed.");
        default:
          return t("Couldn't install the update.");
      }
    case 'unavailable':
      switch (update.reason) {
        case 'testOnly':
          return t('Test-only mode: updates only come from a feed on this computer (--dev-update-feed).');
        case 'notConfigured':
          return t("This copy of Quillmarch can't update itself. Download the latest version from the website.");
        case 'store':
          return t('Flathub keeps Quillmarch up to date: updates arrive through your software app.');
        default:
          return t("Updates aren't available here.");
      }
    default:
      return null;
  }
}

// Which update button General shows.
export function updateButton(update: UpdateState): { kind: 'restart' } | { kind: 'check'; disabled: boolean } | null {
  if (update.kind === 'ready') return { kind: 'restart' };
  if (update.kind === 'unavailable') return null;
  return { kind: 'check', disabled: update.kind === 'checking' || update.kind === 'downloading' || update.kind === 'installing' };
}

// The reply-all limits offered: the fixed ones and the stored one, ascending.
export function replyAllOptions(current: number): number[] {
  const fixed = [5, 10, 15, 20, 30, 50];
  const all = fixed.includes(current) || !Number.isFinite(current) ? fixed : [...fixed, current];
  return [...all].sort((a, b) => a - b);
}

// "HH:MM" to a minute of the day; null for anything that isn't a valid time.
export function parseTime(text: string): number | null {
  const m = /^\s*(\d{1,2}):(\d{2})\s*$/.exec(text);
  if (!m) return null;
  const h = Number(m[1]);
  const min = Number(m[2]);
  if (h > 23 || min > 59) return null;
  return h * 60 + min;
}

export function formatMinute(minute: number): string {
  const m = Number.isFinite(minute) ? Math.min(Math.max(Math.trunc(minute), 0), 24 * 60 - 1) : 0;
  return `${String(Math.floor(m / 60)).padStart(2, '0')}:${String(m % 60).padStart(2, '0')}`;
}

// Waiting On's days, 1 to 14; a stored value outside is shown at the nearest end.
export const clampDays = (days: unknown) => Math.min(14, Math.max(1, Math.trunc(Number(days)) || 1));

// The signature's lines as text: split at the ends of div and p elements and at line breaks.
export function signatureLines(html: string): string[] {
  const marked = html.replace(/<\/(div|p)\s*>/gi, '\n').replace(/<br\s*\/?>/gi, '\n');
  let text: string;
  if (typeof DOMParser === 'function') text = new DOMParser().parseFromString(marked, 'text/html').body.textContent ?? '';
  else text = marked.replace(/<[^>]*>/g, '').replace(/&nbsp;/g, ' ').replace(/&amp;/g, '&').replace(/&lt;/g, '<').replace(/&gt;/g, '>');
  return text.split('\n').map((l) => l.trim()).filter((l) => l !== '');
}

export function signatureDetail(html: string | null | undefined): string {
  const lines = signatureLines(html ?? '');
  return lines.length === 0 ? t('No signature') : lines.slice(0, 2).join(' · ');
}

// A signature with no text and no picture is saved empty.
export function signatureToSave(html: string): string {
  if (/<img\b/i.test(html)) return html;
  return signatureLines(html).length === 0 ? '' : html;
}

// The first n characters of a text, never cutting a character (an emoji stays whole or goes).
export function cutAt(text: string, n: number): string {
  const chars = [...text];
  return chars.length <= n ? text : chars.slice(0, n).join('');
}

export function templateDetail(template: { subject: string; bodyHtml: string }): string {
  if (template.subject.trim()) return template.subject;
  return cutAt(signatureLines(template.bodyHtml).join(' '), 90);
}

export interface PrivacyWeek {
  trackers: number;
  links: number;
  imageMessages: number;
  failedSenders: number;
}

export const PRIVACY_ROWS = [
  ['trackers', 'Trackers removed', 'Pictures that tell a sender you opened their mail'],
  ['links', 'Links cleaned', 'Tracking parameters taken off links'],
  ['imageMessages', 'Messages with remote images blocked', 'Nothing was loaded from the web'],
  ['failedSenders', 'Senders that failed authentication', "SPF, DKIM or DMARC didn't pass"],
] as const satisfies readonly (readonly [keyof PrivacyWeek, string, string])[];

export const weekIsEmpty = (week: PrivacyWeek | null) => !week || PRIVACY_ROWS.every(([k]) => !week[k]);

// The swipe choices the Swipe & Hover page offers.
export const SWIPE_CHOICES = [
  ['none', 'Nothing'],
  ['archive', 'Archive'],
  ['delete', 'Delete'],
  ['readUnread', 'Read / Unread'],
  ['flag', 'Flag'],
  ['snooze', 'Snooze'],
  ['move', 'Move to…'],
  ['junk', 'Move to Junk'],
] as const satisfies readonly (readonly [string, string])[];
