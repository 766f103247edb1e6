import type { ComponentChildren } from 'preact';
import { useId } from 'preact/hooks';

// The building blocks of the Settings pages: a row with a title, a detail and its control; a
// switch (role switch, its detail as description); a segmented choice (a radio group); a choice.

export function Row(props: { title: string; detail?: string | null; detailId?: string; children?: ComponentChildren; class?: string }) {
  return (
    <div class={props.class ? `settings-row ${props.class}` : 'settings-row'}>
      <div class="settings-row-text">
        <span class="settings-row-title">{props.title}</span>
        {props.detail && (
          <span class="settings-row-detail" id={props.detailId}>
            {props.detail}
          </span>
        )}
      </div>
      <div class="settings-row-control">{props.children}</div>
    </div>
  );
}

export function SwitchRow(props: { title: string; detail?: string | null; checked: boolean; disabled?: boolean; onChange(on: boolean): void; label?: string }) {
  const id = useId();
  return (
    <Row title={props.title} detail={props.detail} detailId={`${id}-d`}>
      <input
        type="checkbox"
        role="switch"
        class="switch"
        aria-label={props.label ?? props.title}
        aria-describedby={props.detail ? `${id}-d` : undefined}
        checked={props.checked}
        disabled={props.disabled}
        onChange={(e) => props.onChange((e.currentTarget as HTMLInputElement).checked)}
      />
    </Row>
  );
}

export function Segmented<T extends string | number>(props: { label: string; value: T; options: readonly (readonly [T, string])[]; onChange(value: T): void; disabled?: boolean }) {
  const move = (event: KeyboardEvent, index: number) => {
    const by = event.key === 'ArrowRight' || event.key === 'ArrowDown' ? 1 : event.key === 'ArrowLeft' || event.key === 'ArrowUp' ? -1 : 0;
    if (!by) return;
    event.preventDefault();
    const next = (index + by + props.options.length) % props.options.length;
    props.onChange(props.options[next]![0]);
    const group = (event.currentTarget as HTMLElement).parentElement;
    requestAnimationFrame(() => group?.querySelectorAll<HTMLElement>('[role=radio]')[next]?.focus());
  };
  return (
    <div class="segmented" role="radiogroup" aria-label={props.label}>
      {props.options.map(([value, text], index) => {
        const on = value === props.value;
        return (
          <button
            key={String(value)}
            type="button"
            role="radio"
            aria-checked={on}
            tabIndex={on ? 0 : -1}
            disabled={props.disabled}
            class={on ? 'segment is-selected' : 'segment'}
            onClick={() => props.onChange(value)}
            onKeyDown={(e) => move(e, index)}
          >
            {text}
          </button>
        );
      })}
    </div>
  );
}

export function Choice<T extends string | number>(props: { label: string; value: T; options: readonly (readonly [T, string])[]; onChange(value: T): void; disabled?: boolean }) {
  return (
    <select
      aria-label={props.label}
      value={String(props.value)}
      disabled={props.disabled}
      onChange={(e) => {
        const raw = (e.currentTarget as HTMLSelectElement).value;
        const found = props.options.find(([v]) => String(v) === raw);
        if (found) props.onChange(found[0]);
      }}
    >
      {props.options.map(([value, text]) => (
        <option key={String(value)} value={String(value)}>
          {text}
        </option>
      ))}
    </select>
  );
}

export function Page(props: { id: string; title: string; children: ComponentChildren }) {
  return (
    <section class={`settings-page settings-${props.id}`} aria-labelledby={`settings-title-${props.id}`}>
      {props.children}
    </section>
  );
}

export const Note = (props: { children: ComponentChildren }) => <p class="settings-note">{props.children}</p>;

// A ref that focuses its element when it first appears.
export function focusOnce(el: HTMLElement | null): void {
  if (!el || el.dataset.focused) return;
  el.dataset.focused = '1';
  el.focus();
}
