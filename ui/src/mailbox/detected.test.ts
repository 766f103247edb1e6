import { describe, expect, it, test } from 'vitest';
import { dayWord, detectedDetail, detectedTimeText, invitationTimeText, inviteStatus, respondNotice, type DetectedItem, type Invitation } from './detected';

// Local times, so that the cases hold in any zone the tests run in.
const at = (d: number, h = 0, m = 0) => new Date(2026, 2, d, h, m).getTime();
const NOW = at(10, 9); // Tuesday 10 March 2026, 09:00
const time = (ms: number, timeZone?: string) => new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit', ...(timeZone ? { timeZone } : {}) }).format(ms);

const item = (extra: Partial<DetectedItem>): DetectedItem => ({
  id: 'i', kind: 'meeting', title: 'T', startMs: at(10, 14), endMs: null, isAllDay: false, timeZone: null, location: null, deliveryStatus: null,
  details: [], messageId: 'm', addedAtMs: null, ...extra,
});

describe('detected item times', () => {
  test.each<[string, Partial<DetectedItem>, string]>([
    ['a task due all day tomorrow', { kind: 'task', startMs: at(11), isAllDay: true }, 'Due tomorrow'],
    ['a task due today at a time', { kind: 'task', startMs: at(10, 17) }, `Due today, ${time(at(10, 17))}`],
    ['a parcel out for delivery', { kind: 'delivery', startMs: at(10, 12), deliveryStatus: 'outForDelivery' }, 'Out for delivery today'],
    ['a delivered parcel', { kind: 'delivery', startMs: at(10, 12), deliveryStatus: 'delivered' }, 'Delivered today'],
    ['a parcel on its way', { kind: 'delivery', startMs: at(11, 12), deliveryStatus: null }, 'Arriving tomorrow'],
    ['a meeting all day', { startMs: at(10), isAllDay: true }, 'Today'],
    ['a meeting without end', {}, `Today · ${time(at(10, 14))}`],
    ['a meeting ending the same day', { endMs: at(10, 15) }, `Today · ${time(at(10, 14))}–${time(at(10, 15))}`],
    ['a stay over two days', { kind: 'stay', startMs: at(11), endMs: at(13), isAllDay: true }, `Tomorrow – ${dayWord(at(13), NOW, null)}`],
  ])('%s', (_name, extra, expected) => {
    expect(detectedTimeText(item(extra), NOW)).toBe(expected);
  });

  it('ends a meeting that ends on another day with that day\'s word', () => {
    const text = detectedTimeText(item({ endMs: at(11, 10) }), NOW);
    expect(text).toBe(`Today · ${time(at(10, 14))}–tomorrow ${time(at(11, 10))}`);
  });

  it('judges today and tomorrow on the calendar day of the item\'s own zone', () => {
    // 12:00 UTC on 10 March is 21:00 in Tokyo; 16:00 UTC is already 01:00 on the 11th there.
    const now = Date.UTC(2026, 2, 10, 12);
    const start = Date.UTC(2026, 2, 10, 16);
    expect(detectedTimeText(item({ startMs: start, timeZone: 'Asia/Tokyo' }), now)).toBe(`Tomorrow · ${time(start, 'Asia/Tokyo')}`);
    expect(detectedTimeText(item({ startMs: start, timeZone: 'Europe/London' }), now)).toBe(`Today · ${time(start, 'Europe/London')}`);
  });

  it('keeps the first two details after the time', () => {
    expect(detectedDetail(item({ kind: 'task', startMs: at(11), isAllDay: true, details: ['one', 'two', 'three'] }), NOW)).toBe('Due tomorrow · one · two');
  });
});

const invitation = (extra: Partial<Invitation> = {}): Invitation => ({
  messageId: 'm', summary: 'S', startMs: at(12, 10), endMs: at(12, 11), isAllDay: false, location: null, organizer: null, expectsReply: true,
  isCancellation: false, response: null, replyStatus: null, addedAtMs: null, ...extra,
});

describe('invitations', () => {
  it('gives only the end\'s time on the same day, else the end in full', () => {
    expect(invitationTimeText(invitation())).toMatch(new RegExp(` – ${time(at(12, 11))}$`));
    const long = invitationTimeText(invitation({ endMs: at(13, 11) }));
    expect(long.split(' – ')[1]).not.toBe(time(at(13, 11)));
  });

  test.each<[Invitation['response'], Invitation['replyStatus'], string | null, boolean]>([
    [null, null, null, false],
    ['accepted', 'sending', 'You accepted. Sending your reply to the organiser…', false],
    ['tentative', 'sent', 'You tentatively accepted. The organiser was told.', false],
    ['declined', 'failed', "You declined, but your reply couldn't be sent: see the Outbox.", true],
    ['accepted', 'notRequested', "You accepted. The organiser didn't ask for replies.", false],
    ['accepted', null, 'You accepted.', false],
  ])('answer %s with reply %s', (response, replyStatus, text, danger) => {
    const status = inviteStatus(invitation({ response, replyStatus }));
    expect(status && [status.text, status.danger]).toEqual(text === null ? null : [text, danger]);
  });

  test.each([
    ['accepted', { told: true, organizer: 'Grace Kim' }, 'Accepted · Grace Kim will be told'],
    ['tentative', { told: true, organizer: null }, 'Tentatively accepted · The organiser will be told'],
    ['declined', { told: false, organizer: 'Grace Kim' }, 'Declined · no reply was asked for'],
  ] as const)('the notice after answering %s', (answer, result, expected) => {
    expect(respondNotice(answer, result)).toBe(expected);
  });
});
