import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import { Icon } from './Icon';
import type { IconName } from './icons';
import { useKeepFocus } from './keepFocus';

export type MenuEntry =
  | { kind: 'item'; id: string; label: string; icon?: IconName; detail?: string; hint?: string; danger?: boolean; disabled?: boolean; run(): void }
  | { kind: 'separator'; id: string };

const EDGE = 8;

// Where the menu goes: 8 px inside the window on every side; when asked to open above the point,
// its bottom edge sits at the point (its top never nearer than 8 px to the window's top).
export function placeMenu(x: number, y: number, width: number, height: number, above: boolean, view: { width: number; height: number }) {
  const left = Math.max(EDGE, Math.min(x, view.width - width - EDGE));
  const top = above ? Math.max(EDGE, y - height) : Math.max(EDGE, Math.min(y, view.height - height - EDGE));
  return { left, top };
}

export function Menu(props: {
  label: string;
  x: number;
  y: number;
  above?: boolean;
  header?: ComponentChildren;
  items: MenuEntry[];
  onClose(): void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const enabled = props.items.flatMap((item, i) => (item.kind === 'item' && !item.disabled ? [i] : []));
  const [active, setActive] = useState<number>(enabled[0] ?? -1);
  const [position, setPosition] = useState<{ left: number; top: number } | null>(null);
  const onClose = useRef(props.onClose);
  onClose.current = props.onClose;

  useLayoutEffect(() => {
    const box = ref.current!.getBoundingClientRect();
    setPosition(placeMenu(props.x, props.y, box.width, box.height, !!props.above, { width: innerWidth, height: innerHeight }));
  }, [props.x, props.y, props.above, props.items.length]);

  // The menu is hidden until it is placed, and a hidden element can't take the focus: it takes
  // it once placed, before it is painted.
  useKeepFocus(ref, { onEscape: () => onClose.current(), ready: position !== null });

  useEffect(() => {
    const outside = (event: PointerEvent) => {
      if (!ref.current?.contains(event.target as Node)) onClose.current();
    };
    document.addEventListener('pointerdown', outside, true);
    return () => document.removeEventListener('pointerdown', outside, true);
  }, []);

  const run = (index: number) => {
    const item = props.items[index];
    if (!item || item.kind !== 'item' || item.disabled) return;
    onClose.current();
    item.run();
  };

  const move = (delta: number) => {
    if (enabled.length === 0) return;
    const at = enabled.indexOf(active);
    setActive(enabled[(at + delta + enabled.length) % enabled.length]!);
  };

  const onKeyDown = (event: KeyboardEvent) => {
    const keys: Record<string, () => void> = {
      Escape: () => onClose.current(),
      Tab: () => onClose.current(),
      ArrowDown: () => move(1),
      ArrowUp: () => move(-1),
      Home: () => setActive(enabled[0] ?? -1),
      End: () => setActive(enabled[enabled.length - 1] ?? -1),
      Enter: () => run(active),
      ' ': () => run(active),
    };
    const action = keys[event.key];
    if (!action) return;
    event.preventDefault();
    event.stopPropagation();
    action();
  };

  return (
    <div
      ref={ref}
      class="menu"
      role="menu"
      aria-label={props.label}
      tabIndex={-1}
      aria-activedescendant={active >= 0 ? `menu-item-${props.items[active]!.id}` : undefined}
      style={position ? { left: `${position.left}px`, top: `${position.top}px` } : { left: '0px', top: '0px', visibility: 'hidden' }}
      onKeyDown={onKeyDown}
      onContextMenu={(event) => event.preventDefault()}
    >
      {props.header && <div class="menu-header">{props.header}</div>}
      {props.items.map((item, index) =>
        item.kind === 'separator' ? (
          <div key={item.id} class="menu-separator" role="separator" />
        ) : (
          <div
            key={item.id}
            id={`menu-item-${item.id}`}
            role="menuitem"
            aria-disabled={item.disabled ? 'true' : undefined}
            class={['menu-item', index === active && 'is-active', item.danger && 'is-danger', item.disabled && 'is-disabled'].filter(Boolean).join(' ')}
            onPointerEnter={() => !item.disabled && setActive(index)}
            onClick={() => run(index)}
          >
            <span class="menu-icon">{item.icon && <Icon name={item.icon} />}</span>
            <span class="menu-label">{item.label}</span>
            {item.detail && <span class="menu-detail">{item.detail}</span>}
            {item.hint && <kbd class="menu-hint">{item.hint}</kbd>}
          </div>
        ),
      )}
    </div>
  );
}
