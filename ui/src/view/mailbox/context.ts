import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type { MailboxController } from '../../mailbox/controller';
import type { ActionExtra, ActionId } from '../../mailbox/actions';
import type { MailboxState } from '../../mailbox/state';
import type { SideLists, SideListStore } from '../../mailbox/lists';

export interface MailboxView {
  controller: MailboxController;
  state: MailboxState;
  // Runs a conversation action on the given conversations (else the targets), at a point for menus.
  runAction(id: ActionId, threadIds?: string[], at?: { x: number; y: number }): void;
  // The ids a drag in this page carries, null when no drag of ours is under way.
  dragged: { current: string[] | null };
  // The outbox and the categories, kept fresh by the events.
  lists: SideLists;
  listStore: SideListStore;
  // What the conversation actions need to know beyond the mailbox state (categories, senders).
  actionExtra?: ActionExtra;
}

export const MailboxContext = createContext<MailboxView | null>(null);

export function useMailbox(): MailboxView {
  const value = useContext(MailboxContext);
  if (!value) throw new Error('useMailbox outside MailboxContext');
  return value;
}
