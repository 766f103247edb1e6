import type { AppEvent } from '../bridge/backend';
import type { MockMail } from './mailHandlers';
import type { MockIdentity } from './samples';

// The simulated back end's outbox, categories, identities, account settings, invitation replies,
// calendar and detected items. Answers follow the back end's records (OutboxItemView,
// CategoryView, IdentityView, AccountSettingsView, InviteReplyResult, CalendarAddResult).

type Args = Record<string, unknown>;
type Handler = (args: unknown) => unknown;

const fail = (message: string, help: string | null = null): never => {
  throw { message, help };
};

const stripped = (d: Record<string, unknown> | undefined, key: 'items' | 'invitations') => (d?.[key] as Args[] | undefined) ?? [];

export function moreHandlers(mail: MockMail, emit: (event: AppEvent) => void): Record<string, Handler> {
  const hidden = new Map<string, { threadId: string; item: Args }>();
  const accountOf = (id: string) => mail.accounts.find((a) => a.id === id) ?? fail('No such account.');
  const eachDetection = (fn: (d: Record<string, unknown>, threadId: string) => void) => {
    for (const t of mail.threads) if (t.detections) fn(t.detections, t.id);
  };
  const accountsChanged = () => {
    mail.accountsChanged = true;
    emit({ kind: 'accounts' } as AppEvent);
  };
  return {
    'categories.list': () => mail.categories,
    'categories.applyRules': () => null,
    'categories.skipSorting': (args) => {
      const c = mail.categories.find((x) => x.id === (args as Args).id);
      if (c) c.sorting = { kind: 'none' };
      return null;
    },
    'identities.list': () => mail.identities,
    'identities.save': (args) => {
      const identity = args as MockIdentity;
      if (!identity.address.includes('@')) fail('Enter an email address.');
      if (identity.isDefault) for (const i of mail.identities) if (i.accountId === identity.accountId) i.isDefault = false;
      const at = mail.identities.findIndex((i) => i.id === identity.id);
      if (at >= 0) mail.identities[at] = { ...identity };
      else mail.identities.push({ ...identity });
      return null;
    },
    'identities.delete': (args) => {
      mail.identities = mail.identities.filter((i) => i.id !== (args as Args).id);
      return null;
    },
    'identities.setRelayPassword': () => null,
    'accounts.settings': (args) => {
      const a = accountOf(String((args as Args).id));
      return {
        id: a.id, name: a.name, address: a.address, provider: a.provider, color: a.color, signsInWithMicrosoft: a.provider === 'outlook',
        username: a.address, imap: { host: 'imap.mail.example', port: 993, security: 'tls' }, smtp: { host: 'smtp.mail.example', port: 465, security: 'tls' },
      };
    },
    'accounts.update': (args) => {
      const u = args as Args;
      const a = accountOf(String(u.id));
      if (String(u.name).trim() === '') fail('Give the account a name.');
      const servers = u.servers as Args | undefined;
      if (servers && servers.password === 'wrong') fail('The server refused the password.', 'https://help.example/password');
      a.name = String(u.name);
      a.color = (u.color as string | null) ?? null;
      if (servers) a.state = { kind: 'idle' };
      accountsChanged();
      return { ...a };
    },
    'accounts.remove': (args) => {
      const id = String((args as Args).id);
      accountOf(id);
      mail.accounts = mail.accounts.filter((a) => a.id !== id);
      mail.folders = mail.folders.filter((f) => f.accountId !== id);
      mail.threads = mail.threads.filter((t) => t.accountId !== id);
      mail.identities = mail.identities.filter((i) => i.accountId !== id);
      accountsChanged();
      return null;
    },
    'invite.respond': (args) => {
      const a = args as Args;
      let organizer: string | null = null;
      eachDetection((d) => {
        for (const inv of stripped(d, 'invitations'))
          if (inv.messageId === a.messageId) {
            inv.response = a.answer;
            inv.replyStatus = 'sent';
            organizer = ((inv.organizer as Args | null)?.name as string | undefined) || null;
          }
      });
      return { told: true, organizer, draftId: null };
    },
    'calendar.add': (args) => {
      const a = args as Args;
      const at = mail.now;
      eachDetection((d) => {
        for (const inv of stripped(d, 'invitations')) if (a.messageId !== undefined && inv.messageId === a.messageId) inv.addedAtMs = at;
        for (const item of stripped(d, 'items')) if (a.itemId !== undefined && item.id === a.itemId) item.addedAtMs = at;
      });
      return { path: '/home/ana/.cache/quillmarch/event.ics', opened: false, addedAtMs: at, previouslyAddedMs: null };
    },
    'detected.dismiss': (args) => {
      const id = String((args as Args).id);
      eachDetection((d, threadId) => {
        const items = stripped(d, 'items');
        const item = items.find((i) => i.id === id);
        if (!item) return;
        hidden.set(id, { threadId, item });
        d.items = items.filter((i) => i !== item);
      });
      return null;
    },
    'detected.restore': (args) => {
      const id = String((args as Args).id);
      const was = hidden.get(id);
      if (!was) return null;
      hidden.delete(id);
      const t = mail.threads.find((x) => x.id === was.threadId);
      if (t?.detections) t.detections.items = [...stripped(t.detections, 'items'), was.item];
      return null;
    },
  };
}
