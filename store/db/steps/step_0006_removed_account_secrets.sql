-- Schema version 6: the password-store keys a removed account still owes.
--
-- Removing an account deletes its rows, then its password-store entries (its own, and the relay
-- passwords of its identities). A program killed in between, or a keyring that refused the
-- deletion (locked), would leave those entries behind for good, since nothing names them any
-- more. The removal records their keys here in the same transaction that deletes the rows; each
-- key goes once its entry is deleted, and the next start deletes whatever is still listed.
CREATE TABLE removedAccountSecret (
  key TEXT NOT NULL PRIMARY KEY
);
