-- Schema version 13: a batch of fetched headers writes the full-text rows of its new messages
-- itself, all of them after the batch's message rows, instead of the insert trigger writing
-- each one as its message row goes in.
--
-- An insert into message fires triggers (the address suggestions', the detection backlog's),
-- so SQLite runs it inside a statement savepoint, and at each savepoint FTS5 writes out the
-- terms it has gathered since the last one: with the trigger indexing every new row, each
-- message of a header batch became an index segment of its own, merged again and again
-- afterwards. While messageSearchBatch holds its row, the insert trigger leaves new messages
-- to the header save (store/mail/fetched_headers.cpp), which adds the row, stores the batch,
-- writes the batch's full-text rows in one statement and removes the row again, all inside
-- its own write transaction: no committed file ever holds the row. Every other insert, by
-- this program or any other, is indexed by the trigger as before.
CREATE TABLE messageSearchBatch (
  isOpen INTEGER NOT NULL PRIMARY KEY CHECK (isOpen = 1)
);
DROP TRIGGER __messageSearch_ai;
CREATE TRIGGER __messageSearch_ai AFTER INSERT ON message
WHEN NOT EXISTS (SELECT 1 FROM messageSearchBatch)
BEGIN
  INSERT INTO messageSearch(rowid, subject, senderText, recipientsText, bodyText, attachmentNames, attachmentText)
  VALUES (NEW.seq, NEW.subject, NEW.senderText, NEW.recipientsText, NEW.bodyText, NEW.attachmentNames, NEW.attachmentText);
END;
