-- Schema version 15: old copies of drafts waiting to be removed from the server.
--
-- A copy of a draft left on the server (a discard, a send or a newer save made it stale) is
-- removed once removing it is safe again: a server without UIDPLUS can only expunge every
-- message marked for deletion in the folder, so while another client's message is marked there
-- the copy waits. A row here is such a copy, by its place on the server (the folder, its
-- UIDVALIDITY and the UID), so that a restart doesn't forget it. The row goes once the copy is
-- removed, when the removal is refused for good, and with its account or folder. Files of
-- earlier versions start with none: copies a process kept in memory were forgotten at its end.
CREATE TABLE draftCopyRemoval (
  accountID TEXT NOT NULL REFERENCES account(id) ON DELETE CASCADE,
  folderID TEXT NOT NULL REFERENCES folder(id) ON DELETE CASCADE,
  uidValidity INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  draftID TEXT NOT NULL,
  PRIMARY KEY (folderID, uidValidity, uid)
);
CREATE INDEX draftCopyRemoval_account ON draftCopyRemoval (accountID);
