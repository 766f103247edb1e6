import { useEffect, useRef } from 'preact/hooks';
import { sanitize, sanitizeNode, sanitizeNodes, showsInline } from '../../editing/sanitize';
import { textToHtml } from '../../editing/text';

export interface Formats {
  bold: boolean;
  italic: boolean;
  underline: boolean;
  insertUnorderedList: boolean;
  insertOrderedList: boolean;
}

export const NO_FORMATS: Formats = { bold: false, italic: false, underline: false, insertUnorderedList: false, insertOrderedList: false };

export interface RichEditorApi {
  focus(at: 'start' | 'end'): void;
  selectedText(): string;
  exec(command: string, value?: string): void;
  insertHtml(html: string): void;
  linkAt(): string | null;
  setLink(address: string | null): void;
  html(): string;
  replaceHtml(html: string): void;
  // As replaceHtml(done + rest), for content that grows at its end (a model's draft as it
  // arrives): while the editor still holds what the previous call showed and `done` begins with
  // that call's `done`, the nodes showing it stay, and only the new part is parsed, laid out and
  // read back for onChange.
  streamHtml(done: string, rest: string): void;
  insertImage(dataUrl: string, pendingId: string): void;
  resolveImage(pendingId: string, contentId: string): void;
  dropImage(pendingId: string): void;
  element(): HTMLElement | null;
  // Hands a change still waiting (typing is reported after a short pause) to onChange now.
  flush(): void;
}

// Typing is reported this long after the last keystroke, so that a long body is not copied and
// sanitised on every key.
export const CHANGE_PAUSE_MS = 150;
// Pastes larger than this go in through a range rather than the editing command, which is slow
// on large markup.
const LARGE_PASTE = 64 * 1024;

// Pictures pasted in this page, by content id, shared by every editor.
export const inlinePictures = new Map<string, string>();

const PLACEHOLDER =
  'data:image/svg+xml;charset=utf-8,' +
  encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="120" height="80"><rect width="120" height="80" rx="8" fill="#c8cccb"/></svg>');

// cid: pictures get the picture pasted earlier (or a grey placeholder) and keep their content id
// in data-cid.
function showPictures(root: ParentNode): void {
  for (const img of Array.from(root.querySelectorAll('img'))) {
    const src = img.getAttribute('src') ?? '';
    if (!src.toLowerCase().startsWith('cid:')) continue;
    const cid = src.slice(4);
    img.setAttribute('data-cid', cid);
    img.setAttribute('src', inlinePictures.get(cid) ?? PLACEHOLDER);
  }
}

// Shows sanitised HTML in the live editor.
function show(el: HTMLElement, html: string): void {
  el.innerHTML = sanitize(html, true);
  showPictures(el);
}

// Sanitised HTML parsed as the editor's own content would be (in the context of the editor's
// element), ready to be put in.
function fragment(el: HTMLElement, html: string): DocumentFragment {
  const range = document.createRange();
  range.selectNodeContents(el);
  const parsed = range.createContextualFragment(sanitize(html, true));
  showPictures(parsed);
  return parsed;
}

// The editor's HTML as it is stored: pending pictures left out, cid: sources put back, sanitised.
function extract(el: HTMLElement): string {
  const copy = el.cloneNode(true) as HTMLElement;
  copy.querySelectorAll('img[data-pending]').forEach((img) => img.remove());
  for (const img of Array.from(copy.querySelectorAll('img[data-cid]'))) img.setAttribute('src', `cid:${img.getAttribute('data-cid')}`);
  return sanitizeNode(copy, true);
}

// The stored HTML of one of the editor's top-level nodes. Only pictures need a copy to change.
function extractNode(node: Node): string {
  if (node.nodeType === 1 && ((node as Element).localName === 'img' || (node as Element).querySelector('img'))) {
    const holder = document.createElement('div');
    holder.appendChild(node.cloneNode(true));
    return extract(holder);
  }
  return sanitizeNodes([node], true);
}

// The stored HTML of the editor's top-level nodes, each kept until a change inside it, so that
// reading a long body after a keystroke writes out again only the paragraph that changed. The
// whole is the pieces one after another, as the sanitiser writes each node on its own.
class StoredPieces {
  private readonly stored = new WeakMap<Node, string>();
  private readonly observer = new MutationObserver((records) => this.forget(records));

  constructor(private readonly el: HTMLElement) {
    this.observer.observe(el, { subtree: true, childList: true, characterData: true, attributes: true });
  }

  html(): string {
    this.forget(this.observer.takeRecords());
    let html = '';
    for (let node = this.el.firstChild; node; node = node.nextSibling) {
      let piece = this.stored.get(node);
      if (piece === undefined) {
        piece = extractNode(node);
        this.stored.set(node, piece);
      }
      html += piece;
    }
    return html;
  }

  stop(): void {
    this.observer.disconnect();
  }

  private forget(records: MutationRecord[]): void {
    for (const record of records) {
      // A node taken out forgets its piece: changes to it while out are not seen.
      if (record.target === this.el) record.removedNodes.forEach((node) => this.stored.delete(node));
      let node: Node | null = record.target;
      while (node && node.parentNode !== this.el) node = node.parentNode;
      if (node) this.stored.delete(node);
    }
  }
}

// What the last streamHtml showed: the nodes showing its `done`, their HTML as stored, the whole
// editor's HTML, and the stored HTML of each top-level node it showed (good while nothing else
// has changed the editor since).
interface Streamed {
  done: string;
  nodes: Node[];
  doneHtml: string;
  html: string;
  stored: Map<Node, string>;
}

// The pictures on the clipboard, one per copied item (in a type a message shows inside its text
// when the item offers one), as files without a name. For a paste whose event carried none:
// WebKitGTK leaves a picture out of the paste event's data (no file, no type) but lets the page
// read the clipboard while the user pastes. None when the clipboard can't be read.
export async function clipboardPictures(): Promise<File[]> {
  try {
    const items = (await navigator.clipboard?.read?.()) ?? [];
    const files: File[] = [];
    for (const item of items) {
      const pictures = item.types.filter((type) => type.toLowerCase().startsWith('image/'));
      const type = pictures.find(showsInline) ?? pictures[0];
      if (type) files.push(new File([await item.getType(type)], '', { type }));
    }
    return files;
  } catch {
    return [];
  }
}

const LINK_SCHEME = /^(https?:|mailto:|tel:)/i;
const HOST = /^[^\s/@:]+\.[^\s/@:]{2,}(\/\S*)?$/;

export function linkAddress(text: string): string | null {
  const address = text.trim();
  if (LINK_SCHEME.test(address)) return address;
  if (HOST.test(address)) return `https://${address}`;
  return null;
}

function readFormats(): Formats {
  const state = (command: string) => {
    try {
      return document.queryCommandState(command);
    } catch {
      return false;
    }
  };
  return {
    bold: state('bold'), italic: state('italic'), underline: state('underline'),
    insertUnorderedList: state('insertUnorderedList'), insertOrderedList: state('insertOrderedList'),
  };
}

// The elements that make each inline format, as the editing commands write them.
const FORMAT_TAGS: Record<'bold' | 'italic' | 'underline', readonly string[]> = { bold: ['b', 'strong'], italic: ['i', 'em'], underline: ['u'] };
const LIST_COMMANDS = new Set(['insertUnorderedList', 'insertOrderedList']);

// A list command on an empty line leaves the caret inside what the line held: the line that
// Enter split off after a bold word keeps an empty <b>, and the list's items came out bold though
// the person had turned bold off. A format that was off before the command and is on only
// through such an empty element at the caret is turned off again: the element is taken out
// around its contents (the line break), the caret put where it was.
function keepFormatsOff(root: HTMLElement, before: Formats): void {
  const selection = getSelection();
  if (!selection || selection.rangeCount === 0 || !selection.isCollapsed) return;
  const after = readFormats();
  for (const format of ['bold', 'italic', 'underline'] as const) {
    if (before[format] || !after[format]) continue;
    const anchor = selection.anchorNode;
    let el = anchor && (anchor.nodeType === 1 ? (anchor as Element) : anchor.parentElement);
    let caret: { parent: Node; index: number } | null = null;
    while (el && el !== root && root.contains(el)) {
      const parent: Element | null = el.parentElement;
      if (FORMAT_TAGS[format].includes(el.localName) && (el.textContent ?? '') === '' && parent) {
        const index = Array.prototype.indexOf.call(parent.childNodes, el) as number;
        el.replaceWith(...Array.from(el.childNodes));
        caret = { parent, index };
      }
      el = parent;
    }
    if (caret) {
      const range = document.createRange();
      range.setStart(caret.parent, Math.min(caret.index, caret.parent.childNodes.length));
      range.collapse(true);
      selection.removeAllRanges();
      selection.addRange(range);
    }
    // Formatting that comes from further out is not the line's own: the next letters go without it.
    if (readFormats()[format]) document.execCommand(format);
  }
}

// The rich editor: an editable region whose HTML always passes through the sanitiser, on the way
// in (content, paste, drop) and on the way out.
export function RichEditor(props: {
  html: string;
  label: string;
  onChange(html: string): void;
  onPasteImages?(files: File[]): void;
  onFormats?(formats: Formats): void;
  api?: { current: RichEditorApi | null };
  autofocus?: boolean;
  class?: string;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const saved = useRef<Range | null>(null);
  const reported = useRef<Formats | null>(null);
  const latest = useRef(props);
  latest.current = props;

  const pieces = useRef<StoredPieces | null>(null);
  const storedHtml = (el: HTMLElement) => (pieces.current ??= new StoredPieces(el)).html();

  const pending = useRef<ReturnType<typeof setTimeout> | null>(null);
  // Any change but streamHtml's own forgets what it showed.
  const streamed = useRef<Streamed | null>(null);
  const changed = () => {
    streamed.current = null;
    if (pending.current !== null) clearTimeout(pending.current);
    pending.current = null;
    if (ref.current) latest.current.onChange(storedHtml(ref.current));
  };
  const typed = () => {
    streamed.current = null;
    if (pending.current !== null) clearTimeout(pending.current);
    pending.current = setTimeout(changed, CHANGE_PAUSE_MS);
  };

  // Puts the remembered selection back (or the caret at the end) before a command acts on it.
  // A selection still in the focused editor is left as it is: setting it again would drop the
  // formats turned on or off at the caret since (Ctrl+B, then a list).
  const restore = () => {
    const el = ref.current!;
    const selection = getSelection();
    if (!selection) return;
    if (document.activeElement === el && selection.rangeCount > 0 && el.contains(selection.getRangeAt(0).commonAncestorContainer)) return;
    if (document.activeElement !== el) el.focus({ preventScroll: true });
    const range = saved.current && el.contains(saved.current.commonAncestorContainer) ? saved.current : null;
    selection.removeAllRanges();
    if (range) selection.addRange(range);
    else {
      const end = document.createRange();
      end.selectNodeContents(el);
      end.collapse(false);
      selection.addRange(end);
    }
  };

  const insertHtml = (html: string) => {
    restore();
    const selection = getSelection();
    if (html.length > LARGE_PASTE && selection && selection.rangeCount > 0) {
      const range = selection.getRangeAt(0);
      range.deleteContents();
      const fragment = range.createContextualFragment(html);
      const last = fragment.lastChild;
      range.insertNode(fragment);
      if (last) {
        range.setStartAfter(last);
        range.collapse(true);
        selection.removeAllRanges();
        selection.addRange(range);
      }
    } else document.execCommand('insertHTML', false, html);
    changed();
  };

  useEffect(() => {
    show(ref.current!, props.html);
    if (props.autofocus) api.focus('start');
    const inEditor = () => {
      const selection = getSelection();
      const el = ref.current;
      if (!el || !selection || selection.rangeCount === 0) return null;
      const range = selection.getRangeAt(0);
      return el.contains(range.commonAncestorContainer) ? range : null;
    };
    let alive = true;
    let asked = false;
    const reportFormats = () => {
      asked = false;
      if (!alive || !inEditor()) return;
      const formats = readFormats();
      const before = reported.current;
      if (before && (Object.keys(formats) as (keyof Formats)[]).every((k) => formats[k] === before[k])) return;
      reported.current = formats;
      latest.current.onFormats?.(formats);
    };
    // The format bar's states are read once the frame that shows the change is painted, once for
    // all the changes before it: asking for them lays the page out, which in a long body would
    // hold up every keystroke's frame.
    const onSelection = () => {
      const range = inEditor();
      if (!range) return;
      saved.current = range.cloneRange();
      if (asked) return;
      asked = true;
      requestAnimationFrame(() => setTimeout(reportFormats, 0));
    };
    document.addEventListener('selectionchange', onSelection);
    return () => {
      alive = false;
      document.removeEventListener('selectionchange', onSelection);
      if (pending.current !== null) changed();
      pieces.current?.stop();
    };
  }, []);

  const linkElement = (): HTMLAnchorElement | null => {
    const node = saved.current?.startContainer ?? null;
    const el = node && (node.nodeType === 1 ? (node as Element) : node.parentElement);
    const a = el?.closest('a');
    return a && ref.current?.contains(a) ? a : null;
  };

  const api: RichEditorApi = {
    focus(at) {
      const el = ref.current;
      if (!el) return;
      el.focus({ preventScroll: at === 'start' });
      const range = document.createRange();
      range.selectNodeContents(el);
      range.collapse(at === 'start');
      const selection = getSelection();
      selection?.removeAllRanges();
      selection?.addRange(range);
      saved.current = range.cloneRange();
    },
    selectedText() {
      const range = saved.current;
      return range && ref.current?.contains(range.commonAncestorContainer) ? range.toString() : '';
    },
    exec(command, value) {
      restore();
      const before = LIST_COMMANDS.has(command) ? readFormats() : null;
      document.execCommand(command, false, value);
      if (before) keepFormatsOff(ref.current!, before);
      changed();
      latest.current.onFormats?.(readFormats());
    },
    insertHtml: (html) => insertHtml(sanitize(html, true)),
    linkAt: () => linkElement()?.getAttribute('href') ?? null,
    setLink(address) {
      const a = linkElement();
      if (address === null) {
        if (a) {
          const range = document.createRange();
          range.selectNodeContents(a);
          saved.current = range;
          restore();
          document.execCommand('unlink');
          changed();
        }
        return;
      }
      const href = linkAddress(address);
      if (!href) return;
      if (a) {
        a.setAttribute('href', href);
        changed();
        return;
      }
      const range = saved.current;
      if (!range || range.collapsed) {
        const text = href.replace(/^mailto:/i, '');
        insertHtml(`<a href="${href.replace(/&/g, '&amp;').replace(/"/g, '&quot;')}">${text.replace(/&/g, '&amp;').replace(/</g, '&lt;')}</a>`);
      } else {
        restore();
        document.execCommand('createLink', false, href);
        changed();
      }
    },
    html: () => streamed.current?.html ?? storedHtml(ref.current!),
    replaceHtml(html) {
      show(ref.current!, html);
      saved.current = null;
      changed();
    },
    streamHtml(done, rest) {
      const el = ref.current!;
      const before = streamed.current;
      const kept =
        before && done.startsWith(before.done) && el.childNodes.length >= before.nodes.length && before.nodes.every((node, i) => el.childNodes[i] === node)
          ? before
          : null;
      const keptCount = kept?.nodes.length ?? 0;
      const added = Array.from(fragment(el, done.slice(kept?.done.length ?? 0)).childNodes);
      const wanted = [...added, ...Array.from(fragment(el, rest).childNodes)];
      // The nodes after the kept ones that equal the new ones at the start and at the end stay
      // (a draft written again mostly as before, the signature after it); only the others are
      // taken out and put in, in one piece, so only they are styled and laid out again.
      const old = Array.from(el.childNodes).slice(keptCount);
      let head = 0;
      while (head < wanted.length && head < old.length && old[head]!.isEqualNode(wanted[head]!)) head++;
      let foot = 0;
      while (foot < wanted.length - head && foot < old.length - head && old[old.length - 1 - foot]!.isEqualNode(wanted[wanted.length - 1 - foot]!)) foot++;
      if (old.length - foot > head) {
        const gone = document.createRange();
        gone.setStartBefore(old[head]!);
        gone.setEndAfter(old[old.length - foot - 1]!);
        gone.deleteContents();
      }
      const middle = wanted.slice(head, wanted.length - foot);
      const put = document.createDocumentFragment();
      for (const node of middle) put.appendChild(node);
      el.insertBefore(put, foot > 0 ? old[old.length - foot]! : null);
      const shown = [...old.slice(0, head), ...middle, ...old.slice(old.length - foot)];
      // Stored HTML read before for nodes still shown is good only if nothing else changed the
      // editor since (any other change forgets `streamed`).
      const stored = new Map<Node, string>();
      const htmlOf = (node: Node) => {
        const html = before?.stored.get(node) ?? extractNode(node);
        stored.set(node, html);
        return html;
      };
      for (const node of kept?.nodes ?? []) stored.set(node, kept!.stored.get(node)!);
      let doneHtml = kept?.doneHtml ?? '';
      for (let i = 0; i < added.length; i++) doneHtml += htmlOf(shown[i]!);
      let html = doneHtml;
      for (let i = added.length; i < shown.length; i++) html += htmlOf(shown[i]!);
      saved.current = null;
      if (pending.current !== null) clearTimeout(pending.current);
      pending.current = null;
      latest.current.onChange(html);
      streamed.current = { done, nodes: [...(kept?.nodes ?? []), ...shown.slice(0, added.length)], doneHtml, html, stored };
    },
    insertImage(dataUrl, pendingId) {
      streamed.current = null;
      const img = document.createElement('img');
      img.setAttribute('src', dataUrl);
      img.setAttribute('data-pending', pendingId);
      ref.current!.appendChild(img);
    },
    resolveImage(pendingId, contentId) {
      const img = ref.current?.querySelector<HTMLImageElement>(`img[data-pending="${CSS.escape(pendingId)}"]`);
      if (!img) return;
      inlinePictures.set(contentId, img.getAttribute('src') ?? '');
      img.removeAttribute('data-pending');
      img.setAttribute('data-cid', contentId);
      changed();
    },
    dropImage(pendingId) {
      streamed.current = null;
      ref.current?.querySelector(`img[data-pending="${CSS.escape(pendingId)}"]`)?.remove();
    },
    element: () => ref.current,
    flush() {
      if (pending.current !== null) changed();
    },
  };
  if (props.api) props.api.current = api;

  const onKeyDown = (event: KeyboardEvent) => {
    if (!(event.ctrlKey || event.metaKey) || event.altKey || event.shiftKey) return;
    const command = { b: 'bold', i: 'italic', u: 'underline' }[event.key.toLowerCase()];
    if (!command) return;
    event.preventDefault();
    api.exec(command);
  };

  // Pasted or dropped content: picture files go to the composer, HTML is sanitised without
  // pictures, plain text becomes paragraphs. A paste that brings nothing to put in (no file, no
  // text: a picture the webview left out of the event, or a page's picture whose markup the
  // sanitiser drops) goes to the composer as the pictures on the clipboard.
  const take = (data: DataTransfer | null, event: Event) => {
    if (!data) return;
    const files = Array.from(data.files ?? []);
    if (files.length) {
      const images = files.filter((f) => f.type.startsWith('image/'));
      if (event.type === 'paste') {
        event.preventDefault();
        if (images.length) latest.current.onPasteImages?.(images);
      }
      return; // dropped files are the composer's
    }
    event.preventDefault();
    const html = data.getData('text/html');
    const text = data.getData('text/plain');
    const clean = html ? sanitize(html, false) : text ? textToHtml(text) : '';
    if (clean) insertHtml(clean);
    else if (event.type === 'paste' && latest.current.onPasteImages)
      void clipboardPictures().then((pictures) => {
        if (pictures.length) latest.current.onPasteImages?.(pictures);
      });
  };

  const onDrop = (event: DragEvent) => {
    if (!event.dataTransfer || event.dataTransfer.files.length) return;
    const position = document.caretRangeFromPoint?.(event.clientX, event.clientY);
    if (position && ref.current?.contains(position.startContainer)) saved.current = position;
    take(event.dataTransfer, event);
  };

  return (
    <div
      ref={ref}
      class={props.class ? `rich-editor ${props.class}` : 'rich-editor'}
      contentEditable
      role="textbox"
      aria-multiline="true"
      aria-label={props.label}
      spellcheck
      onInput={typed}
      onKeyDown={onKeyDown}
      onPaste={(e) => take(e.clipboardData, e)}
      onDrop={onDrop}
    />
  );
}
