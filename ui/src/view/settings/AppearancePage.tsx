import { useEffect, useRef, useState } from 'preact/hooks';
import { ACCENTS } from '../../appearance/accents';
import { contrast, parseColour } from '../../appearance/colour';
import { fontChoices } from '../../appearance/fonts';
import { LOOK_PRESETS, type Snapshot } from '../../appearance/snapshot';
import { appearanceFor, resolveTheme, THEMES, type Theme } from '../../appearance/themes';
import { t } from '../../i18n/language';
import type { Look } from '../../layout/layout';
import { useApp } from '../context';
import { Icon } from '../Icon';
import { Choice, Note, Row, Segmented } from './widgets';

export const LOOKS = [
  ['classic', 'Classic', 'The look you know, with its rail, side panel and themes.'],
  ['contour', 'Contour', 'One sidebar, a wide reader, the summary above the message.'],
  ['harbor', 'Harbor', 'Floating panels, colour tiles, conversations as chat.'],
] as const satisfies readonly (readonly [Look, string, string])[];

export const MENU_ROOM = 340;

// The theme menu's entries: for a look other than Classic, the look's own theme first under
// "Made for …", then every other theme in order.
export function themeMenu(look: Look): { madeFor: Theme | null; others: Theme[] } {
  const ordered = [...THEMES].sort((a, b) => a.order - b.order);
  if (look === 'classic') return { madeFor: null, others: ordered };
  const own = resolveTheme(LOOK_PRESETS[look].theme);
  return { madeFor: own, others: ordered.filter((th) => th.id !== own.id) };
}

// A theme's dot: its primary colour for the scheme, or its window colour when the primary barely
// stands out from the menu's card colour.
export function themeDot(theme: Theme, scheme: 'light' | 'dark', card: string): string {
  const swatch = scheme === 'dark' ? theme.darkSwatch : theme.swatch;
  const primary = parseColour(swatch.primary, scheme === 'dark');
  const back = parseColour(card, scheme === 'dark');
  if (primary && back && contrast(primary, back, scheme === 'dark') < 1.5) return swatch.window;
  return swatch.primary;
}

export const opensAbove = (spaceBelow: number) => spaceBelow < MENU_ROOM;

export function LookCards(props: { look: Look; onPick(look: Look): void; classicLine?: 'Compact, with a rail, a side panel and 20 themes to try.' }) {
  const move = (event: KeyboardEvent, index: number) => {
    const by = event.key === 'ArrowRight' || event.key === 'ArrowDown' ? 1 : event.key === 'ArrowLeft' || event.key === 'ArrowUp' ? -1 : 0;
    if (!by) return;
    event.preventDefault();
    const next = LOOKS[(index + by + LOOKS.length) % LOOKS.length]![0];
    props.onPick(next);
    const group = (event.currentTarget as HTMLElement).parentElement;
    requestAnimationFrame(() => group?.querySelector<HTMLElement>(`[data-look="${next}"]`)?.focus());
  };
  return (
    <div class="look-cards" role="radiogroup" aria-label={t('Look')}>
      {LOOKS.map(([id, name, line], i) => {
        const on = props.look === id;
        return (
          <button
            key={id}
            type="button"
            role="radio"
            aria-checked={on}
            tabIndex={on ? 0 : -1}
            data-look={id}
            class={on ? 'look-card is-selected' : 'look-card'}
            onClick={() => props.onPick(id)}
            onKeyDown={(e) => move(e, i)}
          >
            <span class={`look-picture look-picture-${id}`} aria-hidden="true" />
            <span class="look-name">
              {t(name)} {on && <Icon name="check" />}
            </span>
            <span class="look-line">{id === 'classic' && props.classicLine ? t(props.classicLine) : t(line)}</span>
          </button>
        );
      })}
    </div>
  );
}

function ThemeMenu() {
  const app = useApp();
  const { appearance, scheme } = app;
  const [open, setOpen] = useState<null | 'below' | 'above'>(null);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const currentId = scheme === 'dark' ? appearance.snapshot.darkTheme : appearance.snapshot.lightTheme;
  const current = resolveTheme(currentId);
  const card = appearanceFor(current, scheme).colors['surface.card'];
  const { madeFor, others } = themeMenu(appearance.look);
  const close = (focus: boolean) => {
    setOpen(null);
    if (focus) button.current?.focus();
  };
  useEffect(() => {
    if (!open) return;
    menu.current?.querySelector<HTMLElement>('[aria-checked=true], [role=menuitemradio]')?.focus();
    const outside = (e: PointerEvent) => {
      if (!menu.current?.contains(e.target as Node) && !button.current?.contains(e.target as Node)) close(false);
    };
    addEventListener('pointerdown', outside, true);
    return () => removeEventListener('pointerdown', outside, true);
  }, [open]);
  const entry = (theme: Theme) => (
    <button
      key={theme.id}
      type="button"
      role="menuitemradio"
      aria-checked={theme.id === current.id}
      class="theme-entry"
      onClick={() => {
        app.looks.applyTheme(theme.id, scheme);
        close(true);
      }}
    >
      <span class="theme-dot has-dot" style={{ background: themeDot(theme, scheme, card) }} aria-hidden="true" />
      <span>{t(theme.name)}</span>
      {theme.id === current.id && <Icon name="check" />}
    </button>
  );
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      close(true);
      return;
    }
    const by = e.key === 'ArrowDown' ? 1 : e.key === 'ArrowUp' ? -1 : 0;
    if (!by) return;
    e.preventDefault();
    const items = [...(menu.current?.querySelectorAll<HTMLElement>('[role=menuitemradio]') ?? [])];
    const at = items.indexOf(document.activeElement as HTMLElement);
    items[(at + by + items.length) % items.length]?.focus();
  };
  return (
    <div class="theme-menu-anchor">
      <button
        ref={button}
        type="button"
        class="button theme-button"
        aria-haspopup="menu"
        aria-expanded={!!open}
        onClick={() => {
          if (open) return close(false);
          const box = button.current!.getBoundingClientRect();
          setOpen(opensAbove(innerHeight - box.bottom) ? 'above' : 'below');
        }}
      >
        <span class="theme-dot has-dot" style={{ background: themeDot(current, scheme, card) }} aria-hidden="true" />
        {t(current.name)}
      </button>
      {open && (
        <div ref={menu} class={`theme-popover is-${open}`} role="menu" aria-label={t('Theme')} onKeyDown={onKey}>
          {madeFor && (
            <>
              <div class="menu-heading">{t('Made for %@', t(LOOKS.find(([id]) => id === appearance.look)![1]))}</div>
              {entry(madeFor)}
              <div class="menu-heading">{t('All themes')}</div>
            </>
          )}
          {others.map(entry)}
        </div>
      )}
    </div>
  );
}

export function AppearancePage() {
  const app = useApp();
  const { appearance, looks } = app;
  const snap = appearance.snapshot;
  const [asking, setAsking] = useState(false);
  const set = (patch: Partial<Snapshot>) => looks.setSnapshot(patch);
  const fonts = fontChoices([snap.fonts.interface, snap.fonts.reading, snap.fonts.compose]);
  const fontOptions = Object.values(fonts)
    .flat()
    .map((f) => [f.id, f.label ?? (f.kind === 'sans' ? t('System') : f.kind === 'serif' ? t('System Serif') : t('System Monospaced'))] as const);
  const dark = app.scheme === 'dark';
  return (
    <div class="settings-page settings-appearance">
      <h3>{t('Look')}</h3>
      <LookCards look={appearance.look} onPick={(look) => looks.chooseLook(look, true)} />
      <Note>{t('A Look sets the colours and layout below in one go. Change anything you like after that. Going back to Classic puts your own settings back.')}</Note>
      <h3>{t('Appearance')}</h3>
      <Row title={t('Mode')} detail={t('Follows Windows when set to System')}>
        <Segmented
          label={t('Mode')}
          value={snap.mode}
          options={[
            ['system', t('System')],
            ['light', t('Light')],
            ['dark', t('Dark')],
          ]}
          onChange={(mode) => set({ mode })}
        />
      </Row>
      <Row title={t('Theme')} detail={t('Colours and type. Every theme works with every Look.')}>
        <ThemeMenu />
      </Row>
      <Row title={t('Accent colour')} detail={t('Buttons, selection and unread marks.')}>
        <div class="accent-dots" role="radiogroup" aria-label={t('Accent colour')}>
          <button type="button" role="radio" aria-checked={snap.accent === null} class="accent-dot is-theme" aria-label={t("The theme's own accent")} title={t("The theme's own")} onClick={() => set({ accent: null })} />
          {ACCENTS.map((a) => (
            <button
              key={a.id}
              type="button"
              role="radio"
              aria-checked={snap.accent === a.id}
              class="accent-dot has-dot"
              style={{ background: dark ? a.dark : a.light }}
              aria-label={t('%@ accent', t(a.name))}
              title={t(a.name)}
              onClick={() => set({ accent: a.id })}
            />
          ))}
        </div>
      </Row>
      {app.platform === 'windows' && (
        <Row title={t('Window background')} detail={t('Mica shows the desktop through the canvas, on Windows 11')}>
          <Segmented
            label={t('Window background')}
            value={snap.windowBackground ?? 'solid'}
            options={[
              ['solid', t('Solid')],
              ['mica', t('Mica')],
            ]}
            onChange={(windowBackground) => set({ windowBackground })}
          />
        </Row>
      )}
      <h3>{t('Text')}</h3>
      {(
        [
          ['interface', 'Interface', 'Lists, buttons and menus.', 'Interface font'],
          ['reading', 'Reading', 'Messages and summaries.', 'Reading font'],
          ['compose', 'Writing', 'The composer and the reply box.', 'Writing font'],
        ] as const
      ).map(([key, title, detail, label]) => (
        <Row key={key} title={t(title)} detail={t(detail)}>
          <Choice label={t(label)} value={snap.fonts[key]} options={fontOptions} onChange={(id) => set({ fonts: { ...snap.fonts, [key]: id } })} />
        </Row>
      ))}
      <Row title={t('Text size')}>
        <input
          type="range"
          min={11}
          max={17}
          step={1}
          value={snap.textSize}
          aria-label={t('Text size')}
          aria-valuetext={t('%lld points', snap.textSize)}
          onInput={(e) => set({ textSize: Number((e.currentTarget as HTMLInputElement).value) })}
        />
        <span class="text-size-value">{t('%lld pt', snap.textSize)}</span>
      </Row>
      <h3>{t('Layout')}</h3>
      <Row title={t('Window')} detail={t('Floating sets the sidebar, list and message apart as panels.')}>
        <Segmented
          label={t('Window')}
          value={snap.windowLayout ?? 'classic'}
          options={[
            ['classic', t('Standard')],
            ['floating', t('Floating')],
          ]}
          onChange={(windowLayout) => set({ windowLayout })}
        />
      </Row>
      <Row title={t('Reading pane')} detail={t('The message beside the list, or below it with the list across the top.')}>
        <Segmented
          label={t('Reading pane')}
          value={snap.readingPane ?? 'right'}
          options={[
            ['right', t('Right')],
            ['below', t('Below')],
          ]}
          onChange={(readingPane) => set({ readingPane })}
        />
      </Row>
      <Row title={t('Sidebar')} detail={t('Rail adds a narrow strip of what needs you and your accounts beside the sidebar. Icons keeps only the symbols, with names on hover, for more room.')}>
        <Segmented
          label={t('Sidebar')}
          value={snap.sidebarStyle ?? 'full'}
          options={[
            ['full', t('Full')],
            ['rail', t('Rail')],
            ['icons', t('Icons')],
          ]}
          onChange={(sidebarStyle) => set({ sidebarStyle })}
        />
      </Row>
      <Row title={t('Density')} detail={t('How much room rows and cards get.')}>
        <Segmented
          label={t('Density')}
          value={snap.density}
          options={[
            ['compact', t('Compact')],
            ['comfortable', t('Comfortable')],
            ['spacious', t('Spacious')],
          ]}
          onChange={(density) => set({ density })}
        />
      </Row>
      <Row title={t('Corners')}>
        <Segmented
          label={t('Corners')}
          value={snap.corners}
          options={[
            ['sharp', t('Sharp')],
            ['rounded', t('Rounded')],
            ['pill', t('Pill')],
          ]}
          onChange={(corners) => set({ corners })}
        />
      </Row>
      <Row title={t('Restore the original look')} detail={t('Back to Classic, with every appearance setting at its default.')}>
        <button type="button" class="button" disabled={!appearance.canRestore} onClick={() => setAsking(true)}>
          {t('Restore…')}
        </button>
      </Row>
      {asking && (
        <div class="inline-question" role="group" aria-label={t('Restore the original look')}>
          <p>{t('This goes back to Classic, and puts every appearance setting back to its default, including the ones you chose for Classic.')}</p>
          <div class="button-row">
            <button type="button" class="button" onClick={() => setAsking(false)}>
              {t('Cancel')}
            </button>
            <button
              type="button"
              class="button tone-danger"
              onClick={() => {
                looks.restoreOriginal();
                setAsking(false);
              }}
            >
              {t('Restore')}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
