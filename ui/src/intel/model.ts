import { formattingLocaleNow, t } from '../i18n/language';
import type { ThreadSummary } from '../mailbox/state';
import type { DetectedItem } from '../mailbox/detected';

// The records of the model features as the interface reads them, and the small text rules of the
// intelligence screens: provider names, writer labels, the brief notice, Today's rows and trips,
// and which sources an answer shows.

export type Use = 'summarize' | 'draft' | 'rewrite' | 'ask' | 'writeRule' | 'summaries' | 'detection' | 'waitingOn' | 'morningBrief';
export const ASKED_USES: readonly Use[] = ['summarize', 'draft', 'rewrite', 'ask', 'writeRule'];
export const OWN_USES: readonly Use[] = ['summaries', 'detection', 'waitingOn', 'morningBrief'];

export interface IntelligenceSettings {
  engine: 'localServer' | 'off';
  serverAddress: string;
  model: string;
  writesSummaries: boolean;
  suggestsReplies: boolean;
  writingInstructions: string;
  [other: string]: unknown;
}

export interface CloudStatus {
  provider: string | null;
  hasKey: boolean;
  hasSavedKey: boolean;
  custom: { name: string; address: string; host: string } | null;
  model: string;
  defaultModel: string;
  modelOnItsOwn: string;
  defaultModelOnItsOwn: string;
  models: { id: string; name: string }[];
  allowed: string[];
  onItsOwn: string[];
  agreed: string[];
  excludedAccounts: string[];
  dailyLimit: number;
}

export interface IntelligenceStatus {
  settings: IntelligenceSettings;
  cloud: CloudStatus | null;
  // The cloud provider's last failure, beside "cloud".
  problem: string | null;
  engineAvailable: boolean;
  uses: { use: string; writer: string | null }[];
  presets: { name: string; address: string }[];
  [other: string]: unknown;
}

// The six fields that "cloud.setAccess" takes, always sent together.
export interface CloudAccess {
  model: string;
  modelOnItsOwn: string;
  allowed: string[];
  onItsOwn: string[];
  excludedAccounts: string[];
  dailyLimit: number;
}

export interface Insights {
  threadId?: string;
  oneLine: string | null;
  bullets: string[];
  suggestedReplies: string[];
  writer: string | null;
  isCurrent?: boolean;
}

export interface BriefLine {
  text: string;
  threadIds: string[];
}

export interface Brief {
  state: 'notWritten' | 'ready' | 'failed' | 'unavailable';
  writer?: string | null;
  lines?: BriefLine[];
  writtenAtMs?: number;
}

export type SectionKind = 'needsReply' | 'waitingOn' | 'meetings' | 'deadlines' | 'parcels';

export interface TodaySection {
  kind: SectionKind;
  threads: ThreadSummary[];
  items: DetectedItem[];
  itemThreadIds: string[];
  total: number;
}

export interface Trip {
  id: string;
  title: string;
  startMs: number;
  endMs: number;
  items: DetectedItem[];
  threadIds: string[];
}

export interface TodayRecord {
  sections: TodaySection[];
  trips: Trip[];
  summary: Brief;
  builtAtMs?: number;
}

export interface ModelTest {
  model: string;
  seconds: number | null;
}

export interface AskSource {
  index: number;
  threadId: string;
  subject: string;
  from: string;
  dateMs: number;
}

export interface AskView {
  answer: { state: 'written' | 'nothingFound' | 'unavailable' | 'failed'; text?: string; citations?: number[]; isAnswered?: boolean; writer?: string | null; cloud?: string | null; reason?: string | null };
  sources: AskSource[];
}

// ---- Providers -------------------------------------------------------------------------------

export interface ProviderInfo {
  short: string;
  vendor: string;
  display: string;
  keyPage: string | null;
}

// Every provider but custom, with the page of its own console where keys are made.
export const PROVIDERS: readonly (readonly [id: string, short: string, vendor: string, display: string, keyPage: string])[] = [
  ['anthropic', 'Claude', 'Anthropic', 'Claude (Anthropic)', 'https://console.anthropic.com/settings/keys'],
  ['openAI', 'OpenAI', 'OpenAI', 'OpenAI', 'https://platform.openai.com/api-keys'],
  ['gemini', 'Gemini', 'Google', 'Gemini (Google)', 'https://aistudio.google.com/app/apikey'],
  ['mistral', 'Mistral', 'Mistral AI', 'Mistral', 'https://console.mistral.ai/api-keys'],
  ['deepSeek', 'DeepSeek', 'DeepSeek', 'DeepSeek', 'https://platform.deepseek.com/api_keys'],
];

export const CUSTOM_EXAMPLE_ADDRESS = 'https://ai.example.com/v1';

// The names of a provider; anything not known (custom, or a name this copy doesn't know) goes by
// the custom provider's name, else "Custom provider".
export function providerInfo(provider: string | null | undefined, custom?: { name?: string | null; host?: string | null } | null): ProviderInfo {
  const known = PROVIDERS.find(([id]) => id === provider);
  if (known) return { short: known[1], vendor: known[2], display: known[3], keyPage: known[4] };
  const name = (typeof custom?.name === 'string' && custom.name.trim()) || t('Custom provider');
  const host = typeof custom?.host === 'string' ? custom.host.trim() : '';
  return { short: name, vendor: name, display: host ? `${name} (${host})` : name, keyPage: null };
}

// A writer's label: a cloud writer by its short name, the local server "On this PC".
export function writerLabel(writer: string, custom?: { name?: string | null; host?: string | null } | null): string {
  return writer === 'modelServer' ? t('On this PC') : providerInfo(writer, custom).short;
}

// ---- Isolating outside text ------------------------------------------------------------------

const BIDI = /[\u0590-\u08ff\u200e\u200f\u202a-\u202e\u2066-\u2069\ufb1d-\ufdff\ufe70-\ufeff]/;

// Text from outside placed inside one of our sentences: a name holding right-to-left letters or
// direction controls is wrapped in an isolate, so it can't reorder the words around it.
export function isolate(text: string): string {
  return BIDI.test(text) ? `\u2068${text}\u2069` : text;
}

// ---- The morning-brief notice ----------------------------------------------------------------

const COUNT_TEXTS = [
  ['needsReply', '%lld need a reply'],
  ['meetings', '%lld meetings today'],
  ['deadlines', '%lld deadlines this week'],
  ['waitingOn', 'waiting on %lld'],
  ['parcels', '%lld parcels arriving'],
  ['trips', '%lld trips coming up'],
] as const;

export function briefNoticeText(event: { written?: unknown; counts?: unknown }): string {
  const written = typeof event.written === 'string' ? event.written.trim() : '';
  if (written) return t('Your Morning brief: %@', written);
  const counts = (event.counts && typeof event.counts === 'object' ? event.counts : {}) as Record<string, unknown>;
  const parts = COUNT_TEXTS.flatMap(([key, text]) => {
    const n = counts[key];
    return typeof n === 'number' && Number.isFinite(n) && n > 0 ? [t(text, Math.floor(n))] : [];
  });
  return parts.length ? t('Your Morning brief: %@', parts.join(' · ')) : t('Your Morning brief');
}

// ---- Today -----------------------------------------------------------------------------------

export const SECTION_TITLES = {
  needsReply: ['Needs a reply', 'reply'],
  waitingOn: ['Waiting on', 'hourglass'],
  meetings: ["Today's meetings", 'calendar'],
  deadlines: ['Upcoming deadlines', 'list'],
  parcels: ['Parcels arriving', 'archive'],
} as const satisfies Record<SectionKind, readonly [title: string, icon: string]>;

export function itemIcon(kind: string): string {
  switch (kind) {
    case 'task':
      return 'list';
    case 'delivery':
      return 'archive';
    case 'flight':
    case 'train':
      return 'send';
    case 'stay':
      return 'tray';
    default:
      return 'calendar';
  }
}

// The part of an item's detail after its time: for flights and trains the detail with the route,
// for deliveries the first detail that isn't the tracking number, for others the location.
export function itemDetailExtra(item: Pick<DetectedItem, 'kind' | 'details' | 'location'>): string | null {
  const details = Array.isArray(item.details) ? item.details.filter((d): d is string => typeof d === 'string') : [];
  if (item.kind === 'flight' || item.kind === 'train') return details.find((d) => d.includes('→')) ?? null;
  if (item.kind === 'delivery') return details.find((d) => !d.startsWith('Tracking ')) ?? null;
  return typeof item.location === 'string' && item.location.trim() ? item.location : null;
}

// Formatters are made once per locale and form: Today formats hundreds of dates at a time.
const formatters = new Map<string, Intl.DateTimeFormat>();
const dateFormat = (options: Intl.DateTimeFormatOptions, at: number) => {
  try {
    const locale = formattingLocaleNow();
    const key = `${locale}|${JSON.stringify(options)}`;
    let format = formatters.get(key);
    if (!format) formatters.set(key, (format = new Intl.DateTimeFormat(locale, options)));
    return format.format(new Date(at));
  } catch {
    return new Date(at).toDateString();
  }
};

export const longDay = (at: number) => dateFormat({ weekday: 'long', day: 'numeric', month: 'long' }, at);
export const shortDate = (at: number) => dateFormat({ day: 'numeric', month: 'short', year: 'numeric' }, at);

// A trip's dates: short weekday, day and short month; the end only when it reads differently.
export function tripDates(startMs: number, endMs: number): string {
  const part = (at: number) => dateFormat({ weekday: 'short', day: 'numeric', month: 'short' }, at);
  const start = part(startMs);
  const end = part(endMs);
  return start === end || !Number.isFinite(endMs) ? start : `${start} – ${end}`;
}

// ---- Ask your mailbox ------------------------------------------------------------------------

// The sources an answer shows: those it cites, when any citation names a listed source, else all
// of them (the closest emails). Citations are looked up by the sources' own numbers, so numbers
// out of range and repeats show nothing more.
export function shownSources(view: AskView): { sources: AskSource[]; heading: 'Sources' | 'Closest emails' } {
  const sources = Array.isArray(view.sources) ? view.sources : [];
  const answer = view.answer;
  const answered = answer?.state === 'written' && answer.isAnswered === true;
  const citations = answer?.state === 'written' && Array.isArray(answer.citations) ? answer.citations : [];
  if (citations.length === 0) return { sources, heading: answered ? 'Sources' : 'Closest emails' };
  const wanted = new Set(citations.slice(0, 10_000).filter((n) => typeof n === 'number'));
  const cited = sources.filter((s) => wanted.has(s.index));
  if (cited.length === 0) return { sources, heading: 'Closest emails' };
  return { sources: cited, heading: answered ? 'Sources' : 'Closest emails' };
}

export function answerText(answer: AskView['answer'], cloudName: (provider: string) => string): string {
  switch (answer?.state) {
    case 'written':
      return typeof answer.text === 'string' ? answer.text : '';
    case 'nothingFound':
      return answer.cloud ? t('I couldn\'t find any email about that in the mail %@ may read.', cloudName(answer.cloud)) : t("I couldn't find any email about that.");
    case 'unavailable':
      return t("Here are the emails that best match. (Answers need a model server on this computer, or a cloud model you've allowed.)");
    default:
      return typeof answer?.reason === 'string' && answer.reason.trim() ? t('%@ These emails match.', answer.reason) : t("I couldn't write an answer, but these emails match.");
  }
}
