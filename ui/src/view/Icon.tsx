import { ICONS, type IconName } from './icons';

// Decorative unless it has a label.
export function Icon(props: { name: IconName; size?: number; stroke?: number; label?: string; class?: string }) {
  const { name, size = 16, stroke = 1.5, label } = props;
  return (
    <svg
      class={props.class ? `icon ${props.class}` : 'icon'}
      width={size}
      height={size}
      viewBox="0 0 20 20"
      fill="none"
      stroke="currentColor"
      stroke-width={stroke}
      stroke-linecap="round"
      stroke-linejoin="round"
      role={label ? 'img' : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : 'true'}
      focusable="false"
    >
      <path d={ICONS[name]} />
    </svg>
  );
}

// The application's own mark (32 × 32), shown at 16 px in the title strip and 48 px in About.
export function AppMark(props: { size?: number }) {
  const size = props.size ?? 16;
  return (
    <svg class="app-mark" width={size} height={size} viewBox="0 0 32 32" aria-hidden="true" focusable="false">
      <rect x="1" y="1" width="30" height="30" rx="8" fill="var(--fill-primary)" />
      <path d="M7 11l9 6 9-6M7 11v11h18V11" fill="none" stroke="var(--on-accent)" stroke-width="2" stroke-linejoin="round" />
      <path d="M21 5l4 4-7 7h-4v-4z" fill="var(--accent)" stroke="var(--on-accent)" stroke-width="1.2" stroke-linejoin="round" />
    </svg>
  );
}
