import { isEditable } from './match';

// Key presses that the webview would act on itself (reload, find, caret browsing, zoom, history,
// print, view source...) are stopped in the capture phase before anything else sees them. The
// interface's own shortcut handling still acts on them: it recognises the mark.
const marked = new WeakSet<Event>();

export function markedByFilter(event: Event): boolean {
  return marked.has(event);
}

export interface FilterKey {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey?: boolean;
  inField: boolean;
}

const CTRL_LETTERS = new Set(['r', 'p', 'u', 's', 'o', 'j', 'h', 'f', 'g']);
const ZOOM = new Set(['=', '+', '-', '_', '0']);

export function isBrowserKey(press: FilterKey): boolean {
  const { key, ctrlKey: ctrl, altKey: alt } = press;
  if ((key === 'F3' || key === 'F5' || key === 'F7') && !ctrl && !alt) return true;
  if (key.startsWith('Browser')) return true;
  if (alt && (key === 'ArrowLeft' || key === 'ArrowRight' || key === 'Home')) {
    return !(press.inField && key !== 'Home');
  }
  if (ctrl && !alt) {
    const k = key.length === 1 ? key.toLowerCase() : key;
    if (CTRL_LETTERS.has(k) || ZOOM.has(k)) return true;
  }
  return false;
}

function selectionTouches(target: EventTarget | null): boolean {
  const selection = typeof getSelection === 'function' ? getSelection() : null;
  if (!selection || selection.isCollapsed || selection.rangeCount === 0 || !(target instanceof Node)) return false;
  return selection.getRangeAt(0).intersectsNode(target);
}

export function installBrowserKeyFilter(win: Window): () => void {
  const onKey = (event: KeyboardEvent) => {
    if (isBrowserKey({ key: event.key, ctrlKey: event.ctrlKey, altKey: event.altKey, inField: isEditable(event.target) })) {
      event.preventDefault();
      marked.add(event);
    }
  };
  const onContextMenu = (event: MouseEvent) => {
    if (isEditable(event.target) || selectionTouches(event.target)) return;
    event.preventDefault();
  };
  const onMouseUp = (event: MouseEvent) => {
    if (event.button === 3 || event.button === 4) event.preventDefault();
  };
  const onWheel = (event: WheelEvent) => {
    if (event.ctrlKey) event.preventDefault();
  };
  win.addEventListener('keydown', onKey, true);
  win.addEventListener('contextmenu', onContextMenu, true);
  win.addEventListener('mouseup', onMouseUp, true);
  win.addEventListener('mousedown', onMouseUp, true);
  win.addEventListener('wheel', onWheel, { capture: true, passive: false });
  return () => {
    win.removeEventListener('keydown', onKey, true);
    win.removeEventListener('contextmenu', onContextMenu, true);
    win.removeEventListener('mouseup', onMouseUp, true);
    win.removeEventListener('mousedown', onMouseUp, true);
    win.removeEventListener('wheel', onWheel, { capture: true });
  };
}
