import { formattingLocaleNow, t } from '../i18n/language';
import { isolate } from './model';

// The outside assistants' week: one line per client with any activity, and when they last
// connected. Settings › Privacy and Settings › Intelligence show the same line.

export interface AssistantWeek {
  client: string;
  conversations: number;
  lookups: number;
  drafts: number;
}

export interface AssistantsView {
  supported: boolean;
  isOn: boolean;
  week: AssistantWeek[];
  lastConnectedMs: number | null;
  totalReads: number;
  [other: string]: unknown;
}

const DAY_MS = 86_400_000;

function and(parts: string[]): string {
  try {
    return new Intl.ListFormat(formattingLocaleNow(), { style: 'long', type: 'conjunction' }).format(parts);
  } catch {
    return parts.join(', ');
  }
}

const clock = (ms: number) => {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
};

const dayStart = (ms: number) => {
  const d = new Date(ms);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
};

export function assistantsWeekText(view: Pick<AssistantsView, 'week' | 'lastConnectedMs'>, nowMs = Date.now()): string {
  const clients = view.week
    .filter((w) => w.conversations > 0 || w.lookups > 0 || w.drafts > 0)
    .map((w) => {
      const parts = [
        w.conversations > 0 ? t('read %lld conversations', w.conversations) : null,
        w.lookups === 1 ? t('searched or listed your mail once') : w.lookups > 0 ? t('searched or listed your mail %lld times', w.lookups) : null,
        w.drafts > 0 ? t('saved %lld drafts', w.drafts) : null,
      ].filter((p): p is string => p !== null);
      return t('%@ %@.', isolate(String(w.client)), and(parts));
    });
  let text = clients.length ? clients.join(' ') : t('No assistant has read your mail.');
  const last = view.lastConnectedMs;
  if (last !== null && last !== undefined && nowMs - last < 7 * DAY_MS && last <= nowMs) {
    const today = dayStart(nowMs);
    const when =
      last >= today
        ? t('Last connected today at %@.', clock(last))
        : last >= today - DAY_MS
          ? t('Last connected yesterday at %@.', clock(last))
          : t('Last connected %@ at %@.', new Intl.DateTimeFormat(formattingLocaleNow(), { weekday: 'long' }).format(new Date(last)), clock(last));
    text = `${text} ${when}`;
  }
  return text;
}

// The Privacy page's assistants row: shown when assistants are supported and on, or read something.
export function weekLine(raw: unknown, nowMs = Date.now()): { shown: boolean; text: string; total: number } {
  const view = raw as AssistantsView | null;
  if (!view || !view.supported || !Array.isArray(view.week)) return { shown: false, text: '', total: 0 };
  const shown = view.isOn || view.totalReads > 0;
  if (!shown) return { shown: false, text: '', total: 0 };
  const active = view.week.some((w) => w.conversations > 0 || w.lookups > 0 || w.drafts > 0);
  const text = active ? assistantsWeekText(view, nowMs) : t('No assistant has read your mail this week.');
  return { shown, text, total: view.totalReads };
}
