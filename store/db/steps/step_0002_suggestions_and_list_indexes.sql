-- Schema version 2: address suggestions and the indexes of thread lists, counts and
-- subscriptions. Runs in one transaction with the version bump.
--
-- A file from a build that made these objects while still calling itself version 1 has
-- them already: they are dropped first and made again, and the sums rebuilt from the
-- messages, so such a file ends exactly like any other.
DROP TRIGGER IF EXISTS contactMention_message_ai;
DROP TRIGGER IF EXISTS contactMention_message_au;
DROP TRIGGER IF EXISTS contactMention_message_ad;
DROP TRIGGER IF EXISTS contactMention_folder_au;
DROP TRIGGER IF EXISTS contactName_ai;
DROP TRIGGER IF EXISTS contactName_ad;
DROP TABLE IF EXISTS contactName;
DROP TABLE IF EXISTS contactMention;
DROP INDEX IF EXISTS folder_role;
DROP INDEX IF EXISTS message_flagged;
DROP INDEX IF EXISTS threadState_snoozed;
DROP INDEX IF EXISTS message_unseen_lists;
DROP INDEX IF EXISTS message_subscription;
-- Address suggestions: every person each message names (senders of non-bulk mail weigh 1, To and Cc of sent mail 3), and their sums per exact address and name, kept by triggers.
CREATE TABLE contactMention (
  messageRowID TEXT NOT NULL,
  address TEXT NOT NULL,
  name TEXT NOT NULL,
  weight INTEGER NOT NULL,
  date INTEGER NOT NULL
);
CREATE INDEX contactMention_message ON contactMention(messageRowID);
CREATE INDEX contactMention_person ON contactMention(address, name, date);
CREATE TABLE contactName (
  address TEXT NOT NULL,
  name TEXT NOT NULL,
  addressKey TEXT NOT NULL,
  weight INTEGER NOT NULL,
  mentions INTEGER NOT NULL,
  lastDate INTEGER NOT NULL,
  PRIMARY KEY (address, name)
) WITHOUT ROWID;
CREATE TRIGGER contactMention_message_ai AFTER INSERT ON message BEGIN
  INSERT INTO contactMention (messageRowID, address, name, weight, date)
  SELECT NEW.id, NEW.fromAddress, NEW.fromName, 1, NEW.date WHERE NEW.isBulk = 0 AND NEW.fromAddress LIKE '%@%';
  INSERT INTO contactMention (messageRowID, address, name, weight, date)
  SELECT NEW.id, json_extract(person.value, '$.address'), ifnull(json_extract(person.value, '$.name'), ''), 3, NEW.date
  FROM folder, json_each(CASE WHEN json_valid(NEW."to") THEN NEW."to" ELSE '[]' END) AS person
  WHERE folder.id = NEW.folderID AND folder.role = 'sent' AND person.type = 'object'
    AND json_extract(person.value, '$.address') LIKE '%@%';
  INSERT INTO contactMention (messageRowID, address, name, weight, date)
  SELECT NEW.id, json_extract(person.value, '$.address'), ifnull(json_extract(person.value, '$.name'), ''), 3, NEW.date
  FROM folder, json_each(CASE WHEN json_valid(NEW.cc) THEN NEW.cc ELSE '[]' END) AS person
  WHERE folder.id = NEW.folderID AND folder.role = 'sent' AND person.type = 'object'
    AND json_extract(person.value, '$.address') LIKE '%@%';
END;
CREATE TRIGGER contactMention_message_au AFTER UPDATE OF id, folderID, fromName, fromAddress, "to", cc, date, isBulk ON message
WHEN OLD.id IS NOT NEW.id OR OLD.folderID IS NOT NEW.folderID OR OLD.fromName IS NOT NEW.fromName
  OR OLD.fromAddress IS NOT NEW.fromAddress OR OLD."to" IS NOT NEW."to" OR OLD.cc IS NOT NEW.cc
  OR OLD.date IS NOT NEW.date OR OLD.isBulk IS NOT NEW.isBulk
BEGIN
  DELETE FROM contactMention WHERE messageRowID = OLD.id;
  INSERT INTO contactMention (messageRowID, address, name, weight, date)
  SELECT NEW.id, NEW.fromAddress, NEW.fromName, 1, NEW.date WHERE NEW.isBulk = 0 AND NEW.fromAddress LIKE '%@%';
  INSERT INTO contactMention (messageRowID, address, name, weight, date)
  SELECT NEW.id, json_extract(person.value, '$.address'), ifnull(json_extract(person.value, '$.name'), ''), 3, NEW.date
  FROM folder, json_each(CASE WHEN json_valid(NEW."to") THEN NEW."to" ELSE '[]' END) AS person
  WHERE folder.id = NEW.folderID AND folder.role = 'sent' AND person.type = 'object'
    AND json_extract(person.value, '$.address') LIKE '%@%';
  INSERT INTO contactMention (messageRowID, address, name, weight, date)
  SELECT NEW.id, json_extract(person.value, '$.address'), ifnull(json_extract(person.value, '$.name'), ''), 3, NEW.date
  FROM folder, json_each(CASE WHEN json_valid(NEW.cc) THEN NEW.cc ELSE '[]' END) AS person
  WHERE folder.id = NEW.folderID AND folder.role = 'sent' AND person.type = 'object'
    AND json_extract(person.value, '$.address') LIKE '%@%';
END;
CREATE TRIGGER contactMention_message_ad AFTER DELETE ON message BEGIN
  DELETE FROM contactMention WHERE messageRowID = OLD.id;
END;
CREATE TRIGGER contactMention_folder_au AFTER UPDATE OF role ON folder
WHEN OLD.role IS NOT NEW.role AND (OLD.role = 'sent' OR NEW.role = 'sent')
BEGIN
  DELETE FROM contactMention WHERE weight = 3 AND messageRowID IN (SELECT id FROM message WHERE folderID = NEW.id);
  INSERT INTO contactMention (messageRowID, address, name, weight, date)
  SELECT message.id, json_extract(person.value, '$.address'), ifnull(json_extract(person.value, '$.name'), ''), 3,
    message.date
  FROM message, json_each(CASE WHEN json_valid(message."to") THEN message."to" ELSE '[]' END) AS person
  WHERE NEW.role = 'sent' AND message.folderID = NEW.id AND person.type = 'object'
    AND json_extract(person.value, '$.address') LIKE '%@%';
  INSERT INTO contactMention (messageRowID, address, name, weight, date)
  SELECT message.id, json_extract(person.value, '$.address'), ifnull(json_extract(person.value, '$.name'), ''), 3,
    message.date
  FROM message, json_each(CASE WHEN json_valid(message.cc) THEN message.cc ELSE '[]' END) AS person
  WHERE NEW.role = 'sent' AND message.folderID = NEW.id AND person.type = 'object'
    AND json_extract(person.value, '$.address') LIKE '%@%';
END;
CREATE TRIGGER contactName_ai AFTER INSERT ON contactMention BEGIN
  INSERT INTO contactName (address, name, addressKey, weight, mentions, lastDate)
  VALUES (NEW.address, NEW.name, lower(NEW.address), NEW.weight, 1, NEW.date)
  ON CONFLICT (address, name) DO UPDATE SET weight = weight + excluded.weight, mentions = mentions + 1,
    lastDate = max(lastDate, excluded.lastDate);
END;
CREATE TRIGGER contactName_ad AFTER DELETE ON contactMention BEGIN
  UPDATE contactName SET weight = weight - OLD.weight, mentions = mentions - 1,
    lastDate = CASE WHEN OLD.date < lastDate THEN lastDate
      ELSE ifnull((SELECT max(date) FROM contactMention WHERE address = OLD.address AND name = OLD.name), lastDate) END
  WHERE address = OLD.address AND name = OLD.name;
  DELETE FROM contactName WHERE address = OLD.address AND name = OLD.name AND mentions <= 0;
END;
-- Thread lists and counts: folders by role, flagged and snoozed threads, and the unread messages with every column the inbox-like counts read (no table row, no body, is touched).
CREATE INDEX folder_role ON folder(role);
CREATE INDEX message_flagged ON message(threadID) WHERE isFlagged = 1;
CREATE INDEX threadState_snoozed ON threadState(snoozedUntil) WHERE snoozedUntil IS NOT NULL;
CREATE INDEX message_unseen_lists ON message(isSeen, threadID, folderID, accountID, pendingAction, categoryID, userCategoryIDs, needsReply, isAnswered, date) WHERE isSeen = 0;
-- Subscriptions: one subscription's mail found by its key, and the grouping of all of it, without reading every message.
CREATE INDEX message_subscription ON message(COALESCE(NULLIF(listID, ''), lower(fromAddress)), date) WHERE unsubscribe IS NOT NULL;
-- The mentions of the mail already stored; contactName_ai adds up their sums.
INSERT INTO contactMention (messageRowID, address, name, weight, date)
SELECT id, fromAddress, fromName, 1, date FROM message WHERE isBulk = 0 AND fromAddress LIKE '%@%';
INSERT INTO contactMention (messageRowID, address, name, weight, date)
SELECT message.id, json_extract(person.value, '$.address'), ifnull(json_extract(person.value, '$.name'), ''), 3,
  message.date
FROM message JOIN folder ON folder.id = message.folderID,
  json_each(CASE WHEN json_valid(message."to") THEN message."to" ELSE '[]' END) AS person
WHERE folder.role = 'sent' AND person.type = 'object' AND json_extract(person.value, '$.address') LIKE '%@%';
INSERT INTO contactMention (messageRowID, address, name, weight, date)
SELECT message.id, json_extract(person.value, '$.address'), ifnull(json_extract(person.value, '$.name'), ''), 3,
  message.date
FROM message JOIN folder ON folder.id = message.folderID,
  json_each(CASE WHEN json_valid(message.cc) THEN message.cc ELSE '[]' END) AS person
WHERE folder.role = 'sent' AND person.type = 'object' AND json_extract(person.value, '$.address') LIKE '%@%';
