import { formattingLocaleNow, t } from '../../../i18n/language';
import { Choice } from '../../settings/widgets';

export const DAILY_LIMITS = [50, 100, 200, 500, 1000] as const;

// The cloud's daily request limit, one of the offered steps (an unknown stored value shows 100).
export function DailyLimit(props: { value: number; onChange(value: number): void; label?: string }) {
  const number = (n: number) => new Intl.NumberFormat(formattingLocaleNow()).format(n);
  const options: [number, string][] = DAILY_LIMITS.map((n) => [n, t('%@ requests', number(n))]);
  const value = (DAILY_LIMITS as readonly number[]).includes(props.value) ? props.value : 100;
  return <Choice label={props.label ?? t('Daily limit')} value={value} options={options} onChange={props.onChange} />;
}
