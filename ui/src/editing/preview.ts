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
