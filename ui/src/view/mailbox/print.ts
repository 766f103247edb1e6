import type { Bridge } from '../../bridge/backend';
import { formattingLocaleNow, t } from '../../i18n/language';
import type { MailboxState, Person, ThreadRecord } from '../../mailbox/state';

export interface PrintRecord {
  subject: string;
  csp: string;
  stylesheet: string;
  messages: { messageId: string; designed: boolean; content: string }[];
}

const escapeHtml = (text: string) => text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!);
const person = (p: Person) => (p.name.trim() ? `${p.name} <${p.address}>` : p.address);

// Each message's content sits in an element of its own (the root of the scope of its style
// sheets, which the back end scopes to their parent element), inside a box that paints nothing
// outside itself and holds what the message positions: the message's CSS can't reach the header
// above it, and a fixed or sticky box of the message stays in the message (not over the header,
// not repeated on every printed page). The box is outside the scope, so no rule of the message
// reaches it.
const PAGE_RULES = '.quillmarch-print-body { contain: paint; }';

// The document that is printed: the record's policy and style sheet, then per message a header
// (the subject line above the first) and the message's content.
export function printDocument(record: PrintRecord, thread: ThreadRecord): string {
  const subject = record.subject.trim() || t('(No subject)');
  const date = new Intl.DateTimeFormat(formattingLocaleNow(), { dateStyle: 'long', timeStyle: 'short' });
  const sections = record.messages.map((printed, i) => {
    const m = thread.messages.find((x) => x.id === printed.messageId);
    const lines: string[] = [];
    if (m) {
      const line = (label: 'From' | 'To' | 'Cc' | 'Date' | 'Attachments', value: string) => `<b>${escapeHtml(t(label))}: </b>${escapeHtml(value)}`;
      lines.push(line('From', person(m.from)));
      if (m.to.length) lines.push(line('To', m.to.map(person).join(', ')));
      if (m.cc.length) lines.push(line('Cc', m.cc.map(person).join(', ')));
      lines.push(line('Date', date.format(m.dateMs)));
      const files = m.attachments.filter((a) => !a.isInline).map((a) => a.filename);
      if (files.length) lines.push(line('Attachments', files.join(', ')));
    }
    const head = (i === 0 ? `<div class="quillmarch-print-subject">${escapeHtml(subject)}</div>` : '') + lines.join('<br>');
    return `<section class="quillmarch-print-message ${printed.designed ? 'designed' : 'plain'}"><header class="quillmarch-print">${head}</header><div class="quillmarch-print-body"><div class="quillmarch-print-content">${printed.content}</div></div></section>`;
  });
  return (
    '<!doctype html><html><head><meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="${escapeHtml(record.csp)}">` +
    '<meta name="referrer" content="no-referrer">' +
    `<title>${escapeHtml(subject)}</title>` +
    `<style>${record.stylesheet.replace(/<\//g, '<\\/')}</style><style>${PAGE_RULES}</style></head><body>${sections.join('')}</body></html>`
  );
}

const PICTURES_WAIT_MS = 20_000;

// Prints in a hidden frame; waits for its pictures (at most 20 seconds) before the print dialog.
// The desktop shell prints the page itself, in a print view of its own that waits for the pictures
// the same way: WebKitGTK hands a frame's print to the window only after the frame is gone.
export async function printThread(bridge: Bridge, state: MailboxState, threadId: string, messageId?: string): Promise<void> {
  const record = await bridge.call<PrintRecord>('thread.print', messageId ? { threadId, messageId } : { threadId });
  const thread = state.thread?.id === threadId ? state.thread : await bridge.call<ThreadRecord>('thread.open', { id: threadId });
  document.querySelector('iframe.print-frame')?.remove();
  if (bridge.canPrint) {
    await bridge.print(printDocument(record, thread));
    return;
  }
  const frame = document.createElement('iframe');
  frame.className = 'print-frame';
  frame.setAttribute('sandbox', 'allow-same-origin allow-modals');
  frame.setAttribute('referrerpolicy', 'no-referrer');
  frame.tabIndex = -1;
  frame.setAttribute('aria-hidden', 'true');
  frame.style.cssText = 'position:fixed;width:0;height:0;border:0;visibility:hidden';
  const loaded = new Promise<void>((done) => frame.addEventListener('load', () => done(), { once: true }));
  frame.srcdoc = printDocument(record, thread);
  document.body.appendChild(frame);
  await loaded;
  const doc = frame.contentDocument;
  const pictures = [...(doc?.images ?? [])].filter((img) => !img.complete);
  await Promise.race([
    Promise.all(
      pictures.map(
        (img) =>
          new Promise((done) => {
            img.addEventListener('load', done, { once: true });
            img.addEventListener('error', done, { once: true });
          }),
      ),
    ),
    new Promise((done) => setTimeout(done, PICTURES_WAIT_MS)),
  ]);
  try {
    frame.contentWindow?.print();
  } finally {
    frame.remove();
  }
}
