#pragma once
// For the tests of this folder: every record filled two ways (every field given with values
// at the edges of its type, and every field at its emptiest), its array form, and the type
// lists of the catalog as GoogleTest type lists.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>

#include "records/catalog.hpp"

namespace qm::api::records::testing {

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
  } else if constexpr (std::is_same_v<T, SyncState>) {
    // Full: the last state, which carries a text; empty: idle.
    return fill == Fill::full ? SyncState::needs_sign_in("a1/Inbox \xE2\x9C\x93") : SyncState::idle();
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

template <class List>
struct GTestTypes;
template <class... T>
struct GTestTypes<TypeList<T...>> {
  using type = ::testing::Types<T...>;
};


}  // namespace qm::api::records::testing
