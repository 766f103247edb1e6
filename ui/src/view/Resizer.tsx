import { t } from '../i18n/language';
import { RESIZE_STEP, type Bounds } from '../layout/layout';

// A separator that takes focus: dragging moves the pane edge by the pointer's travel; the arrow
// keys move it by 16 px. The value is clamped and stored at once.
export function Resizer(props: { label: 'Resize the sidebar' | 'Resize the message list'; orientation: 'vertical' | 'horizontal'; value: number; bounds: Bounds; onChange(value: number): void }) {
  const { value, bounds, orientation } = props;
  const set = (next: number) => props.onChange(Math.min(bounds.max, Math.max(bounds.min, Math.round(next))));
  const onKeyDown = (event: KeyboardEvent) => {
    const [less, more] = orientation === 'vertical' ? ['ArrowLeft', 'ArrowRight'] : ['ArrowUp', 'ArrowDown'];
    if (event.key !== less && event.key !== more) return;
    event.preventDefault();
    event.stopPropagation(); // not the list's next/previous
    set(value + (event.key === more ? RESIZE_STEP : -RESIZE_STEP));
  };
  const onPointerDown = (event: PointerEvent) => {
    if (event.button !== 0) return;
    const target = event.currentTarget as HTMLElement;
    target.setPointerCapture(event.pointerId);
    const start = orientation === 'vertical' ? event.clientX : event.clientY;
    const from = value;
    const move = (e: PointerEvent) => set(from + (orientation === 'vertical' ? e.clientX : e.clientY) - start);
    const up = () => {
      target.removeEventListener('pointermove', move);
      target.removeEventListener('pointerup', up);
      target.removeEventListener('pointercancel', up);
    };
    target.addEventListener('pointermove', move);
    target.addEventListener('pointerup', up);
    target.addEventListener('pointercancel', up);
    event.preventDefault();
  };
  return (
    <div
      class={`resizer is-${orientation}`}
      role="separator"
      tabIndex={0}
      aria-label={t(props.label)}
      aria-orientation={orientation}
      aria-valuenow={value}
      aria-valuemin={bounds.min}
      aria-valuemax={bounds.max}
      onKeyDown={onKeyDown}
      onPointerDown={onPointerDown}
    />
  );
}
