import type { Subscription } from './controller';

// The Subscriptions dialog's filter: the name or the address contains the text, without case.
export function filterSubscriptions(list: readonly Subscription[], text: string): Subscription[] {
  const wanted = text.trim().toLocaleLowerCase();
  if (!wanted) return [...list];
  return list.filter((s) => s.name.toLocaleLowerCase().includes(wanted) || s.address.toLocaleLowerCase().includes(wanted));
}
