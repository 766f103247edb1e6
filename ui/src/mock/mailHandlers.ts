import type { AppEvent } from '../bridge/backend';
import { ACCOUNTS, FOLDERS, type MockAccount, type MockFolder } from './fixtures';
import { folderOf, presetRecords, sampleThreads, type MockThread } from './mailbox';
import type { MockOptions } from './options';
import { sampleCategories, sampleIdentities, type MockIdentity } from './samples';
import type { OutboxItem } from '../mailbox/lists';
import { MESSAGE_BODY_CSS } from '../appearance/bodyStyle';

type Handler = (args: unknown) => unknown;
type Args = Record<string, unknown>;
type Mailbox = { kind: string; id?: string };

const fail = (message: string, help: string | null = null) => {
  throw { message, help };
};
const ids = (args: unknown, key = 'threadIds') => ((args as Args)?.[key] as string[] | undefined) ?? [];

// The mail of the simulated back end, kept in memory for one page.
export class MockMail {
  readonly now = Date.now();
  threads: MockThread[];
  accounts: MockAccount[];
  folders: MockFolder[];
  accountsChanged = false;
  microsoftWaiting: (() => void) | null = null;
  outbox: OutboxItem[] = [];
  picturesLoaded = new Set<string>();
  pictureFailures = new Map<string, { failed: number; reasons: string[] }>();
  categories: ReturnType<typeof sampleCategories>;
  identities: MockIdentity[];
  private readonly undo = new Map<string, { id: string; role: MockThread['role']; folderId: string | null }[]>();
  private undoCounter = 0;

  constructor(readonly options: MockOptions) {
    this.threads = options.empty ? [] : sampleThreads(this.now, options.rows, options.trap, options.long);
    this.accounts = options.empty ? [] : ACCOUNTS.map((a) => ({ ...a }));
    this.folders = options.empty ? [] : FOLDERS.map((f) => ({ ...f }));
    this.categories = options.empty ? [] : sampleCategories();
    this.identities = sampleIdentities(this.accounts);
  }

  sidebar() {
    return {
      accounts: this.accounts,
      folders: this.folders,
      inboxUnread: this.folders.filter((f) => f.role === 'inbox').reduce((n, f) => n + f.unread, 0),
      flagged: this.threads.filter((t) => t.isFlagged).length,
      snoozed: this.threads.filter((t) => t.snoozedUntilMs !== null).length,
      drafts: 0,
      waitingOn: this.accounts.length ? 1 : null,
    };
  }

  find(id: string): MockThread {
    return this.threads.find((t) => t.id === id) ?? fail("This conversation isn't here any more.");
  }

  inMailbox(t: MockThread, mailbox: Mailbox): boolean {
    const awake = t.snoozedUntilMs === null;
    switch (mailbox.kind) {
      case 'inbox':
        return t.role === 'inbox' && awake;
      case 'flagged':
        return t.isFlagged && t.role !== 'trash' && t.role !== 'junk';
      case 'snoozed':
        return !awake;
      case 'folder': {
        const folder = folderOf(mailbox.id ?? '') ?? this.folders.find((f) => f.id === mailbox.id);
        if (!folder) return false;
        return t.accountId === folder.accountId && (folder.role === 'other' ? t.folderId === folder.id : t.role === folder.role && awake);
      }
      case 'category':
        return t.role === 'inbox' && awake && (t.categoryId ?? 'cat-primary') === mailbox.id;
      case 'waitingOn':
        return false;
      default:
        return t.role === mailbox.kind;
    }
  }

  summary(t: MockThread) {
    const people = new Map<string, { name: string; address: string }>();
    for (const m of t.messages) for (const p of [m.from, ...m.to]) if (!people.has(p.address)) people.set(p.address, p);
    const last = t.messages[t.messages.length - 1]!;
    return {
      id: t.id,
      subject: t.subject,
      participants: [...people.values()],
      dateMs: last.dateMs,
      unreadCount: t.messages.filter((m) => !m.isSeen).length,
      isFlagged: t.isFlagged,
      isPinned: t.isPinned,
      isPhishing: t.isPhishing,
      summary: null,
      snippet: last.snippet,
      messageCount: t.messages.length,
      hasAttachments: t.messages.some((m) => m.attachments.some((a) => !a.isInline)),
      snoozedUntilMs: t.snoozedUntilMs,
      signInCode: t.signInCode,
      hygiene: { isMuted: false, waitingSinceMs: null, categoryId: t.categoryId ?? 'cat-primary', userCategoryIds: [...(t.userCategoryIds ?? [])] },
      accountIds: [t.accountId],
      latestMessageId: last.id,
    };
  }

  list(mailbox: Mailbox, limit: number) {
    return this.threads
      .filter((t) => this.inMailbox(t, mailbox))
      .sort((a, b) => b.messages[b.messages.length - 1]!.dateMs - a.messages[a.messages.length - 1]!.dateMs)
      .slice(0, limit)
      .map((t) => this.summary(t));
  }

  search(query: string, limit: number) {
    const q = query.trim().toLowerCase();
    return this.threads
      .filter((t) => t.role !== 'trash' && (t.subject.toLowerCase().includes(q) || t.messages.some((m) => m.snippet.toLowerCase().includes(q) || m.from.name.toLowerCase().includes(q))))
      .slice(0, limit)
      .map((t) => this.summary(t));
  }

  move(args: Args) {
    const to = args.to as Mailbox;
    const moved = ids(args).map((id) => this.find(id));
    const before = moved.map((t) => ({ id: t.id, role: t.role, folderId: t.folderId }));
    for (const t of moved) {
      if (to.kind === 'folder') {
        const folder = this.folders.find((f) => f.id === to.id) ?? fail('No such folder');
        t.accountId = folder.accountId;
        t.role = folder.role;
        t.folderId = folder.role === 'other' ? folder.id : null;
      } else {
        t.role = to.kind as MockThread['role'];
        t.folderId = null;
      }
      t.snoozedUntilMs = null;
    }
    const key = `row-${++this.undoCounter}`;
    this.undo.set(key, before);
    const n = moved.length;
    const descriptions: Record<string, [string, string]> = {
      archive: ['Archived 1 conversation', `Archived ${n} conversations`],
      trash: ['Moved 1 conversation to Trash', `Moved ${n} conversations to Trash`],
      inbox: ['Moved 1 conversation to Inbox', `Moved ${n} conversations to Inbox`],
      junk: ['Moved 1 conversation to Junk', `Moved ${n} conversations to Junk`],
      folder: ['Moved 1 conversation', `Moved ${n} conversations`],
    };
    const [one, many] = descriptions[to.kind] ?? descriptions.folder!;
    return {
      rowIds: [key],
      description: n === 1 ? one : many,
      kind: to.kind,
      count: n,
      folderName: to.kind === 'folder' ? (this.folders.find((f) => f.id === to.id)?.name ?? null) : null,
    };
  }

  takeBack(token: Args) {
    for (const key of (token.rowIds as string[]) ?? []) {
      for (const was of this.undo.get(key) ?? []) {
        const t = this.threads.find((x) => x.id === was.id);
        if (t) {
          t.role = was.role;
          t.folderId = was.folderId;
        }
      }
      this.undo.delete(key);
    }
  }
}

// A sample body as the back end hands a page over: the interface's variables and the message
// style sheet in its head, the body marked plain (and dark on a dark interface).
function styledPage(html: string, dark: boolean, themeCss: unknown): string {
  const css = (typeof themeCss === 'string' ? themeCss.replace(/</g, '') : '') + MESSAGE_BODY_CSS;
  return html.replace('</head>', `<style>${css}</style></head>`).replace('<body>', `<body class="plain${dark ? ' quillmarch-dark' : ''}">`);
}

export function mailHandlers(mail: MockMail, emit: (event: AppEvent) => void): Record<string, Handler> {
  const body = (id: string) => {
    for (const t of mail.threads) {
      const m = t.messages.find((x) => x.id === id);
      if (m) return m;
    }
    return fail("This message isn't here any more.");
  };
  return {
    'threads.list': (args) => mail.list((args as Args).mailbox as Mailbox, Number((args as Args).limit ?? 500)),
    'search.local': (args) => mail.search(String((args as Args).query ?? ''), Number((args as Args).limit ?? 500)),
    'search.server': () => 2,
    'thread.open': (args) => {
      const t = mail.find(String((args as Args).id));
      return {
        id: t.id,
        subject: t.subject,
        messages: t.messages.map(({ html: _html, ...m }) => m),
      };
    },
    'message.body': (args) => {
      const m = body(String((args as Args).id));
      const blocked = m.id === 'm-welcome-3' && !(args as Args).loadImages && !mail.picturesLoaded.has(m.id) ? 2 : 0;
      // With its pictures the page is another one, as the back end points them at the picture scheme.
      const html = m.id === 'm-welcome-3' && !blocked ? m.html.replace('</body>', '<!-- pictures --></body>') : m.html;
      return { messageId: m.id, html: styledPage(html, (args as Args).dark === true, (args as Args).themeCss), blockedImages: blocked, trackers: [], hasRemoteContent: false, incomplete: false, senderCanBeTrusted: true };
    },
    'thread.detections': (args) => {
      const t = mail.find(String((args as Args).id));
      return { threadId: t.id, phishing: null, signInCode: null, magicLink: null, invitations: [], items: [], ...(t.detections ?? {}) };
    },
    'messages.setSeen': (args) => {
      for (const id of ids(args)) for (const m of mail.find(id).messages) m.isSeen = (args as Args).seen === true;
      return null;
    },
    'messages.setFlagged': (args) => {
      for (const id of ids(args)) mail.find(id).isFlagged = (args as Args).flagged === true;
      return null;
    },
    'triage.move': (args) => mail.move(args as Args),
    'triage.undo': (args) => {
      mail.takeBack(args as Args);
      emit({ kind: 'mailboxChanged', accountId: null });
      return null;
    },
    'triage.deleteForever': (args) => {
      const gone = new Set(ids(args));
      mail.threads = mail.threads.filter((t) => !gone.has(t.id));
      return { rowIds: [], description: `Deleted ${gone.size} conversations forever`, kind: 'deleteForever', count: gone.size, folderName: null };
    },
    'triage.snooze': (args) => {
      for (const id of ids(args)) mail.find(id).snoozedUntilMs = ((args as Args).untilMs as number | null) ?? null;
      return null;
    },
    'phishing.markSafe': (args) => {
      for (const id of ids(args)) {
        const t = mail.find(id);
        t.isPhishing = false;
        if (t.detections) t.detections = { ...t.detections, phishing: null };
      }
      // as the back end does: the list shows the conversations without their mark
      emit({ kind: 'mailboxChanged', accountId: null });
      return null;
    },
    'images.loadMessage': (args) => {
      mail.picturesLoaded.add(String((args as Args).id));
      return null;
    },
    // A test puts what the picture fetcher refused in pictureFailures.
    'images.failures': (args) => mail.pictureFailures.get(String((args as Args).id)) ?? { failed: 0, reasons: [] },
    'images.alwaysForSender': () => null,
    'attachment.save': (args) => `/home/ana/Downloads/${String((args as Args).id)}`,
    'attachment.saveAs': () => null,
    'attachment.open': (args) => ((args as Args).confirmed ? { opened: true, caution: null } : { opened: false, caution: 'This file type can run code on your PC.' }),
    'attachment.showInFolder': () => null,
    // Only the first account's Trash holds anything.
    'folder.count': (args) => (String((args as Args).id) === `${ACCOUNTS[0]!.id.slice(0, 8)}-F5` ? 3 : 0),
    'folder.empty': () => 3,
    'thread.print': (args) => {
      const a = args as Args;
      const t = mail.find(String(a.threadId));
      const printed = a.messageId ? t.messages.filter((m) => m.id === a.messageId) : t.messages;
      return {
        subject: t.subject,
        csp: "default-src 'none'; style-src 'unsafe-inline'; img-src data:",
        stylesheet: 'body{font:14px system-ui}',
        messages: printed.map((m) => ({ messageId: m.id, designed: false, content: m.html.replace(/^[\s\S]*<body[^>]*>|<\/body>[\s\S]*$/g, '') })),
      };
    },
    'accounts.presets': () => presetRecords(),
    'accounts.add': (args) => {
      const a = args as Args;
      if (!String(a.address ?? '').includes('@')) fail('Enter an email address.');
      if (a.password === 'wrong') fail('The server refused the password.', 'https://help.example/password');
      addAccount(mail, String(a.name || a.address), String(a.address), String(a.provider));
      return null;
    },
    'accounts.signIn': () => null,
    'accounts.addMicrosoft': (args) =>
      new Promise((done, refuse) => {
        mail.microsoftWaiting = () => refuse({ message: 'The sign-in was cancelled.', help: 'https://help.example/microsoft' });
        setTimeout(() => {
          if (!mail.microsoftWaiting) return;
          mail.microsoftWaiting = null;
          const address = String((args as Args).address ?? '') || 'ana@outlook.example';
          done(addAccount(mail, String((args as Args).name || address), address, 'outlook'));
        }, 1500);
      }),
    'accounts.signInMicrosoft': () => null,
    'accounts.cancelMicrosoft': () => {
      mail.microsoftWaiting?.();
      mail.microsoftWaiting = null;
      return null;
    },
  };
}

function addAccount(mail: MockMail, name: string, address: string, provider: string) {
  const id = `acct-${mail.accounts.length + 1}`;
  const account: MockAccount = { id, name, address, provider, color: null, state: { kind: 'idle' } };
  mail.accounts.push(account);
  mail.folders.push({ id: `${id}-inbox`, accountId: id, name: 'Inbox', role: 'inbox', unread: 0, olderOnServer: false });
  mail.accountsChanged = true;
  return { ...account };
}
