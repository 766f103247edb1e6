-- Schema version 8: the detection backlog and a change count of the sent mail, both kept by
-- triggers, and an index of the mail that names its checker, so three questions asked again and
-- again are answered without reading every message.
--
-- detectionBacklog holds every message the detection scan may still have to examine: loaded
-- body, no pending action, in a folder of role inbox, archive or other, and no detection row
-- for its (account, Message-ID or row id). The scan's query walks it by date instead of every
-- loaded message of the last 400 days, and still checks each message it finds against those
-- conditions, so a row held here longer than needed only costs a look. A detection row of an
-- older version counts as a detection here; the scan finds those through detection_version.
--
-- message_checked lists each account's messages that name a checker, by date: an account's
-- trusted checker is decided by its newest such received messages, which were found by walking
-- all of the account's mail (every row read to its end, past the body) when few or none name one.
--
-- sentMailChange counts the changes that can alter the domains the user has written to: mail
-- entering, leaving or changing in a sent folder, a folder's role, the accounts' and
-- identities' addresses. A reader keeps what it derived from the sent mail together with the
-- count it read, and derives it again only when the count moved. The count starts at a random
-- number, so that two databases (a store closed and another opened in its place) practically
-- never show the same count.
CREATE TABLE detectionBacklog (
  messageSeq INTEGER PRIMARY KEY,
  date INTEGER NOT NULL
);
CREATE INDEX detectionBacklog_date ON detectionBacklog(date);
CREATE INDEX detection_version ON detection(version);
CREATE INDEX message_checked ON message(accountID, date) WHERE checkedBy IS NOT NULL;
-- The unary plus keeps SQLite from looking messages up by account (10,000s of rows) instead of
-- by Message-ID or row id (one or a few).
CREATE TRIGGER detectionBacklog_message_ai AFTER INSERT ON message BEGIN
  INSERT OR REPLACE INTO detectionBacklog (messageSeq, date)
  SELECT NEW.seq, NEW.date WHERE NEW.isBodyLoaded = 1 AND NEW.pendingAction IS NULL
    AND EXISTS (SELECT 1 FROM folder WHERE folder.id = NEW.folderID AND folder.role IN ('inbox', 'archive', 'other'))
    AND NOT EXISTS (SELECT 1 FROM detection WHERE detection.accountID = NEW.accountID
      AND detection.messageID = coalesce(NEW.messageID, NEW.id));
END;
CREATE TRIGGER detectionBacklog_message_au AFTER UPDATE OF seq, id, accountID, folderID, messageID, date, isBodyLoaded, pendingAction ON message
WHEN OLD.seq IS NOT NEW.seq OR OLD.id IS NOT NEW.id OR OLD.accountID IS NOT NEW.accountID
  OR OLD.folderID IS NOT NEW.folderID OR OLD.messageID IS NOT NEW.messageID OR OLD.date IS NOT NEW.date
  OR OLD.isBodyLoaded IS NOT NEW.isBodyLoaded OR OLD.pendingAction IS NOT NEW.pendingAction
BEGIN
  DELETE FROM detectionBacklog WHERE messageSeq = OLD.seq;
  INSERT OR REPLACE INTO detectionBacklog (messageSeq, date)
  SELECT NEW.seq, NEW.date WHERE NEW.isBodyLoaded = 1 AND NEW.pendingAction IS NULL
    AND EXISTS (SELECT 1 FROM folder WHERE folder.id = NEW.folderID AND folder.role IN ('inbox', 'archive', 'other'))
    AND NOT EXISTS (SELECT 1 FROM detection WHERE detection.accountID = NEW.accountID
      AND detection.messageID = coalesce(NEW.messageID, NEW.id));
END;
CREATE TRIGGER detectionBacklog_message_ad AFTER DELETE ON message BEGIN
  DELETE FROM detectionBacklog WHERE messageSeq = OLD.seq;
END;
CREATE TRIGGER detectionBacklog_folder_au AFTER UPDATE OF role ON folder
WHEN OLD.role IS NOT NEW.role
BEGIN
  DELETE FROM detectionBacklog WHERE messageSeq IN (SELECT seq FROM message WHERE folderID = NEW.id);
  INSERT OR REPLACE INTO detectionBacklog (messageSeq, date)
  SELECT message.seq, message.date FROM message
  WHERE message.folderID = NEW.id AND NEW.role IN ('inbox', 'archive', 'other') AND message.isBodyLoaded = 1
    AND message.pendingAction IS NULL
    AND NOT EXISTS (SELECT 1 FROM detection WHERE detection.accountID = message.accountID
      AND detection.messageID = coalesce(message.messageID, message.id));
END;
CREATE TRIGGER detectionBacklog_detection_ai AFTER INSERT ON detection BEGIN
  DELETE FROM detectionBacklog WHERE messageSeq IN (
    SELECT seq FROM message WHERE messageID = NEW.messageID AND +accountID = NEW.accountID
    UNION ALL
    SELECT seq FROM message WHERE id = NEW.messageID AND messageID IS NULL AND +accountID = NEW.accountID);
END;
CREATE TRIGGER detectionBacklog_detection_ad AFTER DELETE ON detection BEGIN
  INSERT OR REPLACE INTO detectionBacklog (messageSeq, date)
  SELECT message.seq, message.date FROM message
  WHERE message.seq IN (
      SELECT seq FROM message WHERE messageID = OLD.messageID AND +accountID = OLD.accountID
      UNION ALL
      SELECT seq FROM message WHERE id = OLD.messageID AND messageID IS NULL AND +accountID = OLD.accountID)
    AND message.isBodyLoaded = 1 AND message.pendingAction IS NULL
    AND EXISTS (SELECT 1 FROM folder WHERE folder.id = message.folderID AND folder.role IN ('inbox', 'archive', 'other'))
    AND NOT EXISTS (SELECT 1 FROM detection WHERE detection.accountID = message.accountID
      AND detection.messageID = coalesce(message.messageID, message.id));
END;
CREATE TRIGGER detectionBacklog_detection_au AFTER UPDATE OF accountID, messageID ON detection
WHEN OLD.accountID IS NOT NEW.accountID OR OLD.messageID IS NOT NEW.messageID
BEGIN
  DELETE FROM detectionBacklog WHERE messageSeq IN (
    SELECT seq FROM message WHERE messageID = NEW.messageID AND +accountID = NEW.accountID
    UNION ALL
    SELECT seq FROM message WHERE id = NEW.messageID AND messageID IS NULL AND +accountID = NEW.accountID);
  INSERT OR REPLACE INTO detectionBacklog (messageSeq, date)
  SELECT message.seq, message.date FROM message
  WHERE message.seq IN (
      SELECT seq FROM message WHERE messageID = OLD.messageID AND +accountID = OLD.accountID
      UNION ALL
      SELECT seq FROM message WHERE id = OLD.messageID AND messageID IS NULL AND +accountID = OLD.accountID)
    AND message.isBodyLoaded = 1 AND message.pendingAction IS NULL
    AND EXISTS (SELECT 1 FROM folder WHERE folder.id = message.folderID AND folder.role IN ('inbox', 'archive', 'other'))
    AND NOT EXISTS (SELECT 1 FROM detection WHERE detection.accountID = message.accountID
      AND detection.messageID = coalesce(message.messageID, message.id));
END;
-- The mail stored before this version.
INSERT INTO detectionBacklog (messageSeq, date)
SELECT message.seq, message.date FROM message JOIN folder ON folder.id = message.folderID
WHERE message.isBodyLoaded = 1 AND message.pendingAction IS NULL AND folder.role IN ('inbox', 'archive', 'other')
  AND NOT EXISTS (SELECT 1 FROM detection WHERE detection.accountID = message.accountID
    AND detection.messageID = coalesce(message.messageID, message.id));
CREATE TABLE sentMailChange (
  counter INTEGER NOT NULL
);
INSERT INTO sentMailChange (counter) VALUES (random() >> 2);
CREATE TRIGGER sentMailChange_message_ai AFTER INSERT ON message
WHEN EXISTS (SELECT 1 FROM folder WHERE folder.id = NEW.folderID AND folder.role = 'sent')
BEGIN
  UPDATE sentMailChange SET counter = counter + 1;
END;
CREATE TRIGGER sentMailChange_message_au AFTER UPDATE OF folderID, fromAddress, "to", cc, date ON message
WHEN (OLD.folderID IS NOT NEW.folderID OR OLD.fromAddress IS NOT NEW.fromAddress OR OLD."to" IS NOT NEW."to"
    OR OLD.cc IS NOT NEW.cc OR OLD.date IS NOT NEW.date)
  AND EXISTS (SELECT 1 FROM folder WHERE folder.id IN (OLD.folderID, NEW.folderID) AND folder.role = 'sent')
BEGIN
  UPDATE sentMailChange SET counter = counter + 1;
END;
CREATE TRIGGER sentMailChange_message_ad AFTER DELETE ON message
WHEN EXISTS (SELECT 1 FROM folder WHERE folder.id = OLD.folderID AND folder.role = 'sent')
BEGIN
  UPDATE sentMailChange SET counter = counter + 1;
END;
-- A folder removed with its mail may be gone before the mail's own triggers look it up.
CREATE TRIGGER sentMailChange_folder_ad AFTER DELETE ON folder WHEN OLD.role = 'sent' BEGIN
  UPDATE sentMailChange SET counter = counter + 1;
END;
CREATE TRIGGER sentMailChange_folder_au AFTER UPDATE OF id, role ON folder
WHEN (OLD.id IS NOT NEW.id OR OLD.role IS NOT NEW.role) AND 'sent' IN (OLD.role, NEW.role)
BEGIN
  UPDATE sentMailChange SET counter = counter + 1;
END;
CREATE TRIGGER sentMailChange_account_ai AFTER INSERT ON account BEGIN
  UPDATE sentMailChange SET counter = counter + 1;
END;
CREATE TRIGGER sentMailChange_account_au AFTER UPDATE OF address ON account WHEN OLD.address IS NOT NEW.address BEGIN
  UPDATE sentMailChange SET counter = counter + 1;
END;
CREATE TRIGGER sentMailChange_account_ad AFTER DELETE ON account BEGIN
  UPDATE sentMailChange SET counter = counter + 1;
END;
CREATE TRIGGER sentMailChange_identity_ai AFTER INSERT ON identity BEGIN
  UPDATE sentMailChange SET counter = counter + 1;
END;
CREATE TRIGGER sentMailChange_identity_au AFTER UPDATE OF payload ON identity WHEN OLD.payload IS NOT NEW.payload BEGIN
  UPDATE sentMailChange SET counter = counter + 1;
END;
CREATE TRIGGER sentMailChange_identity_ad AFTER DELETE ON identity BEGIN
  UPDATE sentMailChange SET counter = counter + 1;
END;
