import type { MockAccount } from './fixtures';
import type { Identity } from '../view/account/identity';

// Sample categories and identities the simulated back end starts with.

// The back end keeps identities in the form the Accounts page edits.
export type MockIdentity = Identity;

export function sampleCategories() {
  const c = (id: string, name: string, shortName: string, symbol: string, unread: number, own = false) => ({
    id, name, shortName, definition: own ? 'Bills and invoices I still need to pay' : null, isBuiltIn: !own, symbol, unread,
    sorting: own ? { kind: 'waiting', byDescription: false } : { kind: 'none' },
  });
  return [
    c('cat-primary', 'Primary', 'Primary', 'person', 4),
    c('cat-updates', 'Updates', 'Updates', 'bell', 2),
    c('cat-promotions', 'Promotions', 'Promos', 'tag', 1),
    c('cat-social', 'Social', 'Social', 'person', 0),
    c('cat-invoices', 'Invoices to pay', 'Invoices', 'receipt', 0, true),
  ];
}

export function sampleIdentities(accounts: MockAccount[]): MockIdentity[] {
  return accounts.map((a) => ({
    id: `identity-${a.id.slice(0, 8)}`, accountId: a.id, name: a.name, address: a.address, replyTo: null,
    signatureHtml: '<p>Ana</p>', isDefault: true, smtp: null, smtpUsername: null,
  }));
}
