import { useState } from 'preact/hooks';
import { t } from '../../i18n/language';
import { categoryIcon, categoryName, categoryShortName, categoryTabs, orderCategories, type Category } from '../../mailbox/lists';
import { searching } from '../../mailbox/state';
import { useApp } from '../context';
import { Icon } from '../Icon';
import { Menu } from '../Menu';
import { useMailbox } from './context';
import { useHygiene } from '../hygiene/context';

// The list header's category tabs (for the Inbox or a category, never while searching) and, under
// them, the sorting banner of an own category whose older mail is not filed yet.
export function CategoryTabs() {
  const app = useApp();
  const { controller, state, lists } = useMailbox();
  const hygiene = useHygiene();
  const [more, setMore] = useState<{ x: number; y: number } | null>(null);
  const mailbox = state.mailbox;
  if (searching(state) || (mailbox.kind !== 'inbox' && mailbox.kind !== 'category')) return null;
  const ordered = orderCategories(lists.categories, app.prefs.categoryOrder).filter((c) => !app.prefs.hiddenCategories.includes(c.id));
  if (ordered.length === 0 || app.prefs.categoriesHidden) return null;
  const chosenId = mailbox.kind === 'category' ? mailbox.id : null;
  const { tabs, rest, moreChosen } = categoryTabs(ordered, chosenId);
  const chosen = ordered.find((c) => c.id === chosenId) ?? null;
  const tab = (key: string, selected: boolean, label: string, count: number | null, onClick: (e: MouseEvent) => void, extra: preact.ComponentChildren = null) => (
    <button key={key} type="button" role="tab" class={selected ? 'category-tab is-selected' : 'category-tab'} aria-selected={selected} data-tab={key} onClick={onClick}>
      {label}
      {count ? <span class="tab-count">{count}</span> : null}
      {extra}
    </button>
  );
  return (
    <>
      <div class="category-tabs" role="tablist" aria-label={t('Categories')}>
        {tab('all', chosenId === null, t('All'), null, () => controller.chooseMailbox({ kind: 'inbox' }))}
        {tabs.map((c) => tab(c.id, c.id === chosenId, categoryShortName(c), c.unread, () => controller.chooseMailbox({ kind: 'category', id: c.id })))}
        {rest.length > 0 &&
          tab('more', moreChosen !== null, moreChosen ? categoryShortName(moreChosen) : t('More'), null, (e) => {
            const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
            setMore({ x: box.left, y: box.bottom + 4 });
          }, moreChosen ? <Icon name="chevronDown" /> : null)}
      </div>
      {more && (
        <Menu
          label={t('More')}
          x={more.x}
          y={more.y}
          onClose={() => setMore(null)}
          items={rest.map((c: Category) => ({
            kind: 'item' as const,
            id: `category-${c.id}`,
            label: categoryName(c),
            icon: c.id === chosenId ? ('check' as const) : categoryIcon(c.symbol),
            detail: String(c.unread),
            run: () => controller.chooseMailbox({ kind: 'category', id: c.id }),
          }))}
        />
      )}
      {chosen && !chosen.isBuiltIn && chosen.sorting.kind === 'waiting' && !chosen.sorting.byDescription && (
        <div class="sorting-banner">
          <strong>{t('File older mail into %@?', categoryName(chosen))}</strong>
          <p>{t('New mail its rules match is filed here as it arrives. They can also run over your Inbox now.')}</p>
          <div class="button-row">
            <button
              type="button"
              class="button tone-accent"
              onClick={() => void hygiene.controller.applyRulesToCategory(chosen.id)}
            >
              {t('Apply Rules to Inbox')}
            </button>
            <button type="button" class="button" onClick={() => void hygiene.controller.newMailOnly(chosen.id)}>
              {t('New Mail Only')}
            </button>
          </div>
        </div>
      )}
    </>
  );
}
