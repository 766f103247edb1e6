import type { AppEvent } from '../bridge/backend';
import type { MockMail } from './mailHandlers';
import type { MockThread } from './mailbox';

// The simulated back end's hygiene and settings commands: mute and block, waiting, categories and
// their editor, notification senders, subscriptions, rules, and the small settings records.
// Answers follow the back end's records (SilenceToken, CategoryRemovalToken, WaitingToken,
// NotificationSenderToken, SubscriptionView, UnsubscribeOutcome, CategoryEditorView, RuleView,
// RulePreview, RuleSuggestionView, HygieneSettings, RemoteImagesSettings, MorningBriefSettings,
// PrivacyWeek, ReceiptView, AssistantsView, AboutView).

type Args = Record<string, unknown>;
type Handler = (args: unknown) => unknown;

const fail = (message: string, help: string | null = null): never => {
  throw { message, help };
};

export interface MockRule {
  id: string;
  name: string;
  isEnabled: boolean;
  accountId: string | null;
  conditions: { field: string; match: string; value: string }[];
  matchAll: boolean;
  actions: { kind: string; folderId?: string; categoryId?: string }[];
}

export interface MockSubscription {
  key: string;
  accountId: string;
  accountAddress: string | null;
  name: string;
  address: string;
  messageCount: number;
  lastReceivedMs: number;
  method: string;
  unsubscribedAtMs: number | null;
}

// The state the hygiene commands keep beside the mail.
export class MockHygiene {
  rules: MockRule[] = [];
  // Stored rules the back end can't read: kept beside every saved list, and counted in its answer.
  unreadableRules = 0;
  subscriptions: MockSubscription[];
  notificationSenders: string[] = [];
  blocked: string[] = [];
  muted = new Set<string>();
  waitingOnDays = 3;
  remoteImages = 'ask';
  morningBrief = { enabled: true, minute: 7 * 60 + 30 };
  readonly removals = new Map<string, { id: string; categoryId: string | undefined; userCategoryIds: string[] }[]>();

  constructor(mail: MockMail, empty: boolean) {
    const account = mail.accounts[0];
    const sub = (key: string, name: string, address: string, count: number, method: string): MockSubscription => ({
      key, accountId: account?.id ?? '', accountAddress: account?.address ?? null, name, address, messageCount: count,
      lastReceivedMs: mail.now - 26 * 3_600_000, method, unsubscribedAtMs: null,
    });
    this.subscriptions = empty
      ? []
      : [
          sub('sub-ben', "Ben's Weekly", 'ben@mail.example', 12, 'oneClick'),
          sub('sub-elise', 'Le journal d’élise', 'elise@letters.example', 4, 'email'),
          sub('sub-shop', 'Shop Deals', 'deals@shop.example', 30, 'none'),
        ];
  }
}

const conditionMatches = (c: MockRule['conditions'][number], t: MockThread) => {
  const value = c.value.toLowerCase();
  const texts =
    c.field === 'subject'
      ? [t.subject]
      : c.field === 'to'
        ? t.messages.flatMap((m) => [...m.to, ...m.cc].flatMap((p) => [p.name, p.address]))
        : c.field === 'listId'
          ? []
          : t.messages.flatMap((m) => [m.from.name, m.from.address]);
  return texts.some((raw) => {
    const text = raw.toLowerCase();
    return c.match === 'equals' ? text === value : c.match === 'endsWith' ? text.endsWith(value) : text.includes(value);
  });
};

export function ruleMatches(rule: MockRule, t: MockThread): boolean {
  const conditions = rule.conditions.filter((c) => c.value.trim() !== '');
  if (conditions.length === 0) return false;
  if (rule.accountId && rule.accountId !== t.accountId) return false;
  return rule.matchAll ? conditions.every((c) => conditionMatches(c, t)) : conditions.some((c) => conditionMatches(c, t));
}

export function hygieneHandlers(mail: MockMail, h: MockHygiene, emit: (event: AppEvent) => void): Record<string, Handler> {
  const changed = () => emit({ kind: 'mailboxChanged', accountId: null } as AppEvent);
  const idsOf = (args: unknown) => ((args as Args).threadIds as string[]) ?? [];
  const inbox = () => mail.threads.filter((t) => t.role === 'inbox' && t.snoozedUntilMs === null);
  const withAddress = (address: string) => {
    const wanted = address.toLowerCase();
    return inbox().filter((t) => t.messages.some((m) => m.from.address.toLowerCase() === wanted));
  };
  const categoryOf = (id: string) => mail.categories.find((c) => c.id === id) ?? fail('No such category.');
  const silence = (kind: 'mute' | 'block') => (args: unknown) => {
    const threadIds = idsOf(args);
    const addresses = kind === 'block' ? [...new Set(threadIds.map((id) => mail.find(id).messages[0]!.from.address))] : [];
    if (kind === 'mute') for (const id of threadIds) h.muted.add(id);
    else h.blocked.push(...addresses);
    const moved = mail.move({ threadIds, to: { kind: kind === 'mute' ? 'archive' : 'junk' } });
    changed();
    return { kind, threadIds, addresses, moved };
  };
  return {
    'subscriptions.list': () => h.subscriptions,
    'senders.notifications': () => h.notificationSenders,
    'triage.mute': silence('mute'),
    'triage.block': silence('block'),
    'triage.undoSilence': (args) => {
      const token = args as { kind: string; threadIds: string[]; addresses: string[]; moved: Args };
      for (const id of token.threadIds) h.muted.delete(id);
      h.blocked = h.blocked.filter((a) => !token.addresses.includes(a));
      mail.takeBack(token.moved);
      changed();
      return null;
    },
    'waiting.stop': (args) => ({ rowIds: idsOf(args).map((id) => `waiting-${id}`) }),
    'waiting.restore': () => null,
    'categories.set': (args) => {
      const category = categoryOf(String((args as Args).categoryId));
      for (const id of idsOf(args)) {
        const t = mail.find(id);
        if (category.isBuiltIn) t.categoryId = category.id;
        else t.userCategoryIds = [...new Set([...(t.userCategoryIds ?? []), category.id])];
      }
      changed();
      return null;
    },
    'categories.remove': (args) => {
      const categoryId = String((args as Args).categoryId);
      const category = categoryOf(categoryId);
      const threadIds = idsOf(args);
      const key = `removal-${h.removals.size + 1}`;
      h.removals.set(key, threadIds.map((id) => {
        const t = mail.find(id);
        return { id, categoryId: t.categoryId, userCategoryIds: [...(t.userCategoryIds ?? [])] };
      }));
      for (const id of threadIds) {
        const t = mail.find(id);
        if (category.isBuiltIn) t.categoryId = 'cat-primary';
        else t.userCategoryIds = (t.userCategoryIds ?? []).filter((c) => c !== categoryId);
      }
      changed();
      return { categoryId, threadIds, messageIds: [key], excludedThreadIds: [], correctionIds: [] };
    },
    'categories.undoRemove': (args) => {
      for (const key of ((args as Args).messageIds as string[]) ?? [])
        for (const was of h.removals.get(key) ?? []) {
          const t = mail.threads.find((x) => x.id === was.id);
          if (t) {
            t.categoryId = was.categoryId;
            t.userCategoryIds = was.userCategoryIds;
          }
        }
      changed();
      return null;
    },
    'categories.delete': (args) => {
      const id = String((args as Args).id);
      if (categoryOf(id).isBuiltIn) fail("A built-in category can't be deleted.");
      mail.categories = mail.categories.filter((c) => c.id !== id);
      for (const t of mail.threads) t.userCategoryIds = (t.userCategoryIds ?? []).filter((c) => c !== id);
      changed();
      return null;
    },
    'categories.editor': (args) => {
      const id = (args as Args | null)?.id;
      const c = typeof id === 'string' ? categoryOf(id) : null;
      return {
        category: c,
        field: 'from',
        value: '',
        otherRules: c ? h.rules.filter((r) => r.actions.some((a) => a.categoryId === c.id)).length : 0,
        canSortByDescription: false,
      };
    },
    'categories.save': (args) => {
      const a = args as Args;
      const name = String(a.name ?? '').trim();
      if (!name) fail('Give the category a name.');
      const existing = typeof a.id === 'string' ? categoryOf(a.id) : null;
      const definition = String(a.definition ?? '').trim() || null;
      if (existing) {
        Object.assign(existing, { name, shortName: name, symbol: String(a.symbol ?? 'tag'), definition });
        changed();
        return existing;
      }
      const made = {
        id: `cat-own-${mail.categories.length + 1}`, name, shortName: name, definition, isBuiltIn: false, symbol: String(a.symbol ?? 'tag'), unread: 0,
        sorting: { kind: 'waiting', byDescription: false },
      };
      mail.categories.push(made);
      changed();
      return made;
    },
    'senders.setNotifications': (args) => {
      const a = args as Args;
      const t = mail.find(String(a.threadId));
      const from = t.messages[0]!.from;
      const on = a.on === true;
      const was = h.notificationSenders.includes(from.address);
      h.notificationSenders = on ? [...new Set([...h.notificationSenders, from.address])] : h.notificationSenders.filter((x) => x !== from.address);
      return { name: from.name || from.address, on, rules: [], madeCategory: false, address: from.address, previousOverride: was ? 'notifications' : null, rows: [] };
    },
    'senders.undoNotifications': (args) => {
      const a = args as Args;
      const address = String(a.address);
      h.notificationSenders = a.on ? h.notificationSenders.filter((x) => x !== address) : [...new Set([...h.notificationSenders, address])];
      return null;
    },
    'senders.setBlocked': (args) => {
      const a = args as Args;
      const addresses = (a.addresses as string[]) ?? [];
      h.blocked = a.blocked ? [...new Set([...h.blocked, ...addresses])] : h.blocked.filter((x) => !addresses.includes(x));
      return null;
    },
    'subscriptions.forThread': (args) => {
      const t = mail.find(String((args as Args).id));
      const senders = new Set(t.messages.map((m) => m.from.address.toLowerCase()));
      return h.subscriptions.find((s) => senders.has(s.address.toLowerCase())) ?? null;
    },
    'subscriptions.unsubscribe': (args) => {
      const a = args as Args;
      const s = h.subscriptions.find((x) => x.key === a.key) ?? fail('This subscription is gone.');
      if (s.method === 'none') fail("This sender doesn't offer an unsubscribe link.");
      s.unsubscribedAtMs = Date.now();
      const rows = a.archiveAll ? withAddress(s.address) : [];
      const archive = rows.length ? mail.move({ threadIds: rows.map((t) => t.id), to: { kind: 'archive' } }) : null;
      if (archive) changed();
      return { outcome: s.method === 'oneClick' ? 'done' : s.method === 'email' ? 'emailSent' : 'pageOpened', archive };
    },
    'subscriptions.archiveAll': (args) => {
      const s = h.subscriptions.find((x) => x.key === (args as Args).id) ?? fail('This subscription is gone.');
      const rows = withAddress(s.address);
      if (rows.length === 0) return null;
      const token = mail.move({ threadIds: rows.map((t) => t.id), to: { kind: 'archive' } });
      changed();
      return token;
    },
    'rules.list': () => h.rules,
    'rules.save': (args) => {
      const rules = (args as Args).rules;
      if (!Array.isArray(rules)) fail('invalid type: expected a sequence');
      h.rules = structuredClone(rules as MockRule[]);
      return h.unreadableRules > 0 ? h.unreadableRules : null;
    },
    'rules.preview': (args) => {
      const a = args as Args;
      const rule = a.rule as MockRule;
      const limit = Math.min(Number(a.limit ?? 8) || 8, 50);
      const found = inbox().filter((t) => ruleMatches(rule, t));
      const newest = found
        .map((t) => t.messages[t.messages.length - 1]!)
        .sort((x, y) => y.dateMs - x.dateMs)
        .slice(0, limit);
      return {
        total: found.length,
        messages: newest.map((m) => ({ id: m.id, from: m.from.name || m.from.address, subject: mail.threads.find((t) => t.messages.includes(m))!.subject, dateMs: m.dateMs })),
      };
    },
    'rules.applyToInbox': (args) => {
      const rule = args as MockRule;
      const found = inbox().filter((t) => ruleMatches(rule, t));
      if (found.length && rule.actions.some((x) => x.kind === 'archive' || x.kind === 'trash'))
        mail.move({ threadIds: found.map((t) => t.id), to: { kind: rule.actions.some((x) => x.kind === 'trash') ? 'trash' : 'archive' } });
      if (found.length) changed();
      return found.reduce((n, t) => n + t.messages.length, 0);
    },
    'rules.fromSender': (args) => {
      const t = mail.find(String((args as Args).id));
      const from = t.messages[0]!.from;
      return {
        id: `rule-sender-${t.id}`, name: '', isEnabled: true, accountId: null,
        conditions: [{ field: 'from', match: 'contains', value: from.address }], matchAll: true, actions: [{ kind: 'archive' }],
      };
    },
    'rules.suggest': (args) => {
      const text = String((args as Args).text ?? '');
      const from = /from\s+(\S+)/i.exec(text);
      if (!from) return { rule: null, problems: [{ kind: 'noCondition' }] };
      const action = /flag/i.test(text) ? 'flag' : /trash|delete/i.test(text) ? 'trash' : 'archive';
      return {
        rule: {
          id: 'rule-suggested', name: '', isEnabled: true, accountId: null,
          conditions: [{ field: 'from', match: 'contains', value: from[1]!.replace(/[.,;]$/, '') }], matchAll: true, actions: [{ kind: action }],
        },
        problems: [],
      };
    },
    'settings.hygiene': () => ({ waitingOnDays: h.waitingOnDays }),
    'settings.setHygiene': (args) => {
      const days = Number((args as Args).waitingOnDays);
      if (!Number.isInteger(days) || days < 1 || days > 14) fail('Choose between 1 and 14 days.');
      h.waitingOnDays = days;
      return null;
    },
    'settings.remoteImages': () => ({ load: h.remoteImages }),
    'settings.setRemoteImages': (args) => {
      h.remoteImages = String((args as Args).load);
      return null;
    },
    'settings.morningBrief': () => ({ ...h.morningBrief }),
    'settings.setMorningBrief': (args) => {
      const a = args as Args;
      h.morningBrief = { enabled: a.enabled === true, minute: Number(a.minute) };
      return null;
    },
    'privacy.week': () => ({ trackers: 14, links: 9, imageMessages: 6, failedSenders: 0 }),
    'intelligence.receipt': () => ({
      rows: [
        { provider: 'anthropic', count: 5, summaries: 3, drafts: 2, questions: 0, rules: 0, read: 0, sent: 0, briefs: 0 },
        { provider: null, count: 4, summaries: 2, drafts: 0, questions: 0, rules: 0, read: 1, sent: 0, briefs: 1 },
      ],
      isOnItsOwnOn: true,
    }),
    'assistants.get': () => ({
      supported: true, isOn: true, excludedAccounts: [], startProblem: null, snippet: '{}',
      week: [{ client: 'Claude Code', conversations: 3, lookups: 1, drafts: 0 }], lastConnectedMs: Math.max(mail.now - 3_600_000, new Date(mail.now).setHours(0, 0, 0, 0)), totalReads: 4,
    }),
    'app.about': () => ({ version: '1.1.0', notices: [{ package: 'preact', licence: 'MIT' }] }),
  };
}
