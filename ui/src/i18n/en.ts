import type { Catalogue } from './translate';

// English: every text is its own key, so only the entries whose wording depends on a count are
// listed; a lookup that finds nothing shows the key itself.
export const english: Catalogue = {
  '%lld messages': { one: '%lld message', other: '%lld messages' },
  'Moved %lld conversations': { one: 'Moved %lld conversation', other: 'Moved %lld conversations' },
  '%lld conversations match': { one: '%lld conversation matches', other: '%lld conversations match' },
  '%lld need a reply': { one: '%lld needs a reply', other: '%lld need a reply' },
  '%lld meetings today': { one: '%lld meeting today', other: '%lld meetings today' },
  '%lld deadlines this week': { one: '%lld deadline this week', other: '%lld deadlines this week' },
  'waiting on %lld': { one: 'waiting on %lld', other: 'waiting on %lld' },
  '%lld parcels arriving': { one: '%lld parcel arriving', other: '%lld parcels arriving' },
  '%lld trips coming up': { one: '%lld trip coming up', other: '%lld trips coming up' },
  'After %lld days': { one: 'After %lld day', other: 'After %lld days' },
};
