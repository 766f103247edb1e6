import { entryOf, formattingLocaleNow, t } from '../i18n/language';

// Mail rules as the Rules page edits them, their wording, and the ordered writer of the rule list.

export type RuleField = 'from' | 'to' | 'subject' | 'listId';
export type RuleMatch = 'contains' | 'equals' | 'endsWith';
export type RuleActionKind = 'archive' | 'trash' | 'markRead' | 'flag' | 'move' | 'category';

export interface RuleCondition {
  field: RuleField;
  match: RuleMatch;
  value: string;
}

export interface RuleAction {
  kind: RuleActionKind;
  folderId?: string;
  categoryId?: string;
}

export interface Rule {
  id: string;
  name: string;
  isEnabled: boolean;
  accountId: string | null;
  conditions: RuleCondition[];
  matchAll: boolean;
  actions: RuleAction[];
}

export const FIELDS = [
  ['from', 'From'],
  ['to', 'To or Cc'],
  ['subject', 'Subject'],
  ['listId', 'Mailing list'],
] as const satisfies readonly (readonly [RuleField, string])[];
export const MATCHES = [
  ['contains', 'contains'],
  ['equals', 'is'],
  ['endsWith', 'ends with'],
] as const satisfies readonly (readonly [RuleMatch, string])[];
export const ACTION_KINDS = [
  ['archive', 'Archive'],
  ['trash', 'Move to Trash'],
  ['markRead', 'Mark as read'],
  ['flag', 'Flag'],
  ['move', 'Move to folder'],
  ['category', 'Add to category'],
] as const satisfies readonly (readonly [RuleActionKind, string])[];

// A rule's field or match in words; the ids are the interface's own, so every id has its words.
const label = <L extends string>(table: readonly (readonly [string, L])[], id: string): L => table.find(([k]) => k === id)?.[1] ?? (id as L);

let suffix = 0;
export function uniqueSuffix(): string {
  suffix += 1;
  return `${Date.now().toString(36)}${suffix.toString(36)}${Math.random().toString(36).slice(2, 6)}`;
}

export function newRule(): Rule {
  return {
    id: `rule-${uniqueSuffix()}`,
    name: '',
    isEnabled: true,
    accountId: null,
    conditions: [{ field: 'from', match: 'contains', value: '' }],
    matchAll: true,
    actions: [{ kind: 'archive' }],
  };
}

const hasValue = (c: RuleCondition) => c.value.trim() !== '';

// The list's title of a rule: its name, else its first condition without quotes, else "New Rule".
export function ruleTitle(rule: Rule): string {
  if (rule.name.trim()) return rule.name;
  const first = rule.conditions.find(hasValue);
  if (first) return `${t(label(FIELDS, first.field))} ${t(label(MATCHES, first.match))} ${first.value}`;
  return t('New Rule');
}

// List formatters are made once per locale and kind (a long list of rules words hundreds of sentences).
const formatters = new Map<string, Intl.ListFormat | null>();
function listFormat(items: string[], type: 'conjunction' | 'disjunction'): string {
  const key = `${formattingLocaleNow()}|${type}`;
  let formatter = formatters.get(key);
  if (formatter === undefined) {
    try {
      formatter = new Intl.ListFormat(formattingLocaleNow(), { style: 'long', type });
    } catch {
      formatter = null;
    }
    formatters.set(key, formatter);
  }
  return formatter ? formatter.format(items) : items.join(type === 'conjunction' ? ' and ' : ' or ');
}

const ACTION_WORDS = {
  archive: 'archive',
  trash: 'move to Trash',
  markRead: 'mark as read',
  flag: 'flag',
  move: 'move to folder',
  category: 'add to category',
} as const satisfies Record<RuleActionKind, string>;

// The rule in plain words: "When <conditions>: <actions>", or the hint when no condition has a value.
export function ruleSentence(rule: Rule, categoryNameOf: (id: string) => string | null = () => null): string {
  const conditions = rule.conditions.filter(hasValue);
  if (conditions.length === 0) return t('Add a condition below: until then this rule leaves every email alone.');
  const parts = conditions.map((c) => `${t(label(FIELDS, c.field))} ${t(label(MATCHES, c.match))} “${c.value}”`);
  const actions = rule.actions.map((a) => {
    if (a.kind === 'category') {
      const name = a.categoryId ? categoryNameOf(a.categoryId) : null;
      return name ? t('add to %@', name) : t('add to category');
    }
    const words = entryOf(ACTION_WORDS, a.kind);
    return words ? t(words) : a.kind;
  });
  return t('When %@: %@', listFormat(parts, rule.matchAll ? 'conjunction' : 'disjunction'), listFormat(actions, 'conjunction'));
}

export const ruleHasConditions = (rule: Rule) => rule.conditions.some(hasValue);

// Moves the rule at `from` to `to` in a copy of the list.
export function moveRule(rules: readonly Rule[], from: number, to: number): Rule[] {
  if (from < 0 || from >= rules.length || to < 0 || to >= rules.length || from === to) return [...rules];
  const out = [...rules];
  const [rule] = out.splice(from, 1);
  out.splice(to, 0, rule!);
  return out;
}

// The rule list goes to the back end whole. With one write in flight, later changes wait and go as
// one write of the newest list, so an older list can never be stored after a newer one.
export class RuleListWriter {
  private inFlight: Promise<void> | null = null;
  private pending: Rule[] | null = null;

  constructor(
    private readonly write: (rules: Rule[]) => Promise<void>,
    private readonly onSaved: () => void,
    private readonly onFailure: (error: unknown) => void,
  ) {}

  save(rules: Rule[]): Promise<void> {
    this.pending = rules;
    if (!this.inFlight) this.inFlight = this.drain();
    return this.inFlight;
  }

  whenIdle(): Promise<void> {
    return this.inFlight ?? Promise.resolve();
  }

  private async drain(): Promise<void> {
    while (this.pending) {
      const rules = this.pending;
      this.pending = null;
      try {
        await this.write(rules);
        this.onSaved();
      } catch (error) {
        this.onFailure(error);
      }
    }
    this.inFlight = null;
  }
}

// The preview asks only for the newest rule: an answer that arrives after a newer ask is dropped.
export class Latest {
  private n = 0;
  next(): () => boolean {
    const mine = ++this.n;
    return () => mine === this.n;
  }
}
