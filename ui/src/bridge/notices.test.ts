import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { NoticeStore } from './notices';

describe('the notice bar', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('replaces the notice and counts ids up', () => {
    const notices = new NoticeStore();
    const first = notices.notify('one');
    const second = notices.notify('two');
    expect(second.id).toBe(first.id + 1);
    expect(notices.get()?.message).toBe('two');
    notices.dismiss(first.id); // a stale dismiss leaves the newer notice
    expect(notices.get()?.message).toBe('two');
  });

  it('lasts six seconds, or its own seconds', () => {
    const notices = new NoticeStore();
    notices.notify('short');
    vi.advanceTimersByTime(5999);
    expect(notices.get()).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(notices.get()).toBeNull();
    notices.notify('long', undefined, { seconds: 30 });
    vi.advanceTimersByTime(29_000);
    expect(notices.get()?.message).toBe('long');
  });

  it('stays while the pointer rests on it and gets its full time again when it leaves', () => {
    const notices = new NoticeStore();
    notices.notify('hover me');
    vi.advanceTimersByTime(5000);
    notices.pointerEnter();
    vi.advanceTimersByTime(60_000);
    expect(notices.get()).not.toBeNull();
    notices.pointerLeave();
    vi.advanceTimersByTime(5999);
    expect(notices.get()).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(notices.get()).toBeNull();
  });

  it('lets an undo-send notice run out under the pointer', () => {
    const notices = new NoticeStore();
    notices.notify('Sending in 10 s', { kind: 'send', draftId: 'D', archive: null }, { seconds: 10 });
    notices.pointerEnter();
    vi.advanceTimersByTime(10_000);
    expect(notices.get()).toBeNull();
  });
});
