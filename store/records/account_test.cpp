/*
 * Checks the account record at two levels. The first tests work on the configuration JSON alone:
 * the exact text written, the freedom allowed in key order and extra keys, and the exact message
 * and column for bad input. The AccountRows tests put rows into a real store with plain SQL, some
 * of them damaged on purpose, and read them back through read_accounts, account_by_id and
 * read_account_row. Most of them lean on one sample configuration, held both as text and as a
 * value.
 */
#include "store/records/account.hpp"

#include <gtest/gtest.h>

#include "store/records/test_support.hpp"

namespace qm::store {
namespace {

using testing::run_sql;
using testing::TempFolder;

// Compared byte for byte with the writer's output, so it has no spaces and its keys stand in the
// order of the record's field list in account.hpp.
const std::string config_text =
    R"({"provider":"fastmail","username":"ann@fastmail.example","imap":{"host":"imap.fastmail.com","port":993,)"
    R"("security":"tls"},"smtp":{"host":"smtp.fastmail.com","port":587,"security":"startTls"},"auth":"password"})";

// The same settings as `config_text`, as a value; a change to one needs the same change in the
// other.
const AccountConfiguration config{core::ProviderKind::fastmail,
                                  "ann@fastmail.example",
                                  {"imap.fastmail.com", 993, core::Security::tls},
                                  {"smtp.fastmail.com", 587, core::Security::startTls},
                                  AuthMethod::password};

TEST(AccountConfiguration, WritesCompactTextAndReadsItBack) {
  EXPECT_EQ(config.serialize(), config_text);
  auto read = AccountConfiguration::deserialize(config_text);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, config);

  // Picks the awkward values: quotes that must be escaped, an empty host, and 0 and 65535, the two
  // ends of a 16-bit port. None of these is refused, since the reader checks types and ranges and
  // not whether a server could be reached.
  AccountConfiguration other{core::ProviderKind::outlook,
                             "Ann \"A\"",
                             {"", 0, core::Security::none},
                             {"smtp.office365.com", 65535, core::Security::startTls},
                             AuthMethod::microsoftOAuth};
  EXPECT_EQ(other.serialize(),
            R"({"provider":"outlook","username":"Ann \"A\"","imap":{"host":"","port":0,"security":"none"},)"
            R"("smtp":{"host":"smtp.office365.com","port":65535,"security":"startTls"},"auth":"microsoftOAuth"})");
  // Comparing the result directly with a value also covers failure: a result that holds an error
  // is never equal to a value.
  EXPECT_EQ(AccountConfiguration::deserialize(other.serialize()), other);
}

TEST(AccountConfiguration, ReversedKeysAndUnknownKeysReadTheSame) {
  // The first text reverses the keys at both levels. The second adds spaces around and inside the
  // object, an unknown nested value ahead of the known keys, and an unknown key inside `imap`; all
  // of that must be skipped without disturbing the fields that follow.
  const std::string texts[] = {
      R"({"auth":"password","smtp":{"security":"startTls","port":587,"host":"smtp.fastmail.com"},"imap":)"
      R"({"security":"tls","port":993,"host":"imap.fastmail.com"},"username":"ann@fastmail.example",)"
      R"("provider":"fastmail"})",
      R"( { "signature" : {"html":["<p>",{"x":null}]}, "provider":"fastmail","username":"ann@fastmail.example",)"
      R"("imap":{"host":"imap.fastmail.com","port":993,"security":"tls","tls":{}},"smtp":{"host":)"
      R"("smtp.fastmail.com","port":587,"security":"startTls"},"auth":"password" }  )",
  };
  for (const std::string& text : texts) {
    auto read = AccountConfiguration::deserialize(text);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, config);
  }
}

TEST(AccountConfiguration, BadTextsFailWithTheReadersText) {
  const std::string prefix = "A value in the mail database couldn't be read: ";
  const std::string imap = R"({"host":"h","port":993,"security":"tls"})";
  // Splices both arguments in as raw JSON, so a case can pass broken or additional text. The
  // provider, the username and `smtp` stay valid, which leaves the spliced part as the cause of
  // the failure.
  auto with = [&](std::string_view imap_text, std::string_view auth) {
    return R"({"provider":"custom","username":"u","imap":)" + std::string(imap_text) + R"(,"smtp":)" + imap +
           R"(,"auth":)" + std::string(auth) + "}";
  };
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count from 1 and point at the last character read when the error was noticed. The text
  // up to and including `"imap":` takes 43 characters, and in the first case the closing quote of
  // "STARTTLS" is the 44th character of the endpoint, giving column 87. A missing field shows only
  // at the closing brace, a duplicate already at the end of its second key. Reading stops at the
  // first problem: the "Gmail" case also has empty endpoints, yet reports only the provider.
  const Case cases[] = {
      {with(R"({"host":"h","port":993,"security":"STARTTLS"})", R"("password")"),
       "unknown variant `STARTTLS`, expected one of `tls`, `startTls`, `none` at line 1 column 87"},
      {with(R"({"host":"h","port":993,"security":"starttls"})", R"("password")"),
       "unknown variant `starttls`, expected one of `tls`, `startTls`, `none` at line 1 column 87"},
      {with(R"({"host":"h","port":65536,"security":"tls"})", R"("password")"),
       "invalid value: integer `65536`, expected u16 at line 1 column 67"},
      {with(R"({"host":"h","port":-1,"security":"tls"})", R"("password")"),
       "invalid value: integer `-1`, expected u16 at line 1 column 64"},
      {with(R"({"host":"h","port":993.0,"security":"tls"})", R"("password")"),
       "invalid type: floating point `993.0`, expected u16 at line 1 column 67"},
      {with(R"({"host":"h","port":"993","security":"tls"})", R"("password")"),
       "invalid type: string \"993\", expected u16 at line 1 column 67"},
      {with(R"({"host":null,"port":993,"security":"tls"})", R"("password")"),
       "invalid type: null, expected a string at line 1 column 55"},
      {with(R"({"port":993,"security":"tls"})", R"("password")"), "missing field `host` at line 1 column 72"},
      {with(imap, R"("oauth")"),
       "unknown variant `oauth`, expected `password` or `microsoftOAuth` at line 1 column 146"},
      {R"({"provider":"Gmail","username":"u","imap":{},"smtp":{},"auth":"password"})",
       "unknown variant `Gmail`, expected one of `gmail`, `icloud`, `yahoo`, `outlook`, `fastmail`, `aol`, `zoho`, "
       "`gmx`, `proton`, `custom` at line 1 column 19"},
      {R"({"provider":"custom","username":"u","smtp":)" + imap + "}", "missing field `imap` at line 1 column 84"},
      {with(imap, R"("password","auth":"password")"), "duplicate field `auth` at line 1 column 156"},
      {with(imap, R"("password")") + "x", "trailing characters at line 1 column 151"},
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 "
       "column 0"},
  };
  for (const Case& c : cases) {
    auto read = AccountConfiguration::deserialize(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().kind(), StoreError::Kind::Json) << c.text;
    EXPECT_EQ(read.error().text(), prefix + c.message) << c.text;
  }
}

// Accounts inserted with SQL into a real database file, as an older build would leave them.
class AccountRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(temp_.path());
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = *opened;
  }

  // The bound values follow the order of the question marks, not that of the parameters: the
  // configuration comes before the date. An absent colour is stored as NULL, which is different
  // from an empty text.
  void insert(std::string_view id, std::int64_t created_ms, std::optional<std::string> color,
              std::string_view configuration = config_text) {
    auto done = store_->write([&](Connection& c) {
      return run_sql(c,
                     "INSERT INTO account (id, name, address, colorIndex, configuration, createdAt, color) "
                     "VALUES (?, 'Ann', 'ann@example.com', 2, ?, ?, ?)",
                     id, configuration, created_ms, color);
    });
    ASSERT_TRUE(done) << done.error().text();
  }

  StoreResult<std::vector<Account>> list() {
    return store_->read([](Connection& c) { return read_accounts(c); });
  }

  // Declared before `store_` so that it is destroyed after it: the fixture lets go of the store
  // before the folder holding its files goes away.
  TempFolder temp_;
  std::shared_ptr<Store> store_;
};

// The rows go in as b, c, a, and must come out as c, a, b. Neither the order of insertion nor the
// order of ids alone gives that result; only the date followed by the id does.
TEST_F(AccountRows, ListedOldestFirstThenById) {
  insert("b", 2000, std::nullopt);
  insert("c", 1000, "");
  insert("a", 2000, "teal-2");
  auto accounts = list();
  ASSERT_TRUE(accounts) << accounts.error().text();
  ASSERT_EQ(accounts->size(), 3u);
  EXPECT_EQ((*accounts)[0].id, "c");
  EXPECT_EQ((*accounts)[1].id, "a");
  EXPECT_EQ((*accounts)[2].id, "b");
  EXPECT_EQ((*accounts)[0].color, "");  // an empty colour stays present
  EXPECT_EQ((*accounts)[1].color, "teal-2");
  EXPECT_FALSE((*accounts)[2].color);
  const Account& a = (*accounts)[1];
  EXPECT_EQ(a.name, "Ann");
  EXPECT_EQ(a.address, "ann@example.com");
  EXPECT_EQ(a.colorIndex, 2);
  EXPECT_EQ(a.configuration, config);
  // The stored 2000 milliseconds come back as 2 whole seconds with nothing left over.
  EXPECT_EQ(a.createdAt, (core::Instant{2, 0}));

  auto one = store_->read([](Connection& c) { return account_by_id(c, "a"); });
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(*one, a);
  auto none = store_->read([](Connection& c) { return account_by_id(c, "zz"); });
  // An unknown id has to succeed with an empty optional, so success and absence are checked
  // separately.
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
}

TEST_F(AccountRows, OneUnreadableRowFailsTheWholeListing) {
  // This row is sound and older than the bad one, so it is read first in each case; the listing
  // must still return an error and not the one account it already has.
  insert("good", 1, std::nullopt);
  struct Case {
    const char* name;
    std::string sql;
    StoreError::Kind kind;
    std::string text;
  };
  // Each statement damages one column of the row "bad". The JSON text is 20 characters long, so
  // the first missing field is reported at its closing brace. The date is one millisecond past the
  // upper limit. In x'C328' the byte C3 opens a two-byte sequence that 28 cannot continue. A word
  // such as 'two' cannot become a number, so SQLite keeps it as text. The indexes in the messages
  // are zero-based places in the table, as the queries select every column.
  const Case cases[] = {
      {"configuration lacks keys", "UPDATE account SET configuration = '{\"provider\":\"gmail\"}' WHERE id = 'bad'",
       StoreError::Kind::Json,
       "A value in the mail database couldn't be read: missing field `username` at line 1 column 20"},
      {"date out of range", "UPDATE account SET createdAt = 253402207200001 WHERE id = 'bad'",
       StoreError::Kind::Invalid,
       "A value in the mail database couldn't be read: date 253402207200001: parameter 'Unix timestamp "
       "milliseconds' with value 253402207200001 is not in the required range of "
       "-377705023201000..=253402207200000"},
      {"colour as bytes", "UPDATE account SET color = x'07' WHERE id = 'bad'", StoreError::Kind::Sqlite,
       "The mail database failed: Invalid column type Blob at index: 6, name: color"},
      {"name not UTF-8", "UPDATE account SET name = CAST(x'C328' AS TEXT) WHERE id = 'bad'", StoreError::Kind::Sqlite,
       "The mail database failed: Invalid UTF-8 text at index: 1, name: name"},
      {"colour index as text", "UPDATE account SET colorIndex = 'two' WHERE id = 'bad'", StoreError::Kind::Sqlite,
       "The mail database failed: Invalid column type Text at index: 3, name: colorIndex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    insert("bad", 2, std::nullopt);
    auto changed = store_->write([&](Connection& conn) { return run_sql(conn, c.sql); });
    ASSERT_TRUE(changed) << changed.error().text();
    auto accounts = list();
    ASSERT_FALSE(accounts);
    EXPECT_EQ(accounts.error().kind(), c.kind);
    EXPECT_EQ(accounts.error().text(), c.text);
    // Both ways of reading go through read_account_row, so a single lookup must give the same
    // message as the listing.
    auto one = store_->read([](Connection& conn) { return account_by_id(conn, "bad"); });
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().text(), c.text);
    // Removes the damaged row so that the next case again starts with only the good one.
    ASSERT_TRUE(store_->write([](Connection& conn) { return run_sql(conn, "DELETE FROM account WHERE id = 'bad'"); }));
  }
}

TEST_F(AccountRows, ARowWithoutEveryColumnFails) {
  insert("a", 1, std::nullopt);
  // The query leaves out just `color`, so the reads before it succeed and the lookup by name is
  // what fails. The fallback for a missing row has the kind Invalid, so it can't be mistaken for
  // the Sqlite error expected below.
  auto read = store_->read([](Connection& c) -> StoreResult<Account> {
    auto st = c.prepare("SELECT id, name, address, colorIndex, configuration, createdAt FROM account");
    if (!st) return std::unexpected(StoreError(st.error()));
    if (auto row = st->step(); !row || !*row) return std::unexpected(StoreError::invalid("no row"));
    return read_account_row(*st);
  });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), StoreError::Kind::Sqlite);
  EXPECT_EQ(read.error().text(), "The mail database failed: Invalid column name: color");
}

}  // namespace
}  // namespace qm::store
