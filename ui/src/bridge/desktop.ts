import { t } from '../i18n/language';
import type { AppEvent, Bridge } from './backend';
import type { CommandError } from './errors';
import type { NoticeStore } from './notices';
import { RecordWriter } from './record';

export interface DesktopSettings {
  keepRunning: boolean;
  openAtSignIn: boolean;
  notifyNewMail: boolean;
  checkForUpdates: boolean;
}

export type UpdateState =
  | { kind: 'idle' | 'checking' | 'upToDate' }
  | { kind: 'downloading' | 'installing'; version: string }
  | { kind: 'ready'; version: string; notes: string | null }
  | { kind: 'failed'; step: string; detail: string }
  | { kind: 'unavailable'; reason: string };

export interface DesktopView {
  settings: DesktopSettings;
  keepRunningBlocked: string | null;
  openAtSignInBlocked: string | null;
  notificationsBlocked: string | null;
  defaultMailApp: { kind: string; reason?: string };
  update: UpdateState;
  version: string;
  systemTextScale: number;
  systemAccent: string | null;
}

export interface DesktopDeps {
  bridge: Bridge;
  notices: NoticeStore;
  // The system text scale (1 = normal) and accent colour, for the appearance engine.
  onSystemAppearance?(textScale: number, accent: string | null): void;
  // The compose controller's save-all; resolves when every open draft is saved.
  saveAllDrafts?(): Promise<void>;
}

export const QUIT_SAVE_LIMIT_MS = 1500;

// The interface's side of quitting, updates and the desktop settings.
export class DesktopController {
  private view: DesktopView | null = null;
  private announced: string | null = null;
  private readonly listeners = new Set<(view: DesktopView | null) => void>();
  private readonly settings: RecordWriter<DesktopSettings, DesktopView>;
  private unsubscribe: (() => void) | null = null;

  constructor(private readonly deps: DesktopDeps) {
    this.settings = new RecordWriter<DesktopSettings, DesktopView>({
      write: (record) => deps.bridge.call<DesktopView>('desktop.set', record),
      fromAnswer: (answer) => {
        this.replace(answer);
        return answer.settings;
      },
      load: async () => (await this.load())?.settings ?? this.settings.get()!,
      onFailure: (error) => this.fail(error),
      onChange: (record) => {
        if (this.view && record) this.replace({ ...this.view, settings: record });
      },
    });
  }

  get(): DesktopView | null {
    return this.view;
  }

  subscribe(listener: (view: DesktopView | null) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  start(): Promise<DesktopView | null> {
    this.unsubscribe ??= this.deps.bridge.subscribe((event) => this.onEvent(event));
    return this.load();
  }

  stop(): void {
    this.unsubscribe?.();
    this.unsubscribe = null;
  }

  async load(): Promise<DesktopView | null> {
    try {
      const view = await this.deps.bridge.call<DesktopView>('desktop.get', null);
      this.replace(view);
      this.settings.adopt(view.settings);
      const scale = view.systemTextScale ? view.systemTextScale / 100 : 1;
      this.deps.onSystemAppearance?.(scale, view.systemAccent ?? null);
    } catch {
      // the screens that need the view show nothing
    }
    return this.view;
  }

  set(patch: Partial<DesktopSettings>): Promise<void> {
    return this.settings.patch(patch);
  }

  async makeDefaultMailApp(): Promise<void> {
    try {
      this.replace(await this.deps.bridge.call<DesktopView>('desktop.makeDefaultMailApp', null));
    } catch (error) {
      this.deps.notices.notify((error as CommandError).message);
    }
  }

  async checkForUpdates(): Promise<void> {
    if (this.view) this.replace({ ...this.view, update: { kind: 'checking' } });
    try {
      const update = await this.deps.bridge.call<UpdateState>('updates.check', null);
      if (this.view) this.replace({ ...this.view, update });
    } catch (error) {
      this.fail(error as CommandError);
      await this.load();
    }
  }

  async restartToUpdate(): Promise<void> {
    try {
      await this.deps.saveAllDrafts?.();
      await this.deps.bridge.call('updates.restart', null);
    } catch (error) {
      this.fail(error as CommandError);
      await this.load();
    }
  }

  // Saves every open draft (at most 1.5 s, failures ignored), then asks the shell to quit.
  async quit(): Promise<void> {
    if (this.deps.saveAllDrafts) {
      let timer: ReturnType<typeof setTimeout> | undefined;
      const limit = new Promise<void>((resolve) => (timer = setTimeout(resolve, QUIT_SAVE_LIMIT_MS)));
      await Promise.race([this.deps.saveAllDrafts().catch(() => {}), limit]);
      clearTimeout(timer);
    }
    await this.deps.bridge.call('desktop.quit', null).catch(() => {});
  }

  onEvent(event: AppEvent): void {
    if (event.kind === 'quitRequested') {
      void this.quit();
      return;
    }
    if (event.kind !== 'updateChanged') return;
    const state = event.state as UpdateState;
    if (this.view) this.replace({ ...this.view, update: state });
    if (state?.kind === 'ready' && state.version !== this.announced) {
      this.announced = state.version;
      this.deps.notices.notify(t('Quillmarch %@ is ready to install.', state.version), undefined, {
        seconds: 30,
        action: { kind: 'restartToUpdate' },
      });
    }
  }

  private fail(error: CommandError): void {
    this.deps.notices.notify(error.message);
  }

  private replace(view: DesktopView): void {
    this.view = view;
    for (const listener of [...this.listeners]) listener(view);
  }
}
