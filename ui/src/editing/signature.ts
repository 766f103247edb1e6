import { htmlToText } from './text';
import { parseHtml, sanitize, sanitizeNode } from './sanitize';

// Where a signature sits in a body, and swapping it when the sending identity changes.

const comparable = (text: string) => text.replace(/\s+/g, ' ').trim().toLowerCase();

// Rich bodies: the first div with the class quillmarch-signature is the signature block. It is
// replaced only while it still reads as the old signature; a body without one gets the new one
// appended.
export function replaceSignature(bodyHtml: string, oldSignatureHtml: string, newSignatureHtml: string): string {
  const doc = parseHtml(bodyHtml);
  const block = doc.body.querySelector('div.quillmarch-signature');
  const fresh = sanitize(newSignatureHtml, true);
  const empty = newSignatureHtml.trim() === '';
  if (block) {
    const old = parseHtml(oldSignatureHtml).body.textContent ?? '';
    if (comparable(block.textContent ?? '') !== comparable(old)) return bodyHtml;
    if (empty) block.remove();
    else block.innerHTML = fresh;
    return sanitizeNode(doc.body, true);
  }
  if (empty) return bodyHtml;
  return `${bodyHtml}<div class="quillmarch-signature">${fresh}</div>`;
}

export const signatureText = (signatureHtml: string) => htmlToText(signatureHtml);
const hasPicture = (signatureHtml: string) => /<img\b/i.test(signatureHtml);

const signatureLines = (text: string) => text.split('\n').map((l) => l.replace(/^[ \t]+|[ \t]+$/g, '')).filter((l) => l !== '');

// The span of a text body that holds the signature's lines in a row (the last such place), as
// character offsets, or null.
export function findTextSignature(body: string, signature: string): { start: number; end: number } | null {
  const wanted = signatureLines(signature);
  if (wanted.length === 0) return null;
  const lines = body.split('\n');
  const starts: number[] = [];
  let offset = 0;
  for (const line of lines) {
    starts.push(offset);
    offset += line.length + 1;
  }
  const trim = (l: string) => l.replace(/^[ \t]+|[ \t]+$/g, '');
  for (let s = lines.length - wanted.length; s >= 0; s--) {
    let match = true;
    for (let k = 0; k < wanted.length && match; k++) match = trim(lines[s + k]!) === wanted[k];
    if (match) {
      const last = s + wanted.length - 1;
      return { start: starts[s]!, end: starts[last]! + lines[last]!.length };
    }
  }
  return null;
}

// Text bodies: the old signature's lines are replaced by the new signature's text; a body whose
// old signature was edited is left alone; a body without one gets the new one appended.
export function replaceTextSignature(body: string, oldSignatureHtml: string, newSignatureHtml: string): string {
  const oldText = signatureText(oldSignatureHtml);
  const newText = signatureText(newSignatureHtml);
  if (signatureLines(oldText).length > 0) {
    const span = findTextSignature(body, oldText);
    if (!span) return body;
    if (newText === '') return body.slice(0, span.start).replace(/\s+$/, '') + body.slice(span.end);
    return body.slice(0, span.start) + newText + body.slice(span.end);
  }
  if (newText === '' && !hasPicture(newSignatureHtml)) return body;
  return body + (body === '' || body.endsWith('\n') ? '' : '\n') + newText;
}

export function textBeforeSignature(body: string, signatureHtml: string): string {
  const span = findTextSignature(body, signatureText(signatureHtml));
  return span ? body.slice(0, span.start) : body;
}

export function putBeforeSignature(body: string, signatureHtml: string, text: string): string {
  const span = findTextSignature(body, signatureText(signatureHtml));
  const head = text.replace(/\s+$/, '');
  return span ? `${head}\n\n${body.slice(span.start)}` : head;
}
