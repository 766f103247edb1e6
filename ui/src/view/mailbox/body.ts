// The message body frame's rules, kept apart from the screen so that they are tested alone.

// Scripts never run; links may only open pop-ups (the shell's navigation handling opens them in
// the browser). While phishing is reported nothing at all is allowed.
export const BODY_SANDBOX = 'allow-popups';
export const PHISHING_SANDBOX = '';
export const INERT_LINKS = '<style>a[href]{pointer-events:none!important;cursor:default!important}</style>';

// Puts the inert-links rule before the closing head tag, or at the very start without one.
export function withInertLinks(html: string): string {
  const at = html.search(/<\/head\s*>/i);
  return at >= 0 ? html.slice(0, at) + INERT_LINKS + html.slice(at) : INERT_LINKS + html;
}

const QUOTED = 'blockquote, .gmail_quote, .gmail_extra, .moz-cite-prefix, #divRplyFwdMsg, #appendonsend';
// The verb may be followed by the writer's name ("Am …, schrieb Anna:"), as mail programs write it.
const ATTRIBUTION = /^(On|Am|Le|El|Em) .*(wrote|schrieb|a écrit|escribió|escreveu)(?!\p{L}).*:\s*$/u;
const SEPARATOR = /^(-{2,}.*|.*(Original Message|Ursprüngliche Nachricht|Message d'origine|Mensaje original|Mensagem original)\s*-{2,}.*|>.*)$/;

// Text of an element: line breaks become new lines, paragraphs, headings and pre end with a blank
// line, divs, list items and table rows with a new line.
function textOf(root: Element): string {
  let out = '';
  const walk = (node: Node) => {
    if (node.nodeType === 3) {
      out += (node.textContent ?? '').replace(/\n/g, ' ');
      return;
    }
    if (node.nodeType !== 1) return;
    const el = node as Element;
    const tag = el.tagName.toLowerCase();
    if (tag === 'br') {
      out += '\n';
      return;
    }
    if (tag === 'script' || tag === 'style' || tag === 'head' || tag === 'title') return;
    for (const child of el.childNodes) walk(child);
    if (/^(p|h[1-6]|pre)$/.test(tag)) out += '\n\n';
    else if (tag === 'div' || tag === 'li' || tag === 'tr') out += '\n';
  };
  walk(root);
  return out
    .replace(/\u00A0/g, ' ')
    .split('\n')
    .map((line) => line.replace(/[ \t]+/g, ' ').trim())
    .join('\n')
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}

// The message's own text, without the quoted history; the whole text when nothing is left.
export function copyableText(html: string, parse: (html: string) => Document): string {
  const whole = textOf(parse(html).body);
  const doc = parse(html);
  for (const el of doc.querySelectorAll(QUOTED)) el.remove();
  const lines = textOf(doc.body).split('\n');
  const cut = lines.findIndex((line) => ATTRIBUTION.test(line) || SEPARATOR.test(line));
  const own = (cut >= 0 ? lines.slice(0, cut) : lines).join('\n').trim();
  return own || whole;
}
