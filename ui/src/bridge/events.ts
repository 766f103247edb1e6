import { t } from '../i18n/language';
import type { AppEvent, Bridge } from './backend';
import type { NoticeStore, Timers } from './notices';

// What the mailbox-side controllers do when events arrive. The router owns the pauses: a timer of
// one kind restarts on every new event, so a burst costs one reload. Controllers that are not
// built yet leave their hooks out.
export interface EventHooks {
  reloadSidebar?(): void;
  fullRefresh?(): void;
  reloadHygiene?(): void;
  reloadToday?(): void; // only acts when Today is open
  reloadList?(): void;
  reloadOutbox?(): void;
  reloadInsights?(threadIds: string[]): void;
  reloadIntelligence?(): void;
  sentHere?(draftId: string): boolean; // this window sent that draft (and forgets it)
  forgetSent?(draftId: string): void;
  composeMailto?(url: string): void;
  composeShared?(shareId: string): void;
  newMessage?(): void;
  openThread?(threadId: string): void;
  openToday?(): void;
  openSettings?(): void;
  replyReminder?(event: AppEvent): void;
  aiDraft?(event: AppEvent): void;
  morningBrief?(event: AppEvent): void;
}

export const FULL_REFRESH_MS = 60;
export const HYGIENE_MS = 80;
export const LIST_AFTER_INSIGHTS_MS = 250;

export class EventRouter {
  private readonly timers = new Map<string, unknown>();
  private unsubscribe: (() => void) | null = null;

  constructor(
    private readonly notices: NoticeStore,
    private readonly hooks: EventHooks,
    private readonly clock: Timers = {
      setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
      clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
    },
  ) {}

  start(bridge: Bridge): void {
    this.unsubscribe ??= bridge.subscribe((event) => this.route(event));
  }

  stop(): void {
    this.unsubscribe?.();
    this.unsubscribe = null;
    for (const handle of this.timers.values()) this.clock.clearTimeout(handle);
    this.timers.clear();
  }

  private later(name: string, ms: number, run: (() => void) | undefined): void {
    if (!run) return;
    const old = this.timers.get(name);
    if (old !== undefined) this.clock.clearTimeout(old);
    this.timers.set(
      name,
      this.clock.setTimeout(() => {
        this.timers.delete(name);
        run();
      }, ms),
    );
  }

  route(event: AppEvent): void {
    const h = this.hooks;
    const full = () => this.later('full', FULL_REFRESH_MS, h.fullRefresh);
    const text = (key: string) => (typeof event[key] === 'string' ? (event[key] as string) : '');
    switch (event.kind) {
      case 'accounts':
        h.reloadSidebar?.();
        full();
        this.later('hygiene', HYGIENE_MS, h.reloadHygiene);
        break;
      case 'mailboxChanged':
        full();
        this.later('hygiene', HYGIENE_MS, h.reloadHygiene);
        h.reloadToday?.();
        break;
      case 'newMail':
        full();
        break;
      case 'outboxChanged':
        h.reloadOutbox?.();
        break;
      case 'sent': {
        h.fullRefresh?.();
        const draftId = text('draftId');
        const up = this.notices.get();
        const upIsItsUndo = up?.undo?.kind === 'send' && up.undo.draftId === draftId;
        if (h.sentHere?.(draftId) && (up === null || upIsItsUndo)) this.notices.notify(t('Sent'));
        break;
      }
      case 'sendWaiting':
        if (event.announce === true)
          this.notices.notify(t("Couldn't send yet: %@ It's tried again by itself.", text('message')), undefined, {
            action: { kind: 'outbox' },
          });
        break;
      case 'sendFailed':
        h.forgetSent?.(text('draftId'));
        this.notices.notify(t('Not sent: %@', text('message')), undefined, { action: { kind: 'outbox' } });
        break;
      case 'composeMailto':
        h.composeMailto?.(text('url'));
        break;
      case 'replyReminder':
        h.fullRefresh?.();
        if (event.automatic !== true) h.replyReminder?.(event);
        break;
      case 'openThread':
        h.openThread?.(text('threadId'));
        break;
      case 'newMessage':
        h.newMessage?.();
        break;
      case 'openSettings':
        h.openSettings?.();
        break;
      case 'aiDraft':
        h.aiDraft?.(event);
        break;
      case 'insightsChanged': {
        const ids = Array.isArray(event.threadIds) ? (event.threadIds as string[]) : [];
        h.reloadInsights?.(ids);
        h.reloadToday?.();
        this.later('list', LIST_AFTER_INSIGHTS_MS, h.reloadList);
        break;
      }
      case 'intelligenceChanged':
        h.reloadIntelligence?.();
        break;
      case 'morningBrief':
        h.morningBrief?.(event);
        break;
      case 'openToday':
        h.openToday?.();
        break;
      case 'composeShared':
        h.composeShared?.(text('shareId'));
        break;
      case 'quitRequested':
        h.fullRefresh?.(); // harmless; the desktop controller runs the quit flow
        break;
      // updateChanged belongs to the desktop controller
    }
  }
}
