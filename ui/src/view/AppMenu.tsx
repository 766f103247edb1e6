import { t } from '../i18n/language';
import { resolveTheme } from '../appearance/themes';
import { Menu, type MenuEntry } from './Menu';
import { useApp } from './context';
import { MAKER } from './maker';
import type { LookStore } from '../appearance/looks';
import type { NoticeStore } from '../bridge/notices';

// Light, then dark, then the system's, then light again; the notice says which is now chosen, since
// the window may look the same after a step (System while the desktop is light, say).
export function cycleAppearanceMode(app: { looks: LookStore; notices: NoticeStore }): void {
  app.looks.cycleMode();
  const mode = app.looks.view().snapshot.mode;
  app.notices.notify(t('Mode: %@', mode === 'dark' ? t('Dark') : mode === 'light' ? t('Light') : t('System')));
}

const PLATFORM_NAMES: Record<string, string> = { windows: 'Windows', linux: 'Linux', macos: 'macOS', android: 'Android' };

export function AppMenu(props: { x: number; y: number; onClose(): void; onCompose?(mailto: string): void; onRefresh(): void }) {
  const app = useApp();
  const snapshot = app.appearance.snapshot;
  const theme = resolveTheme(app.scheme === 'dark' ? snapshot.darkTheme : snapshot.lightTheme);
  const version = app.desktop.get()?.version ?? '';
  const updatesUnavailable = app.desktop.get()?.update.kind === 'unavailable';
  const open = (url: string) => {
    app.bridge.call('link.open', { url }).catch((error: Error) => app.notices.notify(error.message));
  };
  const support = () => {
    const subject = ['Quillmarch', version, 'feedback'].filter(Boolean).join(' ');
    const body = `\nQuillmarch ${version} · ${PLATFORM_NAMES[app.platform] ?? 'Linux'}`;
    const mailto = `mailto:${MAKER.support}?subject=${encodeURIComponent(subject)}&body=${encodeURIComponent(body)}`;
    if (props.onCompose) props.onCompose(mailto);
    else open(mailto);
  };
  const item = (id: string, label: string, run: () => void, extra: Partial<MenuEntry & { kind: 'item' }> = {}): MenuEntry => ({ kind: 'item', id, label, run, ...extra });
  const sep = (id: string): MenuEntry => ({ kind: 'separator', id });
  const items: MenuEntry[] = [
    item('appearance', t('Appearance'), () => app.setOverlay({ kind: 'settings', section: 'appearance' }), { icon: 'appearance', detail: t(theme.name) }),
    item('settings', t('Settings…'), () => app.setOverlay({ kind: 'settings', section: 'general' }), { icon: 'gear', hint: 'Ctrl+,' }),
    item('accounts', t('Accounts…'), () => app.setOverlay({ kind: 'settings', section: 'accounts' }), { icon: 'person' }),
    item('rules', t('Rules…'), () => app.setOverlay({ kind: 'settings', section: 'rules' }), { icon: 'filter' }),
    item('subscriptions', t('Subscriptions'), () => app.setOverlay({ kind: 'subscriptions' }), { icon: 'newspaper' }),
    sep('s1'),
    item('cycle', t('Cycle Appearance Mode'), () => cycleAppearanceMode(app), { icon: 'sun', hint: 'Alt+T' }),
    item('shortcuts', t('Keyboard Shortcuts'), () => app.setOverlay({ kind: 'shortcuts' }), { icon: 'keyboard', hint: 'Ctrl+/' }),
    item('refresh', t('Get New Mail'), props.onRefresh, { icon: 'refresh', hint: 'F5' }),
    sep('s2'),
    item('whatsNew', t("What's New in Quillmarch"), () => open(MAKER.changeLog), { icon: 'sparkle' }),
    item('support', t('Contact Support…'), support, { icon: 'at' }),
    sep('s3'),
    item('discord', t('Join the Quillmarch Community on Discord'), () => open(MAKER.community), { icon: 'external' }),
    item('feature', t('Request a Feature…'), () => open(MAKER.community), { icon: 'plus' }),
    item('bug', t('Report a Bug…'), () => open(MAKER.community), { icon: 'warning' }),
    sep('s4'),
    ...(updatesUnavailable
      ? []
      : [item('updates', t('Check for Updates…'), () => {
          app.setOverlay({ kind: 'settings', section: 'general' });
          void app.desktop.checkForUpdates();
        }, { icon: 'download' })]),
    item('about', t('About Quillmarch'), () => app.setOverlay({ kind: 'about' }), { icon: 'seal' }),
    sep('s5'),
    item('quit', t('Quit Quillmarch'), () => void app.desktop.quit(), { hint: 'Ctrl+Q' }),
  ];
  return <Menu label={t('Quillmarch menu')} x={props.x} y={props.y} above items={items} onClose={props.onClose} />;
}
