-- The mail database, schema version 1: every table, index, the full-text index and the
-- triggers, in creation order. Run once, as one batch inside the transaction that creates
-- a new database.
CREATE TABLE account (
  id TEXT NOT NULL PRIMARY KEY,
  name TEXT NOT NULL,
  address TEXT NOT NULL,
  colorIndex INTEGER NOT NULL,
  configuration TEXT NOT NULL,
  createdAt INTEGER NOT NULL,
  color TEXT
);
CREATE TABLE folder (
  id TEXT NOT NULL PRIMARY KEY,
  accountID TEXT NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  role TEXT NOT NULL,
  uidValidity INTEGER NOT NULL DEFAULT 0,
  highestUID INTEGER NOT NULL DEFAULT 0,
  lastSyncedAt INTEGER,
  historyComplete BOOLEAN NOT NULL DEFAULT 0,
  backfillBelowUID INTEGER,
  olderOnServer BOOLEAN NOT NULL DEFAULT 1
);
CREATE INDEX index_folder_on_accountID ON folder(accountID);
CREATE TABLE message (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  accountID TEXT NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  folderID TEXT NOT NULL REFERENCES folder(id) ON DELETE CASCADE,
  uid INTEGER NOT NULL,
  messageID TEXT,
  inReplyTo TEXT,
  referenceIDs TEXT NOT NULL DEFAULT '',
  threadID TEXT NOT NULL,
  subject TEXT NOT NULL,
  fromName TEXT NOT NULL,
  fromAddress TEXT NOT NULL,
  "to" TEXT NOT NULL,
  cc TEXT NOT NULL,
  date INTEGER NOT NULL,
  isSeen BOOLEAN NOT NULL,
  isFlagged BOOLEAN NOT NULL,
  isAnswered BOOLEAN NOT NULL,
  hasPendingFlags BOOLEAN NOT NULL DEFAULT 0,
  snippet TEXT NOT NULL DEFAULT '',
  hasAttachments BOOLEAN NOT NULL,
  bodyText TEXT,
  bodyHTML TEXT,
  isBodyLoaded BOOLEAN NOT NULL DEFAULT 0,
  size INTEGER,
  isBulk BOOLEAN NOT NULL DEFAULT 0,
  authentication TEXT,
  categoryID TEXT NOT NULL,
  senderText TEXT NOT NULL,
  recipientsText TEXT NOT NULL,
  attachmentNames TEXT NOT NULL DEFAULT '',
  pendingAction TEXT,
  pendingSince INTEGER,
  movedToFolder TEXT,
  movedToUID INTEGER,
  replyTo TEXT,
  unsubscribe TEXT,
  listID TEXT,
  signInCode TEXT,
  magicLink TEXT,
  calendarICS TEXT,
  inviteResponse TEXT,
  userCategoryIDs TEXT NOT NULL DEFAULT '',
  needsReply BOOLEAN NOT NULL DEFAULT 0,
  urgency INTEGER NOT NULL DEFAULT 0,
  isPhishing BOOLEAN NOT NULL DEFAULT 0,
  phishingReasons TEXT,
  isSpam BOOLEAN NOT NULL DEFAULT 0,
  isColdOutreach BOOLEAN NOT NULL DEFAULT 0,
  hasDeadline BOOLEAN NOT NULL DEFAULT 0,
  isMeeting BOOLEAN NOT NULL DEFAULT 0,
  decisionSource TEXT,
  decidedAt INTEGER,
  attachmentText TEXT NOT NULL DEFAULT '',
  bodyIncomplete BOOLEAN NOT NULL DEFAULT 0,
  phishingImpersonating TEXT,
  inviteReplyDraftID TEXT,
  inviteReplyStatus TEXT,
  checkedBy TEXT,
  expectsReply BOOLEAN,
  expectsReplySource TEXT,
  isAutoReply BOOLEAN NOT NULL DEFAULT 0,
  repliedAt INTEGER,
  hasVector BOOLEAN NOT NULL DEFAULT 0,
  UNIQUE (folderID, uid)
);
CREATE INDEX message_thread ON message(threadID);
CREATE INDEX message_account_date ON message(accountID, date);
CREATE INDEX message_folder_date ON message(folderID, date);
CREATE INDEX message_messageID ON message(messageID);
CREATE INDEX message_pending ON message(accountID, pendingAction);
CREATE INDEX message_undecided ON message(date) WHERE decidedAt IS NULL AND isBodyLoaded = 1;
CREATE INDEX message_bodyLoaded ON message(date) WHERE isBodyLoaded = 1;
CREATE INDEX message_unseen ON message(threadID) WHERE isSeen = 0;
CREATE INDEX message_expectsReply ON message(threadID, date) WHERE expectsReply = 1;
CREATE INDEX message_needsVector ON message(date) WHERE isBodyLoaded = 1 AND hasVector = 0;
CREATE INDEX message_date ON message(date);
CREATE TABLE messageReference (
  messageRowID TEXT NOT NULL REFERENCES message(id) ON DELETE CASCADE,
  referenceID TEXT NOT NULL,
  PRIMARY KEY (referenceID, messageRowID)
);
CREATE INDEX messageReference_message ON messageReference(messageRowID);
CREATE TABLE attachment (
  id TEXT NOT NULL PRIMARY KEY,
  messageRowID TEXT NOT NULL REFERENCES message(id) ON DELETE CASCADE,
  filename TEXT NOT NULL,
  mimeType TEXT NOT NULL,
  size INTEGER NOT NULL,
  contentID TEXT,
  isInline BOOLEAN NOT NULL,
  data BLOB,
  section TEXT,
  localPath TEXT,
  ocrText TEXT,
  ocrDone BOOLEAN NOT NULL DEFAULT 0
);
CREATE INDEX index_attachment_on_messageRowID ON attachment(messageRowID);
CREATE VIRTUAL TABLE messageSearch USING fts5(
  subject, senderText, recipientsText, bodyText, attachmentNames, attachmentText,
  content='message', content_rowid='seq', tokenize='unicode61'
);
CREATE TRIGGER __messageSearch_ai AFTER INSERT ON message BEGIN
  INSERT INTO messageSearch(rowid, subject, senderText, recipientsText, bodyText, attachmentNames, attachmentText)
  VALUES (NEW.seq, NEW.subject, NEW.senderText, NEW.recipientsText, NEW.bodyText, NEW.attachmentNames, NEW.attachmentText);
END;
CREATE TRIGGER __messageSearch_ad AFTER DELETE ON message BEGIN
  INSERT INTO messageSearch(messageSearch, rowid, subject, senderText, recipientsText, bodyText, attachmentNames, attachmentText)
  VALUES ('delete', OLD.seq, OLD.subject, OLD.senderText, OLD.recipientsText, OLD.bodyText, OLD.attachmentNames, OLD.attachmentText);
END;
CREATE TRIGGER __messageSearch_au AFTER UPDATE OF subject, senderText, recipientsText, bodyText, attachmentNames, attachmentText ON message BEGIN
  INSERT INTO messageSearch(messageSearch, rowid, subject, senderText, recipientsText, bodyText, attachmentNames, attachmentText)
  VALUES ('delete', OLD.seq, OLD.subject, OLD.senderText, OLD.recipientsText, OLD.bodyText, OLD.attachmentNames, OLD.attachmentText);
  INSERT INTO messageSearch(rowid, subject, senderText, recipientsText, bodyText, attachmentNames, attachmentText)
  VALUES (NEW.seq, NEW.subject, NEW.senderText, NEW.recipientsText, NEW.bodyText, NEW.attachmentNames, NEW.attachmentText);
END;
CREATE TABLE threadState (
  threadID TEXT NOT NULL PRIMARY KEY,
  snoozedUntil INTEGER,
  resurfacedAt INTEGER,
  muted BOOLEAN NOT NULL DEFAULT 0,
  pinnedAt INTEGER
);
CREATE TABLE blockedSender (
  address TEXT NOT NULL PRIMARY KEY,
  createdAt INTEGER NOT NULL
);
CREATE TABLE identity (
  id TEXT NOT NULL PRIMARY KEY,
  accountID TEXT NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  payload TEXT NOT NULL
);
CREATE INDEX index_identity_on_accountID ON identity(accountID);
CREATE TABLE draft (
  id TEXT NOT NULL PRIMARY KEY,
  accountID TEXT NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  state TEXT NOT NULL,
  sendAt INTEGER,
  updatedAt INTEGER NOT NULL,
  payload TEXT NOT NULL
);
CREATE INDEX index_draft_on_accountID ON draft(accountID);
CREATE INDEX draft_outbox ON draft(state, sendAt);
CREATE TABLE mailTemplate (
  id TEXT NOT NULL PRIMARY KEY,
  payload TEXT NOT NULL
);
CREATE TABLE replyReminder (
  messageID TEXT NOT NULL PRIMARY KEY,
  accountID TEXT NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  subject TEXT NOT NULL,
  sentAt INTEGER NOT NULL,
  dueAt INTEGER NOT NULL,
  fired BOOLEAN NOT NULL DEFAULT 0,
  automatic BOOLEAN NOT NULL DEFAULT 0
);
CREATE TABLE mailRule (
  id TEXT NOT NULL PRIMARY KEY,
  sortOrder INTEGER NOT NULL,
  payload TEXT NOT NULL
);
CREATE TABLE userCategory (
  id TEXT NOT NULL PRIMARY KEY,
  payload TEXT NOT NULL
);
CREATE TABLE subscriptionState (
  "key" TEXT NOT NULL PRIMARY KEY,
  unsubscribedAt INTEGER NOT NULL,
  method TEXT NOT NULL
);
CREATE TABLE correction (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  messageRowID TEXT NOT NULL,
  address TEXT NOT NULL,
  field TEXT NOT NULL,
  value TEXT NOT NULL,
  createdAt INTEGER NOT NULL
);
CREATE TABLE senderOverride (
  address TEXT NOT NULL PRIMARY KEY,
  categoryID TEXT NOT NULL,
  updatedAt INTEGER NOT NULL
);
CREATE TABLE threadInsights (
  threadID TEXT NOT NULL PRIMARY KEY,
  basisMessageID TEXT NOT NULL,
  payload TEXT NOT NULL,
  createdAt INTEGER NOT NULL
);
CREATE TABLE messageVector (
  messageRowID TEXT NOT NULL PRIMARY KEY REFERENCES message(id) ON DELETE CASCADE,
  vector BLOB NOT NULL
);
CREATE TABLE threadAlias (
  threadID TEXT NOT NULL PRIMARY KEY,
  canonicalID TEXT NOT NULL
);
CREATE INDEX index_threadAlias_on_canonicalID ON threadAlias(canonicalID);
CREATE TABLE draftAttachment (
  draftID TEXT NOT NULL REFERENCES draft(id) ON DELETE CASCADE,
  id TEXT NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (draftID, id)
);
CREATE TABLE serverSearchHit (
  "query" TEXT NOT NULL,
  messageRowID TEXT NOT NULL REFERENCES message(id) ON DELETE CASCADE,
  foundAt INTEGER NOT NULL,
  PRIMARY KEY ("query", messageRowID)
);
CREATE INDEX serverSearchHit_message ON serverSearchHit(messageRowID);
CREATE TABLE detectedItem (
  id TEXT NOT NULL PRIMARY KEY,
  kind TEXT NOT NULL,
  startsAt INTEGER,
  endsAt INTEGER,
  accountID TEXT NOT NULL,
  messageID TEXT NOT NULL,
  threadID TEXT NOT NULL,
  sourceDate INTEGER NOT NULL,
  origin TEXT NOT NULL,
  cancelled BOOLEAN NOT NULL DEFAULT 0,
  payload TEXT NOT NULL,
  updatedAt INTEGER NOT NULL,
  dismissedAt INTEGER
);
CREATE INDEX detectedItem_start ON detectedItem(startsAt);
CREATE TABLE detectedItemSource (
  itemID TEXT NOT NULL REFERENCES detectedItem(id) ON DELETE CASCADE,
  accountID TEXT NOT NULL,
  messageID TEXT NOT NULL,
  PRIMARY KEY (itemID, accountID, messageID)
);
CREATE INDEX detectedItemSource_message ON detectedItemSource(accountID, messageID);
CREATE TABLE detection (
  accountID TEXT NOT NULL,
  messageID TEXT NOT NULL,
  version INTEGER NOT NULL,
  needsModel BOOLEAN NOT NULL DEFAULT 0,
  detectedAt INTEGER NOT NULL,
  PRIMARY KEY (accountID, messageID)
);
CREATE TABLE addedToCalendar (
  "key" TEXT NOT NULL PRIMARY KEY,
  destination TEXT NOT NULL,
  title TEXT NOT NULL,
  startsAt INTEGER NOT NULL,
  calendarItemID TEXT,
  addedAt INTEGER NOT NULL
);
CREATE INDEX addedToCalendar_start ON addedToCalendar(startsAt);
CREATE TABLE categoryExclusion (
  threadID TEXT NOT NULL,
  categoryID TEXT NOT NULL,
  createdAt INTEGER NOT NULL,
  PRIMARY KEY (threadID, categoryID)
);
CREATE INDEX index_categoryExclusion_on_categoryID ON categoryExclusion(categoryID);
CREATE TRIGGER categoryExclusion_kept AFTER UPDATE OF userCategoryIDs ON message
WHEN EXISTS (
  SELECT 1 FROM categoryExclusion
  WHERE threadID = NEW.threadID AND instr(',' || NEW.userCategoryIDs || ',', ',' || categoryID || ',') > 0
)
BEGIN
  UPDATE message SET userCategoryIDs = coalesce((
    SELECT group_concat(kept.value, ',') FROM (
      SELECT item.value AS value FROM json_each('["' || replace(NEW.userCategoryIDs, ',', '","') || '"]') AS item
      WHERE item.value NOT IN (SELECT categoryID FROM categoryExclusion WHERE threadID = NEW.threadID)
      ORDER BY item.key
    ) AS kept
  ), '') WHERE id = NEW.id;
END;
CREATE TRIGGER categoryExclusion_merged AFTER INSERT ON threadAlias
WHEN NEW.threadID <> NEW.canonicalID
BEGIN
  UPDATE categoryExclusion SET threadID = NEW.canonicalID
  WHERE threadID = NEW.threadID
    AND categoryID NOT IN (SELECT categoryID FROM categoryExclusion WHERE threadID = NEW.canonicalID);
  DELETE FROM categoryExclusion WHERE threadID = NEW.threadID;
END;
CREATE TRIGGER categoryExclusion_deleted AFTER DELETE ON userCategory BEGIN
  DELETE FROM categoryExclusion WHERE categoryID = OLD.id;
END;
