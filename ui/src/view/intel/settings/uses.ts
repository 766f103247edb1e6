import type { Use } from '../../../intel/model';

// The title, detail and icon of each use, as its switch and consent sheet show them.
export const USE_TEXTS = {
  summarize: ['Summarize', 'Reads: this conversation, up to 9,000 characters. Writes: a summary, key points and replies.', 'summarize'],
  draft: ['Draft with AI', 'Reads: your description and, for a reply, that conversation. Writes: a draft you check.', 'sparkle'],
  rewrite: ['Rewrite', 'Reads: your draft or the selection. Writes: a new version of it.', 'wand'],
  ask: ['Ask your mailbox', 'Reads: your question and up to 6 matching emails, with attachment text. Writes: an answer.', 'search'],
  writeRule: ['Write Rule', 'Reads: your description, and your folder and category names. Writes: a rule you check.', 'filter'],
  summaries: ['Summaries and suggested replies', 'Reads: each new message, whether or not you open it. Writes: a summary and replies.', 'list'],
  detection: ['Meetings, tasks, travel and parcels', 'Reads: each new message. Writes: what it finds, for Today.', 'calendar'],
  waitingOn: ['Waiting On', 'Reads: mail you send. Writes: whether it waits on an answer.', 'hourglass'],
  morningBrief: ['Morning brief', 'Reads: the mail since yesterday that needs you most. Writes: the brief.', 'sun'],
} as const satisfies Record<Use, readonly [title: string, detail: string, icon: string]>;
