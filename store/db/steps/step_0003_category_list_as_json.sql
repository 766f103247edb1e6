-- Schema version 3: categoryExclusion_kept reads the category list as a JSON array built by
-- json_quote, so an id holding a double quote or a backslash is one item like any other
-- (splicing the raw text into a JSON literal made every later write of such a message's
-- categories fail with "malformed JSON").
DROP TRIGGER categoryExclusion_kept;
CREATE TRIGGER categoryExclusion_kept AFTER UPDATE OF userCategoryIDs ON message
WHEN EXISTS (
  SELECT 1 FROM categoryExclusion
  WHERE threadID = NEW.threadID AND instr(',' || NEW.userCategoryIDs || ',', ',' || categoryID || ',') > 0
)
BEGIN
  UPDATE message SET userCategoryIDs = coalesce((
    SELECT group_concat(kept.value, ',') FROM (
      SELECT item.value AS value
      FROM json_each('[' || replace(json_quote(NEW.userCategoryIDs), ',', '","') || ']') AS item
      WHERE item.value NOT IN (SELECT categoryID FROM categoryExclusion WHERE threadID = NEW.threadID)
      ORDER BY item.key
    ) AS kept
  ), '') WHERE id = NEW.id;
END;
