/*
 * Checks the query language in two stages. The first tests compare parsed queries with expected
 * ones, using a fixed instant and mostly the Berlin zone, so results don't depend on the clock or
 * the computer's settings. The FullText tests then run the generated expressions on an in-memory
 * FTS5 table with four known rows, where a malformed expression shows up as an SQLite error. The
 * last test compares has_fts_token with the real tokenizer, one sample at a time.
 */
#include "core/search.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace qm::core {
namespace {

// 2024-03-31T10:30:15.250Z: Sunday morning, hours after Berlin moved to summer time.
constexpr Instant fixed_now{1711881015, 250'000'000};

const date::time_zone* berlin() { return find_zone("Europe/Berlin"); }

// The result is dereferenced unchecked, so ms must be a time that instant_from_ms accepts.
Instant at_ms(std::int64_t ms) { return *instant_from_ms(ms); }

SearchQuery parse(std::string_view text) { return parse_search_query(text, fixed_now, berlin()); }

TEST(SearchQuery, EmptyTexts) {
  // U+3000, the ideographic space, separates tokens like a blank does. Empty or blank quotes trim
  // to nothing and leave no empty term behind.
  for (const std::string_view text : {"", "   ", "\t\n\u3000", "\"\"", "\" \""}) EXPECT_EQ(parse(text), SearchQuery{}) << text;
}

TEST(SearchQuery, TokensAndLists) {
  struct Case {
    const char* label;
    std::string_view text;
    SearchQuery expected;
  };
  // Starts from a default query, so a case states just the members that differ. The comparison
  // covers the whole struct, and a value landing in a wrong list fails as well.
  const auto q = [](auto fill) {
    SearchQuery query;
    fill(query);
    return query;
  };
  const Case cases[] = {
      {"free words keep their case", "Hello  World",
       q([](SearchQuery& s) { s.terms = {"Hello", "World"}; })},
      {"quoted phrase is one token, trimmed inside", "\"  big  news \" x",
       q([](SearchQuery& s) { s.terms = {"big  news", "x"}; })},
      {"unclosed quote takes the rest", "a \" b  c ",
       q([](SearchQuery& s) { s.terms = {"a", "b  c"}; })},
      {"quote in the middle of a word disappears", "ab\"c d\"e",
       q([](SearchQuery& s) { s.terms = {"abc de"}; })},
      {"key in capitals, value keeps its case", "FROM:Ann To:bob cc:Carl Subject:Hi",
       q([](SearchQuery& s) {
         s.from = {"Ann"};
         s.toOrCc = {"bob", "Carl"};
         s.subject = {"Hi"};
       })},
      {"quoted value after a key keeps its blanks", "from:\"Ann Smith\" file:a.pdf filename:b",
       q([](SearchQuery& s) {
         // The quote opens after the colon, not at the start of the token, so this is still a
         // field term.
         s.from = {"Ann Smith"};
         s.fileNames = {"a.pdf", "b"};
       })},
      {"quoted key and value are free text", "\"from:ann\"", q([](SearchQuery& s) { s.terms = {"from:ann"}; })},
      {"exclusions", "-spam -\"big sale\" - -a:b -x",
       q([](SearchQuery& s) {
         // The quotes vanish before the minus sign is looked at, which makes "big sale" one
         // exclusion.
         s.excluded = {"spam", "big sale", "x"};
         s.terms = {"-", "-a:b"};
       })},
      {"exclusion of one non-ASCII character", "-é", q([](SearchQuery& s) { s.excluded = {"é"}; })},
      {"empty value and empty key", "from: :x", q([](SearchQuery& s) { s.terms = {"from:", ":x"}; })},
      {"only the first colon splits", "subject:re:hi", q([](SearchQuery& s) { s.subject = {"re:hi"}; })},
      {"unknown key", "label:work", q([](SearchQuery& s) { s.terms = {"label:work"}; })},
      {"flags", "is:Unread has:Attachments is:starred",
       q([](SearchQuery& s) {
         s.seen = false;
         s.hasAttachment = true;
         s.flagged = true;
       })},
      {"the last read filter wins", "is:unread is:READ", q([](SearchQuery& s) { s.seen = true; })},
      {"values the flags don't take", "is:unseen has:file",
       q([](SearchQuery& s) { s.terms = {"is:unseen", "has:file"}; })},
      {"folders in order with repeats", "in:spam in:Inbox in:junk in:anywhere in:everywhere",
       q([](SearchQuery& s) {
         // "spam" is another word for junk, so junk is there twice. "everywhere" is no folder
         // word, and its whole token turns into free text.
         s.folders = {SearchFolder::junk, SearchFolder::inbox, SearchFolder::junk, SearchFolder::all};
         s.terms = {"in:everywhere"};
       })},
      {"Unicode lower-casing of the key", "\u0130S:read", q([](SearchQuery& s) { s.terms = {"\u0130S:read"}; })},
  };
  // In the last case, lower-casing U+0130 doesn't give a plain "i", so the key isn't "is" and the
  // token stays text.
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.expected) << c.label;
}

TEST(SearchQuery, CalendarDates) {
  struct Case {
    std::string_view value;
    std::optional<std::int64_t> ms;  // nothing: refused, the token stays free text
  };
  const Case cases[] = {
      {"2024/2/29", 1709161200000},    // 2024-02-28T23:00:00Z, midnight in Berlin
      {"2024-07-01", 1719784800000},   // summer time: 22:00Z the day before
      {"+2024-+7/01", 1719784800000},  // signs are allowed, separators may mix
      {"2023-02-29", std::nullopt},
      {"1900-02-29", std::nullopt},
      {"2000-02-29", 951778800000},
      {"999-01-01", std::nullopt},
      {"10000-01-01", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-01", std::nullopt},
      {"2024-01-01-01", std::nullopt},
      {"2024--01", std::nullopt},
      {"2024-01-0x", std::nullopt},
      {"2024-1.5-01", std::nullopt},
      {"99999999999999999999-1-1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto after = parse("after:" + std::string(c.value));
    // The key in capitals checks that case is ignored here too. Both limits get the same midnight;
    // a "before" date doesn't move to the end of its day.
    const auto before = parse("BEFORE:" + std::string(c.value));
    if (c.ms) {
      EXPECT_EQ(after.after, at_ms(*c.ms)) << c.value;
      EXPECT_EQ(before.before, at_ms(*c.ms)) << c.value;
      EXPECT_TRUE(after.terms.empty()) << c.value;
    } else {
      EXPECT_FALSE(after.after) << c.value;
      // A refused token is kept whole, key included, so that the user's text is still searched.
      EXPECT_EQ(after.terms, std::vector<std::string>{"after:" + std::string(c.value)}) << c.value;
    }
  }
}

TEST(SearchQuery, MidnightInAClockChangeGap) {
  // São Paulo skipped from 00:00 to 01:00 on 4 November 2018: midnight is read with the
  // offset before the change (-03:00), which lands on the first instant after the gap.
  const auto* zone = find_zone("America/Sao_Paulo");
  ASSERT_NE(zone, nullptr);
  const auto query = parse_search_query("after:2018-11-04", fixed_now, zone);
  EXPECT_EQ(query.after, at_ms(1541300400000));  // 2018-11-04T03:00:00Z
}

TEST(SearchQuery, ZoneAskedForOnlyByDatesAndAges) {
  // Words, senders and flags need no zone; a date or an age asks once per term and reads
  // exactly as with the zone given outright.
  struct Case {
    std::string_view text;
    int asks;
  };
  const Case cases[] = {
      {"budget from:ann@example.com is:unread in:inbox -draft", 0},
      {"after:2024-03-01", 1},
      {"report newer_than:3d before:2024/03/31", 2},
  };
  for (const auto& c : cases) {
    int asks = 0;
    // Counts the calls and hands out the same zone that parse uses, so the lazy and the eager
    // reading can be compared directly.
    const auto lazy = parse_search_query(c.text, fixed_now, std::function<const date::time_zone*()>([&] {
                                           ++asks;
                                           return berlin();
                                         }));
    EXPECT_EQ(asks, c.asks) << c.text;
    const auto eager = parse(c.text);
    EXPECT_EQ(lazy.after, eager.after) << c.text;
    EXPECT_EQ(lazy.before, eager.before) << c.text;
    EXPECT_EQ(lazy.terms, eager.terms) << c.text;
    EXPECT_EQ(lazy.from, eager.from) << c.text;
  }
}

TEST(SearchQuery, Ages) {
  struct Case {
    std::string_view term;
    std::optional<std::int64_t> ms;
  };
  // Now is 12:30:15.250 on 31 March 2024 in Berlin (+02:00).
  const Case cases[] = {
      {"newer_than:3d", 1711625415250},   // 28 March, 12:30:15 +01:00
      {"newer_than:2W", 1710675015250},   // 17 March, +01:00
      {"newer_than:+1m", 1709206215250},  // 31 March less a month is 29 February
      {"newer_than:1y", 1680258615250},   // 31 March 2023, +02:00
      {"newer_than:13m", 1677583815250},  // 28 February 2023
      {"newer_than:10000y", std::nullopt},
      {"newer_than:0d", std::nullopt},
      {"newer_than:10001d", std::nullopt},
      {"newer_than:d", std::nullopt},
      {"newer_than:+d", std::nullopt},
      {"newer_than:-3d", std::nullopt},
      {"newer_than:7h", std::nullopt},
      {"newer_than:3 d", std::nullopt},
      {"newer_than:0003d", 1711625415250},
  };
  // Worked through for "3d": 1711881015 less 3 * 86400 is 1711621815, and one hour more,
  // 1711625415, because Berlin was still at +01:00 on 28 March. The clock there reads 12:30:15 on
  // both days.
  for (const auto& c : cases) {
    const auto query = parse(c.term);
    if (c.ms) {
      EXPECT_EQ(query.after, at_ms(*c.ms)) << c.term;
    } else if (c.term != "newer_than:10000y") {
      // The 10000y row is left out because that age is accepted; its year is checked after the
      // loop.
      EXPECT_FALSE(query.after) << c.term;
    }
  }
  // Ten thousand years back is still a time.
  const auto far = parse("older_than:10000y");
  ASSERT_TRUE(far.before);
  // 2024 - 10000 is -7976, which takes the month count below zero and so exercises the rounding
  // down in age_before.
  EXPECT_EQ(instant_to_local(berlin(), *far.before).year, -7976);
  // The last of "after" and "newer_than" decides.
  EXPECT_EQ(parse("after:2024-01-01 newer_than:3d").after, at_ms(1711625415250));
  // 1704063600000 is 2023-12-31T23:00:00Z, midnight of 1 January in Berlin. The two terms share
  // one member, and the later one overwrites it.
  EXPECT_EQ(parse("newer_than:3d after:2024-01-01").after, at_ms(1704063600000));
}

// --- the full-text expression, run on a real FTS5 table ---------------------------------

class FullText : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    db_.reset(raw);
    // The column names must equal the prefixes that search_match_expression writes, and the
    // tokenizer must be the one has_fts_token imitates.
    exec("CREATE VIRTUAL TABLE messageSearch USING fts5(subject, senderText, recipientsText, bodyText, "
         "attachmentNames, attachmentText, tokenize = 'unicode61')");
    // Ann is the sender in row 1 and a recipient in rows 2 to 4, which lets the cases tell
    // "from:ann" from "to:ann".
    insert(1, "Quarterly report", "Ann Smith ann@example.com", "bob@example.org", "Numbers for Q3 & more", "report.pdf");
    insert(2, "Lunch on Friday?", "Bob Jones bob@example.org", "ann@example.com", "Say \"yes\" to pizza", "");
    insert(3, "Café reopening", "Zoë Müller zoe@example.de", "ann@example.com", "Crème brûlée for everyone", "menu.pdf");
    insert(4, "Big sale", "Shop news@shop.example", "ann@example.com", "Everything must go", "");
  }

  // A failed ASSERT in a helper returns from the helper alone; the calling test goes on, though it
  // is marked as failed.
  void exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

  void insert(int rowid, const char* subject, const char* sender, const char* recipients, const char* body,
              const char* files) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_.get(),
                                 "INSERT INTO messageSearch (rowid, subject, senderText, recipientsText, bodyText, "
                                 "attachmentNames, attachmentText) VALUES (?, ?, ?, ?, ?, ?, '')",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    sqlite3_bind_int(stmt, 1, rowid);
    const char* texts[] = {subject, sender, recipients, body, files};
    // SQL parameters count from 1 and the first is the rowid, so the five texts take 2 to 6.
    for (int i = 0; i < 5; ++i) sqlite3_bind_text(stmt, i + 2, texts[i], -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
  }

  // The rows the store's search would keep: those matching the expression (all rows when
  // there is none) less those matching the excluded expression. Fails the test on any
  // SQLite error, since a malformed expression would fail the user's whole search.
  std::set<int> search(std::string_view text) {
    const auto query = parse(text);
    const auto match = search_match_expression(query);
    const auto excluded = search_excluded_expression(query);
    // The full set repeats the rowids inserted in SetUp and has to change along with them.
    std::set<int> rows = match ? run(*match) : std::set<int>{1, 2, 3, 4};
    // The exclusions run as a query of their own because NOT in FTS5 needs a left operand, which a
    // search made of exclusions alone doesn't have.
    if (excluded)
      for (const int row : run(*excluded)) rows.erase(row);
    return rows;
  }

  std::set<int> run(const std::string& expression) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_.get(), "SELECT rowid FROM messageSearch WHERE messageSearch MATCH ?", -1, &stmt,
                                 nullptr),
              SQLITE_OK);
    // The length is passed explicitly, so a stray NUL would reach SQLite instead of silently
    // cutting the expression short.
    sqlite3_bind_text(stmt, 1, expression.data(), static_cast<int>(expression.size()), SQLITE_TRANSIENT);
    std::set<int> rows;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) rows.insert(sqlite3_column_int(stmt, 0));
    // The expression is a bound value, so SQLite parses it while stepping, not while preparing. A
    // syntax error therefore appears here as a code other than SQLITE_DONE.
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db_.get()) << " in " << expression;
    sqlite3_finalize(stmt);
    return rows;
  }

  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  // sqlite3_close refuses to close while statements are open, so the helpers finalize theirs
  // before returning.
  std::unique_ptr<sqlite3, Closer> db_;
};

TEST_F(FullText, ExpressionText) {
  // A doubled quote is no escape in the search box: it closes one quoted stretch and opens the
  // next. "say ""yes" thus becomes "say yes", and the excluded "a""b" becomes "ab".
  const auto query = parse("report \"say \"\"yes\" from:Ann to:bob@example.org subject:lunch file:menu -sale -\"a\"\"b\"");
  EXPECT_EQ(search_match_expression(query),
            "\"report\"* AND \"say yes\"* AND senderText : \"Ann\"* AND recipientsText : \"bob@example.org\"* AND "
            "subject : \"lunch\"* AND attachmentNames : \"menu\"*");
  EXPECT_EQ(search_excluded_expression(query), "\"sale\"* OR \"ab\"*");
  // Flags and folders never enter the MATCH text, so a query made of these alone has no
  // expression.
  EXPECT_FALSE(search_match_expression(parse("is:unread in:sent")));
  EXPECT_FALSE(search_excluded_expression(parse("x")));
}

TEST_F(FullText, FindsWhatTheUserMeans) {
  struct Case {
    const char* label;
    // A string_view with an explicit length, since a plain C string would end at the NUL that two
    // cases contain.
    std::string_view text;
    std::set<int> rows;
  };
  const Case cases[] = {
      {"prefix of a word", "quart", {1}},
      {"case and diacritics don't matter", "CAFE creme", {3}},
      {"phrase", "\"brûlée for\"", {3}},
      {"words of a phrase must be adjacent", "\"creme everyone\"", {}},
      {"every term must match", "ann lunch", {2}},
      {"field term looks only at its column", "from:ann", {1}},
      {"recipient field", "to:ann", {2, 3, 4}},
      {"subject field", "subject:big", {4}},
      {"file names", "file:pdf", {1, 3}},
      {"address as a value", "from:bob@example.org", {2}},
      {"a double quote inside a word", "sa\"y", {2}},
      {"exclusion", "ann -sale", {1, 2, 3}},
      {"excluded phrase", "-\"must go\"", {1, 2, 3}},
      // Terms in which the tokenizer finds no word are left out instead of matching nothing.
      {"lone minus", "report -", {1}},
      {"ampersand", "& report", {1}},
      {"at sign in a field", "from:@ lunch", {2}},
      {"punctuation only everywhere", "- & @ -!", {1, 2, 3, 4}},
      {"excluded punctuation", "report -&", {1}},
      // Bytes the expression syntax can't carry must not fail the whole search.
      {"NUL inside a word", std::string_view("rep\0ort", 7), {}},
      {"NUL after a word", std::string_view("report\0", 7), {1}},
      {"control characters", "\x01report\x7f", {1}},
      {"invalid UTF-8", "report \xff\xfe", {1}},
      {"FTS5 operators are words inside phrases", "NOT report OR NEAR", {}},
      {"column syntax inside a term", "subject:report:x", {}},
  };
  // Example: "ann" is found in all four rows, and "-sale" takes away row 4, leaving 1, 2 and 3.
  // For "rep\0ort" the NUL becomes a blank, and no row has "rep" followed by a word starting with
  // "ort".
  for (const auto& c : cases) EXPECT_EQ(search(c.text), c.rows) << c.label;
}

TEST_F(FullText, ManyTermsStillRun) {
  std::string text;
  // Odd rounds add exclusions "-x1" and the like; even rounds add two terms, "rep" and a digit.
  // The rows found don't matter here: run fails the test if SQLite rejects either long expression.
  for (int i = 0; i < 3000; ++i) text += (i % 2 ? "-x" : "rep ") + std::to_string(i % 7) + " ";
  (void)search(text);
  std::string words;
  for (int i = 0; i < 3000; ++i) words += "report ";
  EXPECT_EQ(search(words), (std::set<int>{1}));
}

TEST_F(FullText, TokenTestAgreesWithTheTokenizer) {
  exec("CREATE VIRTUAL TABLE probe USING fts5(t, tokenize = 'unicode61')");
  // The samples span the Unicode categories on both sides of the rule: title-case, modifier and
  // other letters, digits, a Roman numeral, a fraction and private use, against punctuation, a
  // combining mark, symbols, a zero-width character, blanks and an invalid byte.
  const std::string_view samples[] = {
      "-",  "&",  "@",      "_",           "a",      "\u00E9", "\u01C5", "\u02B0", "\u6F22",
      "\u0663", "\u216B", "\u00BD", "\uE000", "\u0301", "\u20AC", "\u2603", "\u200B", "\u00A0",
      "\u3000", "#1", ".,;", "\xff",
  };
  for (const auto sample : samples) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_.get(), "INSERT INTO probe (rowid, t) VALUES (1, ?)", -1, &stmt, nullptr), SQLITE_OK);
    sqlite3_bind_text(stmt, 1, sample.data(), static_cast<int>(sample.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    // A text with a word finds its own row through its own phrase; one without finds nothing.
    SearchQuery query;
    // Filled in directly, because the parser would drop samples that are only white space.
    query.terms = {std::string(sample)};
    // Built by appending: g++ 12 at -O3 reports a false -Wrestrict for "..." + std::string&&.
    std::string phrase = "\"";
    // The sample goes between the quotes unescaped, so no sample may contain a double quote.
    phrase += sample;
    phrase += "\"*";
    ASSERT_EQ(sqlite3_prepare_v2(db_.get(), "SELECT count(*) FROM probe WHERE probe MATCH ?", -1, &stmt, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(stmt, 1, phrase.data(), static_cast<int>(phrase.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    // The table holds just this sample, so the count is 1 when the tokenizer found a word in it
    // and 0 when it didn't.
    EXPECT_EQ(has_fts_token(sample), sqlite3_column_int(stmt, 0) == 1) << sample;
    EXPECT_EQ(search_match_expression(query).has_value(), has_fts_token(sample)) << sample;
    sqlite3_finalize(stmt);
    // Frees rowid 1 for the next sample and keeps this one from being counted again.
    exec("DELETE FROM probe");
  }
}

}  // namespace
}  // namespace qm::core
