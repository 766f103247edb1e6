import { t } from '../i18n/language';
import type { Notice, NoticeAction } from '../bridge/notices';
import { isUndoSend } from '../bridge/notices';
import { useApp, useStore } from './context';
import { Icon } from './Icon';

const ACTION_LABELS = {
  outbox: 'Show Outbox',
  today: 'Open Today',
  remindAgain: 'Snooze Again',
  showInFolder: 'Show in Folder',
  restartToUpdate: 'Restart to Update',
} as const satisfies Record<NoticeAction['kind'], string>;

// The bar at the bottom of the window. Undo and the action buttons are handed to whoever carries
// them out (the mailbox, compose and desktop controllers).
export function NoticeBar(props: { onUndo?(notice: Notice): void; onAction?(notice: Notice, action: NoticeAction): void; onSendNow?(notice: Notice): void }) {
  const app = useApp();
  const notice = useStore(app.notices);
  if (!notice) return <div class="notice-host" role="status" aria-live="polite" />;
  const undoSend = isUndoSend(notice);
  return (
    <div class="notice-host" role="status" aria-live="polite">
      <div
        class={undoSend ? 'notice is-undo-send' : 'notice'}
        key={notice.id}
        onPointerEnter={() => app.notices.pointerEnter()}
        onPointerLeave={() => app.notices.pointerLeave()}
      >
        {undoSend && <Icon name="send" class="notice-icon" />}
        <span class="notice-message">{notice.message}</span>
        {notice.undo && (
          <button type="button" class="notice-button tone-accent" onClick={() => props.onUndo?.(notice)}>
            {t('Undo')} <kbd>Ctrl+Z</kbd>
          </button>
        )}
        {undoSend && (
          <button
            type="button"
            class="notice-button"
            title={t('Send it without waiting')}
            onClick={() => {
              app.notices.dismiss(notice.id);
              props.onSendNow?.(notice);
            }}
          >
            {t('Send Now')}
          </button>
        )}
        {notice.action && (
          <button type="button" class="notice-button" onClick={() => props.onAction?.(notice, notice.action!)}>
            {t(ACTION_LABELS[notice.action.kind])}
          </button>
        )}
        <button type="button" class="notice-button notice-dismiss" aria-label={t('Dismiss')} title={t('Dismiss')} onClick={() => app.notices.dismiss(notice.id)}>
          <Icon name="close" />
        </button>
      </div>
    </div>
  );
}
