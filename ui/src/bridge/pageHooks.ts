// What the desktop shell hands back to the page that the page can't see itself.

export interface HandedKey {
  key: string;
  ctrl: boolean;
  alt: boolean;
  shift: boolean;
  meta: boolean;
}

// A key pressed while a message body's frame held the focus. The frame runs no script, so the
// window's shortcuts never hear of the press; the shell hands back each key nothing else used, and
// it is dispatched from the frame's element as if pressed there. A key pressed anywhere else in the
// page has been through the page's own handling already, and is left alone.
export function handBackKey(doc: Document, press: HandedKey): boolean {
  const view = doc.defaultView;
  const frame = doc.activeElement;
  if (!view || !(frame instanceof view.HTMLIFrameElement) || !frame.classList.contains('body-frame')) return false;
  frame.dispatchEvent(
    new view.KeyboardEvent('keydown', {
      key: press.key,
      ctrlKey: press.ctrl,
      altKey: press.alt,
      shiftKey: press.shift,
      metaKey: press.meta,
      bubbles: true,
      cancelable: true,
    }),
  );
  return true;
}

// The address of the link under the pointer (empty: none), as the page's event "quillmarch-link".
export const LINK_EVENT = 'quillmarch-link';
export function announceLink(win: Window, address: string): void {
  win.dispatchEvent(new CustomEvent<string>(LINK_EVENT, { detail: address }));
}
