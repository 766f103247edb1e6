-- Schema version 9: finding one sender's messages by address without regard to letter case,
-- without reading every message. The program compares addresses lower-cased with full Unicode
-- case mapping, which only its own SQL function does; an index on that function would make the
-- file unusable to any SQLite client without it. So the index holds SQLite's own lower() of an
-- address written in ASCII alone (where the two agree exactly) and NULL for every other
-- address: a look-up reads the entries under the lower-cased address and under NULL, and
-- compares each of those rows with the full lower-casing.
CREATE INDEX message_fromAddress_lower ON message(
  CASE WHEN length(fromAddress) = length(CAST(fromAddress AS BLOB)) THEN lower(fromAddress) END);
