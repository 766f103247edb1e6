import { bindingsOf, type Binding, type Command } from './bindings';

const KEY_NAMES: Record<string, string> = {
  ArrowDown: '↓',
  ArrowUp: '↑',
  ArrowLeft: '←',
  Enter: 'Enter',
  Escape: 'Esc',
  ContextMenu: 'Menu',
};

export function keyLabel(binding: Binding): string {
  const parts: string[] = [];
  if (binding.mod) parts.push('Ctrl');
  if (binding.alt) parts.push('Alt');
  if (binding.shift) parts.push('Shift');
  const key = KEY_NAMES[binding.key] ?? (binding.key.length === 1 ? binding.key.toUpperCase() : binding.key);
  parts.push(key);
  return parts.join('+');
}

const isSingle = (b: Binding) => b.key.length === 1 && !b.mod && !b.alt && (!b.shift || b.anyShift);

// The label of the command's first single-character binding without Ctrl or Alt, else of its
// first binding.
export function shortHint(command: Command): string {
  const all = bindingsOf(command);
  const single = all.find(isSingle);
  const chosen = single ?? all[0];
  return chosen ? keyLabel(chosen) : '';
}

const NOT_SECOND = new Set(['ArrowDown', 'ArrowUp', 'Backspace', 'Enter']);

// The single-key label and the first other binding that is not an arrow, Backspace or Enter.
export function twoPartHint(command: Command): [string, string | null] {
  const all = bindingsOf(command);
  const single = all.find(isSingle);
  const first = single ?? all[0];
  if (!first) return ['', null];
  const other = all.find((b) => b !== first && !NOT_SECOND.has(b.key));
  return [keyLabel(first), other ? keyLabel(other) : null];
}

// "Archive (E, Alt+A)" in button titles.
export function titleWithHint(label: string, command: Command): string {
  const [one, two] = twoPartHint(command);
  return two ? `${label} (${one}, ${two})` : one ? `${label} (${one})` : label;
}
