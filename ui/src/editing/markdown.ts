// The Markdown subset of drafts and model text. Every step is a single pass (closing marks are
// found through precomputed or forward-only positions), so long runs of *, _, [ or ` stay linear.

const MAX_QUOTE_DEPTH = 32;

const escape = (text: string) =>
  text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

const WORD = /[\p{L}\p{M}\p{N}\p{Pc}\u200c\u200d]/u;

// ASCII letters, digits and "_" answered without a regular expression: this runs per character.
function isWordCode(code: number): boolean {
  return (code >= 48 && code <= 57) || (code >= 65 && code <= 90) || (code >= 97 && code <= 122) || code === 95;
}

function charBefore(s: string, i: number): string {
  if (i <= 0) return '';
  const low = s.charCodeAt(i - 1);
  if (low >= 0xdc00 && low <= 0xdfff && i >= 2) return s.slice(i - 2, i);
  return s[i - 1]!;
}
function charAt(s: string, i: number): string {
  if (i >= s.length) return '';
  return String.fromCodePoint(s.codePointAt(i)!);
}
const isWord = (c: string) => c !== '' && (c.charCodeAt(0) < 128 ? isWordCode(c.charCodeAt(0)) : WORD.test(c));

// Protected pieces (code spans, links) stand in the text as \u0000n\u0000 until the end.
class Pieces {
  readonly list: string[] = [];
  hold(html: string): string {
    this.list.push(html);
    return `\u0000${this.list.length - 1}\u0000`;
  }
  restore(text: string): string {
    return text.replace(/\u0000(\d+)\u0000/g, (_, n: string) => this.list[Number(n)] ?? '');
  }
}

function codeSpans(text: string, pieces: Pieces): string {
  let out = '';
  let i = 0;
  while (i < text.length) {
    const open = text.indexOf('`', i);
    if (open < 0) break;
    const close = text.indexOf('`', open + 1);
    if (close < 0) break;
    if (close === open + 1) {
      out += text.slice(i, open + 1);
      i = open + 1;
      continue;
    }
    out += text.slice(i, open) + pieces.hold(`<code>${text.slice(open + 1, close)}</code>`);
    i = close + 1;
  }
  return out + text.slice(i);
}

const LINK_START = /\[([^[\]]*)\]\((https:\/\/|http:\/\/|mailto:)/y;

function links(text: string, pieces: Pieces): string {
  let out = '';
  let i = 0;
  let from = 0;
  let nextParen = -2;
  let nextBlank = -2;
  const blank = /\s/g;
  while (i < text.length) {
    const open = text.indexOf('[', i);
    if (open < 0) break;
    LINK_START.lastIndex = open;
    const m = LINK_START.exec(text);
    i = open + 1;
    if (!m) continue;
    const addressStart = open + m[0].length - m[2]!.length;
    if (nextParen !== -1 && nextParen < addressStart) nextParen = text.indexOf(')', addressStart);
    if (nextParen < 0) continue;
    if (nextBlank !== -1 && nextBlank < addressStart) {
      blank.lastIndex = addressStart;
      nextBlank = blank.exec(text)?.index ?? -1;
    }
    if (nextBlank >= 0 && nextBlank < nextParen) continue;
    const address = text.slice(addressStart, nextParen);
    out += text.slice(from, open) + pieces.hold(`<a href="${address}">${m[1]}</a>`);
    i = from = nextParen + 1;
  }
  return out + text.slice(from);
}

function strong(text: string): string {
  let out = '';
  let i = 0;
  let from = 0;
  while (i < text.length) {
    const open = text.indexOf('**', i);
    if (open < 0) break;
    const close = text.indexOf('**', open + 2);
    if (close < 0) break;
    if (close === open + 2) {
      i = open + 1;
      continue;
    }
    out += text.slice(from, open) + `<strong>${text.slice(open + 2, close)}</strong>`;
    i = from = close + 2;
  }
  return out + text.slice(from);
}

function emphasis(text: string, mark: '*' | '_'): string {
  // closer[p]: the first position at or after p holding a mark not followed by a word character.
  if (!text.includes(mark)) return text;
  const n = text.length;
  const closer = new Int32Array(n + 1).fill(-1);
  for (let p = n - 1; p >= 0; p--) {
    if (text[p] !== mark) closer[p] = closer[p + 1]!;
    else {
      const next = p + 1 < n ? text.charCodeAt(p + 1) : -1;
      const word = next < 0 ? false : next < 128 ? isWordCode(next) : isWord(charAt(text, p + 1));
      closer[p] = word ? closer[p + 1]! : p;
    }
  }
  let out = '';
  let from = 0;
  let i = 0;
  while (i < n) {
    const open = text.indexOf(mark, i);
    if (open < 0) break;
    i = open + 1;
    const before = charBefore(text, open);
    const after = text[open + 1] ?? '';
    if (isWord(before) || (mark === '*' && before === '*')) continue;
    if (after === '' || after === mark || /\s/.test(after)) continue;
    const close = closer[open + 1]!;
    if (close < 0) continue;
    out += text.slice(from, open) + `<em>${text.slice(open + 1, close)}</em>`;
    i = from = close + 1;
  }
  return out + text.slice(from);
}

export function renderInline(line: string): string {
  const pieces = new Pieces();
  let text = escape(line.replace(/\u0000/g, '\ufffd'));
  text = codeSpans(text, pieces);
  text = links(text, pieces);
  text = strong(text);
  text = emphasis(text, '*');
  text = emphasis(text, '_');
  return pieces.restore(text);
}

type ListKind = 'ul' | 'ol';

function renderBlocks(source: string[], depth: number): string {
  let out = '';
  let paragraph: string[] = [];
  let list: { kind: ListKind; items: string[] } | null = null;
  const endParagraph = () => {
    if (paragraph.length) out += `<p>${paragraph.map(renderInline).join('<br>')}</p>`;
    paragraph = [];
  };
  const endList = () => {
    if (list) out += `<${list.kind}>${list.items.map((i) => `<li>${renderInline(i)}</li>`).join('')}</${list.kind}>`;
    list = null;
  };
  for (let at = 0; at < source.length; at++) {
    const line = source[at]!.trim();
    if (line.startsWith('```')) {
      endParagraph();
      endList();
      const code: string[] = [];
      at++;
      while (at < source.length && !source[at]!.trim().startsWith('```')) code.push(source[at++]!);
      out += `<pre><code>${escape(code.join('\n'))}</code></pre>`;
      continue;
    }
    if (line.startsWith('>')) {
      endParagraph();
      endList();
      const quoted: string[] = [];
      while (at < source.length && source[at]!.trim().startsWith('>')) quoted.push(source[at++]!.trim().slice(1).trim());
      at--;
      if (depth + 1 >= MAX_QUOTE_DEPTH) out += `<blockquote><p>${quoted.map(escape).join('<br>')}</p></blockquote>`;
      else out += `<blockquote>${renderBlocks(quoted, depth + 1)}</blockquote>`;
      continue;
    }
    if (line === '') {
      endParagraph();
      endList();
      continue;
    }
    const heading = /^(#{1,6})\s(.*)$/.exec(line);
    if (heading) {
      endParagraph();
      endList();
      const level = heading[1]!.length;
      out += `<h${level}>${renderInline(heading[2]!.trim())}</h${level}>`;
      continue;
    }
    const item = /^[-*+\u2022]\s(.*)$/.exec(line) ?? null;
    const numbered = item ? null : /^\d+\.\s(.*)$/.exec(line);
    if (item || numbered) {
      endParagraph();
      const kind: ListKind = item ? 'ul' : 'ol';
      if (list && (list as { kind: ListKind }).kind !== kind) endList();
      list ??= { kind, items: [] };
      list.items.push((item ?? numbered)![1]!.trim());
      continue;
    }
    endList();
    paragraph.push(line);
  }
  endParagraph();
  endList();
  return out;
}

export function renderMarkdown(source: string): string {
  return renderBlocks(source.replace(/\r\n/g, '\n').split('\n'), 0);
}

// Renders a text that grows at its end (a model's draft arriving event by event) with each call's
// work proportional to what is new. The text is cut after blank lines outside code fences: there
// renderMarkdown closes every open block and starts afresh, so the HTML of the text is the HTML
// of the parts before the last cut, kept from earlier calls, followed by that of the rest.
// `finish` (the sanitiser, say) is applied to each part once. A text that doesn't begin with the
// part already rendered starts over.
export class MarkdownStream {
  private rendered = '';
  private html = '';

  constructor(private readonly finish: (html: string) => string = (html) => html) {}

  // The HTML of `text` in two pieces: `done`, for the text up to its last cut (a string that
  // only grows while the text does), and `rest`.
  render(text: string): { done: string; rest: string } {
    const source = text.replace(/\r\n/g, '\n');
    if (!source.startsWith(this.rendered)) {
      this.rendered = '';
      this.html = '';
    }
    let at = this.rendered.length;
    let cut = at;
    let fenced = false;
    for (;;) {
      const end = source.indexOf('\n', at);
      if (end < 0) break; // the last line may still grow
      const line = source.slice(at, end).trim();
      if (line.startsWith('```')) fenced = !fenced;
      else if (line === '' && !fenced) cut = end + 1;
      at = end + 1;
    }
    if (cut > this.rendered.length) {
      this.html += this.finish(renderMarkdown(source.slice(this.rendered.length, cut)));
      this.rendered = source.slice(0, cut);
    }
    return { done: this.html, rest: this.finish(renderMarkdown(source.slice(cut))) };
  }
}
