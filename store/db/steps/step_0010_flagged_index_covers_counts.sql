-- Schema version 10: the flagged view's count read from its index alone. The index held the
-- thread of each flagged message, so the count read every flagged message's table row (and
-- with it the pages of its body) for the folder and pending action; it now holds those too.
DROP INDEX IF EXISTS message_flagged;
CREATE INDEX message_flagged ON message(isFlagged, threadID, folderID, pendingAction) WHERE isFlagged = 1;
