-- Schema version 4: the full-text row of a message is no longer rewritten by a trigger when
-- its body is saved; the body save writes it itself. FTS5 gathers more terms in memory.
--
-- The update trigger made every body save a statement with a trigger writing to the
-- full-text table, and SQLite runs such a statement inside a statement savepoint, at which
-- FTS5 writes out everything it has gathered since the last one: every body became an
-- index segment of its own (merged again and again afterwards), and the subject, sender
-- and recipients were taken apart and deleted once more for each. The trigger now watches
-- only the indexed columns the body save never writes, and fires only when one of the
-- indexed values changed. The body save (store/mail/message_bodies.cpp) is the one writer
-- of bodyText and attachmentNames: it removes the old full-text row and adds the new one
-- in plain statements, so the bodies of a write transaction are indexed together.
DROP TRIGGER __messageSearch_au;
CREATE TRIGGER __messageSearch_au AFTER UPDATE OF subject, senderText, recipientsText, attachmentText ON message
WHEN OLD.subject IS NOT NEW.subject OR OLD.senderText IS NOT NEW.senderText
  OR OLD.recipientsText IS NOT NEW.recipientsText OR OLD.bodyText IS NOT NEW.bodyText
  OR OLD.attachmentNames IS NOT NEW.attachmentNames OR OLD.attachmentText IS NOT NEW.attachmentText
BEGIN
  INSERT INTO messageSearch(messageSearch, rowid, subject, senderText, recipientsText, bodyText, attachmentNames, attachmentText)
  VALUES ('delete', OLD.seq, OLD.subject, OLD.senderText, OLD.recipientsText, OLD.bodyText, OLD.attachmentNames, OLD.attachmentText);
  INSERT INTO messageSearch(rowid, subject, senderText, recipientsText, bodyText, attachmentNames, attachmentText)
  VALUES (NEW.seq, NEW.subject, NEW.senderText, NEW.recipientsText, NEW.bodyText, NEW.attachmentNames, NEW.attachmentText);
END;
-- FTS5 gathers the terms of a transaction in memory and writes them out as one index
-- segment when that reaches this size, rather than at 1 MiB: a write of 500 bodies then
-- makes one or two segments instead of several, which later merges would read and write
-- again.
INSERT INTO messageSearch(messageSearch, rank) VALUES ('hashsize', 16777216);
