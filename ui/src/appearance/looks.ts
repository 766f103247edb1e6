import { readJson, readText, writeJson, writeText, type KeyValueStore } from '../bridge/storage';
import type { Look } from '../layout/layout';
import {
  DEFAULT_LOOK_STATE, DEFAULT_SNAPSHOT, LOOK_PRESETS, readLookState, readSnapshot, sameSnapshot,
  type Conversation, type LookState, type Snapshot, type Summary,
} from './snapshot';
import { themeById } from './themes';

export const SNAPSHOT_KEY = 'quillmarch.appearance.v1';
export const LOOK_KEY = 'quillmarch.appearance.look.v1';
export const CONVERSATION_KEY = 'quillmarch.conversation.v1';

export interface AppearanceView {
  look: Look;
  snapshot: Snapshot;
  summary: Summary | null;
  conversation: Conversation;
  chosen: boolean;
  canRestore: boolean;
}

const sameFonts = (a: Snapshot['fonts'], b: Snapshot['fonts']) =>
  a.interface === b.interface && a.reading === b.reading && a.compose === b.compose;

// The look switcher: which look is on, the snapshot it shows, and where each is stored. The classic
// look's snapshot is kept apart, so going back to Classic brings the user's own settings back.
export class LookStore {
  private state: LookState;
  private classic: Snapshot | null;
  private conversation: Conversation;
  private readonly listeners = new Set<(view: AppearanceView) => void>();

  constructor(
    private readonly store: KeyValueStore | null,
    options: { coarsePointerOnly?: boolean; legacy?: unknown } = {},
  ) {
    const storedLook = readJson(LOOK_KEY, store);
    const storedClassic = readJson(SNAPSHOT_KEY, store);
    this.conversation = readText(CONVERSATION_KEY, store) === 'chat' ? 'chat' : 'stacked';
    this.classic = storedClassic ? readSnapshot(storedClassic) : null;
    this.state = storedLook ? readLookState(storedLook) : { ...DEFAULT_LOOK_STATE };
    if (!storedLook && !storedClassic) this.firstStart(options);
  }

  private firstStart(options: { coarsePointerOnly?: boolean; legacy?: unknown }): void {
    const legacy = options.legacy && typeof options.legacy === 'object' ? (options.legacy as Record<string, unknown>) : null;
    if (legacy) {
      const base = readSnapshot({
        mode: legacy.mode,
        lightTheme: legacy.lightTheme,
        darkTheme: legacy.darkTheme,
        accent: legacy.accent,
        textSize: legacy.textSize,
        windowBackground: legacy.windowBackground === 'solid' ? 'solid' : null,
      });
      const look: Look = legacy.look === 'classic' || legacy.look === 'contour' ? legacy.look : 'harbor';
      if (look === 'classic') {
        const fonts = { ...(themeById(base.lightTheme) ?? themeById('paper')!).typography };
        this.classic = { ...base, fonts };
        this.state = { ...DEFAULT_LOOK_STATE, chosen: true };
        this.save();
        return;
      }
      const preset = LOOK_PRESETS[look];
      this.state = {
        look,
        chosen: typeof legacy.look === 'string' && legacy.look !== 'harbor',
        snapshot: { ...base, windowLayout: preset.windowLayout, sidebarStyle: preset.sidebarStyle },
        classicConversation: this.conversation,
        summary: preset.summary,
      };
      this.conversation = preset.conversation;
      this.save();
      return;
    }
    this.chooseLook('harbor', false);
    if (options.coarsePointerOnly) this.setSnapshot({ density: 'spacious' });
  }

  snapshot(): Snapshot {
    return this.state.snapshot ?? this.classic ?? DEFAULT_SNAPSHOT;
  }

  view(): AppearanceView {
    const snapshot = this.snapshot();
    return {
      look: this.state.look,
      snapshot,
      summary: this.state.summary,
      conversation: this.conversation,
      chosen: this.state.chosen,
      canRestore: this.state.look !== 'classic' || !sameSnapshot(snapshot, DEFAULT_SNAPSHOT) || this.conversation !== 'stacked',
    };
  }

  subscribe(listener: (view: AppearanceView) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  setSnapshot(patch: Partial<Snapshot> | ((s: Snapshot) => Partial<Snapshot>)): void {
    const current = this.snapshot();
    const next = readSnapshot({ ...current, ...(typeof patch === 'function' ? patch(current) : patch) });
    if (this.state.look === 'classic') this.classic = next;
    else this.state = { ...this.state, snapshot: next };
    this.save();
  }

  chooseLook(look: Look, chosen: boolean): void {
    if (look === this.state.look) {
      if (chosen && !this.state.chosen) {
        this.state = { ...this.state, chosen: true };
        this.save();
      }
      return;
    }
    if (look === 'classic') {
      this.conversation = this.state.classicConversation ?? 'stacked';
      this.state = { ...DEFAULT_LOOK_STATE, chosen };
      this.save();
      return;
    }
    const preset = LOOK_PRESETS[look];
    const theme = themeById(preset.theme)!;
    const wasClassic = this.state.look === 'classic';
    const classicConversation = wasClassic ? this.conversation : this.state.classicConversation;
    const snapshot: Snapshot = {
      ...this.snapshot(),
      lightTheme: theme.id,
      darkTheme: theme.id,
      fonts: { ...theme.typography },
      accent: null,
      density: 'comfortable',
      corners: 'rounded',
      windowBackground: null,
      windowLayout: preset.windowLayout,
      sidebarStyle: preset.sidebarStyle,
    };
    this.state = { look, chosen, snapshot, classicConversation, summary: preset.summary };
    this.conversation = preset.conversation;
    this.save();
  }

  restoreOriginal(): void {
    this.state = { ...DEFAULT_LOOK_STATE, chosen: true };
    this.conversation = 'stacked';
    this.classic = { ...DEFAULT_SNAPSHOT, fonts: { ...DEFAULT_SNAPSHOT.fonts } };
    this.save();
  }

  // A light theme takes the light slot, a dark theme the dark slot (switching the mode when the
  // interface shows the other scheme), an adaptive theme both. Fonts that were the old theme's
  // typography follow to the new theme's.
  applyTheme(id: string, scheme: 'light' | 'dark'): void {
    const theme = themeById(id);
    if (!theme) return;
    const current = this.snapshot();
    const previous = themeById(scheme === 'dark' ? current.darkTheme : current.lightTheme);
    const patch: Partial<Snapshot> = {};
    if (theme.tag === 'light') {
      patch.lightTheme = id;
      if (scheme === 'dark') patch.mode = 'light';
    } else if (theme.tag === 'dark') {
      patch.darkTheme = id;
      if (scheme === 'light') patch.mode = 'dark';
    } else {
      patch.lightTheme = id;
      patch.darkTheme = id;
    }
    if (previous && sameFonts(current.fonts, previous.typography)) patch.fonts = { ...theme.typography };
    this.setSnapshot(patch);
  }

  cycleMode(): void {
    const next = { light: 'dark', dark: 'system', system: 'light' } as const;
    this.setSnapshot((s) => ({ mode: next[s.mode] }));
  }

  private save(): void {
    writeJson(LOOK_KEY, this.state, this.store);
    if (this.classic) writeJson(SNAPSHOT_KEY, this.classic, this.store);
    writeText(CONVERSATION_KEY, this.conversation, this.store);
    const view = this.view();
    for (const listener of [...this.listeners]) listener(view);
  }
}
