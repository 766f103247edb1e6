import { useLayoutEffect, useRef } from 'preact/hooks';
import type { RefObject } from 'preact';

// The open dialogs and menus, innermost last: only the innermost one looks after the focus.
const layers: HTMLElement[] = [];

function lost(box: HTMLElement): boolean {
  const active = document.activeElement;
  return !active || active === document.body || active === document.documentElement || !box.isConnected || !document.contains(active);
}

// Focus for a dialog or menu while it is open:
// - it takes the focus before it is first painted (a layout effect), so a key pressed as soon as
//   it shows reaches it and not the control behind it;
// - when the control that holds the focus inside it is removed, replaced or disabled, the browser
//   drops the focus to the page body, where the layer's own keys (Escape, Tab) would never arrive:
//   the layer takes the focus back right after that change, before the next key is handled;
// - a key that still lands on the page body while it is the innermost layer is handled as if it
//   had been pressed inside (Escape closes).
// `initial` picks the element to focus on opening (null: the layer itself); the element that had
// the focus before gets it back on closing.
export function useKeepFocus(ref: RefObject<HTMLElement>, options: { initial?(box: HTMLElement): HTMLElement | null; onEscape(): void; ready?: boolean }) {
  const onEscape = useRef(options.onEscape);
  onEscape.current = options.onEscape;
  const initial = useRef(options.initial);
  initial.current = options.initial;
  const ready = options.ready ?? true;

  useLayoutEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    const box = ref.current!;
    layers.push(box);
    const innermost = () => layers[layers.length - 1] === box;
    const regain = () => {
      if (innermost() && lost(box)) box.focus({ preventScroll: true });
    };
    const watch = new MutationObserver(regain);
    watch.observe(box, { childList: true, subtree: true, attributes: true, attributeFilter: ['disabled', 'hidden', 'inert', 'class', 'style'] });
    const onBodyKey = (event: KeyboardEvent) => {
      if (!innermost() || !lost(box)) return;
      box.focus({ preventScroll: true });
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        onEscape.current();
      }
    };
    document.addEventListener('keydown', onBodyKey, true);
    return () => {
      watch.disconnect();
      document.removeEventListener('keydown', onBodyKey, true);
      const at = layers.indexOf(box);
      if (at >= 0) layers.splice(at, 1);
      if (previous && previous !== document.body && document.contains(previous)) previous.focus({ preventScroll: true });
    };
  }, []);

  // The first focus, once the layer can take it (a menu is hidden until it is placed).
  const focused = useRef(false);
  useLayoutEffect(() => {
    if (!ready || focused.current) return;
    focused.current = true;
    const box = ref.current!;
    (initial.current?.(box) ?? box).focus();
  }, [ready]);
}
