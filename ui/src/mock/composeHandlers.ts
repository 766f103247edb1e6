import type { AppEvent } from '../bridge/backend';
import type { ComposeSettings, Draft, SendIssue, Template } from '../compose/types';
import { STARTERS } from '../compose/drafts';
import type { MockMail } from './mailHandlers';
import type { MockOptions } from './options';

// The simulated back end's composing: drafts of every start kind, saving, attaching (with the back
// end's refusals), scripted checks, sending on a clock with undo and scheduling, the outbox
// events, templates, contacts, compose settings, and model drafting streamed step by step.

type Handler = (args: unknown) => unknown;
type Args = Record<string, any>;

const fail = (message: string): never => {
  throw { message, help: null };
};

export const SEND_STEP_MS = 300;

export class MockCompose {
  drafts = new Map<string, Draft>();
  // What "compose.checks" answers next (the screens script it).
  checks: SendIssue[] = [];
  settings: ComposeSettings = { undoSendSeconds: 10, checksOff: [], replyAllLimit: 5, quietCount: 0 };
  templates: Template[] = STARTERS.map((s) => ({ ...s }));
  contacts = [
    { name: 'Ben Carter', address: 'ben@example.com' },
    { name: 'Bea Ortiz', address: 'bea@example.org' },
    { name: 'Chloé Martin', address: 'chloe@example.com' },
  ];
  // Drafts an outside assistant saved: draft id → its client and the addresses never written to.
  marks = new Map<string, { client: string; neverWrittenTo: string[] }>();
  // While set, every send attempt fails with this message and is tried again on the send clock.
  offline: string | null = null;
  sent: Draft[] = [];
  rewriteStyle: string | null = null;
  private counter = 0;
  private readonly timers = new Map<string, ReturnType<typeof setTimeout>>();
  private readonly cancelled = new Set<string>();

  constructor(private readonly mail: MockMail, private readonly options: MockOptions, private readonly emit: (event: AppEvent) => void) {}

  newDraft(fields: Partial<Draft>): Draft {
    const account = this.mail.accounts[0];
    const identity = this.mail.identities.find((i) => i.accountId === account?.id && i.isDefault) ?? this.mail.identities[0];
    const signature = identity?.signatureHtml ? `<div><br></div><div class="quillmarch-signature">${identity.signatureHtml}</div>` : '';
    const draft: Draft = {
      id: `draft-${++this.counter}`, accountId: account?.id ?? '', identityId: identity?.id ?? '', to: [], cc: [], bcc: [], subject: '',
      body: `<div><br></div>${signature}`, format: 'rich', isPlainText: false, markdownSource: null, quotedHtml: null, attachments: [],
      replyThreadId: null, remindIfNoReplyByMs: null, state: 'editing', initialField: 'to', sendAtMs: null, lastError: null, ...fields,
    };
    this.drafts.set(draft.id, draft);
    return draft;
  }

  start(a: Args): Draft {
    const kind = String(a.kind);
    if (kind === 'new' || kind === 'mailto' || kind === 'share') {
      if (typeof a.mailto === 'string' && a.mailto !== '') return this.newDraft(fromMailto(a.mailto));
      if (typeof a.share === 'string' && a.share !== '') return this.newDraft({ subject: 'Shared file', initialField: 'to' });
      return this.newDraft({});
    }
    const thread = this.mail.threads.find((t) => t.id === a.threadId) ?? fail('This conversation is no longer here.');
    const message = thread.messages.find((m) => m.id === a.messageId) ?? thread.messages[thread.messages.length - 1]!;
    if (kind === 'sendAgain') {
      const draft = this.newDraft({ subject: thread.subject, to: message.to, body: `<div>${message.snippet}</div>`, replyThreadId: thread.id, initialField: 'body' });
      return draft;
    }
    const re = (prefix: string) => (thread.subject.toLowerCase().startsWith(prefix.toLowerCase()) ? thread.subject : `${prefix} ${thread.subject}`);
    const quote = `<p data-quillmarch-own="${kind === 'forward' ? 'forward' : 'reply'}">${kind === 'forward' ? 'Forwarded message' : `${message.from.name} wrote:`}</p>${message.html}`;
    if (kind === 'forward')
      return this.newDraft({ subject: re('Fwd:'), quotedHtml: quote, initialField: 'to', attachments: message.attachments.filter((x) => !x.isInline).map((x) => ({ id: `${x.id}-fwd`, filename: x.filename, mimeType: x.mimeType, size: x.size, contentId: null })) });
    const to = message.isFromMe ? message.to : [message.from];
    const cc = kind === 'replyAll' ? message.cc : [];
    return this.newDraft({ subject: re('Re:'), to, cc, quotedHtml: quote, replyThreadId: thread.id, initialField: 'body' });
  }

  send(a: Args) {
    const draft = { ...(a.draft as Draft) };
    draft.attachments = keptAttachments(this.drafts.get(draft.id), draft, a.shownAttachments);
    this.drafts.set(draft.id, draft);
    const scheduled = typeof a.sendAtMs === 'number';
    const sendAtMs = scheduled ? (a.sendAtMs as number) : Date.now() + this.settings.undoSendSeconds * 1000;
    let archive: unknown = null;
    if (a.archiveThread === true && draft.replyThreadId) {
      const thread = this.mail.threads.find((t) => t.id === draft.replyThreadId);
      if (thread && thread.role === 'inbox') archive = this.mail.move({ threadIds: [thread.id], to: { kind: 'archive' } });
    }
    draft.state = 'queued';
    draft.sendAtMs = sendAtMs;
    this.mail.outbox = this.mail.outbox.filter((i) => i.draftId !== draft.id);
    this.mail.outbox.push({
      draftId: draft.id, accountId: draft.accountId, threadId: draft.replyThreadId, subject: draft.subject, to: draft.to, state: 'queued',
      sendAtMs, sendAttempts: 0, lastError: null, preview: draft.body.replace(/<[^>]*>/g, ' ').replace(/\s+/g, ' ').trim().slice(0, 120),
    });
    this.emit({ kind: 'outboxChanged' });
    this.arm(draft.id, sendAtMs - Date.now());
    return { scheduled, sendAtMs, draftId: draft.id, archive };
  }

  private arm(draftId: string, inMs: number): void {
    clearTimeout(this.timers.get(draftId));
    this.timers.set(draftId, setTimeout(() => this.attempt(draftId), Math.max(0, inMs)));
  }

  private attempt(draftId: string): void {
    this.timers.delete(draftId);
    const item = this.mail.outbox.find((i) => i.draftId === draftId);
    if (!item) return;
    if (this.offline !== null) {
      item.sendAttempts++;
      item.lastError = this.offline;
      item.sendAtMs = Date.now() + 5000;
      this.emit({ kind: 'sendWaiting', draftId, message: this.offline, announce: item.sendAttempts >= 2 });
      this.emit({ kind: 'outboxChanged' });
      this.arm(draftId, 5000);
      return;
    }
    item.state = 'sending';
    this.emit({ kind: 'outboxChanged' });
    this.timers.set(draftId, setTimeout(() => {
      this.timers.delete(draftId);
      this.mail.outbox = this.mail.outbox.filter((i) => i.draftId !== draftId);
      const draft = this.drafts.get(draftId);
      if (draft) {
        this.sent.push({ ...draft, state: 'sent' });
        this.drafts.delete(draftId);
      }
      this.emit({ kind: 'sent', draftId });
      this.emit({ kind: 'outboxChanged' });
    }, SEND_STEP_MS));
  }

  undoSend(id: string): Draft | null {
    const at = this.mail.outbox.findIndex((i) => i.draftId === id && i.state !== 'sending');
    if (at < 0) return null;
    this.mail.outbox.splice(at, 1);
    clearTimeout(this.timers.get(id));
    this.timers.delete(id);
    const draft = this.drafts.get(id) ?? this.newDraft({ subject: 'Recovered draft' });
    const back = { ...draft, id, state: 'editing' as const, sendAtMs: null };
    this.drafts.set(id, back);
    this.emit({ kind: 'outboxChanged' });
    return back;
  }

  retry(id: string): null {
    const item = this.mail.outbox.find((i) => i.draftId === id);
    if (item) {
      item.state = 'queued';
      item.sendAtMs = Date.now();
      this.arm(id, 0);
    }
    return null;
  }

  // Streams a body in three steps (draftStepMs apart), the subject with the first for a new message.
  draft(a: Args): null {
    const requestId = String(a.requestId);
    // As the back end does, the model's own sign-off is left out when the writer's signature follows.
    const closing = a.signsOff === false ? '' : '\n\nThanks';
    const steps = ['Hi Ben,', 'Hi Ben,\n\nCould we move the review to **3 pm**?', `Hi Ben,\n\nCould we move the review to **3 pm**? Thursday works otherwise.${closing}`];
    const step = this.options.draftStepMs ?? 60;
    steps.forEach((body, i) =>
      setTimeout(() => {
        if (this.cancelled.has(requestId)) return;
        this.emit({ kind: 'aiDraft', requestId, subject: a.threadId ? '' : 'Moving the review', body, finished: i === steps.length - 1, error: null });
      }, step * (i + 1)),
    );
    return null;
  }

  cancel(requestId: string): null {
    this.cancelled.add(requestId);
    return null;
  }
}

// The window's files, then, as the back end keeps them, the stored files it doesn't list and was
// never shown (attached by another caller since it read the draft) when it names those it was.
function keptAttachments(stored: Draft | undefined, window: Draft, shown: unknown): Draft['attachments'] {
  if (!stored || !Array.isArray(shown)) return window.attachments;
  const known = new Set([...shown, ...window.attachments.map((x) => x.id)]);
  return [...window.attachments, ...stored.attachments.filter((x) => !known.has(x.id))];
}

// The fields a mailto: link fills in. Everything lands in recipients, subject or body text;
// nothing becomes a header of its own, and line breaks stay inside the body.
export function fromMailto(url: string): Partial<Draft> {
  const person = (address: string) => ({ name: '', address: address.trim() });
  const split = (text: string) => text.split(/[,;\r\n]+/).map((s) => s.trim()).filter((s) => s !== '').map(person);
  const decode = (text: string) => {
    try {
      return decodeURIComponent(text.replace(/\+/g, '%20'));
    } catch {
      return text;
    }
  };
  const rest = url.replace(/^mailto:/i, '');
  const [path, query = ''] = rest.split('?', 2) as [string, string?];
  const fields: Partial<Draft> = { to: split(decode(path)), cc: [], bcc: [] };
  for (const pair of query.split('&')) {
    const [rawKey, rawValue = ''] = pair.split('=', 2) as [string, string?];
    const key = decode(rawKey).toLowerCase();
    const value = decode(rawValue);
    if (key === 'to') fields.to = [...fields.to!, ...split(value)];
    else if (key === 'cc') fields.cc = split(value);
    else if (key === 'bcc') fields.bcc = split(value);
    else if (key === 'subject') fields.subject = value.replace(/[\r\n]+/g, ' ');
    else if (key === 'body') fields.body = value.split(/\r\n?|\n/).map((l) => `<div>${l.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;') || '<br>'}</div>`).join('');
  }
  fields.initialField = fields.to!.length ? (fields.subject ? 'body' : 'subject') : 'to';
  return fields;
}

export function composeHandlers(mail: MockMail, compose: MockCompose): Record<string, Handler> {
  const a = (args: unknown) => (args ?? {}) as Args;
  return {
    'compose.start': (args) => compose.start(a(args)),
    'compose.open': (args) => compose.drafts.get(String(a(args).id)) ?? fail('This draft is no longer here.'),
    'compose.save': (args) => {
      const draft = a(args).draft as Draft;
      if (!draft?.id) fail('compose.save: missing field `draft`');
      compose.drafts.set(draft.id, { ...draft, attachments: keptAttachments(compose.drafts.get(draft.id), draft, a(args).shownAttachments) });
      return null;
    },
    'compose.discard': (args) => {
      const id = String(a(args).id);
      compose.drafts.delete(id);
      mail.outbox = mail.outbox.filter((i) => i.draftId !== id);
      return null;
    },
    'compose.attach': (args) => {
      const x = a(args);
      const draft = compose.drafts.get(String(x.draftId)) ?? fail('This draft is no longer here.');
      const data = String(x.dataBase64 ?? '');
      if (data === '' || !/^[A-Za-z0-9+/]*={0,2}$/.test(data)) fail("This file couldn't be read.");
      const size = Math.floor((data.length * 3) / 4) - (data.endsWith('==') ? 2 : data.endsWith('=') ? 1 : 0);
      const attachment = {
        id: `att-${draft.id}-${draft.attachments.length + 1}`, filename: String(x.filename ?? '').trim() || 'Attachment',
        mimeType: String(x.mimeType ?? '').trim() || 'application/octet-stream', size, contentId: x.inline ? `cid-${draft.attachments.length + 1}@quillmarch` : null,
      };
      draft.attachments = [...draft.attachments, attachment];
      return attachment;
    },
    'compose.checks': () => compose.checks,
    'compose.quietChecks': () => {
      compose.settings = { ...compose.settings, quietCount: compose.settings.quietCount + 1 };
      return null;
    },
    'compose.send': (args) => compose.send(a(args)),
    'compose.undoSend': (args) => compose.undoSend(String(a(args).id)),
    'outbox.list': () => mail.outbox,
    'outbox.retry': (args) => compose.retry(String(a(args).id)),
    'templates.list': () => compose.templates,
    'templates.save': (args) => {
      const tpl = a(args) as Template;
      const id = tpl.id.trim() || `template-${compose.templates.length + 1}`;
      compose.templates = [...compose.templates.filter((x) => x.id !== id), { ...tpl, id, name: tpl.name.trim() }];
      return null;
    },
    'templates.delete': (args) => {
      compose.templates = compose.templates.filter((x) => x.id !== a(args).id);
      return null;
    },
    'contacts.search': (args) => {
      const text = String(a(args).text ?? '').toLowerCase();
      const limit = Number(a(args).limit ?? 6);
      return compose.contacts.filter((c) => c.name.toLowerCase().includes(text) || c.address.includes(text)).slice(0, limit);
    },
    'settings.compose': () => compose.settings,
    'settings.setCompose': (args) => {
      compose.settings = { ...(a(args) as ComposeSettings) };
      return null;
    },
    'reminders.remindAgain': () => null,
    'ai.draft': (args) => compose.draft(a(args)),
    'ai.cancelDraft': (args) => compose.cancel(String(a(args).requestId)),
    'ai.rewrite': (args) => {
      compose.rewriteStyle = String(a(args).style);
      return `${String(a(args).text).trim()} (${compose.rewriteStyle})`;
    },
    'assistants.mark': (args) => compose.marks.get(String(a(args).draftId)) ?? null,
    'intelligence.status': () => intelligenceStatus(compose),
  };
}

export function intelligenceStatus(compose: MockCompose & { writer?: string | null }) {
  const writer = compose.writer === undefined ? 'modelServer' : compose.writer;
  return {
    cloud: null, problem: null, engineAvailable: writer !== null, presets: [],
    settings: { engine: 'localServer', model: 'llama', serverAddress: 'http://127.0.0.1:11434', suggestsReplies: true, writesSummaries: true, writingInstructions: '' },
    uses: writer === null ? [] : ['draft', 'rewrite', 'summarize'].map((use) => ({ use, writer })),
  };
}
