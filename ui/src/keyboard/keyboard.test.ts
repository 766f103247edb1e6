import { describe, expect, test } from 'vitest';
import { matchKey, type KeyPress } from './match';
import { isBrowserKey } from './filter';
import { keyLabel, shortHint, titleWithHint, twoPartHint } from './labels';
import { BINDINGS, bindingsOf } from './bindings';

// "Ctrl+Shift+x" → a key press; "AltGr+#" is a # typed with AltGr as Chromium on Linux reports it,
// "WinAltGr+#" as Windows reports it (Ctrl and Alt both set).
function press(text: string): KeyPress {
  const parts = text === '+' ? ['+'] : text.split('+');
  const key = parts.pop()!;
  return {
    key,
    ctrlKey: parts.includes('Ctrl') || parts.includes('WinAltGr'),
    metaKey: parts.includes('Cmd'),
    altKey: parts.includes('Alt') || parts.includes('WinAltGr'),
    shiftKey: parts.includes('Shift'),
    altGraph: parts.includes('AltGr') || parts.includes('WinAltGr'),
  };
}

describe('matching key presses', () => {
  test.each([
    // typing in a field: plain letters type, field rows still act
    ['e', true, null],
    ['e', false, 'archive'],
    ['Ctrl+k', true, 'palette'],
    ['Ctrl+q', true, 'quit'],
    ['F5', true, 'refresh'],
    ['Ctrl+p', true, 'print'],
    ['Escape', true, 'escape'],
    ['j', true, null],
    ['Cmd+k', true, 'palette'],
    // "#" trashes with or without Shift, not with Alt; an AltGr "#" is a plain "#"
    ['#', false, 'trash'],
    ['Shift+#', false, 'trash'],
    ['Alt+#', false, null],
    ['Alt+Shift+#', false, null],
    ['AltGr+#', false, 'trash'],
    ['WinAltGr+#', false, 'trash'],
    ['/', false, 'palette'],
    ['Shift+/', false, 'palette'],
    ['Alt+/', false, null],
    // case and modifiers
    ['E', false, 'archive'], // Caps Lock: single characters compare without case
    ['Shift+E', false, null], // but Shift must match
    ['Ctrl+Shift+J', false, 'junk'],
    ['Ctrl+j', false, null],
    ['Alt+a', false, 'archive'],
    ['Alt+ArrowDown', false, 'next'],
    ['Shift+ArrowDown', false, 'extendNext'],
    ['Shift+F10', false, 'contextMenu'],
    ['Shift+F6', true, 'previousPane'],
    ['F6', true, 'nextPane'],
    ['Ctrl+,', true, 'settings'],
    ['Ctrl+/', true, 'shortcuts'],
  ])('%s (in a field: %s) is %s', (keys, inField, command) => {
    expect(matchKey(press(keys), inField)?.command ?? null).toBe(command);
  });

  test.each([
    ['Ctrl+0', { command: 'goAccount', index: 0 }],
    ['Ctrl+5', { command: 'goAccount', index: 5 }],
    ['Alt+1', { command: 'goMailbox', index: 1 }],
    ['Alt+5', { command: 'goMailbox', index: 5 }],
    ['Alt+6', null],
    ['Ctrl+Shift+1', null],
    ['Ctrl+Alt+1', null],
  ])('the digit family: %s', (keys, expected) => {
    expect(matchKey(press(keys), false)).toEqual(expected);
  });
});

describe('the browser-key filter', () => {
  const k = (text: string, inField = false) => {
    const p = press(text);
    return isBrowserKey({ key: p.key, ctrlKey: p.ctrlKey, altKey: p.altKey, inField });
  };
  test.each([
    ['F5', false, true],
    ['Ctrl+F5', false, false],
    ['F3', false, true],
    ['F7', false, true],
    ['BrowserBack', false, true],
    ['Alt+ArrowLeft', false, true],
    ['Alt+ArrowLeft', true, false], // word-wise moving inside a field
    ['Alt+Home', true, true],
    ['Ctrl+r', false, true],
    ['Ctrl+P', false, true],
    ['Ctrl+Alt+p', false, false],
    ['Ctrl+=', false, true],
    ['Ctrl+-', false, true],
    ['Ctrl+0', false, true],
    ['Ctrl+k', false, false],
    ['e', false, false],
  ])('%s (in a field: %s) is stopped: %s', (keys, inField, stopped) => {
    expect(k(keys, inField)).toBe(stopped);
  });
});

describe('key labels and hints', () => {
  test.each([
    [bindingsOf('junk')[0]!, 'Ctrl+Shift+J'],
    [bindingsOf('next')[1]!, '↓'],
    [bindingsOf('back')[0]!, 'Alt+←'],
    [bindingsOf('escape')[0]!, 'Esc'],
    [bindingsOf('contextMenu')[1]!, 'Menu'],
    [bindingsOf('refresh')[1]!, 'F5'],
  ])('%j reads %s', (binding, label) => {
    expect(keyLabel(binding)).toBe(label);
  });

  test.each([
    ['archive', 'E', ['E', 'Alt+A'], 'Archive (E, Alt+A)'],
    ['trash', '#', ['#', 'Delete'], 'Delete (#, Delete)'],
    ['palette', '/', ['/', 'Ctrl+K'], 'Search and Commands (/, Ctrl+K)'],
    ['next', 'J', ['J', null], 'Next Message (J)'], // Alt+↓ is on an arrow
    ['undo', 'Z', ['Z', 'Ctrl+Z'], 'Undo (Z, Ctrl+Z)'],
    ['junk', 'Ctrl+Shift+J', ['Ctrl+Shift+J', null], 'Move to Junk (Ctrl+Shift+J)'],
    ['open', 'O', ['O', null], 'Open (O)'],
  ] as const)('%s hints %s', (command, short, two, title) => {
    expect(shortHint(command)).toBe(short);
    expect(twoPartHint(command)).toEqual(two);
    const label = title.slice(0, title.indexOf(' ('));
    expect(titleWithHint(label, command)).toBe(title);
  });

  test('no binding has an empty key', () => {
    for (const b of BINDINGS) expect(b.key, b.command).not.toBe('');
  });
});
