import { parseHtml } from '../editing/sanitize';
import { plainToHtml, textToHtml } from '../editing/text';
import { renderMarkdown } from '../editing/markdown';
import { backendText } from '../i18n/backend';
import { t } from '../i18n/language';
import type { Draft, Template } from './types';

// Facts about one draft that the controller and the composer share.

export const isReply = (d: Draft) => d.replyThreadId !== null;
export const isForward = (d: Draft) => /data-quillmarch-own\s*=\s*["']?forward/i.test(d.quotedHtml ?? '');

export function tabTitle(d: Draft): string {
  if (isForward(d)) return t('Forward');
  return isReply(d) ? t('Reply') : t('New message');
}

// No recipient, subject, attachment or own words: the signature, the quoted message and the
// program's own reply header do not count.
export function isEmptyDraft(d: Draft): boolean {
  if (d.to.length || d.cc.length || d.bcc.length || d.subject.trim() !== '' || d.attachments.length) return false;
  if (d.format === 'markdown' && (d.markdownSource ?? '').trim() !== '') return false;
  const body = parseHtml(d.body).body;
  body.querySelectorAll('div.quillmarch-signature, blockquote, [data-quillmarch-own]').forEach((e) => e.remove());
  return (body.textContent ?? '').replace(/[\s\u00a0]+/g, '') === '' && !body.querySelector('img');
}

// Suggested replies go before the draft's own body: as paragraphs, or in Markdown as source.
export function withTextBefore(d: Draft, text: string): Draft {
  if (d.format === 'markdown') {
    const source = `${text}\n\n${d.markdownSource ?? ''}`;
    return { ...d, markdownSource: source, body: renderMarkdown(source) };
  }
  return { ...d, body: (d.isPlainText ? plainToHtml(text) : textToHtml(text)) + d.body };
}

const html = (lines: string[]) =>
  lines.map((l) => (l === '' ? '<div><br></div>' : `<div>${l.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')}</div>`)).join('');

// The starters the back end offers until the user changes them; shown in the interface's
// language while they still match the English originals.
const STARTER_LINES: Record<string, string[]> = {
  'starter-got-it': ["Thanks for your message. I'll look into it and get back to you by [day]."],
  'starter-follow-up': ['Thanks for your time today. A quick summary:', '', '• [What we agreed]', '• [Who does what, by when]', '', 'Let me know if I missed anything.'],
  'starter-away': ["I'm away until [date], with little access to email. For anything urgent, please write to [name] at [address]."],
  'starter-introduction': ["I'd like to introduce you to [name], who [why they should talk]. I'll let you two take it from here."],
  'starter-reminder': ['Just checking in on my message below. Could you let me know by [day]?'],
};

export const STARTERS: Template[] = [
  { id: 'starter-got-it', name: 'Got it, will reply soon', subject: '' },
  { id: 'starter-follow-up', name: 'Meeting follow-up', subject: 'Follow-up: [meeting]' },
  { id: 'starter-away', name: 'Away from email', subject: 'Away until [date]' },
  { id: 'starter-introduction', name: 'Introduction', subject: 'Introduction: [name] and [name]' },
  { id: 'starter-reminder', name: 'Gentle reminder', subject: '' },
].map((s) => ({ ...s, bodyHtml: html(STARTER_LINES[s.id]!) }));

export function translateStarters(templates: Template[]): Template[] {
  return templates.map((tpl) => {
    const starter = STARTERS.find((s) => s.id === tpl.id);
    if (!starter || starter.name !== tpl.name || starter.subject !== tpl.subject || starter.bodyHtml !== tpl.bodyHtml) return tpl;
    return {
      ...tpl,
      name: backendText(starter.name),
      subject: starter.subject === '' ? '' : backendText(starter.subject),
      bodyHtml: html(STARTER_LINES[tpl.id]!.map((l) => (l === '' ? '' : backendText(l)))),
    };
  });
}
