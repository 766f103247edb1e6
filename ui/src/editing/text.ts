import { escapeAttribute, escapeText } from './sanitize';

// Conversions between text and HTML for the editors. htmlToText is a single pass over the text
// (no HTML parser), so it stays linear on any input, crafted or not.

const lines = (text: string) => text.replace(/\r\n?/g, '\n');

// Pasted plain text and suggested replies: paragraphs at two or more line breaks, line breaks
// inside a paragraph as br.
export function textToHtml(text: string): string {
  const parts = lines(text).split(/\n{2,}/).filter((p) => p !== '');
  return parts.map((p) => `<div>${escapeAttribute(p).replace(/\n/g, '<br>')}</div>`).join('');
}

// The plain-text body: the same paragraphs, only &, < and > escaped; one part is kept even when
// it is empty.
export function plainToHtml(text: string): string {
  let parts = lines(text).split(/\n{2,}/);
  if (parts.length > 1) parts = parts.filter((p) => p !== '');
  if (parts.length === 0) parts = [''];
  return parts.map((p) => `<div>${escapeText(p).replace(/\n/g, '<br>')}</div>`).join('');
}

const BLOCK_ENDS = new Set(['p', 'div', 'tr', 'li', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'table', 'blockquote']);
const INLINE = new Set(['a', 'abbr', 'b', 'big', 'code', 'del', 'em', 'font', 'i', 'ins', 'mark', 's', 'small', 'span', 'strike', 'strong', 'sub', 'sup', 'tt', 'u']);
const SKIPPED = new Set(['head', 'style', 'script', 'title']);
const NAMED: Record<string, string> = {
  nbsp: '\u00a0', amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", rsquo: '\u2019', lsquo: '\u2018',
  rdquo: '\u201d', ldquo: '\u201c', mdash: '\u2014', ndash: '\u2013', hellip: '\u2026', zwnj: '', zwj: '',
};

function decodeEntities(text: string): string {
  return text.replace(/&(#[0-9]+|#[xX][0-9a-fA-F]+|[a-zA-Z]+);/g, (whole, body: string) => {
    if (body[0] !== '#') return NAMED[body] ?? whole;
    const digits = body[1] === 'x' || body[1] === 'X' ? body.slice(2) : body.slice(1);
    if (digits.length > 8) return '';
    const code = parseInt(digits, body[1] === 'x' || body[1] === 'X' ? 16 : 10);
    if (code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return '';
    return String.fromCodePoint(code);
  });
}

const TAG = /<(\/?)([a-zA-Z][a-zA-Z0-9]*)([^>]*)>/y;

export function htmlToText(html: string): string {
  let out = '';
  let i = 0;
  let textStart = 0;
  // Where the next ">" is: a tag can only run to it, and once none is left nothing is a tag.
  let nextGt = -2;
  // The closing tag of each skipped element, searched for at most once past any position.
  const closing = new Map<string, { from: number; at: number }>();
  const flush = (end: number) => {
    if (end > textStart) out += decodeEntities(html.slice(textStart, end));
  };
  while (i < html.length) {
    const lt = html.indexOf('<', i);
    if (lt < 0) break;
    i = lt;
    if (html.startsWith('<!--', i)) {
      flush(i);
      const end = html.indexOf('-->', i + 4);
      out += ' ';
      i = textStart = end < 0 ? html.length : end + 3;
      continue;
    }
    if (nextGt !== -1 && nextGt < i) nextGt = html.indexOf('>', i);
    TAG.lastIndex = i;
    const m = nextGt < 0 ? null : TAG.exec(html);
    if (!m) {
      i++;
      continue;
    }
    flush(i);
    const [whole, slash, rawName, attributes] = m;
    const name = rawName!.toLowerCase();
    i = textStart = i + whole.length;
    if (!slash && SKIPPED.has(name)) {
      let found = closing.get(name);
      if (!found || (found.at >= 0 && found.at < i) || (found.at < 0 && found.from > i)) {
        const re = new RegExp(`</${name}\\s*>`, 'gi');
        re.lastIndex = i;
        const hit = re.exec(html);
        found = { from: i, at: hit ? hit.index : -1 };
        closing.set(name, found);
      }
      out += ' ';
      if (found.at < 0) i = textStart = html.length;
      else i = textStart = html.indexOf('>', found.at) + 1;
      continue;
    }
    if (name === 'br') out += '\n';
    else if (slash && BLOCK_ENDS.has(name) && attributes!.trim() === '') out += '\n\n';
    else if (!INLINE.has(name)) out += ' ';
  }
  flush(html.length);
  const tidy = out.split('\n').map((line) => line.replace(/[ \t\u00a0]+/g, ' ').trim());
  const kept: string[] = [];
  for (const line of tidy) if (line !== '' || (kept.length > 0 && kept[kept.length - 1] !== '')) kept.push(line);
  return kept.join('\n').trim();
}
