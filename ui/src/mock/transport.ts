import type { AppEvent, EventHandler, Transport } from '../bridge/backend';
import { appInfo, desktopView, sidebarView } from './fixtures';
import { mailHandlers, MockMail } from './mailHandlers';
import { moreHandlers } from './moreHandlers';
import { composeHandlers, MockCompose } from './composeHandlers';
import { hygieneHandlers, MockHygiene } from './hygieneHandlers';
import { intelHandlers, MockIntel } from './intelHandlers';

export { mockOptions, type MockOptions } from './options';
import type { MockOptions } from './options';

type Handler = (args: unknown) => unknown;

// The simulated back end: answers the interface's commands from an in-memory sample mailbox after
// the chosen delay, hands out deep copies, and emits events the way the real back end does.
export class MockEngine {
  readonly calls: { name: string; args: unknown }[] = [];
  readonly listeners = new Set<EventHandler>();
  desktop = desktopView();
  labels: unknown = null;
  locale: unknown = null;
  quitRequested = 0;
  linksOpened: string[] = [];
  // Commands made to fail with this message, for screens that show failures.
  failures = new Map<string, string>();
  readonly mail: MockMail;
  readonly compose: MockCompose;
  readonly hygiene: MockHygiene;
  readonly intel: MockIntel;
  private readonly gates = new Map<string, Promise<void>>();
  private readonly handlers: Record<string, Handler>;

  constructor(readonly options: MockOptions) {
    this.mail = new MockMail(options);
    this.compose = new MockCompose(this.mail, options, (event) => this.emit(event));
    this.hygiene = new MockHygiene(this.mail, options.empty);
    this.intel = new MockIntel(this.mail, options, () => (this.compose as { writer?: string | null }).writer);
    this.handlers = {
      ...hygieneHandlers(this.mail, this.hygiene, (event) => this.emit(event)),
      ...composeHandlers(this.mail, this.compose),
      ...mailHandlers(this.mail, (event) => this.emit(event)),
      ...moreHandlers(this.mail, (event) => this.emit(event)),
      ...intelHandlers(this.mail, this.intel, (event) => this.emit(event)),
      'app.info': () => appInfo(options.platform),
      'desktop.get': () => this.desktop,
      'desktop.set': (args) => {
        this.desktop = { ...this.desktop, settings: { ...(args as typeof this.desktop.settings) } };
        return this.desktop;
      },
      'desktop.makeDefaultMailApp': () => {
        this.desktop = { ...this.desktop, defaultMailApp: { kind: 'isDefault' } };
        return this.desktop;
      },
      'desktop.setLabels': (args) => {
        this.labels = args;
        return null;
      },
      'desktop.quit': () => {
        this.quitRequested++;
        return null;
      },
      'updates.check': () => ({ kind: 'upToDate' }),
      'updates.restart': () => null,
      'intelligence.setLocale': (args) => {
        this.locale = args;
        return null;
      },
      'link.open': (args) => {
        this.linksOpened.push(String((args as { url?: unknown })?.url ?? ''));
        return null;
      },
      'sidebar.get': () => (this.mail.accountsChanged ? this.mail.sidebar() : sidebarView(options.empty)),
      'sync.refresh': () => null,
      'sync.folder': () => null,
    };
  }

  async handle(name: string, args: unknown): Promise<unknown> {
    this.calls.push({ name, args: structuredClone(args) });
    if (this.options.latencyMs > 0) await new Promise((r) => setTimeout(r, this.options.latencyMs));
    const gate = this.gates.get(name);
    if (gate) await gate;
    const failure = this.failures.get(name);
    if (failure !== undefined) throw { message: failure, help: null };
    const handler = this.handlers[name];
    if (!handler) throw { message: `No such command: ${name}`, help: null };
    return structuredClone(await handler(args));
  }

  // Holds every answer of one command until the returned release is called (for screens and tests
  // that act while a command is still on its way).
  hold(name: string): () => void {
    let release!: () => void;
    this.gates.set(name, new Promise<void>((done) => (release = done)));
    return () => {
      this.gates.delete(name);
      release();
    };
  }

  listen(handler: EventHandler): () => void {
    this.listeners.add(handler);
    return () => this.listeners.delete(handler);
  }

  emit(event: AppEvent): void {
    const copy = structuredClone(event);
    for (const listener of [...this.listeners]) listener(copy);
  }
}

export function createMockTransport(options: MockOptions): { engine: MockEngine; handle: Transport } {
  const engine = new MockEngine(options);
  return {
    engine,
    handle: {
      kind: 'mock',
      platform: options.platform,
      call: (name, args) => engine.handle(name, args),
      listen: (handler) => engine.listen(handler),
    },
  };
}
