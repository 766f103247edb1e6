-- Schema version 14: the verdicts of the screening for outside assistants, kept.
--
-- Judging a message for assistants (phishing and spam wording, sign-in codes and links) reads
-- its whole body and costs a fraction of a millisecond; a process remembered its verdicts only
-- until it ended, so the first request after every start judged every undecided message of the
-- conversations asked about again. A row here is the verdict of the message with that row id
-- under the rules of `rulesVersion`, without the one rule that depends on the domains the user
-- has written to (a sender imitating one of them), which the reader adds from the written-to
-- domains of the moment: `hides` is 1 when the message is hidden whatever those domains are.
-- A row of another rules version is judged again. A row goes when the message goes, and when
-- a field the rules read changes.
CREATE TABLE assistantScreening (
  messageSeq INTEGER PRIMARY KEY,
  rulesVersion INTEGER NOT NULL,
  hides BOOLEAN NOT NULL
);
CREATE TRIGGER assistantScreening_message_au AFTER UPDATE OF seq, subject, fromName, fromAddress, snippet, bodyText,
  bodyHTML, isBodyLoaded, isBulk, authentication ON message
WHEN OLD.seq IS NOT NEW.seq OR OLD.subject IS NOT NEW.subject OR OLD.fromName IS NOT NEW.fromName
  OR OLD.fromAddress IS NOT NEW.fromAddress OR OLD.snippet IS NOT NEW.snippet OR OLD.bodyText IS NOT NEW.bodyText
  OR OLD.bodyHTML IS NOT NEW.bodyHTML OR OLD.isBodyLoaded IS NOT NEW.isBodyLoaded OR OLD.isBulk IS NOT NEW.isBulk
  OR OLD.authentication IS NOT NEW.authentication
BEGIN
  DELETE FROM assistantScreening WHERE messageSeq = OLD.seq;
END;
CREATE TRIGGER assistantScreening_message_ad AFTER DELETE ON message BEGIN
  DELETE FROM assistantScreening WHERE messageSeq = OLD.seq;
END;
