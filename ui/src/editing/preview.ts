import { MESSAGE_BODY_CSS } from '../appearance/bodyStyle';

// The page of the composer's sandboxed frames (the Markdown preview and the quoted message): it
// may load nothing but inline style, embedded pictures and fonts, and sends no referrer.
export const PREVIEW_PAGE_CSP = "default-src 'none'; style-src 'unsafe-inline'; img-src data:; font-src data:; form-action 'none'";

export function previewPage(html: string, dark: boolean, rootVariables: string | null, kind: 'plain' | 'preview'): string {
  const fallback = dark
    ? ':root{--font-reading:system-ui,-apple-system,Segoe UI,sans-serif;--text-reading:#c9d4d2;--text-body:#9fb0ad;--border-hairline:#2c3b39}'
    : ':root{--font-reading:system-ui,-apple-system,Segoe UI,sans-serif;--text-reading:#3d4a48;--text-body:#546663;--border-hairline:#d5dedc}';
  const variables = (rootVariables ?? '').replace(/<\//g, '');
  const rules =
    'body{margin:0;padding:10px 14px;background:transparent}' +
    'body.plain{font-size:13px;line-height:1.5;color:var(--text-body)}' +
    'body.preview{padding:2px 0;font-size:14px;line-height:1.55;color:var(--text-reading)}' +
    'img{max-width:100%}';
  return (
    '<!doctype html><html><head><meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="${PREVIEW_PAGE_CSP}">` +
    '<meta name="referrer" content="no-referrer">' +
    `<meta name="color-scheme" content="${dark ? 'dark' : 'light'}">` +
    `<style>${fallback}${variables}${MESSAGE_BODY_CSS}${rules}</style></head>` +
    `<body class="${kind}${dark ? ' quillmarch-dark' : ''}">${html}</body></html>`
  );
}

const FETCHING = 'script, link, meta, base, iframe, frame, frameset, object, embed, applet, portal, video, audio, source, track, picture, input[type=image]';
const URL_ATTRIBUTES = ['src', 'srcset', 'href', 'xlink:href', 'background', 'poster', 'action', 'formaction', 'data', 'lowsrc', 'ping', 'cite', 'longdesc', 'manifest', 'dynsrc'];
const REMOTE_URL = /url\s*\(\s*(?!['"]?\s*data:)[^)]*\)/gi;
const IMPORT = /@import[^;]*;?/gi;

// A quoted message as it arrived, made inert before it goes into its frame: besides the frame's
// sandbox and policy (which a browser may apply only after it has started fetching), nothing in
// it may name a resource outside itself. Elements that load or run go, every address attribute
// other than a picture embedded as data goes, and style sheets keep no remote url() or @import.
export function inertQuote(html: string): string {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  doc.querySelectorAll(FETCHING).forEach((el) => el.remove());
  for (const el of Array.from(doc.querySelectorAll('*'))) {
    for (const attr of Array.from(el.attributes)) {
      const name = attr.name.toLowerCase();
      const value = attr.value.trim();
      if (name.startsWith('on')) el.removeAttribute(attr.name);
      else if (name === 'style') el.setAttribute('style', value.replace(REMOTE_URL, 'none').replace(IMPORT, ''));
      else if (URL_ATTRIBUTES.includes(name) || name.endsWith(':href')) {
        const picture = el.localName === 'img' && name === 'src' && /^data:image\//i.test(value);
        const link = el.localName === 'a' && name === 'href';
        if (!picture && !link) el.removeAttribute(attr.name);
      }
    }
    if (el.localName === 'style') el.textContent = (el.textContent ?? '').replace(IMPORT, '').replace(REMOTE_URL, 'none');
  }
  const styles = Array.from(doc.head.querySelectorAll('style')).map((s) => s.outerHTML).join('');
  return styles + doc.body.innerHTML;
}
