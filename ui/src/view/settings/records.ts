import type { Bridge } from '../../bridge/backend';
import type { NoticeStore } from '../../bridge/notices';
import { RecordWriter } from '../../bridge/record';

// The back end's settings records that Settings pages show, each held for the window's life in one
// writer: asked for when Settings opens, so that a page paints at once from what is held and
// refreshes as it opens. One writer per record also keeps every page's changes in one order.
export const SETTINGS_RECORDS = [
  ['settings.remoteImages', 'settings.setRemoteImages'],
  ['settings.hygiene', 'settings.setHygiene'],
  ['settings.morningBrief', 'settings.setMorningBrief'],
] as const;

export class HeldRecord<T extends object> {
  readonly writer: RecordWriter<T>;
  private readonly listeners = new Set<(record: T | null) => void>();
  private loading: Promise<T | null> | null = null;

  constructor(bridge: Bridge, notices: NoticeStore, load: string, write: string) {
    this.writer = new RecordWriter<T>({
      write: (record) => bridge.call(write, record),
      fromAnswer: () => undefined,
      load: () => bridge.call<T>(load, null),
      onFailure: (error) => notices.notify(error.message),
      onChange: (record) => {
        for (const listener of [...this.listeners]) listener(record);
      },
    });
  }

  listen(listener: (record: T | null) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // Asks for the stored record unless an ask is already on its way.
  refresh(): Promise<T | null> {
    this.loading ??= this.writer.load().finally(() => (this.loading = null));
    return this.loading;
  }
}

const held = new WeakMap<Bridge, Map<string, HeldRecord<object>>>();

export function heldRecord<T extends object>(app: { bridge: Bridge; notices: NoticeStore }, load: string, write: string): HeldRecord<T> {
  let records = held.get(app.bridge);
  if (!records) held.set(app.bridge, (records = new Map()));
  let record = records.get(load);
  if (!record) records.set(load, (record = new HeldRecord<object>(app.bridge, app.notices, load, write)));
  return record as unknown as HeldRecord<T>;
}

// Asks for every held record and the compose settings: a while after the window starts (so the
// first Settings pages paint complete) and again as Settings opens.
export function askForSettings(app: { bridge: Bridge; notices: NoticeStore }, compose: { loadSettings(): Promise<unknown> }): void {
  for (const [load, write] of SETTINGS_RECORDS) void heldRecord(app, load, write).refresh();
  void compose.loadSettings();
}
