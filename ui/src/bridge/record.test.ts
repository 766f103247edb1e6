import { describe, expect, it, vi } from 'vitest';
import { RecordWriter } from './record';
import type { CommandError } from './errors';

interface Settings {
  a: boolean;
  b: boolean;
  n: number;
}

// A back end that stores whole records, answers each write when told to, and can be made to fail.
function fakeStore(initial: Settings) {
  let stored = { ...initial };
  const pending: { record: Settings; resolve: () => void; reject: (e: unknown) => void }[] = [];
  return {
    get stored() { return stored; },
    writes: [] as Settings[],
    pending,
    write(record: Settings) {
      this.writes.push(record);
      return new Promise<Settings>((resolve, reject) => {
        pending.push({
          record,
          resolve: () => { stored = { ...record, n: Math.min(record.n, 30) }; resolve(stored); },
          reject,
        });
      });
    },
    async answerNext() {
      pending.shift()!.resolve();
      await flush();
    },
    async failNext(message: string) {
      pending.shift()!.reject({ message, help: null });
      await flush();
    },
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

function writerOver(store: ReturnType<typeof fakeStore>) {
  const failures: CommandError[] = [];
  const writer = new RecordWriter<Settings, Settings>({
    write: (r) => store.write(r),
    fromAnswer: (a) => a,
    load: async () => ({ ...store.stored }),
    onFailure: (e) => failures.push(e),
  });
  return { writer, failures };
}

describe('whole-record settings writes', () => {
  it('keeps both of two quick changes and sends the second once the first is answered', async () => {
    const store = fakeStore({ a: false, b: false, n: 5 });
    const { writer } = writerOver(store);
    await writer.load();
    void writer.patch({ a: true });
    void writer.patch({ b: true });
    expect(writer.get()).toEqual({ a: true, b: true, n: 5 });
    expect(store.writes).toEqual([{ a: true, b: false, n: 5 }]); // one write in flight
    await store.answerNext();
    expect(store.writes[1]).toEqual({ a: true, b: true, n: 5 });
    expect(writer.get()).toEqual({ a: true, b: true, n: 5 }); // the first answer did not undo b
    await store.answerNext();
    expect(store.stored).toEqual({ a: true, b: true, n: 5 });
  });

  it('coalesces the changes made during one write into one write of the newest copy', async () => {
    const store = fakeStore({ a: false, b: false, n: 5 });
    const { writer } = writerOver(store);
    await writer.load();
    void writer.patch({ n: 6 });
    for (let n = 7; n <= 12; n++) void writer.patch({ n });
    await store.answerNext();
    await store.answerNext();
    expect(store.writes.map((w) => w.n)).toEqual([6, 12]);
  });

  it('takes the stored record from the answer once nothing newer waits', async () => {
    const store = fakeStore({ a: false, b: false, n: 5 });
    const { writer } = writerOver(store);
    await writer.load();
    void writer.patch({ n: 99 });
    await store.answerNext();
    expect(writer.get()?.n).toBe(30); // the back end clamped it
  });

  it('shows the failure and reloads the stored record', async () => {
    const store = fakeStore({ a: false, b: false, n: 5 });
    const { writer, failures } = writerOver(store);
    await writer.load();
    void writer.patch({ a: true });
    void writer.patch({ b: true });
    await store.failNext("Settings couldn't be saved: disk full");
    expect(failures.map((f) => f.message)).toEqual(["Settings couldn't be saved: disk full"]);
    expect(writer.get()).toEqual({ a: false, b: false, n: 5 });
    expect(store.pending).toHaveLength(0);
  });

  it('ignores a load that answers after a change was made', async () => {
    const store = fakeStore({ a: false, b: false, n: 5 });
    const onChange = vi.fn();
    const writer = new RecordWriter<Settings, Settings>({
      write: (r) => store.write(r),
      fromAnswer: (a) => a,
      load: async () => ({ a: false, b: false, n: 1 }),
      onFailure: () => {},
      onChange,
    });
    await writer.load();
    const late = writer.load();
    void writer.patch({ a: true });
    await late;
    expect(writer.get()?.a).toBe(true);
  });

  it('tells of a loaded record only when it differs from the one held', async () => {
    let stored: Settings = { a: false, b: false, n: 5 };
    const onChange = vi.fn();
    const writer = new RecordWriter<Settings, Settings>({
      write: async (r) => r,
      fromAnswer: (a) => a,
      load: async () => ({ ...stored }),
      onFailure: () => {},
      onChange,
    });
    await writer.load();
    await writer.load();
    expect(onChange).toHaveBeenCalledTimes(1);
    stored = { ...stored, n: 7 };
    await writer.load();
    expect(onChange).toHaveBeenCalledTimes(2);
    expect(writer.get()?.n).toBe(7);
  });
});
