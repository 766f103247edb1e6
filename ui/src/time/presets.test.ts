import { describe, expect, test } from 'vitest';
import { laterToday, nextWeek, snoozePresets, thisWeekend } from './presets';

// 2025-03-03 is a Monday. Dates are local, so the cases hold in any time zone.
const at = (day: number, hour: number, minute = 0) => new Date(2025, 2, day, hour, minute);
const show = (d: Date | null) =>
  d && `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()} ${d.getHours()}:${String(d.getMinutes()).padStart(2, '0')}`;

describe('Next week', () => {
  test.each([
    ['Monday 07:00 (never later the same day)', at(3, 7), '2025-3-10 8:00'],
    ['Monday 09:00', at(3, 9), '2025-3-10 8:00'],
    ['Tuesday', at(4, 12), '2025-3-10 8:00'],
    ['Saturday', at(8, 23, 59), '2025-3-10 8:00'],
    ['Sunday', at(9, 0, 1), '2025-3-10 8:00'],
  ])('from %s is the first Monday after today', (_name, now, expected) => {
    expect(show(nextWeek(now))).toBe(expected);
  });
});

describe('the other presets', () => {
  test.each([
    ['14:00 exactly', at(4, 14), '2025-3-4 17:00'],
    ['14:20', at(4, 14, 20), '2025-3-4 18:00'],
    ['17:59', at(4, 17, 59), '2025-3-4 21:00'],
    ['18:00', at(4, 18), null],
    ['19:00', at(4, 19), null],
  ])('Later today at %s', (_name, now, expected) => {
    expect(show(laterToday(now))).toBe(expected);
  });

  test.each([
    ['Monday', at(3, 10), '2025-3-8 9:00'],
    ['Thursday', at(6, 10), '2025-3-8 9:00'],
    ['Friday', at(7, 10), null],
    ['Sunday', at(9, 10), null],
  ])('This weekend on %s', (_name, now, expected) => {
    expect(show(thisWeekend(now))).toBe(expected);
  });

  test('a Friday evening offers tomorrow and next week only', () => {
    expect(snoozePresets(at(7, 19)).map((p) => p.id)).toEqual(['tomorrow', 'nextWeek']);
  });
});
