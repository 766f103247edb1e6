import { CategoryTabs } from './CategoryTabs';
import { Component } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { accountMarkColour, avatarColours, initials } from '../../appearance/avatar';
import { language, t } from '../../i18n/language';
import { actionById, actionContext, CHOICE_ACTION, DRAG_TYPE, draggedIds, hoverPrefs, swipePrefs, swipeRelease, swipeSides, touchSwipeStarts, type ActionId, type SwipeChoice } from '../../mailbox/actions';
import { listDate, longRelative, ownAddresses, rowParticipants, waitingText } from '../../mailbox/format';
import { searching, visibleRows, type Filter, type ThreadSummary } from '../../mailbox/state';
import { useApp } from '../context';
import { Icon } from '../Icon';
import type { IconName } from '../icons';
import { Menu } from '../Menu';
import { useMailbox } from './context';
import { mailboxName } from './Sidebar';

const DENSITY = { compact: 0.8, comfortable: 1, spacious: 1.2 } as const;
export const OVERSCAN = 6;

// Every row is as high as a row with chips; the gap follows the density only.
export function rowMetrics(phone: boolean, density: keyof typeof DENSITY, textFactor: number): { height: number; gap: number } {
  const d = DENSITY[density] ?? 1;
  const base = phone ? { withChips: 120, gap: 8 } : { withChips: 102, gap: 2 };
  return { height: Math.round(18 * d + (base.withChips - 18) * textFactor), gap: Math.round(base.gap * d) };
}

// Which rows to build: those in view plus six before and after.
export function windowOf(scrollTop: number, viewHeight: number, stride: number, total: number): [number, number] {
  const first = Math.max(0, Math.floor(scrollTop / stride) - OVERSCAN);
  const last = Math.min(total, Math.ceil((scrollTop + viewHeight) / stride) + OVERSCAN);
  return [first, last];
}

const FILTERS = [
  ['all', 'Show All'],
  ['unread', 'Unread'],
  ['flagged', 'Flagged'],
  ['attachments', 'Has Attachments'],
] as const satisfies readonly (readonly [Filter, string])[];

interface RowProps {
  row: ThreadSummary;
  index: number;
  top: number;
  height: number;
  selected: boolean;
  focused: boolean;
  open: boolean;
  own: Set<string>;
  multiAccount: boolean;
  accountColour: string | null;
  dark: boolean;
  now: number;
  // The language's stamp: a row's texts and dates are worded again when it changes.
  lang: string;
  hover: (ActionId | null)[];
  sides: { left: ActionId[]; right: ActionId[] };
  onClick(e: MouseEvent, row: ThreadSummary): void;
  onContext(e: MouseEvent, row: ThreadSummary): void;
  onDragStart(e: DragEvent, row: ThreadSummary): void;
  onRun(action: ActionId, row: ThreadSummary): void;
  onCopyCode(code: string): void;
}

function actionLabel(id: ActionId, row: ThreadSummary): { label: string; icon: IconName; tone: string } {
  switch (id) {
    case 'archive':
      return { label: t('Archive'), icon: 'archive', tone: 'accent' };
    case 'delete':
      return { label: t('Delete'), icon: 'trash', tone: 'danger' };
    case 'toggleRead':
      return row.unreadCount > 0 ? { label: t('Read'), icon: 'read', tone: 'plain' } : { label: t('Unread'), icon: 'unread', tone: 'plain' };
    case 'toggleFlag':
      return { label: row.isFlagged ? t('Unflag') : t('Flag'), icon: 'flag', tone: 'plain' };
    case 'snooze':
      return { label: t('Snooze'), icon: 'clock', tone: 'snooze' };
    case 'moveTo':
      return { label: t('Move'), icon: 'folder', tone: 'plain' };
    default:
      return { label: t('Junk'), icon: 'junk', tone: 'danger' };
  }
}

function RowView(p: RowProps) {
  const { row } = p;
  const [offset, setOffset] = useState(0);
  const [hovered, setHovered] = useState(false);
  const gesture = useRef<{ x: number; y: number; id: number; active: boolean } | null>(null);
  const wheel = useRef<{ dx: number; dy: number; decided: 'h' | 'v' | null; last: number; end: unknown } | null>(null);
  const swallowClick = useRef(false);
  const ref = useRef<HTMLDivElement>(null);
  const width = () => ref.current?.getBoundingClientRect().width ?? 360;
  const clamp = (x: number) => {
    const w = width();
    if (x < 0 && p.sides.left.length === 0) return 0;
    if (x > 0 && p.sides.right.length === 0) return 0;
    return Math.max(-w, Math.min(w, x));
  };
  const release = (travel: number) => {
    const outcome = swipeRelease(travel, width(), p.sides);
    if (outcome.kind === 'run') {
      setOffset(0);
      p.onRun(outcome.action, row);
    } else setOffset(outcome.kind === 'open' ? outcome.offset : 0);
  };

  const participants = rowParticipants(row.participants, p.own);
  const first = row.participants.find((x) => !p.own.has(x.address.toLowerCase())) ?? row.participants[0];
  const colours = avatarColours(first?.address || first?.name || '?', row.unreadCount > 0 || p.open, p.dark);
  const date = listDate(row.dateMs, new Date(p.now));
  const subject = row.subject.trim() || t('(No subject)');
  const text = row.summary ?? row.snippet;
  const code = row.signInCode && (row.signInCode.expiresAtMs === null || row.signInCode.expiresAtMs > p.now) ? row.signInCode.code : null;
  const waiting = row.hygiene?.waitingSinceMs != null ? waitingText(row.hygiene.waitingSinceMs, new Date(p.now)) : null;
  const label = [
    row.unreadCount > 0 && t('Unread'),
    row.isFlagged && t('Flagged'),
    row.isPinned && t('Pinned'),
    row.isPhishing && t('Suspicious'),
    participants,
    subject,
    text,
    date,
    row.messageCount > 1 && t('%lld messages', row.messageCount),
    row.hasAttachments && t('Has attachments'),
    row.hygiene?.isMuted && t('Muted'),
    waiting,
  ].filter(Boolean).join(', ');
  const shownSide = offset < 0 ? p.sides.left : offset > 0 ? p.sides.right : [];
  const past = offset !== 0 && Math.abs(offset) > 0.6 * width();

  return (
    <div
      ref={ref}
      id={`row-${row.id}`}
      role="option"
      aria-selected={p.selected}
      aria-label={label}
      data-id={row.id}
      class={['thread-row', p.selected && 'is-selected', p.focused && 'is-focused', p.open && 'is-open', row.unreadCount > 0 && 'is-unread', hovered && offset === 0 && p.hover.some(Boolean) && 'shows-hover'].filter(Boolean).join(' ')}
      style={{ top: `${p.top}px`, height: `${p.height}px` }}
      draggable={offset === 0}
      onDragStart={(e) => p.onDragStart(e as DragEvent, row)}
      onPointerEnter={() => setHovered(true)}
      onPointerLeave={() => setHovered(false)}
      onPointerDown={(e) => {
        if (e.pointerType === 'mouse') return;
        gesture.current = { x: e.clientX - offset, y: e.clientY, id: e.pointerId, active: false };
      }}
      onPointerMove={(e) => {
        const g = gesture.current;
        if (!g || g.id !== e.pointerId) return;
        const dx = e.clientX - g.x;
        if (!g.active && touchSwipeStarts(dx - offset, e.clientY - g.y)) {
          g.active = true;
          (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
        }
        if (g.active) setOffset(clamp(dx));
      }}
      onPointerUp={(e) => {
        const g = gesture.current;
        gesture.current = null;
        if (g?.active) {
          swallowClick.current = true;
          release(clamp(e.clientX - g.x));
        }
      }}
      onPointerCancel={() => {
        gesture.current = null;
        setOffset(0);
      }}
      onWheel={(e) => {
        if (e.ctrlKey) return;
        const unit = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? width() : 1;
        const now = e.timeStamp;
        let w = wheel.current;
        if (!w || now - w.last > 160) w = wheel.current = { dx: 0, dy: 0, decided: null, last: now, end: null };
        w.dx -= e.deltaX * unit;
        w.dy += e.deltaY * unit;
        w.last = now;
        if (!w.decided && Math.hypot(w.dx, w.dy) >= 6) w.decided = Math.abs(w.dx) > 1.5 * Math.abs(w.dy) ? 'h' : 'v';
        if (w.decided !== 'h') return;
        e.preventDefault();
        setOffset(clamp(w.dx));
        clearTimeout(w.end as number);
        const travel = clamp(w.dx);
        w.end = setTimeout(() => {
          wheel.current = null;
          release(travel);
        }, 160);
      }}
      onClick={(e) => {
        if (swallowClick.current || offset !== 0) {
          swallowClick.current = false;
          setOffset(0);
          return;
        }
        p.onClick(e, row);
      }}
      onContextMenu={(e) => p.onContext(e, row)}
    >
      {shownSide.length > 0 && (
        <div class={offset < 0 ? 'swipe-actions is-end' : 'swipe-actions is-start'}>
          {shownSide.map((id, i) => {
            const a = actionLabel(id, row);
            return (
              <button
                key={id}
                type="button"
                class={['swipe-button', `tone-${a.tone}`, i === 0 && 'is-first', i === 0 && past && 'is-armed'].filter(Boolean).join(' ')}
                onClick={(e) => {
                  e.stopPropagation();
                  setOffset(0);
                  p.onRun(id, row);
                }}
              >
                <Icon name={a.icon} />
                <span>{a.label}</span>
              </button>
            );
          })}
        </div>
      )}
      <div class="thread-row-body" style={offset ? { transform: `translateX(${offset}px)` } : undefined}>
        <span class="avatar" style={{ background: colours.bg, color: colours.fg }} aria-hidden="true">
          {initials(first ?? {})}
          {row.unreadCount > 0 && <span class="unread-dot" />}
          {p.multiAccount && p.accountColour && <span class="account-dot" style={{ background: p.accountColour }} />}
        </span>
        <div class="thread-lines">
          <div class="thread-line1">
            <span class="thread-people">{participants}</span>
            {row.messageCount > 1 && <span class="thread-count">{row.messageCount}</span>}
            {row.isPinned && <Icon name="pin" />}
            {row.isFlagged && (
              <span class="thread-flag" aria-label={t('Flagged')}>
                <Icon name="flag" />
              </span>
            )}
            {row.hygiene?.isMuted && (
              <span aria-label={t('Muted')}>
                <Icon name="mute" />
              </span>
            )}
            <span class="thread-date">{date}</span>
          </div>
          <div class="thread-subject">{subject}</div>
          <div class={row.summary ? 'thread-snippet is-summary' : 'thread-snippet'}>{text}</div>
          <div class="thread-chips">
            {row.isPhishing && <span class="chip tone-danger">{t('Suspicious')}</span>}
            {code &&
              (row.isPhishing ? (
                <span class="chip">{code}</span>
              ) : (
                <button
                  type="button"
                  class="chip is-button"
                  title={t('Copy the code')}
                  aria-label={t('Copy the code %@', code)}
                  onClick={(e) => {
                    e.stopPropagation();
                    p.onCopyCode(code);
                  }}
                >
                  {code}
                </button>
              ))}
            {row.hasAttachments && (
              <span class="chip" title={t('Has attachments')}>
                <Icon name="clip" />
              </span>
            )}
            {row.snoozedUntilMs !== null && <span class="chip tone-snooze">{t('Until %@', longRelative(row.snoozedUntilMs, new Date(p.now)))}</span>}
            {waiting && <span class="chip">{waiting}</span>}
          </div>
        </div>
        {hovered && offset === 0 && (
          <div class="hover-slots">
            {p.hover.map((id, i) =>
              id ? (
                <button
                  key={i}
                  type="button"
                  class="icon-button hover-slot"
                  aria-label={actionLabel(id, row).label}
                  title={actionLabel(id, row).label}
                  onClick={(e) => {
                    e.stopPropagation();
                    p.onRun(id, row);
                  }}
                >
                  <Icon name={actionLabel(id, row).icon} />
                </button>
              ) : (
                <span key={i} class="hover-slot is-empty" />
              ),
            )}
          </div>
        )}
      </div>
    </div>
  );
}

// A row is rebuilt only when one of its own inputs changes.
class Row extends Component<RowProps & { key?: string }> {
  shouldComponentUpdate(next: RowProps) {
    const now = this.props as unknown as Record<string, unknown>;
    const then = next as unknown as Record<string, unknown>;
    for (const key in then) if (then[key] !== now[key]) return true;
    return false;
  }
  render() {
    return <RowView {...(this.props as RowProps)} />;
  }
}

export function ThreadList() {
  const app = useApp();
  const { controller, state, runAction, dragged, lists } = useMailbox();
  const rows = visibleRows(state);
  const scroller = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewHeight, setViewHeight] = useState(600);
  const [filterMenu, setFilterMenu] = useState<{ x: number; y: number } | null>(null);
  const pointerDown = useRef(false);
  const snapshot = app.appearance.snapshot;
  const phone = app.layout === 'phone';
  // The text factor includes the system's text scale, which the appearance engine folds into --text-scale.
  const textScale = parseFloat(document.documentElement.style.getPropertyValue('--text-scale')) || (snapshot.textSize ?? 13) / 13;
  const { height, gap } = rowMetrics(phone, snapshot.density, textScale);
  const stride = height + gap;
  const [first, last] = windowOf(scrollTop, viewHeight, stride, rows.length);
  const sidebar = state.sidebar;
  const own = useMemo(() => ownAddresses(sidebar?.accounts ?? []), [sidebar]);
  const multiAccount = (sidebar?.accounts.length ?? 0) > 1;
  const search = searching(state);
  const now = Date.now();
  const title = search ? t('Results for “%@”', state.search.query.trim()) : mailboxName(state.mailbox, sidebar, lists.categories);
  const unreadRows = rows.filter((r) => r.unreadCount > 0).length;
  const selected = useMemo(() => new Set(state.selection), [state.selection]);

  // Availability of the hover and swipe actions in the current mailbox (for any one row).
  const oneRowCtx = actionContext({ ...state, selection: ['_'], threads: [] });
  const available = (id: ActionId) => actionById(id).available(oneRowCtx);
  const hover = hoverPrefs(app.prefs.hover);
  const hoverSlots = app.platform === 'android' || !hover.shown ? [] : hover.actions.map((c: SwipeChoice) => (c === 'none' ? null : available(CHOICE_ACTION[c]) ? CHOICE_ACTION[c] : null));
  const sides = swipeSides(swipePrefs(app.prefs.swipes, app.platform), available);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => setViewHeight(el.clientHeight || 600);
    measure();
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null;
    observer?.observe(el);
    return () => observer?.disconnect();
  }, []);

  // Back to the top when the mailbox or the query changes.
  useEffect(() => {
    if (scroller.current) scroller.current.scrollTop = 0;
    setScrollTop(0);
  }, [JSON.stringify(state.mailbox), state.search.query]);

  // The focused row comes into view with the least movement.
  useEffect(() => {
    const el = scroller.current;
    if (!el || state.focusId === null) return;
    const index = rows.findIndex((r) => r.id === state.focusId);
    if (index < 0) return;
    const top = index * stride;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + height > el.scrollTop + el.clientHeight) el.scrollTop = top + height - el.clientHeight;
  }, [state.focusId]);

  // Handlers reach the rows through one stable object, so that a row is rebuilt only when its own
  // data changes.
  const latest = useRef({ onClick: (_e: MouseEvent, _r: ThreadSummary) => {}, onContext: (_e: MouseEvent, _r: ThreadSummary) => {}, onDragStart: (_e: DragEvent, _r: ThreadSummary) => {}, onRun: (_a: ActionId, _r: ThreadSummary) => {} });
  const stable = useMemo(
    () => ({
      onClick: (e: MouseEvent, r: ThreadSummary) => latest.current.onClick(e, r),
      onContext: (e: MouseEvent, r: ThreadSummary) => latest.current.onContext(e, r),
      onDragStart: (e: DragEvent, r: ThreadSummary) => latest.current.onDragStart(e, r),
      onRun: (a: ActionId, r: ThreadSummary) => latest.current.onRun(a, r),
    }),
    [],
  );
  const onClick = (e: MouseEvent, row: ThreadSummary) => {
    if (e.shiftKey) controller.dispatch({ type: 'click', id: row.id, mode: 'range' });
    else if (e.ctrlKey || e.metaKey) controller.dispatch({ type: 'click', id: row.id, mode: 'toggle' });
    else controller.open(row.id);
    scroller.current?.focus({ preventScroll: true });
  };
  const onContext = (e: MouseEvent, row: ThreadSummary) => {
    e.preventDefault();
    if (!selected.has(row.id)) controller.dispatch({ type: 'click', id: row.id, mode: 'single' });
    app.setOverlay({ kind: 'contextMenu', x: e.clientX, y: e.clientY });
  };
  const onDragStart = (e: DragEvent, row: ThreadSummary) => {
    if (app.platform === 'android' || !e.dataTransfer) return;
    const ids = draggedIds(state, row.id);
    dragged.current = [...ids];
    e.dataTransfer.setData(DRAG_TYPE, JSON.stringify(ids));
    e.dataTransfer.effectAllowed = 'move';
    const chip = document.createElement('div');
    chip.className = 'drag-chip';
    chip.textContent = ids.length > 1 ? t('%lld conversations', ids.length) : row.subject.trim() || t('(No subject)');
    document.body.appendChild(chip);
    e.dataTransfer.setDragImage(chip, 12, 12);
    setTimeout(() => chip.remove());
    const end = () => {
      dragged.current = null;
      removeEventListener('dragend', end, true);
    };
    addEventListener('dragend', end, true);
  };
  const onRun = (action: ActionId, row: ThreadSummary) => {
    if (action === 'moveTo') controller.dispatch({ type: 'click', id: row.id, mode: 'single' });
    runAction(action, [row.id]);
  };
  latest.current = { onClick, onContext, onDragStart, onRun };
  const hoverKey = JSON.stringify(hoverSlots);
  const sidesKey = JSON.stringify(sides);
  const stableHover = useMemo(() => hoverSlots, [hoverKey]);
  const stableSides = useMemo(() => sides, [sidesKey]);

  const emptyText = state.listError ?? (search ? t('No mail on this device matches. Search on Server looks further back.') : t('Mail that lands in %@ will show up here.', title));
  const answered = search ? state.search.results !== null : state.listLoaded;

  return (
    <div class="thread-list">
      <header class="list-header">
        <h2 class="list-title">{title}</h2>
        {!search && unreadRows > 0 && <span class="new-pill">{t('%lld new', unreadRows)}</span>}
        <button
          type="button"
          class={state.filter !== 'all' ? 'icon-button is-on' : 'icon-button'}
          aria-label={t('Filter messages')}
          title={t('Filter messages')}
          aria-pressed={state.filter !== 'all'}
          onClick={(e) => {
            const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
            setFilterMenu({ x: box.left, y: box.bottom + 4 });
          }}
        >
          <Icon name="filter" />
        </button>
      </header>
      <CategoryTabs />
      {search && (
        <div class="search-status">
          {state.search.server === 'running' ? (
            t('Searching your mail servers…')
          ) : state.search.server === 'done' ? (
            state.search.serverFound === null ? t("These servers can't search.") : t('%lld more found on the server.', state.search.serverFound)
          ) : (
            <>
              {t('These are the matches in mail on this PC.')}{' '}
              <button type="button" class="link-button" onClick={() => void controller.searchServer()}>
                {t('Search on Server')}
              </button>
            </>
          )}
        </div>
      )}
      <div
        ref={scroller}
        class="thread-scroller"
        role="listbox"
        aria-multiselectable="true"
        aria-label={title}
        tabIndex={0}
        aria-activedescendant={state.focusId !== null && rows.some((r) => r.id === state.focusId) ? `row-${state.focusId}` : undefined}
        onScroll={(e) => setScrollTop((e.currentTarget as HTMLElement).scrollTop)}
        onPointerDown={() => (pointerDown.current = true)}
        onFocus={(e) => {
          if (e.target !== e.currentTarget) return;
          if (!pointerDown.current) {
            const index = Math.min(rows.length - 1, Math.floor((scroller.current?.scrollTop ?? 0) / stride));
            const row = rows[Math.max(0, index)];
            if (row) controller.dispatch({ type: 'focusFirst', id: row.id });
          }
          pointerDown.current = false;
        }}
      >
        <div class="thread-canvas" style={{ height: `${rows.length * stride}px` }}>
          {rows.slice(first, last).map((row, i) => (
            <Row
              key={row.id}
              row={row}
              index={first + i}
              top={(first + i) * stride}
              height={height}
              selected={selected.has(row.id)}
              focused={state.focusId === row.id}
              open={state.openId === row.id}
              own={own}
              multiAccount={multiAccount}
              accountColour={multiAccount ? accountColourOf(row, sidebar?.accounts ?? [], app.scheme === 'dark') : null}
              dark={app.scheme === 'dark'}
              now={now - (now % 60_000)}
              lang={language.stamp()}
              hover={stableHover}
              sides={stableSides}
              onClick={stable.onClick}
              onContext={stable.onContext}
              onDragStart={stable.onDragStart}
              onRun={stable.onRun}
              onCopyCode={copyCode}
            />
          ))}
        </div>
        {answered && rows.length === 0 && (
          <div class="list-empty">
            <p class="list-empty-title">{t('Nothing here')}</p>
            <p>{emptyText}</p>
          </div>
        )}
      </div>
      {filterMenu && (
        <Menu
          label={t('Filter messages')}
          x={filterMenu.x}
          y={filterMenu.y}
          onClose={() => setFilterMenu(null)}
          items={FILTERS.map(([id, label]) => ({
            kind: 'item' as const,
            id: `filter-${id}`,
            label: t(label),
            icon: state.filter === id ? ('check' as const) : undefined,
            run: () => controller.dispatch({ type: 'filter', filter: id }),
          }))}
        />
      )}
    </div>
  );
}

const copyCode = (code: string) => {
  void navigator.clipboard?.writeText(code).catch(() => {});
};

function accountColourOf(row: ThreadSummary, accounts: { id: string; color: string | null; address: string }[], dark: boolean): string | null {
  const account = accounts.find((a) => a.id === row.accountIds[0]);
  if (!account) return null;
  return accountMarkColour(account, dark);
}
