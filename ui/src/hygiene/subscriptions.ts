import type { Subscription } from './controller';

// What the filter compares for each subscription (its name and address, lower-cased), computed
// once per list so that a keystroke in the filter only compares.
const folded = new WeakMap<readonly Subscription[], string[][]>();

function foldedOf(list: readonly Subscription[]): string[][] {
  let names = folded.get(list);
  if (!names) {
    names = list.map((s) => [s.name.toLocaleLowerCase(), s.address.toLocaleLowerCase()]);
    folded.set(list, names);
  }
  return names;
}

// The Subscriptions dialog's filter: the name or the address contains the text, without case.
export function filterSubscriptions(list: readonly Subscription[], text: string): Subscription[] {
  const wanted = text.trim().toLocaleLowerCase();
  if (!wanted) return [...list];
  const names = foldedOf(list);
  return list.filter((_, i) => names[i]![0]!.includes(wanted) || names[i]![1]!.includes(wanted));
}
