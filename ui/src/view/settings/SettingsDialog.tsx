import { Fragment } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../../i18n/language';
import type { Rule } from '../../hygiene/rules';
import { AccountsPage } from '../account/AccountsPage';
import { Dialog } from '../Dialog';
import { Icon } from '../Icon';
import type { IconName } from '../icons';
import { ShortcutList } from '../ShortcutsDialog';
import { RulesPage } from '../hygiene/RulesPage';
import { CategoriesPage } from '../hygiene/CategoriesPage';
import { AppearancePage } from './AppearancePage';
import { ComposingPage, SignaturesPage, TemplatesPage } from './ComposingPages';
import { GeneralPage, NotificationsPage, PrivacyPage, SwipeHoverPage } from './GeneralPages';
import { SECTIONS } from './model';
import { askForSettings } from './records';
import { useApp } from '../context';
import { useCompose } from '../compose/context';
import { IntelligencePage } from '../intel/settings/IntelligencePage';

// Settings: the sections in their groups on the side and the chosen section's page. Changes are
// sent as they are made; there is no Apply.
export function SettingsDialog(props: { section: string; rule?: unknown; category?: unknown; onClose(): void }) {
  const nav = useRef<HTMLElement>(null);
  // The section is the dialog's own state: switching redraws the dialog, not the window behind it.
  // Opening at another section (from a menu while open) follows the overlay. Only a change of the
  // overlay does: effects run after the first paint, so one that also ran on mounting would put
  // the opening section back over a section chosen in that first frame.
  const [opened, setOpened] = useState({ section: props.section, rule: props.rule, category: props.category });
  const mounted = useRef(false);
  useEffect(() => {
    if (!mounted.current) {
      mounted.current = true;
      return;
    }
    setOpened({ section: props.section, rule: props.rule, category: props.category });
  }, [props.section, props.rule, props.category]);
  const section = opened.section;
  const current = SECTIONS.find((s) => s.id === section);
  const title = current ? t(current.label) : t('Settings');
  const go = (id: string) => setOpened({ section: id, rule: undefined, category: undefined });

  // The current section is focused when the dialog opens, and every page's records are asked for
  // then, so that a section chosen later paints from what is held rather than waiting for them.
  const app = useApp();
  const compose = useCompose();
  useEffect(() => {
    nav.current?.querySelector<HTMLElement>('[aria-current]')?.focus();
    askForSettings(app, compose.controller);
  }, []);

  const onNavKey = (event: KeyboardEvent) => {
    const by = event.key === 'ArrowDown' ? 1 : event.key === 'ArrowUp' ? -1 : 0;
    if (!by) return;
    event.preventDefault();
    const at = SECTIONS.findIndex((s) => s.id === section);
    const next = SECTIONS[(at + by + SECTIONS.length) % SECTIONS.length]!;
    go(next.id);
    requestAnimationFrame(() => nav.current?.querySelector<HTMLElement>(`[data-section="${next.id}"]`)?.focus());
  };

  return (
    <Dialog label={t('Settings')} onClose={props.onClose} class="settings-dialog">
      <div class="settings-body">
        <nav class="settings-nav" aria-label={t('Settings sections')} ref={nav} onKeyDown={onNavKey}>
          {SECTIONS.map((s, i) => (
            <Fragment key={s.id}>
              {i > 0 && SECTIONS[i - 1]!.group !== s.group && <hr class="settings-nav-separator" />}
              <button
                type="button"
                data-section={s.id}
                class={section === s.id ? 'nav-item is-selected' : 'nav-item'}
                aria-current={section === s.id ? 'page' : undefined}
                onClick={() => go(s.id)}
              >
                <Icon name={s.icon as IconName} /> {t(s.label)}
              </button>
            </Fragment>
          ))}
        </nav>
        <div class="settings-pane" role="region" aria-labelledby="settings-page-title">
          <header class="settings-page-head">
            <h2 id="settings-page-title">{title}</h2>
            <button type="button" class="dialog-close" aria-label={t('Close settings')} title={t('Close (Esc)')} onClick={props.onClose}>
              <Icon name="close" />
            </button>
          </header>
          <SettingsPage key={section} section={section} rule={opened.rule as Rule | undefined} category={opened.category} />
        </div>
      </div>
    </Dialog>
  );
}

function SettingsPage(props: { section: string; rule?: Rule; category?: unknown }) {
  switch (props.section) {
    case 'general':
      return <GeneralPage />;
    case 'accounts':
      return <AccountsPage />;
    case 'notifications':
      return <NotificationsPage />;
    case 'appearance':
      return <AppearancePage />;
    case 'swipeHover':
      return <SwipeHoverPage />;
    case 'keyboard':
      return (
        <div class="card settings-card">
          <ShortcutList />
        </div>
      );
    case 'composing':
      return <ComposingPage />;
    case 'signatures':
      return <SignaturesPage />;
    case 'templates':
      return <TemplatesPage />;
    case 'rules':
      return <RulesPage rule={props.rule} />;
    case 'categories':
      return <CategoriesPage category={props.category} />;
    case 'intelligence':
      return <IntelligencePage />;
    case 'privacy':
      return <PrivacyPage />;
    default:
      return <p class="settings-later">{t('This section arrives in a later version.')}</p>;
  }
}
