// The result records that only commands write, filled two ways, read back equal from the
// answer's text and from their text in declaration order, and list every object's keys in
// byte order (the developer tool reads them to write a command's answer).
#include <gtest/gtest.h>

#include <algorithm>

#include "records/record_samples.hpp"

namespace qm::api::records {
namespace {

using testing::Fill;
using testing::GTestTypes;
using testing::sample;

template <class R>
class ViewRoundTrip : public ::testing::Test {};
TYPED_TEST_SUITE(ViewRoundTrip, typename GTestTypes<AllViews>::type);

TYPED_TEST(ViewRoundTrip, EveryWrittenFormReadsBackTheSameRecord) {
  for (const Fill fill : {Fill::full, Fill::empty}) {
    const TypeParam record = sample<TypeParam>(fill);
    const std::string result = write_result(record);
    auto from_result = read_argument_text<TypeParam>(result);
    ASSERT_TRUE(from_result) << from_result.error().message << "\n" << result;
    EXPECT_EQ(*from_result, record) << result;
    auto from_text = read_text<TypeParam>(write_ordered(record));
    ASSERT_TRUE(from_text) << from_text.error().message;
    EXPECT_EQ(*from_text, record);
    auto value = json::parse(result);
    ASSERT_TRUE(value);
    std::vector<const Value*> pending{&*value};
    while (!pending.empty()) {
      const Value* v = pending.back();
      pending.pop_back();
      // Answers are written with sorted keys, but for records whose answer gives its members in
      // the order of their fields.
      if (v->kind == json::Kind::object && !members_in_field_order<TypeParam>()) {
        EXPECT_TRUE(std::is_sorted(v->keys.begin(), v->keys.end())) << result;
      }
      for (const Value& item : v->items) pending.push_back(&item);
    }
  }
}

}  // namespace
}  // namespace qm::api::records
