import { useEffect, useState } from 'preact/hooks';
import { toCommandError } from '../../bridge/errors';
import { t } from '../../i18n/language';
import { categoryIcon, categoryName, categoryShortName, orderCategories, type Category } from '../../mailbox/lists';
import { useApp } from '../context';
import { focusOnce } from '../settings/widgets';
import { Icon } from '../Icon';
import type { IconName } from '../icons';
import { useMailbox } from '../mailbox/context';
import { SwitchRow } from '../settings/widgets';
import { useHygiene } from './context';

export const EDITOR_SYMBOLS = ['tag', 'doc.text', 'calendar', 'person', 'bell', 'flag', 'key', 'phone', 'laptop', 'sparkles'] as const;
export const DEFINITION_LIMIT = 300;

// The symbols the editor offers: the current one first when it isn't one of the ten.
export const symbolChoices = (current: string) => (EDITOR_SYMBOLS.includes(current as (typeof EDITOR_SYMBOLS)[number]) ? [...EDITOR_SYMBOLS] : [current, ...EDITOR_SYMBOLS]);

interface EditorRecord {
  category: { name: string; symbol: string; definition: string | null } | null;
  field: string;
  value: string;
  canSortByDescription: boolean;
  otherRules: number;
}

export function CategoriesPage(props: { category?: unknown }) {
  const app = useApp();
  const hygiene = useHygiene();
  const opened = props.category;
  // Opened for a new category (null or "new") or for one category (its record or its id).
  const [editing, setEditing] = useState<string | 'new' | null>(() => {
    if (opened === null || opened === 'new') return 'new';
    if (typeof opened === 'string') return opened;
    const id = (opened as { id?: unknown } | undefined)?.id;
    return typeof id === 'string' ? id : null;
  });
  const ordered = orderCategories(hygiene.lists.categories, app.prefs.categoryOrder);
  const builtIn = ordered.filter((c) => c.isBuiltIn);
  const own = ordered.filter((c) => !c.isBuiltIn);
  const hidden = app.prefs.hiddenCategories;
  useEffect(() => void hygiene.controller.refresh(), [hygiene.controller]);

  const eye = (c: Category) => {
    const isHidden = hidden.includes(c.id);
    return (
      <button
        type="button"
        class="icon-button"
        aria-pressed={isHidden}
        aria-label={isHidden ? t('Show %@ in the sidebar', categoryName(c)) : t('Hide %@ from the sidebar', categoryName(c))}
        title={isHidden ? t('Hidden from the sidebar. Click to show it there.') : t('Shown in the sidebar. Click to hide it there.')}
        onClick={() => app.prefsStore.update((p) => ({ hiddenCategories: isHidden ? p.hiddenCategories.filter((id) => id !== c.id) : [...p.hiddenCategories, c.id] }))}
      >
        <Icon name={isHidden ? 'eyeOff' : 'eye'} />
      </button>
    );
  };
  const row = (c: Category, extra?: preact.ComponentChildren) => (
    <li key={c.id} class="settings-row category-row">
      <Icon name={categoryIcon(c.symbol) as IconName} />
      <div class="settings-row-text">
        <bdi class="settings-row-title">{categoryName(c)}</bdi>
        {!c.isBuiltIn && c.definition && <span class="settings-row-detail">{c.definition}</span>}
      </div>
      <span class="chip">{categoryShortName(c)}</span>
      {eye(c)}
      {extra}
    </li>
  );

  return (
    <div class="settings-page settings-categories">
      <SwitchRow
        title={t('Show Categories in the sidebar')}
        detail={t('Off, the whole Categories section leaves the sidebar. Categories still go on mail and stay in the Category menu.')}
        checked={!app.prefs.categoriesHidden}
        onChange={(on) => app.prefsStore.update({ categoriesHidden: !on })}
      />
      <h3>{t('Built-in Categories')}</h3>
      <ul class="settings-list">{builtIn.map((c) => row(c))}</ul>
      <p class="settings-note">{t('A category hidden from the sidebar still goes on mail and stays in the Category menu.')}</p>
      <h3>{t('Your Categories')}</h3>
      {own.length === 0 && editing !== 'new' && (
        <div class="settings-empty">
          <strong>{t('Categories you make appear here.')}</strong>
          <p>{t('Say in your words what belongs, such as bills to pay, and new mail that fits is filed there as it arrives.')}</p>
        </div>
      )}
      <ul class="settings-list">
        {own.map((c) =>
          editing === c.id ? (
            <li key={c.id}>
              <CategoryEditor category={c} onClose={() => setEditing(null)} />
            </li>
          ) : (
            row(
              c,
              <button type="button" class="button" aria-label={t('Edit %@', categoryName(c))} disabled={editing !== null} onClick={() => setEditing(c.id)}>
                {t('Edit')}
              </button>,
            )
          ),
        )}
      </ul>
      {editing === 'new' && <CategoryEditor category={null} onClose={() => setEditing(null)} />}
      <p class="settings-note">{t('Categories, and what they file, stay on this device.')}</p>
      <button type="button" class="button" disabled={editing !== null} onClick={() => setEditing('new')}>
        {t('New Category')}
      </button>
    </div>
  );
}

function CategoryEditor(props: { category: Category | null; onClose(): void }) {
  const app = useApp();
  const hygiene = useHygiene();
  const { controller: mailbox } = useMailbox();
  const existing = props.category;
  const [record, setRecord] = useState<EditorRecord | null>(null);
  const [name, setName] = useState(existing?.name ?? '');
  const [symbol, setSymbol] = useState(existing?.symbol ?? 'tag');
  const [definition, setDefinition] = useState(existing?.definition ?? '');
  const [field, setField] = useState('from');
  const [value, setValue] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [asking, setAsking] = useState(false);

  useEffect(() => {
    app.bridge.call<EditorRecord>('categories.editor', existing ? { id: existing.id } : {}).then(
      (r) => {
        setRecord(r);
        if (r.category) {
          setName(r.category.name);
          setSymbol(r.category.symbol);
          setDefinition(r.category.definition ?? '');
        }
        setField(r.field === 'subject' ? 'subject' : 'from');
        setValue(r.value);
      },
      (e) => setError(toCommandError(e).message),
    );
  }, [app.bridge, existing?.id]);

  const save = async () => {
    if (!name.trim() || saving) return;
    setSaving(true);
    setError(null);
    try {
      await app.bridge.call('categories.save', { ...(existing ? { id: existing.id } : {}), name: name.trim(), symbol, definition, field, value });
      props.onClose();
      await hygiene.controller.refresh();
      await mailbox.fullRefresh();
    } catch (e) {
      setError(toCommandError(e).message);
      setSaving(false);
    }
  };

  const help = record?.canSortByDescription
    ? t('New mail that fits is filed here as it arrives, and you choose whether to sort older mail.')
    : t('Filing by description needs a model, which arrives with Intelligence. Until then, only the rule below files mail here.');
  return (
    <div
      class="category-editor card"
      role="group"
      aria-label={existing ? t('Edit Category') : t('New Category')}
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          props.onClose();
        }
      }}
    >
      <input
        aria-label={t('Name, e.g. Invoices to pay')}
        placeholder={t('Name, e.g. Invoices to pay')}
        value={name}
        ref={focusOnce}
        onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)}
        onKeyDown={(e) => e.key === 'Enter' && (e.preventDefault(), void save())}
      />
      <div class="symbol-choice" role="radiogroup" aria-label={t('Icon')}>
        {symbolChoices(symbol).map((s) => (
          <button key={s} type="button" role="radio" aria-checked={s === symbol} aria-label={s} class={s === symbol ? 'segment is-selected' : 'segment'} onClick={() => setSymbol(s)}>
            <Icon name={categoryIcon(s) as IconName} />
          </button>
        ))}
      </div>
      <label class="field">
        <span>{t('What belongs here, in your words')}</span>
        <textarea
          maxLength={DEFINITION_LIMIT}
          placeholder={t('e.g. Bills and invoices I still need to pay, not receipts for things already paid')}
          value={definition}
          onInput={(e) => setDefinition((e.currentTarget as HTMLTextAreaElement).value.slice(0, DEFINITION_LIMIT))}
        />
      </label>
      <p class="settings-note">
        {help}
        {existing && ` ${t('Changing the description or rule starts over: the category comes off its mail, except mail you filed here yourself.')}`}
      </p>
      <div class="category-rule">
        <span>{t('Also file mail here when')}</span>
        <select aria-label={t('Also file mail here when')} value={field} onChange={(e) => setField((e.currentTarget as HTMLSelectElement).value)}>
          <option value="from">{t('From')}</option>
          <option value="subject">{t('Subject')}</option>
        </select>
        <input aria-label={t('value')} placeholder={field === 'from' ? t('sender or @domain') : t('words in the subject')} value={value} onInput={(e) => setValue((e.currentTarget as HTMLInputElement).value)} />
      </div>
      {record && record.otherRules > 0 && <p class="settings-note">{t('%lld other rules in Settings › Rules also file mail here.', record.otherRules)}</p>}
      {error && <p class="settings-error tone-danger">{error}</p>}
      <div class="button-row">
        {existing && (
          <button type="button" class="button tone-danger" onClick={() => setAsking(true)}>
            {t('Delete Category')}
          </button>
        )}
        <button type="button" class="button" onClick={props.onClose}>
          {t('Cancel')}
        </button>
        <button type="button" class="button tone-accent is-primary" disabled={!name.trim() || saving} onClick={() => void save()}>
          {existing ? t('Save') : t('Create')}
        </button>
      </div>
      {asking && existing && (
        <div class="inline-question" role="group" aria-label={t('Delete the category “%@”?', categoryName(existing))}>
          <strong>{t('Delete the category “%@”?', categoryName(existing))}</strong>
          <p>{t('Its mail stays where it is, out of the category. Rules that file into it stop doing so.')}</p>
          <div class="button-row">
            <button type="button" class="button" onClick={() => setAsking(false)}>
              {t('Cancel')}
            </button>
            <button
              type="button"
              class="button tone-danger"
              onClick={() => {
                props.onClose();
                void hygiene.controller.deleteCategory(existing);
              }}
            >
              {t('Delete')}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
