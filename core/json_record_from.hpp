#pragma once
// Records written, or built, from values that are not held in one.
//
// A source gives each field's value of a record R when asked with the field's tag
// (`FieldOf<&R::member>`). `write_record_from<R>` writes those values with R's keys, order and
// presence from its declaration (json_record.hpp), exactly as R itself would be written, and
// `make_record_from<R>` builds the R that writes the same text. A source lacking a field of R
// does not compile, so the record and the text written straight from a source cannot drift
// apart. A value given for a member of type M may be:
//   - an M (or a reference to one), written as M is;
//   - for a std::string, anything that converts to std::string_view;
//   - for a std::optional<T>, a std::optional or a pointer (empty: absent), or a value for T
//     (present);
//   - for a nested record, `RecordFrom{source}` of that record's own source;
//   - for a std::vector<T>, `ListFrom{each}`, where `each(f)` calls f with a value for T for
//     every item in order.

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/json_record.hpp"

namespace qm::core::json {

// Names one field of a record by its member.
template <auto Member>
struct FieldOf {};

// A nested record's value given by its own source.
template <class Source>
struct RecordFrom {
  Source source;
};
template <class Source>
RecordFrom(Source) -> RecordFrom<Source>;

// A list's value: `each(f)` calls f with each item's value in order.
template <class Each>
struct ListFrom {
  Each each;
};
template <class Each>
ListFrom(Each) -> ListFrom<Each>;

namespace detail {

template <class T>
inline constexpr bool is_record_from_v = false;
template <class S>
inline constexpr bool is_record_from_v<RecordFrom<S>> = true;
template <class T>
inline constexpr bool is_list_from_v = false;
template <class E>
inline constexpr bool is_list_from_v<ListFrom<E>> = true;
template <class T>
inline constexpr bool is_nullable_v = is_optional_v<T> || std::is_pointer_v<T>;

template <class R, std::size_t I>
inline constexpr auto member_of = std::get<I>(Record<R>::fields).member;
template <class R, std::size_t I>
using member_type_t = std::remove_cvref_t<decltype(std::declval<R&>().*member_of<R, I>)>;

// The value `source` gives for field I of R.
template <class R, std::size_t I, class Source>
decltype(auto) source_value(const Source& source) {
  static_assert(std::is_invocable_v<const Source&, FieldOf<member_of<R, I>>>,
                "the source gives no value for one of the record's fields");
  return source(FieldOf<member_of<R, I>>{});
}

template <class M, class V>
void write_given(Writer& w, const V& v);

template <class R, std::size_t I, class Source>
void write_field_from(Writer& w, const Source& source) {
  decltype(auto) v = source_value<R, I>(source);
  using V = std::remove_cvref_t<decltype(v)>;
  if constexpr (std::get<I>(Record<R>::fields).presence == Presence::omitted_when_absent && is_nullable_v<V>) {
    if (!v) return;
  }
  write_key<R, I>(w);
  write_given<member_type_t<R, I>>(w, v);
}

// The fields in the order write_record writes them.
template <class R, class Source>
void write_from(Writer& w, const Source& source) {
  write_object<R>(w, [&]<std::size_t I>(std::integral_constant<std::size_t, I>) { write_field_from<R, I>(w, source); });
}

template <class M, class V>
void write_given(Writer& w, const V& v) {
  if constexpr (std::is_same_v<V, M>) {
    write_value(w, v);
  } else if constexpr (is_optional_v<M>) {
    if constexpr (is_nullable_v<V>) {
      if (v)
        write_given<typename M::value_type>(w, *v);
      else
        w.null();
    } else {
      write_given<typename M::value_type>(w, v);
    }
  } else if constexpr (std::is_same_v<M, std::string> && std::is_convertible_v<const V&, std::string_view>) {
    w.string(std::string_view(v));
  } else if constexpr (RecordType<M> && is_record_from_v<V>) {
    detail::write_from<M>(w, v.source);
  } else if constexpr (is_vector_v<M> && is_list_from_v<V>) {
    w.begin_array();
    v.each([&](const auto& item) { write_given<typename M::value_type>(w, item); });
    w.end_array();
  } else {
    static_assert(sizeof(V) == 0, "the value given does not fit the member's type");
  }
}

template <class M, class V>
void assign_given(M& out, const V& v);

template <class R, class Source>
R build_from(const Source& source) {
  R out{};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (detail::assign_given(out.*member_of<R, I>, source_value<R, I>(source)), ...);
  }
  (std::make_index_sequence<field_count<R>>{});
  return out;
}

template <class M, class V>
void assign_given(M& out, const V& v) {
  if constexpr (std::is_same_v<V, M>) {
    out = v;
  } else if constexpr (is_optional_v<M>) {
    if constexpr (is_nullable_v<V>) {
      if (!v) {
        out.reset();
        return;
      }
      assign_given(out.emplace(), *v);
    } else {
      assign_given(out.emplace(), v);
    }
  } else if constexpr (std::is_same_v<M, std::string> && std::is_convertible_v<const V&, std::string_view>) {
    out.assign(std::string_view(v));
  } else if constexpr (RecordType<M> && is_record_from_v<V>) {
    out = detail::build_from<M>(v.source);
  } else if constexpr (is_vector_v<M> && is_list_from_v<V>) {
    out.clear();
    v.each([&](const auto& item) { assign_given(out.emplace_back(), item); });
  } else {
    static_assert(sizeof(V) == 0, "the value given does not fit the member's type");
  }
}

}  // namespace detail

// Writes the record R whose field values `source` gives: the same text as write_value of
// make_record_from<R>(source), without building it.
template <class R, class Source>
void write_record_from(Writer& w, const Source& source) {
  detail::write_from<R>(w, source);
}

// The R whose field values `source` gives.
template <class R, class Source>
R make_record_from(const Source& source) {
  return detail::build_from<R>(source);
}

}  // namespace qm::core::json
