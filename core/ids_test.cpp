/*
 * Draws 200 ids and checks their layout, their upper case and that none repeats.
 */
#include "core/ids.hpp"

#include <gtest/gtest.h>

#include <set>

namespace qm::core {
namespace {

TEST(RecordIds, UpperCaseVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = new_uuid_string();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    // This digit's top two bits are fixed to 10, leaving 8, 9, A or B.
    EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos) << id;
    for (std::size_t p : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[p], '-');
    for (char c : id) EXPECT_FALSE(c >= 'a' && c <= 'z') << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace qm::core
