import { cycleAppearanceMode } from '../AppMenu';
import { Fragment } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { avatarColours, initials } from '../../appearance/avatar';
import { t } from '../../i18n/language';
import { twoPartHint } from '../../keyboard/labels';
import type { Command } from '../../keyboard/bindings';
import { actionContext, availableActions, type ActionId } from '../../mailbox/actions';
import type { Destination } from '../../mailbox/controller';
import { displayName, listDate, snoozeTimeText, timeText, dayDifference } from '../../mailbox/format';
import { filterEntries, readsLikeQuestion } from '../../mailbox/palette';
import type { Mailbox, ThreadSummary } from '../../mailbox/state';
import { snoozePresets } from '../../time/presets';
import { useApp } from '../context';
import { Dialog } from '../Dialog';
import { Icon } from '../Icon';
import type { IconName } from '../icons';
import { Menu, type MenuEntry } from '../Menu';
import { useMailbox } from './context';
import { useCompose } from '../compose/context';
import { emptyQuestionTexts, runEmptying, type EmptyQuestion } from './emptying';
import { mailboxName } from './Sidebar';

const hintText = (command: Command) => {
  const [one, two] = twoPartHint(command);
  return two ? `${one} · ${two}` : one;
};

// The conversation actions menu: every available action, a separator where the group changes.
export function ConversationMenu(props: { x: number; y: number; onClose(): void }) {
  const { state, runAction, actionExtra } = useMailbox();
  const ctx = actionContext(state, actionExtra);
  const actions = availableActions(ctx);
  if (actions.length === 0) {
    queueMicrotask(props.onClose);
    return null;
  }
  const items: MenuEntry[] = [];
  actions.forEach((a, i) => {
    if (i > 0 && actions[i - 1]!.group !== a.group) items.push({ kind: 'separator', id: `sep-${a.id}` });
    items.push({ kind: 'item', id: a.id, label: a.title(ctx), icon: a.icon, hint: a.command ? hintText(a.command) : undefined, run: () => runAction(a.id, undefined, { x: props.x, y: props.y }) });
  });
  return <Menu label={t('Conversation actions')} x={props.x} y={props.y} items={items} onClose={props.onClose} />;
}

export function ConfirmDelete(props: { threadIds: string[]; onClose(): void }) {
  const { controller } = useMailbox();
  return (
    <Dialog label={t('Delete permanently?')} role="alertdialog" onClose={props.onClose}>
      <div class="dialog-body">
        <h2>{t('Delete permanently?')}</h2>
        <p>{t("These messages are already in Trash. They'll be deleted from the server and can't be recovered.")}</p>
        <div class="button-row">
          <button type="button" class="button is-primary" data-autofocus onClick={props.onClose}>
            {t('Cancel')}
          </button>
          <button
            type="button"
            class="button tone-danger"
            onClick={() => {
              props.onClose();
              void controller.deleteForever(props.threadIds);
            }}
          >
            {t('Delete Permanently')}
          </button>
        </div>
      </div>
    </Dialog>
  );
}

export function ConfirmEmpty(props: { question: EmptyQuestion; onClose(): void }) {
  const app = useApp();
  const { controller } = useMailbox();
  const texts = emptyQuestionTexts(props.question);
  return (
    <Dialog label={texts.title} role="alertdialog" onClose={props.onClose}>
      <div class="dialog-body">
        <h2>{texts.title}</h2>
        <p>{texts.detail}</p>
        <div class="button-row">
          <button type="button" class="button is-primary" data-autofocus onClick={props.onClose}>
            {t('Cancel')}
          </button>
          <button
            type="button"
            class="button tone-danger"
            onClick={() => {
              props.onClose();
              void runEmptying(app, props.question, () => void controller.fullRefresh());
            }}
          >
            {texts.button}
          </button>
        </div>
      </div>
    </Dialog>
  );
}

// "Today, 15:00", "Tomorrow, 08:00", within six days the short weekday and time, else weekday,
// day, short month and time.
export function presetTimeText(at: Date, now: Date): string {
  const days = dayDifference(at.getTime(), now);
  const time = timeText(at.getTime());
  if (days === 0) return t('Today, %@', time);
  if (days === 1) return t('Tomorrow, %@', time);
  const options: Intl.DateTimeFormatOptions = days <= 6 ? { weekday: 'short' } : { weekday: 'short', day: 'numeric', month: 'short' };
  return `${new Intl.DateTimeFormat(undefined, options).format(at)}, ${time}`;
}

const localInput = (d: Date) => {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
};

export function SnoozeDialog(props: { threadIds: string[]; onClose(): void }) {
  const { controller } = useMailbox();
  const now = useMemo(() => new Date(), []);
  const presets = useMemo(() => snoozePresets(now), [now]);
  const [active, setActive] = useState(0);
  const [custom, setCustom] = useState(() => localInput(new Date(now.getFullYear(), now.getMonth(), now.getDate() + 2, 9)));
  const chosen = custom ? new Date(custom) : null;
  const valid = !!chosen && !Number.isNaN(chosen.getTime()) && chosen.getTime() > Date.now();
  const choose = (at: Date) => void controller.snooze(at.getTime(), props.threadIds);
  const list = useRef<HTMLUListElement>(null);
  useEffect(() => list.current?.focus(), []);
  return (
    <Dialog label={t('Snooze until')} onClose={props.onClose} class="snooze-dialog">
      <div class="dialog-body">
        <h2>{t('Snooze until')}</h2>
        <ul
          ref={list}
          class="snooze-presets"
          role="listbox"
          tabIndex={0}
          data-autofocus
          aria-activedescendant={`snooze-${presets[active]?.id}`}
          onKeyDown={(e) => {
            if (e.key === 'ArrowDown') setActive((i) => Math.min(presets.length - 1, i + 1));
            else if (e.key === 'ArrowUp') setActive((i) => Math.max(0, i - 1));
            else if (e.key === 'Enter') choose(presets[active]!.at);
            else if (/^[1-9]$/.test(e.key) && presets[Number(e.key) - 1]) choose(presets[Number(e.key) - 1]!.at);
            else return;
            e.preventDefault();
          }}
        >
          {presets.map((p, i) => (
            <li key={p.id} id={`snooze-${p.id}`} role="option" aria-selected={i === active} class={i === active ? 'is-active' : undefined} onClick={() => choose(p.at)}>
              <kbd>{i + 1}</kbd>
              <span class="snooze-label">{t(p.label)}</span>
              <span class="snooze-time">{presetTimeText(p.at, now)}</span>
            </li>
          ))}
        </ul>
        <label class="field">
          <span>{t('Or pick a day and time')}</span>
          <input type="datetime-local" min={localInput(now)} value={custom} onInput={(e) => setCustom((e.currentTarget as HTMLInputElement).value)} />
        </label>
        <div class="button-row">
          <button type="button" class="button" onClick={props.onClose}>
            {t('Cancel')}
          </button>
          <button type="button" class="button tone-accent" disabled={!valid} title={valid ? t('Snooze until %@', snoozeTimeText(chosen!.getTime())) : undefined} onClick={() => valid && choose(chosen!)}>
            {t('Snooze')}
          </button>
        </div>
      </div>
    </Dialog>
  );
}

interface Entry {
  id: string;
  label: string;
  detail?: string;
  icon?: IconName;
  hint?: string;
  section: 'commands' | 'conversations' | 'moveTo' | 'none';
  thread?: ThreadSummary;
  run(): void;
}

export function Palette(props: { mode: 'commands' | 'moveTo'; onClose(): void; goMailbox(m: Mailbox): void; openSettings(section: string): void }) {
  const app = useApp();
  const compose = useCompose();
  const { state, controller, runAction, actionExtra } = useMailbox();
  const [query, setQuery] = useState('');
  const [active, setActive] = useState(0);
  const [found, setFound] = useState<ThreadSummary[]>([]);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const sidebar = state.sidebar;
  const ctx = actionContext(state, actionExtra);
  const targets = ctx.targets;

  // The palette's conversation matches, 120 ms after the last keystroke.
  useEffect(() => {
    if (timer.current) clearTimeout(timer.current);
    if (props.mode !== 'commands' || query.trim().length < 2) {
      setFound([]);
      return;
    }
    const asked = query;
    timer.current = setTimeout(() => {
      app.bridge.call<ThreadSummary[]>('search.local', { query: asked, limit: 5 }).then(
        (rows) => setFound(rows),
        () => setFound([]),
      );
    }, 120);
  }, [query]);

  const entries = useMemo((): Entry[] => {
    if (props.mode === 'moveTo') {
      const dest = (id: string, label: string, to: Destination, detail?: string): Entry => ({ id, label, detail, icon: 'folder', section: 'moveTo', run: () => void controller.move(to, targets) });
      const list = [
        dest('inbox', t('Inbox'), { kind: 'inbox' }),
        dest('archive', t('Archive'), { kind: 'archive' }),
        dest('junk', t('Junk'), { kind: 'junk' }),
        dest('trash', t('Trash'), { kind: 'trash' }),
        ...(sidebar?.folders ?? [])
          .filter((f) => f.role === 'other')
          .map((f) => dest(f.id, f.name, { kind: 'folder', id: f.id }, sidebar?.accounts.find((a) => a.id === f.accountId)?.name)),
      ];
      return filterEntries(list, query, true);
    }
    const cmd = (id: string, label: string, run: () => void, icon?: IconName, command?: Command): Entry => ({ id, label, run, icon, hint: command ? hintText(command) : undefined, section: 'commands' });
    const go = (m: Mailbox, icon: IconName) => cmd(`go-${m.kind}-${'id' in m ? m.id : ''}`, t('Go to %@', mailboxName(m, sidebar)), () => props.goMailbox(m), icon);
    const commands: Entry[] = [
      ...availableActions(ctx).map((a) => cmd(a.id, a.title(ctx), () => runAction(a.id as ActionId), a.icon, a.command ?? undefined)),
      cmd('today', t('Go to %@', t('Today')), () => controller.dispatch({ type: 'today', open: true }), 'sun'),
      cmd('intelligence', t('Intelligence…'), () => props.openSettings('intelligence'), 'sparkle'),
      cmd('compose', t('New Message'), () => void compose.controller.start({ kind: 'new' }), 'compose', 'compose'),
      cmd('outbox', t('Outbox'), () => app.setOverlay({ kind: 'outbox' }), 'outbox', 'outbox'),
      ...(['inbox', 'flagged', 'snoozed', 'drafts', 'sent', 'archive', 'junk', 'trash'] as const).map((k) => go({ kind: k }, 'tray')),
      ...(sidebar?.folders ?? []).filter((f) => f.role === 'inbox').map((f) => go({ kind: 'folder', id: f.id }, 'tray')),
      cmd('refresh', t('Get New Mail'), () => controller.getNewMail(), 'refresh', 'refresh'),
      cmd('settings', t('Settings…'), () => props.openSettings('general'), 'gear'),
      cmd('accounts', t('Accounts…'), () => props.openSettings('accounts'), 'person'),
      cmd('addAccount', t('Add Account…'), () => app.setOverlay({ kind: 'addAccount' }), 'personPlus'),
      cmd('appearance', t('Appearance…'), () => props.openSettings('appearance'), 'appearance'),
      cmd('cycle', t('Cycle Appearance Mode'), () => cycleAppearanceMode(app), 'sun'),
      cmd('sidebar', t('Toggle Sidebar'), () => app.toggleSidebar(), 'sidebar'),
      cmd('shortcuts', t('Keyboard Shortcuts'), () => app.setOverlay({ kind: 'shortcuts' }), 'keyboard'),
      go({ kind: 'waitingOn' }, 'hourglass'),
      cmd('subscriptions', t('Subscriptions'), () => app.setOverlay({ kind: 'subscriptions' }), 'newspaper'),
      cmd('newCategory', t('New Category…'), () => props.openSettings('categories'), 'tag'),
      cmd('rules', t('Rules…'), () => props.openSettings('rules'), 'filter'),
      ...((sidebar?.folders ?? []).some((f) => f.role === 'trash') ? [cmd('emptyTrash', t('Empty Trash…'), () => props.goMailbox({ kind: 'trash' }), 'trash')] : []),
      ...((sidebar?.folders ?? []).some((f) => f.role === 'junk') ? [cmd('emptyJunk', t('Empty Junk…'), () => props.goMailbox({ kind: 'junk' }), 'junk')] : []),
      ...(app.desktop.get()?.update.kind === 'unavailable' ? [] : [cmd('updates', t('Check for Updates…'), () => void app.desktop.checkForUpdates(), 'download')]),
      cmd('about', t('About Quillmarch'), () => app.setOverlay({ kind: 'about' }), 'seal'),
      cmd('quit', t('Quit Quillmarch'), () => void app.desktop.quit(), undefined, 'quit'),
    ];
    const matched = filterEntries(commands, query).slice(0, query.trim() ? 6 : 40);
    if (!query.trim()) return matched;
    const conversations: Entry[] = found.map((row) => ({
      id: `thread-${row.id}`,
      label: row.subject.trim() || t('(No subject)'),
      section: 'conversations',
      thread: row,
      run: () => controller.open(row.id),
    }));
    const searchAll: Entry = { id: 'searchAll', label: t('Search all mail for “%@”', query), hint: 'Tab', icon: 'search', section: 'none', run: () => controller.setQuery(query) };
    const ask: Entry = { id: 'ask', label: t('Ask your mailbox: “%@”', query), detail: t('On this PC'), icon: 'sparkle', section: 'none', run: () => app.setOverlay({ kind: 'ask', question: query }) };
    return readsLikeQuestion(query) ? [ask, ...matched, ...conversations, searchAll] : [...matched, ...conversations, searchAll, ask];
  }, [props.mode, query, found, state]);

  useEffect(() => setActive(0), [query]);
  useEffect(() => {
    listRef.current?.querySelector('.is-active')?.scrollIntoView({ block: 'nearest' });
  }, [active]);

  const run = (entry: Entry | undefined) => {
    if (!entry) return;
    props.onClose();
    entry.run();
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'ArrowDown') setActive((i) => Math.min(entries.length - 1, i + 1));
    else if (e.key === 'ArrowUp') setActive((i) => Math.max(0, i - 1));
    else if (e.key === 'Enter') run(entries[active]);
    else if (e.key === 'Tab' && props.mode === 'commands' && query.trim()) {
      props.onClose();
      controller.setQuery(query);
    } else return;
    e.preventDefault();
    e.stopPropagation();
  };

  const title = props.mode === 'moveTo' ? t('Move to…') : t('Search and Commands');
  const sections: Record<Entry['section'], string | null> = { commands: t('Commands'), conversations: t('Conversations'), moveTo: t('Move to'), none: null };
  let lastSection: Entry['section'] | null = null;
  return (
    <Dialog label={title} onClose={props.onClose} class="palette">
      <div class="palette-input">
        <Icon name={props.mode === 'moveTo' ? 'folder' : 'search'} />
        <input
          role="combobox"
          aria-expanded="true"
          aria-controls="palette-list"
          aria-activedescendant={entries[active] ? `palette-${entries[active]!.id}` : undefined}
          data-autofocus
          placeholder={props.mode === 'moveTo' ? t('Move to…') : t('Search mail or run a command (from:, is:unread, has:attachment, after:)')}
          value={query}
          onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)}
          onKeyDown={onKeyDown}
        />
        <kbd>Esc</kbd>
      </div>
      <div class="palette-list" id="palette-list" role="listbox" ref={listRef}>
        {entries.length === 0 && <p class="palette-empty">{t('No matches')}</p>}
        {entries.map((entry, i) => {
          const heading = entry.section !== lastSection && sections[entry.section] ? <h3 class="palette-section">{sections[entry.section]}</h3> : null;
          lastSection = entry.section;
          const first = entry.thread?.participants[0];
          const colours = first ? avatarColours(first.address || first.name, true, app.scheme === 'dark') : null;
          return (
            <Fragment key={entry.id}>
              {heading}
              <div
                id={`palette-${entry.id}`}
                role="option"
                aria-selected={i === active}
                class={i === active ? 'palette-row is-active' : 'palette-row'}
                onPointerMove={() => setActive(i)}
                onClick={() => run(entry)}
              >
                {entry.thread ? (
                  <>
                    <span class="avatar is-small" style={colours ? { background: colours.bg, color: colours.fg } : undefined}>
                      {initials(first ?? {})}
                    </span>
                    <span class="palette-label">{entry.label}</span>
                    <span class="palette-detail">{`${first ? displayName(first) : ''} · ${entry.thread.snippet}`}</span>
                    <span class="palette-date">{listDate(entry.thread.dateMs)}</span>
                  </>
                ) : (
                  <>
                    <span class="menu-icon">{entry.icon && <Icon name={entry.icon} />}</span>
                    <span class="palette-label">{entry.label}</span>
                    {entry.detail && <span class="palette-detail">{entry.detail}</span>}
                    {entry.hint && <kbd>{entry.hint}</kbd>}
                  </>
                )}
              </div>
            </Fragment>
          );
        })}
      </div>
      <footer class="palette-foot">
        <kbd>↑</kbd>
        <kbd>↓</kbd> {t('Choose')} <kbd>Enter</kbd> {t('Run')}
        {props.mode === 'commands' && (
          <>
            {' '}
            <kbd>Tab</kbd> {t('Search mail')}
          </>
        )}
        {found.length > 0 && <span class="palette-count">{t('%lld conversations match', found.length)}</span>}
      </footer>
    </Dialog>
  );
}
