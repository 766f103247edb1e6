import type { Catalogue } from './translate';

// English: every text is its own key, so only the entries whose wording depends on a count are
// listed; a lookup that finds nothing shows the key itself.
export const english: Catalogue = {
  '%lld messages': { one: '%lld message', other: '%lld messages' },
  'Moved %lld conversations': { one: 'Moved %lld conversation', other: 'Moved %lld conversations' },
  'Archived %lld conversations': { one: 'Archived %lld conversation', other: 'Archived %lld conversations' },
  'Moved %lld conversations to Trash': { one: 'Moved %lld conversation to Trash', other: 'Moved %lld conversations to Trash' },
  'Moved %lld conversations to Inbox': { one: 'Moved %lld conversation to Inbox', other: 'Moved %lld conversations to Inbox' },
  'Moved %lld conversations to Junk': { one: 'Moved %lld conversation to Junk', other: 'Moved %lld conversations to Junk' },
  '%lld conversations match': { one: '%lld conversation matches', other: '%lld conversations match' },
  '%lld need a reply': { one: '%lld needs a reply', other: '%lld need a reply' },
  '%lld meetings today': { one: '%lld meeting today', other: '%lld meetings today' },
  '%lld deadlines this week': { one: '%lld deadline this week', other: '%lld deadlines this week' },
  'waiting on %lld': { one: 'waiting on %lld', other: 'waiting on %lld' },
  '%lld parcels arriving': { one: '%lld parcel arriving', other: '%lld parcels arriving' },
  '%lld trips coming up': { one: '%lld trip coming up', other: '%lld trips coming up' },
  'After %lld days': { one: 'After %lld day', other: 'After %lld days' },
  '%lld conversations': { one: '%lld conversation', other: '%lld conversations' },
  "%lld rules couldn't be read. They're kept as they were and don't run.": {
    one: "%lld rule couldn't be read. It's kept as it was and doesn't run.",
    other: "%lld rules couldn't be read. They're kept as they were and don't run.",
  },
  '%lld conversations selected': { one: '%lld conversation selected', other: '%lld conversations selected' },
  '%lld messages · %@': { one: '%lld message · %@', other: '%lld messages · %@' },
  '%lld more found on the server.': { one: '%lld more found on the server.', other: '%lld more found on the server.' },
  '%lld attachments · %@': { one: '%lld attachment · %@', other: '%lld attachments · %@' },
  '%lld trackers removed': { one: '%lld tracker removed', other: '%lld trackers removed' },
  '%lld remote images blocked to protect your privacy.': { one: '%lld remote image blocked to protect your privacy.', other: '%lld remote images blocked to protect your privacy.' },
  'Deleted %lld messages for good': { one: 'Deleted %lld message for good', other: 'Deleted %lld messages for good' },
  'Permanently delete %lld messages from %@?': { one: 'Permanently delete %lld message from %@?', other: 'Permanently delete %lld messages from %@?' },
  'Waiting %lld days': { one: 'Waiting %lld day', other: 'Waiting %lld days' },
  '%lld hours': { one: '%lld hour', other: '%lld hours' },
  '%lld days': { one: '%lld day', other: '%lld days' },
  'read %lld conversations': { one: 'read %lld conversation', other: 'read %lld conversations' },
  'saved %lld drafts': { one: 'saved %lld draft', other: 'saved %lld drafts' },
  'Before you send: %lld things to check': { one: 'Before you send: %lld thing to check', other: 'Before you send: %lld things to check' },
};
