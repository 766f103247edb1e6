import { pluralForms, t } from './language';

// The texts the shell shows itself (tray menu, notifications), in the current language; sent with
// "desktop.setLabels". The back end fills the placeholders.
export function shellLabels() {
  return {
    open: t('Open Quillmarch'),
    newMessage: t('New Message'),
    getNewMail: t('Get New Mail'),
    settings: t('Settings…'),
    quit: t('Quit Quillmarch'),
    unread: t('%lld unread in Inbox'),
    noUnread: t('No unread mail'),
    stillRunning: t('Quillmarch is still running in the notification area. Quit from its menu, or with Ctrl+Q.'),
    newMessages: t('New messages: %lld'),
    morningBrief: t('Your Morning brief'),
    briefCounts: ([
      '%lld need a reply',
      '%lld meetings today',
      '%lld deadlines this week',
      'waiting on %lld',
      '%lld parcels arriving',
      '%lld trips coming up',
    ] as const).map((key) => pluralForms(key)),
  };
}
