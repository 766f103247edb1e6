-- Three additions read by sync and the views.
--
-- A move handed to the server on one without MOVE copies the message, then flags and expunges
-- the original, in three commands. The copy's UID the server gives with the copy (COPYUID) is
-- recorded on the move's hand-over row before the original is flagged, with the target's
-- UIDVALIDITY of that moment, so that a move cut short after its copy finds that copy again
-- by its UID, not only by a Message-ID the message may lack. Rows of earlier versions carry
-- none: those moves are looked for by Message-ID as before.
ALTER TABLE moveHandover ADD COLUMN copyUID INTEGER;
ALTER TABLE moveHandover ADD COLUMN copyUidValidity INTEGER;

-- A folder's name as the user sees it, as the server's listing gives it: decoded, without the
-- personal namespace's prefix ("INBOX." on many servers) and with "/" between its levels. NULL
-- until the folder is next listed: it is then shown decoded from its server name.
ALTER TABLE folder ADD COLUMN displayName TEXT;

-- The Message-ID and Date (milliseconds) of the message the server took for a draft, recorded
-- when the draft is marked sent, so that a later pass finding the draft left in "sent" can tell
-- whether the Sent folder already holds its copy. NULL for every other draft, and for drafts
-- an earlier version left in "sent": those are filed without that look.
ALTER TABLE draft ADD COLUMN sentMessageID TEXT;
ALTER TABLE draft ADD COLUMN sentAt INTEGER;
