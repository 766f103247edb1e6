import type { Timers } from '../bridge/notices';
import { toCommandError, type CommandError } from '../bridge/errors';
import type { Draft } from './types';

export const QUIET_SAVE_MS = 1000;
export const MIRROR_SAVE_MS = 5000;

export interface AutosaverDeps {
  // `shown`: the ids of every attachment the window has shown for this draft (see `shown`).
  save(draft: Draft, mirror: boolean, shown: string[]): Promise<unknown>;
  timers: Timers;
  // A failed save's error, or null once a save went through.
  onError(error: CommandError | null): void;
}

// Keeps one draft saved while it is written: 1 s of quiet saves it locally, 5 s after the last
// change it is mirrored to the server's Drafts folder as well. Saves (and the jobs queued between
// them, such as adding a file) run one at a time, in order.
export class Autosaver {
  unsaved = false;
  unmirrored = false;
  changes = 0;
  saves = 0;
  stopped = false;
  private queue: Promise<unknown> = Promise.resolve();
  private quiet: unknown = null;
  private mirror: unknown = null;
  private readonly listeners = new Set<(draft: Draft) => void>();
  // Every attachment the draft has held here: what the back end may take as removed by the user
  // when a save no longer lists it. A file another caller attached since the draft was read is
  // not among them, so the window's saves keep it.
  private readonly shownIds = new Set<string>();

  constructor(public draft: Draft, private readonly deps: AutosaverDeps) {
    this.note(draft);
  }

  get shown(): string[] {
    return [...this.shownIds];
  }

  private note(draft: Draft): void {
    for (const a of draft.attachments) this.shownIds.add(a.id);
  }

  subscribe(listener: (draft: Draft) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  change(draft: Draft): void {
    this.draft = draft;
    this.note(draft);
    this.unsaved = this.unmirrored = true;
    this.changes++;
    for (const l of [...this.listeners]) l(draft);
    if (this.stopped) return;
    this.cancelTimers();
    const { timers } = this.deps;
    this.quiet = timers.setTimeout(() => {
      this.quiet = null;
      void this.flush(false);
    }, QUIET_SAVE_MS);
    this.mirror = timers.setTimeout(() => {
      this.mirror = null;
      void this.flush(true);
    }, MIRROR_SAVE_MS);
  }

  // Runs a job in the save queue: after the saves before it, before the saves after it.
  enqueue<T>(job: () => Promise<T>): Promise<T> {
    const run = this.queue.then(job, job);
    this.queue = run.catch(() => {});
    return run;
  }

  // A save now; with mirror the pending mirror timer is no longer needed. Answers whether the
  // draft is saved (true also when nothing needed saving).
  flush(mirror: boolean): Promise<boolean> {
    if (mirror && this.mirror !== null) {
      this.deps.timers.clearTimeout(this.mirror);
      this.mirror = null;
    }
    return this.enqueue(() => this.save(mirror, false));
  }

  whenIdle(): Promise<void> {
    return this.enqueue(async () => {});
  }

  // Stops saving and runs the step (sending, discarding) once the pending saves are done.
  stop<T>(then: () => Promise<T>): Promise<T> {
    this.stopped = true;
    this.cancelTimers();
    return this.enqueue(then);
  }

  // Stops saving after one last mirrored save of anything unsaved. Answers whether that save went
  // through, so that a tab whose last words could not be saved is not closed.
  close(): Promise<boolean> {
    this.stopped = true;
    this.cancelTimers();
    return this.enqueue(() => this.save(true, true));
  }

  resume(): void {
    this.stopped = false;
  }

  private async save(mirror: boolean, final: boolean): Promise<boolean> {
    if (this.stopped && !final) return !this.unsaved;
    if (!this.unsaved && (!mirror || !this.unmirrored)) return true;
    const draft = this.draft;
    this.unsaved = false;
    if (mirror) this.unmirrored = false;
    try {
      await this.deps.save(draft, mirror, this.shown);
      this.saves++;
      this.deps.onError(null);
      return true;
    } catch (failure) {
      this.unsaved = true;
      if (mirror) this.unmirrored = true;
      this.deps.onError(toCommandError(failure));
      return false;
    }
  }

  private cancelTimers(): void {
    if (this.quiet !== null) this.deps.timers.clearTimeout(this.quiet);
    if (this.mirror !== null) this.deps.timers.clearTimeout(this.mirror);
    this.quiet = this.mirror = null;
  }
}
