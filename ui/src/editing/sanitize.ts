// The one gate for HTML that enters or leaves an editor: the HTML is parsed as an inert document
// (never assigned to a live node) and its body written out again with an allow-list of elements
// and attributes. The walk keeps its own stack, so deep nesting cannot exhaust the call stack.

const DROPPED = new Set([
  'script', 'style', 'head', 'title', 'meta', 'link', 'iframe', 'object', 'embed', 'noscript', 'template',
  'svg', 'math', 'form', 'button', 'select', 'textarea', 'input',
]);
const KEPT = new Set([
  'p', 'div', 'br', 'span', 'b', 'strong', 'i', 'em', 'u', 's', 'strike', 'sub', 'sup', 'ul', 'ol', 'li', 'a',
  'blockquote', 'h1', 'h2', 'h3', 'h4', 'pre', 'code', 'hr', 'img', 'table', 'thead', 'tbody', 'tr', 'td', 'th',
]);
const VOID = new Set(['br', 'hr', 'img']);
// Elements that end a paragraph when an HTML parser meets them inside one. An editor's live
// content can still hold them in a p (a list made inside a paragraph); written out as it is, the
// list would sit in a paragraph that no reader of the HTML keeps.
const ENDS_PARAGRAPH = new Set(['p', 'div', 'ul', 'ol', 'li', 'blockquote', 'h1', 'h2', 'h3', 'h4', 'pre', 'hr', 'table']);
const LINK = /^(https?:|mailto:|tel:)/i;
const PICTURE = /^(cid:|data:image\/(png|jpeg|jpg|gif|webp)[;,])/i;
// The picture types kept inside the text (as data above): those every mail reader shows.
const INLINE_PICTURE = /^image\/(png|jpeg|jpg|gif|webp)$/i;
export const showsInline = (type: string) => INLINE_PICTURE.test(type);
const SIZE = /^\d{1,4}$/;

export const escapeText = (text: string) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
export const escapeAttribute = (text: string) => escapeText(text).replace(/"/g, '&quot;');

let parser: DOMParser | null = null;
export function parseHtml(html: string): Document {
  parser ??= new DOMParser();
  return parser.parseFromString(html, 'text/html');
}

// The attributes an element keeps, or null when the element goes entirely (a picture that is not
// allowed).
function keptAttributes(el: Element, tag: string, images: boolean): [string, string][] | null {
  const out: [string, string][] = [];
  const get = (name: string) => el.getAttribute(name);
  switch (tag) {
    case 'a': {
      const href = get('href')?.trim();
      if (href && LINK.test(href)) out.push(['href', href]);
      break;
    }
    case 'img': {
      const src = get('src')?.trim() ?? '';
      if (!images || !PICTURE.test(src)) return null;
      out.push(['src', src]);
      const alt = get('alt');
      if (alt !== null) out.push(['alt', alt]);
      for (const name of ['width', 'height']) {
        const value = get(name)?.trim();
        if (value && SIZE.test(value)) out.push([name, value]);
      }
      const cid = get('data-cid');
      if (cid !== null) out.push(['data-cid', cid]);
      break;
    }
    case 'div':
      if (el.classList.contains('quillmarch-signature')) out.push(['class', 'quillmarch-signature']);
      break;
    case 'p':
      for (const name of ['data-quillmarch-own', 'data-quillmarch-from', 'data-quillmarch-when']) {
        const value = get(name);
        if (value !== null) out.push([name, value]);
      }
      break;
    case 'blockquote':
      if (get('type')?.toLowerCase() === 'cite') out.push(['type', 'cite']);
      break;
  }
  return out;
}

const holdsBlocks = (p: Element) => Array.from(p.children).some((c) => ENDS_PARAGRAPH.has(c.localName.toLowerCase()));

// A paragraph's children as they are written: each block on its own, the inline nodes between
// blocks as runs (runs of nothing but white space left out).
function paragraphRuns(p: Element): (Node | Node[])[] {
  const parts: (Node | Node[])[] = [];
  let run: Node[] = [];
  const endRun = () => {
    if (run.some((n) => n.nodeType === 1 || (n.nodeValue ?? '').trim() !== '')) parts.push(run);
    run = [];
  };
  for (let c = p.firstChild; c; c = c.nextSibling) {
    if (c.nodeType === 1 && ENDS_PARAGRAPH.has((c as Element).localName.toLowerCase())) {
      endRun();
      parts.push(c);
    } else run.push(c);
  }
  endRun();
  return parts;
}

export function sanitizeNode(root: Node, images: boolean): string {
  const children: Node[] = [];
  for (let c = root.firstChild; c; c = c.nextSibling) children.push(c);
  return sanitizeNodes(children, images);
}

// The same for some nodes one after another (each written with its own element).
export function sanitizeNodes(nodes: readonly Node[], images: boolean): string {
  let out = '';
  // Each entry is a node to write, or a closing tag to write once its children are done.
  const stack: (Node | string)[] = [];
  for (let i = nodes.length - 1; i >= 0; i--) stack.push(nodes[i]!);
  while (stack.length) {
    const item = stack.pop()!;
    if (typeof item === 'string') {
      out += item;
      continue;
    }
    if (item.nodeType === 3) {
      out += escapeText(item.nodeValue ?? '');
      continue;
    }
    if (item.nodeType !== 1) continue; // comments, processing instructions
    const el = item as Element;
    const tag = el.localName.toLowerCase();
    if (DROPPED.has(tag) || el.namespaceURI !== 'http://www.w3.org/1999/xhtml') continue;
    if (KEPT.has(tag)) {
      const attributes = keptAttributes(el, tag, images);
      if (attributes === null) continue;
      const open = `<${tag}${attributes.map(([n, v]) => ` ${n}="${escapeAttribute(v)}"`).join('')}>`;
      if (tag === 'p' && holdsBlocks(el)) {
        // The blocks stand on their own; the inline runs between them stay paragraphs.
        for (const part of paragraphRuns(el).reverse()) {
          if (Array.isArray(part)) {
            stack.push('</p>');
            for (let k = part.length - 1; k >= 0; k--) stack.push(part[k]!);
            stack.push(open);
          } else stack.push(part);
        }
        continue;
      }
      out += open;
      if (VOID.has(tag)) continue;
      stack.push(`</${tag}>`);
    }
    // a template's content is a separate fragment and stays out (template is dropped above)
    for (let c = el.lastChild; c; c = c.previousSibling) stack.push(c);
  }
  return out;
}

export function sanitize(html: string, images = false): string {
  return sanitizeNode(parseHtml(html).body, images);
}
