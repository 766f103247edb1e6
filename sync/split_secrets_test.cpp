#include "sync/split_secrets.hpp"

#include <gtest/gtest.h>

#include "sync/split_secrets_table.hpp"

namespace qm::sync {
namespace {

using testing::marker;
using testing::repeat;

TEST(SplitSecrets, WritesSplitAndDeleteEntriesAsTheTableSays) {
  MemorySecrets inner;
  testing::run_write_cases(inner, [&] { return inner.keys(); });
}

TEST(SplitSecrets, ReadsEveryStoredFormAsTheTableSays) {
  MemorySecrets inner;
  testing::run_read_cases(inner);
}

TEST(SplitSecrets, DeletingAMissingKeySucceedsAndDeletingASplitOneLeavesNothing) {
  auto inner = std::make_shared<MemorySecrets>();
  SplitSecrets split(inner);
  EXPECT_TRUE(split.remove("never-set"));
  ASSERT_TRUE(split.set("k", repeat("x", 3000)));
  EXPECT_EQ(split.stored_part_count("k"), 3u);
  ASSERT_TRUE(split.remove("k"));
  EXPECT_TRUE(inner->keys().empty());
  EXPECT_EQ(split.get("k").value(), std::nullopt);
}

// An inner store that fails its n-th write or removal (counting from 1), like a keyring that
// goes away in the middle of an operation, and can refuse every read.
class FailingStore final : public SecretStore {
 public:
  MemorySecrets held;
  int fail_set_at = 0, fail_remove_at = 0;
  bool fail_reads = false;
  int sets = 0, removes = 0;

  void fmt(std::string& sink) const override { held.fmt(sink); }
  std::expected<void, SecretStoreError> set(std::string_view key, std::string_view value) override {
    if (++sets == fail_set_at) return std::unexpected(SecretStoreError::refused("gone"));
    return held.set(key, value);
  }
  std::expected<std::optional<std::string>, SecretStoreError> get(std::string_view key) override {
    if (fail_reads) return std::unexpected(SecretStoreError::refused(std::string(keyring_locked_text)));
    return held.get(key);
  }
  std::expected<void, SecretStoreError> remove(std::string_view key) override {
    if (++removes == fail_remove_at) return std::unexpected(SecretStoreError::refused("gone"));
    return held.remove(key);
  }
};

// A write that stops at any point reads back as the old value or the new one, never a mix of
// their parts, whether the old value was whole, in the plain form or in a later generation; and
// once a later write succeeds no part of the failed one is left over.
TEST(SplitSecrets, AWriteStoppedAtAnyPointNeverReadsBackAsAMix) {
  const std::vector<std::vector<std::string>> histories = {
      {"old whole"},
      {repeat("a", 3000)},                     // 3 parts, generation 0
      {repeat("b", 1300), repeat("a", 3000)},  // 3 parts, generation 1
  };
  const std::string next = repeat("n", 3500);  // 3 parts
  for (const auto& history : histories) {
    const std::string& old = history.back();
    for (int fail_at = 1; fail_at <= 4; ++fail_at) {  // part 1, 2, 3, then the main entry
      SCOPED_TRACE(std::to_string(old.size()) + "-byte old value, write " + std::to_string(fail_at) + " fails");
      auto inner = std::make_shared<FailingStore>();
      SplitSecrets split(inner);
      for (const auto& v : history) ASSERT_TRUE(split.set("k", v));
      inner->sets = 0;
      inner->fail_set_at = fail_at;
      const auto written = split.set("k", next);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), SecretStoreError::refused("gone"));
      EXPECT_EQ(split.get("k").value(), std::optional<std::string>(old));

      inner->fail_set_at = 0;
      ASSERT_TRUE(split.set("k", "short"));
      EXPECT_EQ(inner->held.keys(), std::vector<std::string>{"k"});
    }
  }
}

TEST(SplitSecrets, FailingToDeleteOldPartsKeepsTheNewValue) {
  auto inner = std::make_shared<FailingStore>();
  SplitSecrets split(inner);
  ASSERT_TRUE(split.set("k", repeat("a", 3000)));
  inner->fail_remove_at = 2;
  ASSERT_TRUE(split.set("k", repeat("n", 2000)));
  EXPECT_EQ(split.get("k").value(), std::optional<std::string>(repeat("n", 2000)));
}

// Deleting takes the main entry away first: when that fails the value is still whole.
TEST(SplitSecrets, AFailedDeleteLeavesTheValueReadable) {
  auto inner = std::make_shared<FailingStore>();
  SplitSecrets split(inner);
  ASSERT_TRUE(split.set("k", repeat("a", 3000)));
  inner->fail_remove_at = 1;
  EXPECT_FALSE(split.remove("k"));
  EXPECT_EQ(split.get("k").value(), std::optional<std::string>(repeat("a", 3000)));
}

// When the main entry can't be read, a write could put its parts where the entry points:
// nothing is written or deleted, and the failure is the result.
TEST(SplitSecrets, AnUnreadableMainEntryStopsWritesAndDeletes) {
  auto inner = std::make_shared<FailingStore>();
  SplitSecrets split(inner);
  ASSERT_TRUE(split.set("k", repeat("a", 3000)));
  inner->fail_reads = true;
  inner->sets = inner->removes = 0;
  const auto locked = SecretStoreError::refused(std::string(keyring_locked_text));
  EXPECT_EQ(split.set("k", repeat("n", 3000)).error(), locked);
  EXPECT_EQ(split.remove("k").error(), locked);
  EXPECT_EQ(split.get("k").error(), locked);
  EXPECT_EQ(split.stored_part_count("k"), 0u);
  EXPECT_EQ(inner->sets + inner->removes, 0);
  inner->fail_reads = false;
  EXPECT_EQ(split.get("k").value(), std::optional<std::string>(repeat("a", 3000)));
}

TEST(SplitSecrets, ItsDescriptionNamesTheInnerStoreAndLimitButNoValue) {
  auto inner = std::make_shared<MemorySecrets>();
  SplitSecrets split(inner);
  ASSERT_TRUE(split.set("account-1", "hunter2"));
  ASSERT_TRUE(split.set("account-2", repeat("s", 1500)));
  EXPECT_EQ(describe(split), "SplitSecrets { inner: MemorySecrets { keys: 4 }, limit: 1200 }");
}

TEST(SplitSecrets, PartCountsFollowTheMainEntry) {
  auto inner = std::make_shared<MemorySecrets>();
  SplitSecrets split(inner);
  struct Case {
    std::string main;
    std::uint64_t count;
  };
  for (const auto& c : std::vector<Case>{{"plain", 0},
                                         {marker("7"), 7},
                                         {marker("+7~1"), 7},
                                         {marker(""), 0},
                                         {marker("7x"), 0},
                                         {marker("99999999999999999999"), 0},
                                         {std::string(part_marker.substr(0, 17)), 0}}) {
    SCOPED_TRACE(c.main);
    ASSERT_TRUE(inner->set("k", c.main));
    EXPECT_EQ(split.stored_part_count("k"), c.count);
  }
  EXPECT_EQ(split.stored_part_count("missing"), 0u);
}

}  // namespace
}  // namespace qm::sync
