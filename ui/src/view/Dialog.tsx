import type { ComponentChildren } from 'preact';
import { useRef } from 'preact/hooks';
import { useKeepFocus } from './keepFocus';

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// The dialog shell: a scrim, focus taken on opening, kept inside while open and given back on
// closing, Escape and a press on the scrim close it, and Tab stays inside.
export function Dialog(props: {
  label: string;
  role?: 'dialog' | 'alertdialog';
  describedBy?: string;
  onClose(): void;
  class?: string;
  children: ComponentChildren;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const onClose = useRef(props.onClose);
  onClose.current = props.onClose;

  useKeepFocus(ref, {
    initial: (box) => box.querySelector<HTMLElement>('[data-autofocus]') ?? box.querySelector<HTMLElement>('input:not([type=hidden]), textarea, button.is-primary'),
    onEscape: () => onClose.current(),
  });

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Escape') {
      // A dialog opened inside another closes alone.
      event.preventDefault();
      event.stopPropagation();
      onClose.current();
      return;
    }
    if (event.key === 'Tab') {
      const items = [...ref.current!.querySelectorAll<HTMLElement>(FOCUSABLE)];
      if (items.length === 0) return event.preventDefault();
      const first = items[0]!;
      const last = items[items.length - 1]!;
      if (event.shiftKey && (document.activeElement === first || document.activeElement === ref.current)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && document.activeElement === last) {
        event.preventDefault();
        first.focus();
      }
    }
  };

  return (
    <div
      class="dialog-scrim"
      onPointerDown={(event) => {
        if (event.target === event.currentTarget) onClose.current();
      }}
    >
      <div
        ref={ref}
        class={props.class ? `dialog ${props.class}` : 'dialog'}
        role={props.role ?? 'dialog'}
        aria-modal="true"
        aria-label={props.label}
        aria-describedby={props.describedBy}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        {props.children}
      </div>
    </div>
  );
}
