// The times offered by the Snooze dialog and the send-later menu, worked out from one "now" in the
// computer's time zone.
export interface Preset {
  id: 'laterToday' | 'tomorrow' | 'weekend' | 'nextWeek';
  label: 'Later today' | 'Tomorrow' | 'This weekend' | 'Next week'; // catalogue keys
  at: Date;
}

const HOUR = 3_600_000;

function atLocal(day: Date, addDays: number, hour: number): Date {
  return new Date(day.getFullYear(), day.getMonth(), day.getDate() + addDays, hour, 0, 0, 0);
}

// Three hours from now, rounded up to the next full hour; offered only before 18:00.
export function laterToday(now: Date): Date | null {
  if (now.getHours() >= 18) return null;
  const later = new Date(now.getTime() + 3 * HOUR);
  if (later.getMinutes() || later.getSeconds() || later.getMilliseconds()) {
    later.setMinutes(60, 0, 0);
  }
  return later;
}

export function tomorrowMorning(now: Date): Date {
  return atLocal(now, 1, 8);
}

// The coming Saturday 09:00, offered only from Monday to Thursday.
export function thisWeekend(now: Date): Date | null {
  const day = now.getDay(); // 0 Sunday ... 6 Saturday
  if (day < 1 || day > 4) return null;
  return atLocal(now, 6 - day, 9);
}

// The first Monday 08:00 after today: one to seven days ahead. On a Monday this is the next
// Monday, never 08:00 later the same day, so "Next week" always means next week.
export function nextWeek(now: Date): Date {
  const day = now.getDay();
  const ahead = ((8 - day) % 7) || 7;
  return atLocal(now, ahead, 8);
}

export function snoozePresets(now: Date): Preset[] {
  const presets: Preset[] = [];
  const later = laterToday(now);
  if (later) presets.push({ id: 'laterToday', label: 'Later today', at: later });
  presets.push({ id: 'tomorrow', label: 'Tomorrow', at: tomorrowMorning(now) });
  const weekend = thisWeekend(now);
  if (weekend) presets.push({ id: 'weekend', label: 'This weekend', at: weekend });
  presets.push({ id: 'nextWeek', label: 'Next week', at: nextWeek(now) });
  return presets;
}
