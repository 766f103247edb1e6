-- Schema version 7: moves handed to the server whose outcome isn't recorded yet. A row is
-- written just before a queued move of the message goes to the server and removed when the
-- move is recorded (or with the message). One left behind means an earlier attempt may have
-- made the copy in the target already (a server without MOVE copies, flags and expunges in
-- three commands), so the next attempt looks there before copying again. Files of earlier
-- versions start with no such row: their moves are carried out as before.
CREATE TABLE moveHandover (
  messageRowID TEXT NOT NULL PRIMARY KEY REFERENCES message(id) ON DELETE CASCADE,
  targetFolderID TEXT NOT NULL,
  handedAt INTEGER NOT NULL
);
