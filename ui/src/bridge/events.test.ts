import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EventRouter } from './events';
import { NoticeStore } from './notices';
import { DesktopController, type DesktopView } from './desktop';
import { createBridge, type AppEvent, type EventHandler } from './backend';

function setup(hooks: ConstructorParameters<typeof EventRouter>[1] = {}) {
  const notices = new NoticeStore();
  const router = new EventRouter(notices, hooks);
  return { notices, router };
}

describe('routing events', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('turns a burst of mailboxChanged events into one full refresh', () => {
    const fullRefresh = vi.fn();
    const reloadHygiene = vi.fn();
    const { router } = setup({ fullRefresh, reloadHygiene });
    for (let i = 0; i < 10; i++) {
      router.route({ kind: 'mailboxChanged', accountId: 'A' });
      vi.advanceTimersByTime(5);
    }
    expect(fullRefresh).not.toHaveBeenCalled();
    vi.advanceTimersByTime(60);
    expect(fullRefresh).toHaveBeenCalledOnce();
    vi.advanceTimersByTime(20);
    expect(reloadHygiene).toHaveBeenCalledOnce();
  });

  it('reloads the sidebar at once on accounts, the rest later', () => {
    const calls: string[] = [];
    const { router } = setup({ reloadSidebar: () => calls.push('sidebar'), fullRefresh: () => calls.push('full'), reloadHygiene: () => calls.push('hygiene') });
    router.route({ kind: 'accounts', states: [] });
    expect(calls).toEqual(['sidebar']);
    vi.advanceTimersByTime(80);
    expect(calls).toEqual(['sidebar', 'full', 'hygiene']);
  });

  it.each([
    ['sent here with no notice up', true, null, 'Sent'],
    ['sent here while its undo notice is up', true, { kind: 'send', draftId: 'D1', archive: null }, 'Sent'],
    ['sent here while another notice is up', true, { kind: 'flag', threadIds: [], flagged: true }, 'other'],
    ['sent from elsewhere', false, null, null],
  ] as const)('%s', (_name, here, undo, expected) => {
    const { router, notices } = setup({ sentHere: () => here });
    if (undo) notices.notify('other', undo as never);
    router.route({ kind: 'sent', draftId: 'D1' });
    expect(notices.get()?.message ?? null).toBe(expected);
  });

  it.each([
    [{ kind: 'sendWaiting', draftId: 'D', message: 'Server busy.', announce: true }, "Couldn't send yet: Server busy. It's tried again by itself."],
    [{ kind: 'sendWaiting', draftId: 'D', message: 'Server busy.', announce: false }, null],
    [{ kind: 'sendFailed', draftId: 'D', message: 'Refused.' }, 'Not sent: Refused.'],
  ])('shows %j as its notice', (event, message) => {
    const { router, notices } = setup();
    router.route(event as AppEvent);
    expect(notices.get()?.message ?? null).toBe(message);
    if (message) expect(notices.get()?.action).toEqual({ kind: 'outbox' });
  });
});

function desktopView(patch: Partial<DesktopView> = {}): DesktopView {
  return {
    settings: { keepRunning: true, openAtSignIn: false, notifyNewMail: true, checkForUpdates: true },
    keepRunningBlocked: null, openAtSignInBlocked: null, notificationsBlocked: null,
    defaultMailApp: { kind: 'notDefault' }, update: { kind: 'idle' }, version: '1.1.0',
    systemTextScale: 125, systemAccent: null, ...patch,
  };
}

describe('the desktop controller', () => {
  function controller(handle: (name: string, args: unknown) => unknown, extra: Partial<ConstructorParameters<typeof DesktopController>[0]> = {}) {
    let emit: EventHandler = () => {};
    const calls: [string, unknown][] = [];
    const bridge = createBridge({
      kind: 'mock',
      call: async (name, args) => { calls.push([name, args]); return handle(name, args); },
      listen: (h) => { emit = h; return () => {}; },
    });
    const notices = new NoticeStore();
    const desktop = new DesktopController({ bridge, notices, ...extra });
    return { desktop, notices, calls, emit: (e: AppEvent) => emit(e) };
  }

  it('announces a ready update once per version', async () => {
    const { desktop, notices, emit } = controller(() => desktopView());
    await desktop.start();
    const ready = { kind: 'updateChanged', state: { kind: 'ready', version: '1.2.0', notes: null } };
    emit(ready);
    const first = notices.get();
    expect(first?.message).toBe('Quillmarch 1.2.0 is ready to install.');
    expect(first).toMatchObject({ seconds: 30, action: { kind: 'restartToUpdate' } });
    notices.dismiss();
    emit(ready);
    expect(notices.get()).toBeNull();
    expect(desktop.get()?.update).toEqual(ready.state);
  });

  it('hands the system appearance to the appearance engine', async () => {
    const seen: unknown[] = [];
    const { desktop } = controller(() => desktopView({ systemTextScale: 0, systemAccent: '#123456' }), {
      onSystemAppearance: (scale, accent) => seen.push([scale, accent]),
    });
    await desktop.start();
    expect(seen).toEqual([[1, '#123456']]);
  });

  it('sends the whole settings record and shows a failed save, then reloads', async () => {
    let fail = false;
    const { desktop, notices, calls } = controller((name, args) => {
      if (name === 'desktop.set') {
        if (fail) throw { message: "Settings couldn't be saved: read-only", help: null };
        return desktopView({ settings: args as DesktopView['settings'] });
      }
      return desktopView();
    });
    await desktop.start();
    await desktop.set({ openAtSignIn: true });
    expect(calls.at(-1)).toEqual(['desktop.set', { keepRunning: true, openAtSignIn: true, notifyNewMail: true, checkForUpdates: true }]);
    fail = true;
    await desktop.set({ notifyNewMail: false });
    expect(notices.get()?.message).toBe("Settings couldn't be saved: read-only");
    expect(calls.at(-1)?.[0]).toBe('desktop.get');
    expect(desktop.get()?.settings.notifyNewMail).toBe(true);
  });

  it('saves the drafts before quitting, but waits for them at most 1.5 s', async () => {
    vi.useFakeTimers();
    try {
      const order: string[] = [];
      const { desktop, calls } = controller(() => null, {
        saveAllDrafts: () => new Promise(() => order.push('saving')), // never finishes
      });
      const quitting = desktop.quit();
      await vi.advanceTimersByTimeAsync(1499);
      expect(calls.map((c) => c[0])).not.toContain('desktop.quit');
      await vi.advanceTimersByTimeAsync(1);
      await quitting;
      expect(order).toEqual(['saving']);
      expect(calls.map((c) => c[0])).toContain('desktop.quit');
    } finally {
      vi.useRealTimers();
    }
  });
});
