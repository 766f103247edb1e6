import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { toCommandError } from '../../bridge/errors';
import {
  ACTION_KINDS, FIELDS, Latest, MATCHES, moveRule, newRule, ruleHasConditions, RuleListWriter, ruleSentence, ruleTitle,
  type Rule, type RuleAction, type RuleActionKind, type RuleCondition, type RuleField, type RuleMatch,
} from '../../hygiene/rules';
import { entryOf, formattingLocaleNow, t } from '../../i18n/language';
import { categoryName } from '../../mailbox/lists';
import { useCompose } from '../compose/context';
import { useApp } from '../context';
import { Icon } from '../Icon';
import { useMailbox } from '../mailbox/context';
import { Choice } from '../settings/widgets';
import { useHygiene } from './context';

export const EDIT_SAVE_MS = 300;
export const PREVIEW_MS = 250;
const RULE_DRAG = 'application/x-quillmarch-rule';
const RULE_ROW = 52;
const SPARE_ROWS = 10;

// The Rules page: the list (its own copy while open, written whole on every change, one write at a
// time) and the editor of the selected rule.
export function RulesPage(props: { rule?: Rule }) {
  const app = useApp();
  const hygiene = useHygiene();
  const [rules, setRules] = useState<Rule[] | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [announce, setAnnounce] = useState('');
  const latest = useRef<Rule[]>([]);
  const dragFrom = useRef<number | null>(null);
  const listBox = useRef<HTMLUListElement>(null);
  const [top, setTop] = useState(0);
  const toldUnreadable = useRef(false);
  const writer = useMemo(
    () =>
      new RuleListWriter(
        // A save answers how many stored rules couldn't be read and were kept as they were: the
        // user hears of them once while the page is open.
        (list) =>
          app.bridge.call<number | null>('rules.save', { rules: list }).then((unreadable) => {
            if (!unreadable || toldUnreadable.current) return;
            toldUnreadable.current = true;
            app.notices.notify(t("%lld rules couldn't be read. They're kept as they were and don't run.", unreadable));
          }),
        () => void hygiene.controller.refresh(),
        (error) => app.notices.notify(toCommandError(error).message),
      ),
    [app.bridge, app.notices, hygiene.controller],
  );

  const change = (list: Rule[]) => {
    latest.current = list;
    setRules(list);
    void writer.save(list);
  };

  useEffect(() => {
    app.bridge.call<Rule[]>('rules.list', null).then(
      (list) => {
        const given = props.rule;
        if (given && !list.some((r) => r.id === given.id)) {
          const added = [...list, { ...given, isEnabled: false }];
          change(added);
          setSelected(given.id);
          requestAnimationFrame(() => reveal(added.length - 1));
        } else {
          latest.current = list;
          setRules(list);
          setSelected(given?.id ?? list[0]?.id ?? null);
          const index = given ? list.findIndex((r) => r.id === given.id) : -1;
          if (index > 0) requestAnimationFrame(() => reveal(index));
        }
      },
      (error) => setFailure(toCommandError(error).message),
    );
  }, [app.bridge]);

  const list = rules ?? [];
  const at = list.findIndex((r) => r.id === selected);
  const rule = at >= 0 ? list[at]! : null;
  // A long list draws only the rows in view and a few either side.
  const viewHeight = listBox.current?.clientHeight || 440;
  const first = Math.max(0, Math.floor(top / RULE_ROW) - SPARE_ROWS);
  const last = Math.min(list.length, Math.ceil((top + viewHeight) / RULE_ROW) + SPARE_ROWS);
  // Keeps the row at this place in view (and drawn) before the focus moves to it.
  const reveal = (index: number) => {
    const box = listBox.current;
    if (!box) return;
    const rowTop = index * RULE_ROW;
    let next = box.scrollTop;
    if (rowTop < next) next = rowTop;
    else if (rowTop + RULE_ROW > next + box.clientHeight) next = rowTop + RULE_ROW - box.clientHeight;
    if (next !== box.scrollTop) {
      box.scrollTop = next;
      setTop(next);
    }
  };

  const replace = (edited: Rule) => change(latest.current.map((r) => (r.id === edited.id ? edited : r)));
  const move = (from: number, to: number) => {
    if (to < 0 || to >= list.length) return;
    change(moveRule(list, from, to));
    setAnnounce(t('%@ moved to place %lld of %lld', ruleTitle(list[from]!), to + 1, list.length));
  };
  const remove = (id: string) => {
    const index = latest.current.findIndex((r) => r.id === id);
    const next = latest.current.filter((r) => r.id !== id);
    change(next);
    setSelected(next[Math.min(index, next.length - 1)]?.id ?? null);
  };

  const onListKey = (event: KeyboardEvent) => {
    const by = event.key === 'ArrowDown' ? 1 : event.key === 'ArrowUp' ? -1 : 0;
    if (!by || at < 0) return;
    event.preventDefault();
    const to = at + by;
    if (to < 0 || to >= list.length) return;
    if (event.altKey) move(at, to);
    else setSelected(list[to]!.id);
    reveal(to);
    requestAnimationFrame(() => listBox.current?.querySelector<HTMLElement>('.rule-row.is-selected')?.focus());
  };

  return (
    <div class="settings-page settings-rules">
      <div class="rules-layout">
        <div class="rules-list-box">
          <div class="rules-list-head">
            <h3 id="rules-list-title">{t('Rules')}</h3>
            <button
              type="button"
              class="button"
              // Until the stored list is here, a rule made now would be replaced by it on screen
              // and dropped by the next save.
              disabled={rules === null}
              onClick={() => {
                const r = newRule();
                const index = latest.current.length;
                change([...latest.current, r]);
                setSelected(r.id);
                requestAnimationFrame(() => reveal(index));
              }}
            >
              <Icon name="plus" /> {t('New Rule')}
            </button>
          </div>
          {failure && <p class="settings-error">{failure}</p>}
          {rules && list.length === 0 && <p class="settings-empty">{t('No rules yet')}</p>}
          <ul class="rules-list" role="listbox" aria-labelledby="rules-list-title" onKeyDown={onListKey} ref={listBox} onScroll={(e) => setTop((e.currentTarget as HTMLElement).scrollTop)}>
            {first > 0 && <li aria-hidden="true" style={{ height: `${first * RULE_ROW}px` }} />}
            {list.slice(first, last).map((r, j) => {
              const i = first + j;
              return (
              <li
                key={r.id}
                role="option"
                aria-selected={r.id === selected}
                tabIndex={r.id === selected || (selected === null && i === 0) ? 0 : -1}
                class={r.id === selected ? 'rule-row is-selected' : 'rule-row'}
                draggable
                onClick={() => setSelected(r.id)}
                onDragStart={(e) => {
                  dragFrom.current = i;
                  e.dataTransfer?.setData(RULE_DRAG, r.id);
                }}
                onDragEnd={() => (dragFrom.current = null)}
                onDragOver={(e) => {
                  if (dragFrom.current !== null) e.preventDefault();
                }}
                onDrop={(e) => {
                  e.preventDefault();
                  const from = dragFrom.current;
                  dragFrom.current = null;
                  // only a drag that started in this list moves a rule
                  if (from === null || e.dataTransfer?.getData(RULE_DRAG) !== list[from]?.id) return;
                  move(from, i);
                }}
              >
                <div class="rule-row-text">
                  <bdi class="rule-title">{ruleTitle(r)}</bdi>
                  <span class="rule-sentence">{ruleHasConditions(r) ? ruleSentence(r) : t('No conditions yet')}</span>
                </div>
                <input
                  type="checkbox"
                  role="switch"
                  aria-label={t('%@ enabled', ruleTitle(r))}
                  checked={r.isEnabled}
                  onClick={(e) => e.stopPropagation()}
                  onChange={(e) => replace({ ...r, isEnabled: (e.currentTarget as HTMLInputElement).checked })}
                />
              </li>
              );
            })}
            {last < list.length && <li aria-hidden="true" style={{ height: `${(list.length - last) * RULE_ROW}px` }} />}
          </ul>
          <p class="settings-note">{t('Rules run top to bottom. Drag one to change its place.')}</p>
          <div class="visually-hidden" aria-live="polite">
            {announce}
          </div>
        </div>
        <div class="rule-editor-box">
          {rule ? (
            <RuleEditor key={rule.id} rule={rule} onChange={replace} onDelete={() => remove(rule.id)} />
          ) : (
            rules && (
              <div class="settings-empty">
                <strong>{list.length === 0 ? t('No rules yet') : t('No rule chosen')}</strong>
                <p>{t('Archive newsletters, flag your boss, file receipts: a rule runs on every new message. Right-click a message and choose Create Rule from Sender to start one from it.')}</p>
              </div>
            )
          )}
        </div>
      </div>
    </div>
  );
}

const PLACEHOLDERS = {
  from: 'Name or address',
  to: 'Name or address',
  subject: 'Words in the subject',
  listId: "The list's name or address",
} as const satisfies Record<RuleField, string>;

const PROBLEMS = {
  noCondition: 'Say which mail: who it\'s from or to, or what its subject or mailing list has in it.',
  noFolder: 'Say which folder to move it to.',
  noAction: 'Say what to do: archive, move to Trash or a folder, flag, mark as read, or add to a category.',
  noCategory: 'Say which category to add it to.',
} as const;
const UNSUPPORTED = { age: 'how old the mail is', attachments: 'attachments', replying: 'replying or forwarding' } as const;

function problemText(p: { kind: string; name?: string; what?: unknown }): string {
  if (p.kind === 'noFolderNamed') return t('There\'s no folder called “%@”.', p.name ?? '');
  if (p.kind === 'noCategoryNamed') return t('There\'s no category called “%@”. Make it first with New Category.', p.name ?? '');
  if (p.kind === 'unsupported') {
    // the things come as one comma-separated text, each translated on its own
    const what = String(p.what ?? '').split(',').map((w) => w.trim()).filter(Boolean);
    return t('A rule can\'t do this yet: %@.', what.map((w) => {
      const words = entryOf(UNSUPPORTED, w);
      return words ? t(words) : w;
    }).join(', '));
  }
  const words = entryOf(PROBLEMS, p.kind);
  return words ? t(words) : p.kind;
}

// The editor works on its own copy; edits reach the list 300 ms after the last one, and at once
// when the editor goes away (another rule chosen, the page or the dialog closed).
function RuleEditor(props: { rule: Rule; onChange(rule: Rule): void; onDelete(): void }) {
  const hygiene = useHygiene();
  const { state } = useMailbox();
  const { intel } = useCompose();
  const [rule, setRule] = useState(props.rule);
  const pending = useRef<{ rule: Rule; timer: ReturnType<typeof setTimeout> } | null>(null);
  const onChange = useRef(props.onChange);
  onChange.current = props.onChange;

  const flush = () => {
    const p = pending.current;
    if (!p) return;
    clearTimeout(p.timer);
    pending.current = null;
    onChange.current(p.rule);
  };
  const edit = (patch: Partial<Rule>) => {
    const next = { ...(pending.current?.rule ?? rule), ...patch };
    setRule(next);
    if (pending.current) clearTimeout(pending.current.timer);
    pending.current = { rule: next, timer: setTimeout(flush, EDIT_SAVE_MS) };
  };
  useEffect(() => flush, []);
  // A change from the list (its switch) reaches the editor; while an edit waits, the switch is
  // carried into it so that the edit, when it lands, doesn't switch the rule back.
  useEffect(() => {
    const p = pending.current;
    if (!p) setRule(props.rule);
    else if (p.rule.isEnabled !== props.rule.isEnabled) {
      p.rule = { ...p.rule, isEnabled: props.rule.isEnabled };
      setRule(p.rule);
    }
  }, [props.rule]);

  const categories = hygiene.lists.categories;
  const own = categories.filter((c) => !c.isBuiltIn);
  const nameOf = (id: string) => {
    const c = categories.find((x) => x.id === id);
    return c ? categoryName(c) : null;
  };
  const accounts = state.sidebar?.accounts ?? [];
  const accountForFolders = rule.accountId ?? accounts[0]?.id ?? null;
  const folders = (state.sidebar?.folders ?? []).filter((f) => f.accountId === accountForFolders && f.role !== 'sent' && f.role !== 'drafts');
  const conditions = rule.conditions;
  const title = ruleTitle(rule);

  const setCondition = (i: number, patch: Partial<RuleCondition>) => edit({ conditions: conditions.map((c, j) => (j === i ? { ...c, ...patch } : c)) });
  const setAction = (i: number, kind: RuleActionKind) => {
    const action: RuleAction = { kind };
    if (kind === 'move') action.folderId = folders.find((f) => f.role === 'other')?.id ?? folders[0]?.id ?? '';
    if (kind === 'category') action.categoryId = own[0]?.id ?? '';
    edit({ actions: rule.actions.map((a, j) => (j === i ? action : a)) });
  };

  return (
    <div class="rule-editor" role="group" aria-label={title}>
      <h3>{t('In Plain Words')}</h3>
      <p class="rule-plain">{ruleSentence(rule, nameOf)}</p>
      {intel.writer('writeRule') && <RuleWriter rule={rule} onRule={(r) => edit({ name: r.name, accountId: r.accountId, conditions: r.conditions, matchAll: r.matchAll, actions: r.actions })} />}
      <div class="card rule-card">
        <label class="field">
          <span>{t('Name')}</span>
          <input value={rule.name} placeholder={ruleHasConditions(rule) ? title : t('Rule name')} onInput={(e) => edit({ name: (e.currentTarget as HTMLInputElement).value })} />
        </label>
        <label class="switch-row">
          <span>{t('On')}</span>
          <input type="checkbox" role="switch" checked={rule.isEnabled} onChange={(e) => edit({ isEnabled: (e.currentTarget as HTMLInputElement).checked })} />
        </label>
        <label class="field">
          <span>{t('Account')}</span>
          <Choice
            label={t('Account')}
            value={rule.accountId ?? ''}
            options={[['', t('All accounts')], ...accounts.map((a) => [a.id, a.address] as const)]}
            onChange={(id) => edit({ accountId: id || null })}
          />
        </label>
      </div>
      <h3>{t('If')}</h3>
      {conditions.length > 1 && (
        <div class="segmented" role="radiogroup" aria-label={t('If')}>
          {([true, false] as const).map((all) => (
            <button key={String(all)} type="button" role="radio" aria-checked={rule.matchAll === all} class={rule.matchAll === all ? 'segment is-selected' : 'segment'} onClick={() => edit({ matchAll: all })}>
              {all ? t('All match') : t('Any matches')}
            </button>
          ))}
        </div>
      )}
      {conditions.map((c, i) => (
        <div key={i} class="rule-condition">
          <Choice<RuleField> label={t('Field')} value={c.field} options={FIELDS.map(([k, l]) => [k, t(l)] as const)} onChange={(field) => setCondition(i, { field })} />
          <Choice<RuleMatch> label={t('Match')} value={c.match} options={MATCHES.map(([k, l]) => [k, t(l)] as const)} onChange={(match) => setCondition(i, { match })} />
          <input aria-label={t('value')} value={c.value} placeholder={t(PLACEHOLDERS[c.field])} onInput={(e) => setCondition(i, { value: (e.currentTarget as HTMLInputElement).value })} />
          {conditions.length > 1 && (
            <button type="button" class="icon-button" aria-label={t('Remove condition')} title={t('Remove condition')} onClick={() => edit({ conditions: conditions.filter((_, j) => j !== i) })}>
              <Icon name="close" />
            </button>
          )}
        </div>
      ))}
      <button type="button" class="button" onClick={() => edit({ conditions: [...conditions, { field: 'subject', match: 'contains', value: '' }] })}>
        {t('Add Condition')}
      </button>
      <h3>{t('Then')}</h3>
      {rule.actions.map((a, i) => (
        <div key={i} class="rule-action">
          <Choice<RuleActionKind> label={t('Action')} value={a.kind} options={ACTION_KINDS.map(([k, l]) => [k, t(l)] as const)} onChange={(kind) => setAction(i, kind)} />
          {a.kind === 'move' && (
            <Choice
              label={t('Folder')}
              value={folders.some((f) => f.id === a.folderId) ? (a.folderId ?? '') : ''}
              options={[...(folders.some((f) => f.id === a.folderId) ? [] : [['', t('Choose folder')] as const]), ...folders.map((f) => [f.id, f.name] as const)]}
              onChange={(folderId) => edit({ actions: rule.actions.map((x, j) => (j === i ? { ...x, folderId } : x)) })}
            />
          )}
          {a.kind === 'category' && (
            <Choice
              label={t('Category')}
              value={own.some((c) => c.id === a.categoryId) ? (a.categoryId ?? '') : ''}
              options={[...(own.some((c) => c.id === a.categoryId) ? [] : [['', t('Choose category')] as const]), ...own.map((c) => [c.id, categoryName(c)] as const)]}
              onChange={(categoryId) => edit({ actions: rule.actions.map((x, j) => (j === i ? { ...x, categoryId } : x)) })}
            />
          )}
          {rule.actions.length > 1 && (
            <button type="button" class="icon-button" aria-label={t('Remove action')} title={t('Remove action')} onClick={() => edit({ actions: rule.actions.filter((_, j) => j !== i) })}>
              <Icon name="close" />
            </button>
          )}
        </div>
      ))}
      <button type="button" class="button" onClick={() => edit({ actions: [...rule.actions, { kind: 'markRead' }] })}>
        {t('Add Action')}
      </button>
      <RulePreview rule={rule} />
      <p class="settings-note">{t('Rules run on new mail as it arrives, top to bottom, while Quillmarch is open.')}</p>
      <button
        type="button"
        class="button tone-danger"
        onClick={() => {
          if (pending.current) clearTimeout(pending.current.timer);
          pending.current = null;
          props.onDelete();
        }}
      >
        {t('Delete Rule')}
      </button>
    </div>
  );
}

interface PreviewAnswer {
  total: number;
  messages: { id: string; from: string; subject: string; dateMs: number }[];
}

function RulePreview(props: { rule: Rule }) {
  const app = useApp();
  const hygiene = useHygiene();
  const [preview, setPreview] = useState<PreviewAnswer | null | 'none'>(null);
  const [running, setRunning] = useState(false);
  // Counted up once the rule has run over the Inbox: the messages it moved are no longer there.
  const [applied, setApplied] = useState(0);
  const latest = useMemo(() => new Latest(), []);
  const has = ruleHasConditions(props.rule);
  const key = JSON.stringify(props.rule);
  useEffect(() => {
    if (!has) return;
    setPreview(null);
    const current = latest.next();
    const timer = setTimeout(() => {
      app.bridge.call<PreviewAnswer>('rules.preview', { rule: { ...props.rule, isEnabled: true }, limit: 8 }).then(
        (answer) => current() && setPreview(answer),
        () => current() && setPreview('none'),
      );
    }, PREVIEW_MS);
    return () => clearTimeout(timer);
  }, [key, applied]);
  const answer = preview === 'none' ? { total: 0, messages: [] } : preview;
  const status = !has
    ? t('Add a condition to see which emails it matches')
    : answer === null
      ? t('Looking in Inbox…')
      : answer.total === 0
        ? t('Nothing in Inbox matches. Mail that does is filed as it arrives.')
        : answer.total > answer.messages.length
          ? t('%lld messages in Inbox match, the newest %lld shown.', answer.total, answer.messages.length)
          : t('%lld messages in Inbox match.', answer.total);
  const date = (ms: number) => new Intl.DateTimeFormat(formattingLocaleNow(), { day: 'numeric', month: 'short', year: 'numeric' }).format(new Date(ms));
  const apply = async () => {
    setRunning(true);
    try {
      const count = await app.bridge.call<number>('rules.applyToInbox', { ...props.rule, isEnabled: true });
      app.notices.notify(t('Rule applied · %lld messages in Inbox', count));
      setApplied((n) => n + 1);
      void hygiene.controller.refresh();
    } catch (error) {
      app.notices.notify(toCommandError(error).message);
    }
    setRunning(false);
  };
  return (
    <div class="rule-preview">
      <h3>{t('Mail Already Here')}</h3>
      <p class="rule-preview-status" role="status" aria-live="polite">
        {status}
      </p>
      <p>{t("Run it once on mail that's already arrived.")}</p>
      <button type="button" class="button" disabled={!has || !answer || answer.total === 0 || running} onClick={() => void apply()}>
        {t('Apply to Inbox Now')}
      </button>
      {answer && answer.messages.length > 0 && (
        <>
          <h4>{t('Matching mail')}</h4>
          <ul class="rule-matches">
            {answer.messages.map((m) => (
              <li key={m.id}>
                <bdi class="rule-match-from">{m.from}</bdi> <bdi class="rule-match-subject">{m.subject}</bdi> <span>{date(m.dateMs)}</span>
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

function RuleWriter(props: { rule: Rule; onRule(rule: Rule): void }) {
  const app = useApp();
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [problems, setProblems] = useState<string[]>([]);
  const has = ruleHasConditions(props.rule);
  const run = async () => {
    if (!text.trim() || busy) return;
    setBusy(true);
    try {
      const asked = has ? `${ruleSentence(props.rule)}. ${text}` : text;
      const answer = await app.bridge.call<{ rule: Rule | null; problems: { kind: string; name?: string; what?: unknown }[] }>('rules.suggest', { text: asked });
      setProblems(answer.problems.map(problemText));
      if (answer.rule) {
        props.onRule(answer.rule);
        setText('');
      }
    } catch (error) {
      const message = toCommandError(error).message;
      setProblems([message || t("Couldn't write the rule: %@", '')]);
    }
    setBusy(false);
  };
  return (
    <div class="rule-writer">
      <input
        aria-label={t('Describe the rule')}
        value={text}
        placeholder={has ? t('Tell AI what to change, like “also flag them”') : t('Describe the rule, like “archive receipts from Uber”')}
        onInput={(e) => setText((e.currentTarget as HTMLInputElement).value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            void run();
          }
        }}
      />
      <button type="button" class="button" disabled={busy} onClick={() => void run()}>
        {busy ? t('Writing…') : t('Write Rule')}
      </button>
      {problems.length > 0 && (
        <ul class="rule-problems">
          {problems.map((p, i) => (
            <li key={i}>
              <Icon name="warning" /> {p}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
