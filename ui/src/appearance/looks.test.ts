import { describe, expect, it, test } from 'vitest';
import { MemoryStore } from '../bridge/storage';
import { CONVERSATION_KEY, LOOK_KEY, LookStore, SNAPSHOT_KEY } from './looks';
import { DEFAULT_SNAPSHOT } from './snapshot';

const stored = (entries: Record<string, unknown>) => {
  const store = new MemoryStore();
  for (const [k, v] of Object.entries(entries)) store.setItem(k, typeof v === 'string' ? v : JSON.stringify(v));
  return store;
};

describe('the look switcher', () => {
  it('starts a first run in harbor, not chosen, and spacious on touch-only devices', () => {
    const looks = new LookStore(new MemoryStore(), { coarsePointerOnly: true });
    const view = looks.view();
    expect([view.look, view.chosen, view.conversation, view.summary]).toEqual(['harbor', false, 'chat', 'sidePanel']);
    expect(view.snapshot).toMatchObject({ lightTheme: 'harbor', darkTheme: 'harbor', density: 'spacious', windowLayout: 'floating', sidebarStyle: 'full' });
  });

  it('brings back exactly the classic settings after Harbor', () => {
    const store = stored({ [LOOK_KEY]: { look: 'classic', chosen: true }, [SNAPSHOT_KEY]: { ...DEFAULT_SNAPSHOT, accent: 'teal', lightTheme: 'sand', fonts: { interface: 'Inter', reading: 'Gelasio', compose: 'system' } } });
    const looks = new LookStore(store);
    const before = looks.snapshot();
    looks.chooseLook('harbor', true);
    expect(looks.snapshot()).toMatchObject({ accent: null, lightTheme: 'harbor' });
    looks.setSnapshot({ textSize: 16 });
    looks.chooseLook('classic', true);
    expect(looks.snapshot()).toEqual(before);
    expect(looks.view().conversation).toBe('stacked');
    // and it survives a restart
    expect(new LookStore(store).snapshot()).toEqual(before);
  });

  test.each([
    ['the dark theme Graphite while light', { mode: 'light' }, 'graphite', 'light', { mode: 'dark', darkTheme: 'graphite' }],
    ['the light theme Sand while dark', { mode: 'dark' }, 'sand', 'dark', { mode: 'light', lightTheme: 'sand' }],
    ['an adaptive theme', { mode: 'system' }, 'moss', 'light', { mode: 'system', lightTheme: 'moss', darkTheme: 'moss' }],
  ] as const)('applying %s', (_name, snap, theme, scheme, expected) => {
    const looks = new LookStore(stored({ [SNAPSHOT_KEY]: { ...DEFAULT_SNAPSHOT, ...snap } }));
    looks.applyTheme(theme, scheme);
    expect(looks.snapshot()).toMatchObject(expected);
  });

  it('lets fonts follow the theme only when they were the old theme\'s', () => {
    const looks = new LookStore(stored({ [SNAPSHOT_KEY]: DEFAULT_SNAPSHOT }));
    looks.applyTheme('parchment', 'light');
    expect(looks.snapshot().fonts).toEqual({ interface: 'system', reading: 'baskerville', compose: 'georgia' });
    looks.setSnapshot({ fonts: { interface: 'Inter', reading: 'Gelasio', compose: 'system' } });
    looks.applyTheme('moss', 'light');
    expect(looks.snapshot().fonts.interface).toBe('Inter');
  });

  it('cycles light, dark, system', () => {
    const looks = new LookStore(stored({ [SNAPSHOT_KEY]: { ...DEFAULT_SNAPSHOT, mode: 'light' } }));
    const modes = [1, 2, 3].map(() => (looks.cycleMode(), looks.snapshot().mode));
    expect(modes).toEqual(['dark', 'system', 'light']);
  });

  it('offers Restore only when something differs from the original', () => {
    const looks = new LookStore(stored({ [LOOK_KEY]: { look: 'classic', chosen: true }, [SNAPSHOT_KEY]: DEFAULT_SNAPSHOT }));
    expect(looks.view().canRestore).toBe(false);
    looks.setSnapshot({ corners: 'pill' });
    expect(looks.view().canRestore).toBe(true);
    looks.restoreOriginal();
    expect(looks.view().canRestore).toBe(false);
  });

  test.each([
    ['a classic older appearance', { look: 'classic', mode: 'dark', lightTheme: 'sand', textSize: 15 }, 'classic', true, { mode: 'dark', lightTheme: 'sand', textSize: 15, fonts: { interface: 'sfMono', reading: 'system', compose: 'system' } }],
    ['a contour older appearance', { look: 'contour', accent: 'pink', windowBackground: 'solid' }, 'contour', true, { accent: 'pink', windowBackground: 'solid', windowLayout: 'classic', sidebarStyle: 'full' }],
    ['an older appearance without a look', { mode: 'light' }, 'harbor', false, { mode: 'light', windowLayout: 'floating' }],
  ] as const)('carries over %s', (_name, legacy, look, chosen, snapshot) => {
    const looks = new LookStore(new MemoryStore(), { legacy });
    expect([looks.view().look, looks.view().chosen]).toEqual([look, chosen]);
    expect(looks.snapshot()).toMatchObject(snapshot);
  });

  it('reads a stored harbor state without a snapshot as classic', () => {
    const looks = new LookStore(stored({ [LOOK_KEY]: { look: 'harbor', chosen: true }, [CONVERSATION_KEY]: 'chat' }));
    expect(looks.view().look).toBe('classic');
    expect(looks.view().conversation).toBe('chat');
  });
});
