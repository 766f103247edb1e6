import { t } from '../../i18n/language';
import { useApp } from '../context';
import { Dialog } from '../Dialog';
import { LookCards } from './AppearancePage';

// The first-run look picker. Only Continue closes it; Enter anywhere but on a card means Continue.
export function LookPicker(props: { onClose(): void }) {
  const app = useApp();
  const done = () => {
    app.looks.chooseLook(app.appearance.look, true);
    props.onClose();
  };
  return (
    <Dialog label={t('Pick a Look')} onClose={() => {}} class="look-picker">
      <div
        class="dialog-body"
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !(e.target as Element | null)?.closest?.('.look-card')) {
            e.preventDefault();
            done();
          }
        }}
      >
        <h2>{t('Pick a Look')}</h2>
        <p>{t('You can change it any time in Settings › Appearance.')}</p>
        <LookCards look={app.appearance.look} onPick={(look) => app.looks.chooseLook(look, false)} classicLine="Compact, with a rail, a side panel and 20 themes to try." />
        <div class="button-row">
          <button type="button" class="button tone-accent is-primary" onClick={done}>
            {t('Continue')}
          </button>
        </div>
      </div>
    </Dialog>
  );
}
