import { memo } from 'preact/compat';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { allHave, type Subscription, type UnsubscribeOutcome } from '../../hygiene/controller';
import { filterSubscriptions } from '../../hygiene/subscriptions';
import { formattingLocaleNow, language, t } from '../../i18n/language';
import { categoryIcon, categoryName, orderCategories, type Category } from '../../mailbox/lists';
import { useApp } from '../context';
import { Dialog } from '../Dialog';
import { Icon } from '../Icon';
import { useMailbox } from '../mailbox/context';
import { Menu, type MenuEntry } from '../Menu';
import { useHygiene } from './context';

// The category menu: built-in categories, then the user's own, each in the user's order; a check
// where every chosen conversation already has it.
export function CategoryMenu(props: { x: number; y: number; threadIds: string[]; onClose(): void }) {
  const app = useApp();
  const hygiene = useHygiene();
  const { state } = useMailbox();
  const ordered = orderCategories(hygiene.lists.categories, app.prefs.categoryOrder);
  const builtIn = ordered.filter((c) => c.isBuiltIn);
  const own = ordered.filter((c) => !c.isBuiltIn);
  const entry = (c: Category): MenuEntry => ({
    kind: 'item',
    id: `cat-${c.id}`,
    label: categoryName(c),
    icon: allHave(state, c, props.threadIds) ? 'check' : categoryIcon(c.symbol),
    run: () => void hygiene.controller.chooseCategory(c, props.threadIds),
  });
  const items: MenuEntry[] = [...builtIn.map(entry), ...(own.length && builtIn.length ? [{ kind: 'separator' as const, id: 'own' }] : []), ...own.map(entry)];
  return <Menu label={t('Category')} x={props.x} y={props.y} items={items} onClose={props.onClose} />;
}

export function DeleteCategoryQuestion(props: { category: Category; onClose(): void }) {
  const hygiene = useHygiene();
  return (
    <Dialog label={t('Delete the category “%@”?', categoryName(props.category))} role="alertdialog" onClose={props.onClose}>
      <div class="dialog-body">
        <h2>{t('Delete the category “%@”?', categoryName(props.category))}</h2>
        <p>{t('Its mail stays where it is, out of the category. Rules that file into it stop doing so.')}</p>
        <div class="button-row">
          <button type="button" class="button" data-autofocus onClick={props.onClose}>
            {t('Cancel')}
          </button>
          <button type="button" class="button tone-danger" onClick={() => void hygiene.controller.deleteCategory(props.category)}>
            {t('Delete')}
          </button>
        </div>
      </div>
    </Dialog>
  );
}

export function unsubscribeText(s: Subscription): string {
  // Without the account's address the sentences say "you" in their own words ("a ti", not "a tú").
  const whom = s.accountAddress;
  const first =
    s.method === 'oneClick'
      ? whom
        ? t('The list is told to stop sending to %@.', whom)
        : t('The list is told to stop sending to you.')
      : s.method === 'email'
        ? whom
          ? t('Quillmarch emails the list for you, asking it to stop sending to %@.', whom)
          : t('Quillmarch emails the list for you, asking it to stop sending to you.')
        : t("The list's unsubscribe page opens in your browser.");
  return `${first}\n\n${t('Mail already sent stays.')}`;
}

// The unsubscribe question. From a conversation it runs the controller's unsubscribe; from the
// Subscriptions dialog (onAnswer given) it hands the choice back.
export function UnsubscribeQuestion(props: { subscription: Subscription; onClose(): void; onAnswer?(archive: boolean): void }) {
  const hygiene = useHygiene();
  const s = props.subscription;
  const title = s.name ? t('Unsubscribe from %@?', s.name) : t('Unsubscribe from this list?');
  const answer = (archive: boolean) => {
    if (props.onAnswer) {
      props.onClose();
      props.onAnswer(archive);
    } else void hygiene.controller.unsubscribe(s, archive);
  };
  return (
    <Dialog label={title} role="alertdialog" describedBy="unsubscribe-text" onClose={props.onClose} class="unsubscribe-dialog">
      <div class="dialog-body">
        <h2>
          <bdi>{title}</bdi>
        </h2>
        <p id="unsubscribe-text" class="pre-line">
          {unsubscribeText(s)}
        </p>
        <div class="button-stack">
          <button type="button" class="button tone-accent is-primary" data-autofocus onClick={() => answer(false)}>
            {t('Unsubscribe')}
          </button>
          <button type="button" class="button" onClick={() => answer(true)}>
            {t('Unsubscribe and Archive Their Mail')}
          </button>
          <button type="button" class="button" onClick={props.onClose}>
            {t('Cancel')}
          </button>
        </div>
      </div>
    </Dialog>
  );
}

const RESULT_TEXT = {
  done: 'Unsubscribed.',
  emailSent: 'Unsubscribe email sent.',
  pageOpened: 'Finish on the page that opened in your browser.',
} as const satisfies Record<UnsubscribeOutcome['outcome'], string>;

export function SubscriptionsDialog(props: { onClose(): void }) {
  const hygiene = useHygiene();
  const [filter, setFilter] = useState('');
  const [working, setWorking] = useState<string | null>(null);
  const [results, setResults] = useState<Record<string, string>>({});
  const [asking, setAsking] = useState<Subscription | null>(null);
  const [menu, setMenu] = useState<{ s: Subscription; x: number; y: number } | null>(null);
  const shown = useMemo(() => filterSubscriptions(hygiene.lists.subscriptions, filter), [hygiene.lists.subscriptions, filter]);
  const date = useMemo(() => new Intl.DateTimeFormat(formattingLocaleNow(), { day: 'numeric', month: 'short', year: 'numeric' }), []);
  const onMore = useCallback((s: Subscription, x: number, y: number) => setMenu({ s, x, y }), []);
  const run = async (s: Subscription, archive: boolean) => {
    setWorking(s.key);
    const result = await hygiene.controller.unsubscribeQuietly(s, archive);
    setWorking(null);
    setResults((r) => ({ ...r, [s.key]: 'error' in result ? result.error || t("Couldn't unsubscribe") : t(RESULT_TEXT[result.outcome]) }));
  };
  return (
    <Dialog label={t('Subscriptions')} onClose={props.onClose} class="subscriptions-dialog">
      <header class="dialog-head">
        <div>
          <h2>{t('Subscriptions')}</h2>
          <p class="settings-row-detail">{t('Newsletters and other mail that offers an unsubscribe link.')}</p>
        </div>
        <button type="button" class="dialog-close is-primary" onClick={props.onClose}>
          {t('Done')}
        </button>
      </header>
      <div class="dialog-body">
        <input class="subscriptions-filter" type="search" aria-label={t('Filter')} placeholder={t('Filter')} value={filter} data-autofocus onInput={(e) => setFilter((e.currentTarget as HTMLInputElement).value)} />
        {shown.length === 0 ? (
          <div class="settings-empty">
            <strong>{t('No subscriptions')}</strong>
            <p>{t('Mail with an unsubscribe link will show up here.')}</p>
          </div>
        ) : (
          <SubscriptionRows
            list={shown}
            row={(s) => (
              <SubscriptionRow key={s.key} s={s} result={results[s.key]} working={working === null ? 'none' : working === s.key ? 'this' : 'other'} date={date} lang={language.stamp()} onAsk={setAsking} onMore={onMore} />
            )}
          />
        )}
      </div>
      {menu && (
        <Menu
          label={t('More for %@', menu.s.name)}
          x={menu.x}
          y={menu.y}
          onClose={() => setMenu(null)}
          items={[
            { kind: 'item', id: 'archive-all', label: t('Archive all from this sender'), icon: 'archive', run: () => void hygiene.controller.archiveAllFrom(menu.s) },
            { kind: 'item', id: 'block', label: t('Block sender'), icon: 'hand', run: () => void hygiene.controller.blockAddress(menu.s.address) },
          ]}
        />
      )}
      {asking && <UnsubscribeQuestion subscription={asking} onClose={() => setAsking(null)} onAnswer={(archive) => void run(asking, archive)} />}
    </Dialog>
  );
}

// One row of the Subscriptions dialog. Its props change only with its own subscription, its
// result and whether an unsubscribe is running, so a filter keystroke builds only the rows that
// come into the list.
const SubscriptionRow = memo(function SubscriptionRow(props: {
  s: Subscription;
  result: string | undefined;
  working: 'none' | 'this' | 'other';
  date: Intl.DateTimeFormat;
  // Draws the row again when the language changes.
  lang: string;
  onAsk(s: Subscription): void;
  onMore(s: Subscription, x: number, y: number): void;
}) {
  const { s, result, working } = props;
  return (
    <li class="subscription-row">
      <span class="avatar" aria-hidden="true">
        {([...s.name.trim()][0] ?? '?').toUpperCase()}
      </span>
      <div class="subscription-text">
        <bdi class="subscription-name">{s.name}</bdi>
        <span class="subscription-detail">
          <bdi>{t('%@ · %lld messages · last %@', s.address, s.messageCount, props.date.format(new Date(s.lastReceivedMs)))}</bdi>
        </span>
        {result && <span class="subscription-result">{result}</span>}
      </div>
      {s.unsubscribedAtMs !== null ? (
        <span class="chip">{t('Unsubscribed')}</span>
      ) : (
        <button type="button" class="button" disabled={working !== 'none' || s.method === 'none'} onClick={() => props.onAsk(s)}>
          {working === 'this' ? t('Working…') : t('Unsubscribe')}
        </button>
      )}
      <button
        type="button"
        class="icon-button"
        aria-label={t('More for %@', s.name)}
        aria-haspopup="menu"
        onClick={(e) => {
          const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
          props.onMore(s, box.left, box.bottom);
        }}
      >
        <Icon name="more" />
      </button>
    </li>
  );
});

const ROW_HEIGHT = 56;
const SPARE_ROWS = 12;

// A long list draws only the rows in view (and a few either side); the space of the others is kept
// so the scroll bar stays true. The list's height is measured when it changes, not read while
// drawing, so that a keystroke in the filter doesn't lay the page out before the rows change. When
// the list itself changes (a keystroke in the filter) and it fills its box, only the rows in view
// are drawn at once; the spare rows out of view follow once that frame is painted.
function SubscriptionRows(props: { list: Subscription[]; row(s: Subscription): preact.ComponentChildren }) {
  const box = useRef<HTMLUListElement>(null);
  const [top, setTop] = useState(0);
  // The box's height, and whether it was full (its rows taller than it): then the height is the
  // most it takes, whatever the list.
  const [size, setSize] = useState({ height: 480, full: false });
  const [spared, setSpared] = useState(props.list);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => {
      const height = el.clientHeight || 480;
      const full = el.scrollHeight > el.clientHeight;
      setSize((old) => (old.height === height && old.full === full ? old : { height, full }));
    };
    measure();
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null;
    observer?.observe(el);
    return () => observer?.disconnect();
  }, []);
  useEffect(() => setSpared(props.list), [props.list]);
  const spare = spared === props.list || !size.full ? SPARE_ROWS : 0;
  const first = Math.max(0, Math.floor(top / ROW_HEIGHT) - spare);
  const last = Math.min(props.list.length, Math.ceil((top + size.height) / ROW_HEIGHT) + spare);
  return (
    <ul class="subscription-rows" ref={box} onScroll={(e) => setTop((e.currentTarget as HTMLElement).scrollTop)}>
      {first > 0 && <li aria-hidden="true" style={{ height: `${first * ROW_HEIGHT}px` }} />}
      {props.list.slice(first, last).map(props.row)}
      {last < props.list.length && <li aria-hidden="true" style={{ height: `${(props.list.length - last) * ROW_HEIGHT}px` }} />}
    </ul>
  );
}
