// The sample mailbox of the simulated back end. Every answer is shaped like the command's result
// record as the real back end writes it (members and types); the shape test in
// test/shape/mock-shape.test.ts compares them with records written by the developer tool.
export interface MockAccount {
  id: string;
  name: string;
  address: string;
  provider: string;
  color: string | null;
  state: { kind: 'idle' } | { kind: 'syncing'; step: string } | { kind: 'failed' | 'needsSignIn'; message: string };
}

export interface MockFolder {
  id: string;
  accountId: string;
  name: string;
  role: 'inbox' | 'sent' | 'drafts' | 'archive' | 'trash' | 'junk' | 'other';
  unread: number;
  olderOnServer: boolean;
}

export const ACCOUNTS: MockAccount[] = [
  { id: '6F1C2A4E-5B7D-4C3A-9E21-0A1B2C3D4E5F', name: 'Ana López', address: 'ana@example.org', provider: 'fastmail', color: null, state: { kind: 'idle' } },
  { id: 'A3D4E5F6-0B1C-4D2E-8F3A-4B5C6D7E8F90', name: 'Ana at work', address: 'ana.lopez@work.example', provider: 'custom', color: 'teal', state: { kind: 'idle' } },
];

const ROLES: [MockFolder['role'], string, number][] = [
  ['inbox', 'Inbox', 7],
  ['sent', 'Sent', 0],
  ['drafts', 'Drafts', 0],
  ['archive', 'Archive', 0],
  ['junk', 'Junk', 2],
  ['trash', 'Trash', 0],
];

export const FOLDERS: MockFolder[] = ACCOUNTS.flatMap((account, a) =>
  ROLES.map(([role, name, unread], i) => ({
    id: `${account.id.slice(0, 8)}-F${i}`,
    accountId: account.id,
    name,
    role,
    unread: role === 'inbox' ? unread + a * 121 : unread,
    olderOnServer: role === 'archive',
  })),
).concat(
  // The first account's own folders, named as the back end gives them: decoded from the server's
  // modified UTF-7, the server's path kept whole.
  ['Проекты', 'Factures & reçus', 'Reisen', 'Reisen/Überfahrt 2024'].map((name, i) => ({
    id: `${ACCOUNTS[0]!.id.slice(0, 8)}-O${i}`,
    accountId: ACCOUNTS[0]!.id,
    name,
    role: 'other' as const,
    unread: 0,
    olderOnServer: false,
  })),
);

export function sidebarView(empty: boolean) {
  const accounts = empty ? [] : ACCOUNTS;
  const folders = empty ? [] : FOLDERS;
  return {
    accounts,
    folders,
    inboxUnread: folders.filter((f) => f.role === 'inbox').reduce((n, f) => n + f.unread, 0),
    flagged: empty ? 0 : 3,
    snoozed: empty ? 0 : 2,
    drafts: 0,
    waitingOn: empty ? null : 1,
  };
}

export function desktopView() {
  return {
    settings: { keepRunning: true, openAtSignIn: false, notifyNewMail: true, checkForUpdates: true },
    keepRunningBlocked: null as string | null,
    openAtSignInBlocked: 'testOnly' as string | null,
    notificationsBlocked: null as string | null,
    defaultMailApp: { kind: 'notDefault' } as { kind: string; reason?: string },
    update: { kind: 'idle' } as Record<string, unknown>,
    version: '1.1.0',
    systemTextScale: 100,
    systemAccent: null as string | null,
  };
}

export function appInfo(platform: string) {
  return { version: '1.1.0', platform, testOnly: true, launchMailto: null, launchShare: null, launchThread: null };
}
