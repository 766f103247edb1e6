import { t } from '../i18n/language';
import { bindingsOf, type Command } from '../keyboard/bindings';
import { keyLabel } from '../keyboard/labels';
import { Dialog } from './Dialog';

export const SHORTCUT_ROWS = [
  ['palette', 'Search and Commands'], ['search', 'Search Mail'], ['next', 'Next Message'], ['previous', 'Previous Message'],
  ['open', 'Open'], ['archive', 'Archive'], ['trash', 'Delete'], ['junk', 'Move to Junk'], ['moveToInbox', 'Move to Inbox'],
  ['moveTo', 'Move to…'], ['toggleRead', 'Mark as Unread'], ['toggleFlag', 'Flag'], ['undo', 'Undo'], ['reply', 'Reply'],
  ['replyAll', 'Reply All'], ['forward', 'Forward'], ['compose', 'New Message'], ['editDraft', 'Edit Draft'], ['outbox', 'Outbox'],
  ['refresh', 'Get New Mail'], ['toggleSidebar', 'Toggle Sidebar'], ['toggleContext', 'Toggle Context Panel'],
  ['cycleAppearance', 'Cycle Appearance Mode'], ['settings', 'Settings'], ['shortcuts', 'Keyboard Shortcuts'], ['appMenu', 'App menu'],
  ['contextMenu', 'Context menu'], ['nextPane', 'Move between panes'], ['mute', 'Mute Conversation'], ['block', 'Block Sender'],
  ['print', 'Print…'], ['savePdf', 'Save as PDF…'],
] as const satisfies readonly (readonly [Command, string])[];

const FIXED_ROWS = [
  ['All Inboxes, then each account', ['Ctrl+0', 'Ctrl+1–Ctrl+9']],
  ['Send, in the composer', ['Ctrl+Enter']],
  ['Send & Archive, in a reply', ['Ctrl+Shift+Enter']],
  ['Bold, Italic, Underline', ['Ctrl+B', 'Ctrl+I', 'Ctrl+U']],
] as const;

// The same list is the Keyboard page of Settings.
export function ShortcutList() {
  const rows: [string, string[]][] = [
    ...SHORTCUT_ROWS.map(([command, label]): [string, string[]] => [t(label), bindingsOf(command).map(keyLabel)]),
    ...FIXED_ROWS.map(([label, keys]): [string, string[]] => [t(label), [...keys]]),
  ];
  return (
    <table class="shortcuts-table">
      <tbody>
        {rows.map(([label, keys]) => (
          <tr key={label}>
            <th scope="row">{label}</th>
            <td>
              {keys.map((key) => (
                <kbd key={key}>{key}</kbd>
              ))}
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function ShortcutsDialog(props: { onClose(): void }) {
  return (
    <Dialog label={t('Keyboard Shortcuts')} onClose={props.onClose} class="shortcuts-dialog">
      <header class="dialog-head">
        <h2>{t('Keyboard Shortcuts')}</h2>
        <button type="button" class="dialog-close is-primary" onClick={props.onClose}>
          {t('Close')}
        </button>
      </header>
      <div class="dialog-body">
        <ShortcutList />
      </div>
    </Dialog>
  );
}
