// Every record of the catalog, filled two ways (every field given with values at the edges
// of its type, and every field at its emptiest), reads back equal from each written form: as
// a command result (keys sorted), in declaration order from text, and as an array.
#include <gtest/gtest.h>

#include <limits>

#include "records/catalog.hpp"
#include "records/record_samples.hpp"
#include "core/json_plain_writer.hpp"

namespace qm::api::records {
namespace {

using testing::array_form;
using testing::Fill;
using testing::GTestTypes;
using testing::sample;

template <class R>
class RoundTrip : public ::testing::Test {};

TYPED_TEST_SUITE(RoundTrip, typename GTestTypes<AllRecords>::type);

TYPED_TEST(RoundTrip, EveryWrittenFormReadsBackTheSameRecord) {
  for (const Fill fill : {Fill::full, Fill::empty}) {
    const TypeParam record = sample<TypeParam>(fill);
    const std::string result = write_result(record);
    auto from_result = read_argument_text<TypeParam>(result);
    ASSERT_TRUE(from_result) << from_result.error().message << "\n" << result;
    EXPECT_EQ(*from_result, record) << result;
    EXPECT_EQ(write_result(*from_result), result);

    const std::string ordered = write_ordered(record);
    auto from_text = read_text<TypeParam>(ordered);
    ASSERT_TRUE(from_text) << from_text.error().message << "\n" << ordered;
    EXPECT_EQ(*from_text, record);

    const std::string array = array_form(record);
    auto from_array = read_argument_text<TypeParam>(array);
    ASSERT_TRUE(from_array) << from_array.error().message << "\n" << array;
    EXPECT_EQ(*from_array, record);
  }
}

// A result writes each record's fields in key order straight away; the text is the one the
// plain writer gives by writing the fields as declared and sorting every object when it closes.
TYPED_TEST(RoundTrip, ResultTextIsThePlainWritersSortedText) {
  for (const Fill fill : {Fill::full, Fill::empty}) {
    const TypeParam record = sample<TypeParam>(fill);
    auto tree = json::parse(write_ordered(record));
    ASSERT_TRUE(tree) << tree.error().message;
    json::testing::PlainWriter plain(json::Writer::KeyOrder::sorted);
    json::testing::plain_write_tree(plain, *tree);
    EXPECT_EQ(write_result(record), plain.text());
  }
}

// The written key order of a result is byte order at every depth.
TYPED_TEST(RoundTrip, ResultsListEveryObjectsKeysInByteOrder) {
  const std::string result = write_result(sample<TypeParam>(Fill::full));
  auto value = json::parse(result);
  ASSERT_TRUE(value) << value.error().message;
  std::vector<const Value*> pending{&*value};
  while (!pending.empty()) {
    const Value* v = pending.back();
    pending.pop_back();
    if (v->kind == json::Kind::object) {
      EXPECT_TRUE(std::is_sorted(v->keys.begin(), v->keys.end())) << result;
    }
    for (const Value& item : v->items) pending.push_back(&item);
  }
}

TEST(Catalog, NamesEveryRecordAndEnumerationOnce) {
  std::vector<std::string_view> names;
  for (const auto& entry : catalog()) names.push_back(entry.name);
  EXPECT_EQ(names.size(), 77u + 56u + 5u + 5u + 25u);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  EXPECT_EQ(find_in_catalog("ComposeDraft")->kind, "record");
  EXPECT_EQ(find_in_catalog("Mailbox")->kind, "tagged enumeration");
  EXPECT_EQ(find_in_catalog("ProviderKind")->kind, "unit enumeration");
  EXPECT_EQ(find_in_catalog("Nothing"), nullptr);
}

}  // namespace
}  // namespace qm::api::records
