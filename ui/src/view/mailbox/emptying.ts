import { formattingLocaleNow, t } from '../../i18n/language';
import type { SidebarRecord } from '../../mailbox/state';
import type { AppContextValue } from '../context';

export interface EmptyTarget {
  folderId: string;
  accountName: string;
  count: number;
}

export interface EmptyQuestion {
  role: 'trash' | 'junk';
  targets: EmptyTarget[];
}

const roleName = (role: 'trash' | 'junk') => (role === 'trash' ? t('Trash') : t('Junk'));

// Empty Trash or Junk: the folders of that role (of every account, or of one), their counts from
// the server, then the question. Folders already empty are left out.
export async function startEmptying(app: AppContextValue, sidebar: SidebarRecord | null, role: 'trash' | 'junk', accountId: string | null): Promise<void> {
  const folders = (sidebar?.folders ?? []).filter((f) => f.role === role && (accountId === null || f.accountId === accountId));
  if (folders.length === 0) {
    app.notices.notify(t('No %@ folder to empty', roleName(role)));
    return;
  }
  let counts: number[];
  try {
    counts = await Promise.all(folders.map((f) => app.bridge.call<number>('folder.count', { id: f.id })));
  } catch {
    app.notices.notify(t("Couldn't reach the server to empty %@", roleName(role)));
    return;
  }
  const targets = folders
    .map((f, i) => ({ folderId: f.id, accountName: sidebar?.accounts.find((a) => a.id === f.accountId)?.name ?? '', count: counts[i]! }))
    .filter((x) => x.count > 0);
  if (targets.length === 0) {
    app.notices.notify(t('%@ is already empty', roleName(role)));
    return;
  }
  app.setOverlay({ kind: 'confirmEmpty', role, targets });
}

export function emptyQuestionTexts(q: EmptyQuestion): { title: string; detail: string; button: string } {
  const total = q.targets.reduce((n, x) => n + x.count, 0);
  const place = q.targets.length === 1 ? `${roleName(q.role)} (${q.targets[0]!.accountName})` : roleName(q.role);
  const number = new Intl.NumberFormat(formattingLocaleNow());
  const each = q.targets.length > 1 ? `${q.targets.map((x) => `${x.accountName}: ${number.format(x.count)}`).join(', ')}. ` : '';
  return {
    title: t('Permanently delete %lld messages from %@?', total, place),
    detail: each + t("They'll be deleted from the server and can't be recovered. Mail that arrives now isn't affected."),
    button: q.role === 'trash' ? t('Empty Trash') : t('Empty Junk'),
  };
}

// Empties each folder in turn; a failure stops there and says why.
export async function runEmptying(app: AppContextValue, q: EmptyQuestion, refresh: () => void): Promise<void> {
  let deleted = 0;
  try {
    for (const target of q.targets) deleted += await app.bridge.call<number>('folder.empty', { id: target.folderId });
    app.notices.notify(t('Deleted %lld messages for good', deleted));
  } catch (error) {
    app.notices.notify((error as Error).message || t("Couldn't empty it"));
  }
  refresh();
}
