// Every record of the catalog, filled two ways (every field given with values at the edges
// of its type, and every field at its emptiest), reads back equal from each written form: as
// a command result (keys sorted), in declaration order from text, and as an array.
#include <gtest/gtest.h>

#include <limits>

#include "api/records/catalog.hpp"

namespace qm::api::records {
namespace {

enum class Fill { full, empty };

template <class T>
T sample(Fill fill);

template <class R>
R sample_record(Fill fill) {
  R out{};
  std::apply([&](const auto&... f) { ((out.*f.member = sample<std::remove_cvref_t<decltype(out.*f.member)>>(fill)), ...); },
             json::Record<R>::fields);
  return out;
}

template <class T>
T sample(Fill fill) {
  if constexpr (json::RecordType<T>) {
    return sample_record<T>(fill);
  } else if constexpr (TaggedType<T>) {
    // Full: the last variant that carries a text; empty: the first variant.
    T out{};
    const auto& variants = Tagged<T>::variants;
    if (fill == Fill::full) {
      for (std::size_t i = 0; i < variants.size(); ++i)
        if (!variants[i].field.empty()) out.kind = static_cast<decltype(out.kind)>(i);
      out.id = "a1/Inbox \xE2\x9C\x93";
    }
    return out;
  } else if constexpr (UnionType<T>) {
    // Full: the last value, its members filled; empty: the first value.
    constexpr std::size_t last = std::variant_size_v<T> - 1;
    if (fill == Fill::full) return T(std::in_place_index<last>, sample<std::variant_alternative_t<last, T>>(fill));
    return T(std::in_place_index<0>, sample<std::variant_alternative_t<0, T>>(fill));
  } else if constexpr (json::EnumType<T>) {
    return static_cast<T>(fill == Fill::full ? json::Enum<T>::names.size() - 1 : 0);
  } else if constexpr (json::is_optional_v<T>) {
    if (fill == Fill::empty) return std::nullopt;
    return sample<typename T::value_type>(fill);
  } else if constexpr (json::is_vector_v<T>) {
    if (fill == Fill::empty) return {};
    return T{sample<typename T::value_type>(Fill::full), sample<typename T::value_type>(Fill::empty)};
  } else if constexpr (std::is_same_v<T, std::string>) {
    using namespace std::string_literals;
    return fill == Fill::full ? "quote \" back \\ tab \t nul \0 \xC3\xA9 \xF0\x9F\x93\xA7"s : ""s;
  } else if constexpr (std::is_same_v<T, bool>) {
    return fill == Fill::full;
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return fill == Fill::full ? std::numeric_limits<T>::max() : 0;
  } else if constexpr (std::is_integral_v<T>) {
    return fill == Fill::full ? std::numeric_limits<T>::min() : -1;
  } else if constexpr (std::is_same_v<T, double>) {
    return fill == Fill::full ? -2.5e-7 : 0.0;
  } else {
    static_assert(sizeof(T) == 0, "no sample for this type");
  }
}

// The array form of a record: its fields' values in declaration order.
template <class R>
std::string array_form(const R& record) {
  json::Writer w;
  w.begin_array();
  std::apply([&](const auto&... f) { (json::write_value(w, record.*f.member), ...); }, json::Record<R>::fields);
  w.end_array();
  return w.take();
}

template <class R>
class RoundTrip : public ::testing::Test {};

template <class List>
struct GTestTypes;
template <class... T>
struct GTestTypes<TypeList<T...>> {
  using type = ::testing::Types<T...>;
};
TYPED_TEST_SUITE(RoundTrip, typename GTestTypes<AllRecords>::type);

// The result records and the tagged enumerations whose values carry members read back the
// same way (the developer tool reads them to write a command's answer).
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
      if (v->kind == json::Kind::object) EXPECT_TRUE(std::is_sorted(v->keys.begin(), v->keys.end())) << result;
      for (const Value& item : v->items) pending.push_back(&item);
    }
  }
}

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
  EXPECT_EQ(names.size(), 77u + 56u + 5u + 5u + 24u);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  EXPECT_EQ(find_in_catalog("ComposeDraft")->kind, "record");
  EXPECT_EQ(find_in_catalog("Mailbox")->kind, "tagged enumeration");
  EXPECT_EQ(find_in_catalog("ProviderKind")->kind, "unit enumeration");
  EXPECT_EQ(find_in_catalog("Nothing"), nullptr);
}

}  // namespace
}  // namespace qm::api::records
