-- Schema version 5: an attachment's size is the size of its file, decoded.
--
-- Sizes were stored as the server's body structure gives them, still transfer-encoded: a
-- base64 attachment showed about a third larger than its file (a 193-byte PDF as 268 B).
-- New rows carry the decoded size (the decoded bytes' count once they are here, foreseen from
-- the encoded size before). Rows whose bytes are kept (inline pictures) take it from those
-- bytes now; the others keep their stored size until their message's body is saved again.
UPDATE attachment SET size = length(data) WHERE data IS NOT NULL AND size <> length(data);
