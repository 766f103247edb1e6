/*
 * Checks the statement layer against real SQLite: values go in through bind or as SQL literals and
 * come back through the strict column readers. Each test opens its own in-memory database,
 * prepares uncached statements on it and steps to a row before reading columns. Failed reads are
 * compared by their exact message text.
 */
#include "store/db/sqlite.hpp"

#include <gtest/gtest.h>

namespace qm::store {
namespace {

// Uses EXPECT_TRUE because gtest's ASSERT macros can't return from a function with a result. Each
// ":memory:" open makes a separate database, so no table carries over between tests.
std::unique_ptr<Connection> memory() {
  auto c = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c);
  return c ? std::move(*c) : nullptr;
}

TEST(Statement, BoundTextIsAlwaysStoredAsValidUtf8) {
  auto c = memory();
  ASSERT_TRUE(c->execute("CREATE TABLE t (x TEXT)"));
  // The split literal stops the hex escape after "a" from swallowing the "b". The bytes ED A0 80
  // encode a surrogate, which UTF-8 forbids, and come back as three U+FFFD, one per byte. The
  // explicit length 6 keeps the text past its NUL.
  for (std::string_view text : {std::string_view("caf\xC3\xA9"),
                                std::string_view("a\xFF"
                                                 "b\xC3"),
                                std::string_view("\xED\xA0\x80"), std::string_view("nul\0in", 6)}) {
    auto insert = c->prepare("INSERT INTO t VALUES (?)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind(1, text));
    ASSERT_TRUE(insert->run());
  }
  auto st = c->prepare("SELECT x FROM t ORDER BY rowid");
  ASSERT_TRUE(st);
  std::vector<std::string> back;
  while (*st->step()) {
    auto text = st->column_text(0);
    ASSERT_TRUE(text) << text.error().message;
    back.push_back(*text);
  }
  EXPECT_EQ(back,
            (std::vector<std::string>{"café", "a\uFFFDb\uFFFD", "\uFFFD\uFFFD\uFFFD", std::string("nul\0in", 6)}));
}

TEST(Statement, ABoundInstantIsItsMilliseconds) {
  auto c = memory();
  auto st = c->prepare("SELECT ?, ?");
  ASSERT_TRUE(st);
  // -1 s and -500,000,000 ns add up to -1000 - 500 = -1500 ms.
  ASSERT_TRUE(st->bind(1, core::Instant{-1, -500'000'000}));
  // The leftover 999,999 ns are dropped: the result ends in 123, not 124.
  ASSERT_TRUE(st->bind(2, core::Instant{1700000000, 123'999'999}));
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->column_int64(0), -1500);
  EXPECT_EQ(*st->column_int64(1), 1700000000123);
}

TEST(Statement, StrictColumnReaders) {
  auto c = memory();
  // Columns 2 and 3 straddle the 32-bit limit, and column 9 repeats the name of column 0 in
  // another case.
  auto st = c->prepare(
      "SELECT 0 AS zero, -3 AS negative, 4294967295 AS top, 4294967296 AS over, NULL AS absent, x'' AS empty, "
      "x'0102' AS two, 'text' AS words, 2.5 AS fraction, 'second' AS Zero");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_bool(0), false);
  EXPECT_EQ(st->column_bool(1), true);
  EXPECT_EQ(st->column_u32(2), 4294967295u);
  EXPECT_EQ(st->column_u32(0), 0u);
  EXPECT_EQ(st->column_u32(3).error().message, "Integral value out of range at index 3: 4294967296");
  EXPECT_EQ(st->column_u32(1).error().message, "Integral value out of range at index 1: -3");
  EXPECT_EQ(st->column_bool(4).error().message, "Invalid column type Null at index: 4, name: absent");
  // NULL and a zero-length BLOB must stay distinct, though SQLite's C API returns a null pointer
  // for both.
  EXPECT_EQ(st->column_optional_blob(4), std::nullopt);
  EXPECT_EQ(st->column_optional_blob(5), std::vector<std::byte>{});
  EXPECT_EQ(st->column_optional_blob(6), (std::vector<std::byte>{std::byte{1}, std::byte{2}}));
  EXPECT_EQ(st->column_optional_blob(7).error().message, "Invalid column type Text at index: 7, name: words");
  EXPECT_EQ(st->column_double(8), 2.5);
  // SQLite itself would convert the integer 0 to 0.0; the strict reader refuses.
  EXPECT_EQ(st->column_double(0).error().message, "Invalid column type Integer at index: 0, name: zero");
  EXPECT_EQ(st->column_int64(8).error().message, "Invalid column type Real at index: 8, name: fraction");
  EXPECT_EQ(st->column_text(12).error().message, "Invalid column index: 12");
  EXPECT_TRUE(st->column_is_null(4));
  EXPECT_FALSE(st->column_is_null(0));
  // A column past the end is not NULL, and asking is no error.
  EXPECT_FALSE(st->column_is_null(40));
  // Names ignore ASCII case and the first match wins.
  EXPECT_EQ(st->column_index("ZERO"), 0);
  EXPECT_EQ(st->column_index("Words"), 7);
  // A prefix of "words" is no match.
  EXPECT_EQ(st->column_index("word").error().message, "Invalid column name: word");
}

}  // namespace
}  // namespace qm::store
