export type Command =
  | 'next' | 'previous' | 'extendNext' | 'extendPrevious' | 'open' | 'back' | 'archive' | 'trash' | 'junk'
  | 'moveToInbox' | 'toggleRead' | 'toggleFlag' | 'snooze' | 'moveTo' | 'undo' | 'reply' | 'replyAll' | 'forward'
  | 'compose' | 'editDraft' | 'outbox' | 'palette' | 'search' | 'escape' | 'selectAll' | 'refresh' | 'settings'
  | 'shortcuts' | 'toggleSidebar' | 'toggleContext' | 'cycleAppearance' | 'appMenu' | 'contextMenu' | 'nextPane'
  | 'previousPane' | 'mute' | 'block' | 'closeWindow' | 'quit' | 'print' | 'savePdf' | 'goAccount' | 'goMailbox';

export interface Binding {
  command: Command;
  key: string;
  mod: boolean; // Ctrl, or Cmd on a Mac
  alt: boolean;
  shift: boolean;
  anyShift: boolean; // the Shift state does not matter
  inFields: boolean; // also works while typing in a field
}

// The shortcut table as data, in matching order. Each entry is written as "[Ctrl+][Alt+][Shift+]key",
// with "any-shift" and "fields" as flags.
type Row = [Command, ...string[]];
const TABLE: Row[] = [
  ['next', 'j', 'ArrowDown', 'Alt+ArrowDown'],
  ['previous', 'k', 'ArrowUp', 'Alt+ArrowUp'],
  ['extendNext', 'Shift+ArrowDown'],
  ['extendPrevious', 'Shift+ArrowUp'],
  ['open', 'Enter', 'o'],
  ['back', 'Alt+ArrowLeft'],
  ['archive', 'e', 'Alt+a'],
  ['trash', '# any-shift', 'Delete', 'Backspace'],
  ['junk', 'Ctrl+Shift+j'],
  ['moveToInbox', 'Ctrl+Shift+i'],
  ['toggleRead', 'u', 'Ctrl+Shift+u'],
  ['toggleFlag', 'f', 'Ctrl+Shift+l'],
  ['snooze', 's', 'Alt+h'],
  ['moveTo', 'v', 'Alt+m'],
  ['undo', 'Ctrl+z', 'z'],
  ['reply', 'r', 'Ctrl+r'],
  ['replyAll', 'a', 'Ctrl+Shift+r'],
  ['forward', 'Ctrl+Shift+f'],
  ['compose', 'c', 'Ctrl+n'],
  ['editDraft', 'Ctrl+Shift+e'],
  ['outbox', 'Ctrl+Shift+o'],
  ['palette', '/ any-shift', 'Ctrl+k fields'],
  ['search', 'Alt+f fields', 'Ctrl+f fields'],
  ['escape', 'Escape fields'],
  ['selectAll', 'Ctrl+a'],
  ['refresh', 'Ctrl+Shift+n', 'F5 fields'],
  ['settings', 'Ctrl+, fields'],
  ['shortcuts', 'Ctrl+/ fields', 'F1 fields'],
  ['toggleSidebar', 'Alt+s'],
  ['toggleContext', 'Alt+i'],
  ['cycleAppearance', 'Alt+t'],
  ['appMenu', 'F10 fields'],
  ['contextMenu', 'Shift+F10', 'ContextMenu'],
  ['nextPane', 'F6 fields'],
  ['previousPane', 'Shift+F6 fields'],
  ['mute', 'm', 'Ctrl+Shift+m'],
  ['block', 'Ctrl+Shift+b'],
  ['closeWindow', 'Ctrl+w fields'],
  ['quit', 'Ctrl+q fields'],
  ['print', 'Ctrl+p fields'],
  ['savePdf', 'Ctrl+Shift+p fields'],
];

function parse(command: Command, text: string): Binding {
  const [combo, ...flags] = text.split(' ');
  const parts = combo!.split('+');
  // "Ctrl++" would split oddly; no binding uses "+" as its key.
  const key = parts.pop()!;
  return {
    command,
    key,
    mod: parts.includes('Ctrl'),
    alt: parts.includes('Alt'),
    shift: parts.includes('Shift'),
    anyShift: flags.includes('any-shift'),
    inFields: flags.includes('fields'),
  };
}

export const BINDINGS: readonly Binding[] = TABLE.flatMap(([command, ...texts]) => texts.map((t) => parse(command, t)));

export function bindingsOf(command: Command): Binding[] {
  return BINDINGS.filter((b) => b.command === command);
}
