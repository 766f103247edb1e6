import { BINDINGS, type Binding, type Command } from './bindings';

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  // AltGr: on Linux a "#" typed with AltGr arrives with no Alt; Windows reports it as Ctrl+Alt.
  altGraph?: boolean;
}

export interface Match {
  command: Command;
  index?: number; // goAccount, goMailbox
}

// Matches one key press against the table. Ctrl (or Cmd) counts as mod. The Ctrl+digit and
// Alt+digit families come first. Alt must be as the row has it, even for the rows where Shift does
// not matter: so "#" trashes with or without Shift, does nothing with Alt, and a "#" that the
// keyboard layout produces with AltGr is a plain "#".
export function matchKey(press: KeyPress, inField: boolean, table: readonly Binding[] = BINDINGS): Match | null {
  let mod = press.ctrlKey || press.metaKey;
  let alt = press.altKey;
  if (press.altGraph) {
    mod = press.metaKey;
    alt = false;
  }
  const shift = press.shiftKey;
  if (/^[0-9]$/.test(press.key) && !shift) {
    if (mod && !alt) return inField ? null : { command: 'goAccount', index: Number(press.key) };
    if (alt && !mod && press.key >= '1' && press.key <= '5')
      return inField ? null : { command: 'goMailbox', index: Number(press.key) };
  }
  const key = press.key.length === 1 ? press.key.toLowerCase() : press.key;
  for (const row of table) {
    const rowKey = row.key.length === 1 ? row.key.toLowerCase() : row.key;
    if (rowKey !== key) continue;
    if (row.mod !== mod) continue;
    if (!row.anyShift && row.shift !== shift) continue;
    if (row.alt !== alt) continue;
    if (inField && !row.inFields) continue;
    return { command: row.command };
  }
  return null;
}

// Where typing goes: text areas, selects, editable regions and inputs other than the
// button-like ones.
const NOT_TYPING = new Set(['checkbox', 'radio', 'button', 'submit', 'range', 'color', 'reset', 'image', 'file']);
export function isEditable(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.tagName !== 'string') return false;
  const tag = el.tagName.toLowerCase();
  if (tag === 'textarea' || tag === 'select') return true;
  if (tag === 'input') return !NOT_TYPING.has(((el as HTMLInputElement).type || 'text').toLowerCase());
  return el.isContentEditable === true;
}
