export type UndoRecord =
  | { kind: 'send'; draftId: string; archive: unknown }
  | { kind: 'move'; tokens: unknown[]; threadIds: string[]; mailbox: unknown }
  // previous: each row's value before the action, so that undo restores it row by row
  | { kind: 'snooze'; threadIds: string[]; previous?: Record<string, number | null> }
  | { kind: 'flag'; threadIds: string[]; flagged: boolean; previous?: Record<string, boolean> }
  | { kind: 'seen'; threadIds: string[]; seen: boolean; previous?: Record<string, number> }
  | { kind: 'restoreItem'; itemId: string }
  | { kind: 'silence'; token: unknown }
  // An address blocked by name (not through its conversations): undone by unblocking it.
  | { kind: 'unblock'; addresses: string[] }
  | { kind: 'categoryRemoval'; token: unknown }
  | { kind: 'notificationSender'; token: unknown }
  | { kind: 'waiting'; token: unknown };

export type NoticeAction =
  | { kind: 'outbox' }
  | { kind: 'today' }
  | { kind: 'remindAgain'; threadId: string }
  | { kind: 'showInFolder'; attachmentId: string }
  | { kind: 'restartToUpdate' };

export interface Notice {
  id: number;
  message: string;
  undo?: UndoRecord;
  action?: NoticeAction;
  seconds?: number;
}

export const DEFAULT_NOTICE_SECONDS = 6;

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const globalTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

// The one transient message at the bottom of the window. A new notice replaces the old one.
// While the pointer rests on a notice (other than an undo-send notice) it stays; leaving gives it its
// full lifetime again.
//
// The undo record of the newest notice that carried one is kept after that notice has gone, so
// that Ctrl+Z (or the notice's Undo clicked as it goes) still takes the action back; the back
// end says when it no longer can. It is kept until it is taken back or a newer one replaces it.
export class NoticeStore {
  private current: Notice | null = null;
  private counter = 0;
  private timer: unknown = null;
  private hovered = false;
  private undoRecord: UndoRecord | null = null;
  private undoCount = 0;
  private readonly working = new Set<Promise<void>>();
  private readonly listeners = new Set<(notice: Notice | null) => void>();

  constructor(private readonly timers: Timers = globalTimers) {}

  get(): Notice | null {
    return this.current;
  }

  notify(message: string, undo?: UndoRecord, options: { action?: NoticeAction; seconds?: number } = {}): Notice {
    const notice: Notice = { id: ++this.counter, message };
    if (undo) {
      notice.undo = undo;
      this.undoRecord = undo;
      this.undoCount++;
    }
    if (options.action) notice.action = options.action;
    if (options.seconds !== undefined) notice.seconds = options.seconds;
    this.current = notice;
    this.hovered = false;
    this.arm();
    this.emit();
    return notice;
  }

  notifyUndo(message: string, undo: UndoRecord): Notice {
    return this.notify(message, undo);
  }

  dismiss(id?: number): void {
    if (this.current === null || (id !== undefined && this.current.id !== id)) return;
    this.clear();
    this.current = null;
    this.emit();
  }

  // The newest undo record, whether or not its notice is still shown.
  latestUndo(): UndoRecord | null {
    return this.undoRecord;
  }

  // Forgets the newest undo record (only when it is the one given): it has been taken back, or an
  // action that can't be taken back came after it.
  forgetUndo(undo?: UndoRecord): void {
    if (undo === undefined || this.undoRecord === undo) this.undoRecord = null;
  }

  // An action whose notice will carry an undo record, until it has answered: an undo asked for
  // meanwhile waits for it, so that it takes back this action and not the one before it.
  track<T>(work: Promise<T>): Promise<T> {
    const done = work.then(
      () => {},
      () => {},
    );
    this.working.add(done);
    void done.then(() => this.working.delete(done));
    return work;
  }

  // Waits for the tracked actions. Answers null when none was on its way; otherwise whether one
  // of them left a new undo record (a failed one leaves none).
  async settle(): Promise<boolean | null> {
    if (this.working.size === 0) return null;
    const before = this.undoCount;
    while (this.working.size > 0) await Promise.all([...this.working]);
    return this.undoCount !== before;
  }

  pointerEnter(): void {
    if (!this.current || isUndoSend(this.current)) return;
    this.hovered = true;
    this.clear();
  }

  pointerLeave(): void {
    if (!this.current || !this.hovered) return;
    this.hovered = false;
    this.arm();
  }

  subscribe(listener: (notice: Notice | null) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private arm(): void {
    this.clear();
    const notice = this.current!;
    const seconds = notice.seconds ?? DEFAULT_NOTICE_SECONDS;
    this.timer = this.timers.setTimeout(() => this.dismiss(notice.id), seconds * 1000);
  }

  private clear(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  private emit(): void {
    for (const listener of [...this.listeners]) listener(this.current);
  }
}

export function isUndoSend(notice: Notice): boolean {
  return notice.undo?.kind === 'send';
}
