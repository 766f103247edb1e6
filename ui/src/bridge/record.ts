import { toCommandError, type CommandError } from './errors';

// One settings record that the back end stores whole (the desktop settings, the compose settings,
// the morning brief...). Screens change it field by field, but every write sends the whole record,
// so two quick changes must not each start from the stored copy: the second would put the first
// back. The writer keeps one optimistic local copy, applies every patch to it, keeps at most one
// write in flight (further changes wait and go as one write of the newest copy), and takes the
// back end's answer as the truth once no newer change is waiting. A failed write shows its notice
// and reloads the stored record.
export interface RecordWriterOptions<T, A> {
  write(record: T): Promise<A>;
  // The record as the answer states it (undefined: keep the local copy).
  fromAnswer(answer: A): T | undefined;
  load(): Promise<T>;
  onFailure(error: CommandError): void;
  onChange?(record: T | null): void;
}

// Records are plain data from one back end, so their JSON forms compare them.
const sameRecord = (a: unknown, b: unknown) => a !== null && b !== null && JSON.stringify(a) === JSON.stringify(b);

export class RecordWriter<T extends object, A = unknown> {
  private local: T | null = null;
  private inFlight: Promise<void> | null = null;
  private waiting = false;
  private changes = 0; // counts patches, so a load that started before a patch is not applied
  private loads = 0;

  constructor(private readonly options: RecordWriterOptions<T, A>) {}

  get(): T | null {
    return this.local;
  }

  // Replaces the local copy from outside (a fresh load answered elsewhere).
  adopt(record: T): void {
    if (this.inFlight || this.waiting) return;
    this.local = record;
    this.options.onChange?.(record);
  }

  async load(): Promise<T | null> {
    const loadNo = ++this.loads;
    const changesAtStart = this.changes;
    try {
      const record = await this.options.load();
      // A record the same as the one held changes nothing, so the screens showing it aren't drawn again.
      if (loadNo === this.loads && changesAtStart === this.changes && !this.inFlight && !sameRecord(this.local, record)) {
        this.local = record;
        this.options.onChange?.(record);
      }
    } catch {
      // quiet: what was shown stays
    }
    return this.local;
  }

  // Applies the patch to the local copy at once and schedules the write. The promise settles when
  // the write that carries this patch has finished (or failed).
  patch(patch: Partial<T>): Promise<void> {
    if (this.local === null) return Promise.resolve();
    this.changes++;
    this.local = { ...this.local, ...patch };
    this.options.onChange?.(this.local);
    if (this.inFlight) {
      this.waiting = true;
      return this.inFlight.then(() => this.inFlight ?? undefined);
    }
    return this.send();
  }

  whenIdle(): Promise<void> {
    return this.inFlight ? this.inFlight.then(() => this.whenIdle()) : Promise.resolve();
  }

  private send(): Promise<void> {
    const sent = this.local as T;
    const changesAtSend = this.changes;
    this.waiting = false;
    const flight = (async () => {
      try {
        const answer = await this.options.write(sent);
        if (this.changes === changesAtSend) {
          const stored = this.options.fromAnswer(answer);
          if (stored !== undefined) {
            this.local = stored;
            this.options.onChange?.(stored);
          }
        }
      } catch (failure) {
        this.waiting = false;
        this.options.onFailure(toCommandError(failure));
        this.inFlight = null;
        const changesAtFailure = ++this.changes;
        this.loads++;
        try {
          const stored = await this.options.load();
          if (this.changes === changesAtFailure) {
            this.local = stored;
            this.options.onChange?.(stored);
          }
        } catch {
          // the notice already told; the shown copy stays
        }
        return;
      }
      this.inFlight = null;
      if (this.waiting) await this.send();
    })();
    this.inFlight = flight;
    return flight;
  }
}
