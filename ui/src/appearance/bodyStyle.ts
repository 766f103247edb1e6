// The style sheet of message bodies in the composer's previews and quoted messages (and the
// simulated back end's sample bodies). It reads the root variables that rootVariablesText writes.
export const MESSAGE_BODY_CSS = `
html, body { margin: 0; padding: 0; background: transparent; }
html { height: auto !important; min-height: 0 !important; max-height: none !important; }
body { height: auto !important; min-height: 0 !important; max-height: none !important; overflow-wrap: anywhere; word-break: break-word; }
a { overflow-wrap: anywhere; }
body.plain { font-family: var(--font-reading); font-size: var(--size-reading); line-height: var(--line-height-reading); color: var(--text-reading); }
body.plain a { color: var(--accent); }
body.plain p { margin: 0 0 10px; }
body.plain p:last-child { margin-bottom: 0; }
body.plain blockquote { margin: 0 0 10px; padding-left: 12px; border-left: 2px solid var(--border-hairline); color: var(--text-body); }
body.plain hr { border: 0; border-top: 1px solid var(--border-hairline); }
body.plain code, body.plain pre { font-family: var(--font-code); font-size: 0.9em; white-space: pre-wrap; }
img, table { max-width: 100%; }
img { height: auto; }
.quillmarch-designed { background: var(--designed-card-bg); color: var(--designed-card-text); padding: var(--card-padding-y) 0; overflow-x: auto; color-scheme: light; }
.quillmarch-designed > div, .quillmarch-designed > table { max-width: none; }
.quillmarch-designed.quillmarch-inset { padding: var(--card-padding-y) var(--card-padding-x); }
.quillmarch-designed.quillmarch-flush { padding: 0; }
.quillmarch-designed.quillmarch-aside { padding-left: var(--card-padding-x); padding-right: var(--card-padding-x); }
.quillmarch-dark .quillmarch-designed { background: var(--surface-card); color: var(--text-reading); color-scheme: dark; }
:root:has(> body.quillmarch-dark) { color-scheme: dark; }
body.quillmarch-dark { color: var(--text-reading); }
body.quillmarch-dark *:not(.quillmarch-fold-button) { color: inherit !important; background-color: transparent !important; }
body.quillmarch-dark a[href] { color: var(--accent) !important; }
.quillmarch-fold-toggle { position: absolute; opacity: 0; pointer-events: none; }
.quillmarch-fold-button { display: inline-block; margin: 6px 0; padding: 0 10px; border: 1px solid var(--border-hairline); border-radius: 999px; color: var(--text-tertiary); font: 600 13px/20px var(--font-interface); letter-spacing: 1px; cursor: pointer; user-select: none; }
.quillmarch-fold-toggle:not(:checked) ~ .quillmarch-folded,
.quillmarch-fold-toggle:not(:checked) ~ .quillmarch-content .quillmarch-folded,
.quillmarch-fold-toggle:not(:checked) ~ .quillmarch-content .quillmarch-fold-rest,
.quillmarch-fold-toggle:not(:checked) ~ .quillmarch-content .quillmarch-fold-rest ~ * { display: none; }
`;
