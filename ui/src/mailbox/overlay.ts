// What sits over the window, named by the state: the view draws each kind (OverlayHost).
export type Overlay =
  | { kind: 'settings'; section: string; rule?: unknown; category?: unknown }
  | { kind: 'addAccount'; address?: string; accountId?: string }
  | { kind: 'palette'; mode: 'commands' | 'moveTo' }
  | { kind: 'outbox' }
  | { kind: 'shortcuts' }
  | { kind: 'about' }
  | { kind: 'lookPicker' }
  | { kind: 'snooze'; threadIds: string[] }
  | { kind: 'ask'; question: string }
  | { kind: 'savePdf'; threadId: string }
  | { kind: 'appMenu'; x: number; y: number }
  | { kind: 'contextMenu'; x: number; y: number }
  | { kind: 'subscriptions' }
  | { kind: 'unsubscribe'; subscription: unknown }
  | { kind: 'deleteCategory'; category: unknown }
  | { kind: 'categoryMenu'; x: number; y: number; threadIds: string[] }
  | { kind: 'confirmDelete'; threadIds: string[] }
  | { kind: 'confirmEmpty'; role: string; targets: unknown };
