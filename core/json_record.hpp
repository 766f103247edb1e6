#pragma once
// Records as JSON: one declaration per record drives both its strict reader and its
// compact writer.
//
// A record type R gets a specialization of `Record<R>` beside its definition:
//
//   template <> struct json::Record<Contact> {
//     static constexpr std::string_view name = "Contact";
//     static constexpr auto fields = std::tuple{json::field("name", &Contact::name),
//                                               json::field("address", &Contact::address)};
//   };
//
// Fields are written in table order. Presence on reading:
//   field(...)               required, unless the member is a std::optional: then null or a
//                            missing key reads as absent (written as null)
//   defaulted(...)           a missing key keeps the member's default (its initializer in R);
//                            null still fails
//   omitted_when_absent(...) an optional member left out of the text when absent
//
// An enumeration E (values 0..n-1 in declaration order) gets `Enum<E>` with its names; a
// type with its own JSON form gets `Codec<T>` with static `read` and `write`. Members may
// be std::string, bool, integers (u8..u64, i8..i64), double (any JSON number on reading;
// a value that is not finite is written as null), core::Instant (RFC 3339 text),
// std::optional, std::vector, enumerations and nested records.
//
// Reading follows the record rules every stored text and settings file shares: keys in any
// order; a key the record lacks is skipped with its whole value, however often it comes; a
// key of the record given twice fails ("duplicate field `k`"); when the object ends the first
// missing required key in field order fails ("missing field `k`"); a record may also be
// given as an array of its values in field order, where only defaulted and left-out fields
// may be missing from its end. The first fault met ends the read.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/time.hpp"

namespace qm::core::json {

// Customization points; the primary templates are empty on purpose.
template <class T>
struct Record {};
template <class E>
struct Enum {};
template <class T>
struct Codec {};

enum class Presence : std::uint8_t { required, optional, defaulted, omitted_when_absent };

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Presence presence;
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector_v = false;
template <class T, class A>
inline constexpr bool is_vector_v<std::vector<T, A>> = true;

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member, is_optional_v<M> ? Presence::optional : Presence::required};
}
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member) {
  return {key, member, Presence::defaulted};
}
template <class R, class M>
constexpr Field<R, std::optional<M>> omitted_when_absent(std::string_view key, std::optional<M> R::*member) {
  return {key, member, Presence::omitted_when_absent};
}

template <class T>
concept RecordType = requires {
  Record<T>::name;
  Record<T>::fields;
};
template <class T>
concept EnumType = requires {
  Enum<T>::names;
};
template <class T>
concept CodecType = requires(T& out, const T& in, const Value& v, const ReadContext& ctx, Writer& w) {
  Codec<T>::read(out, v, ctx);
  Codec<T>::write(w, in);
};

// Times inside stored texts: RFC 3339, written in UTC with "Z".
Status read_instant(Instant& out, const Value& v, const ReadContext& ctx);

// Writes a parsed tree back compactly: members in their order (repeats included), numbers
// in their class, strings escaped as every stored text.
void write_tree(Writer& w, const Value& v);

// A JSON value kept unparsed takes any JSON.
template <>
struct Codec<Value> {
  static Status read(Value& out, const Value& v, const ReadContext&) {
    out = v;
    return {};
  }
  static void write(Writer& w, const Value& v) { write_tree(w, v); }
};

template <class T>
Status read_value(T& out, const Value& v, const ReadContext& ctx);
template <class T>
void write_value(Writer& w, const T& value);

namespace detail {

template <class T>
constexpr std::string_view width_name() {
  constexpr bool is_signed = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return is_signed ? "i8" : "u8";
    case 2:
      return is_signed ? "i16" : "u16";
    case 4:
      return is_signed ? "i32" : "u32";
    default:
      return is_signed ? "i64" : "u64";
  }
}

template <class R>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<R>::fields)>>;

// Calls f(std::integral_constant<size_t, I>) for each field until it returns true.
template <class R, class F>
constexpr bool any_field(F&& f) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (f(std::integral_constant<std::size_t, I>{}) || ...);
  }
  (std::make_index_sequence<field_count<R>>{});
}

template <class R>
std::string struct_text() {
  return "struct " + std::string(Record<R>::name);
}

template <class R>
std::string array_text() {
  const std::size_t n = field_count<R>;
  return struct_text<R>() + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

template <class R>
Status read_record(R& out, const Value& v, const ReadContext& ctx) {
  constexpr auto& fields = Record<R>::fields;
  Status status;
  if (v.kind == Kind::object) {
    std::array<bool, field_count<R>> seen{};
    for (std::size_t m = 0; m < v.items.size() && status; ++m) {
      any_field<R>([&](auto i) {
        const auto& f = std::get<i>(fields);
        if (f.key != v.keys[m]) return false;
        if (seen[i])
          status = std::unexpected(ctx.duplicate_field(f.key, v.key_ends[m]));
        else
          status = read_value(out.*f.member, v.items[m], ctx);
        seen[i] = true;
        return true;
      });
    }
    if (!status) return status;
    any_field<R>([&](auto i) {
      const auto& f = std::get<i>(fields);
      if (seen[i] || f.presence != Presence::required) return false;
      status = std::unexpected(ctx.missing_field(f.key, v));
      return true;
    });
    return status;
  }
  if (v.kind == Kind::array) {
    any_field<R>([&](auto i) {
      const auto& f = std::get<i>(fields);
      if (i < v.items.size())
        status = read_value(out.*f.member, v.items[i], ctx);
      else if (f.presence != Presence::defaulted && f.presence != Presence::omitted_when_absent)
        status = std::unexpected(ctx.invalid_length(i, array_text<R>(), v));
      return !status;
    });
    if (status && v.items.size() > field_count<R>)
      status = std::unexpected(ctx.invalid_length(v.items.size(), "fewer elements in array", v));
    return status;
  }
  return std::unexpected(ctx.invalid_type(v, struct_text<R>()));
}

// The positions of R's fields in ascending byte order of their keys (equal keys in table
// order), worked out when compiling.
template <class R>
constexpr std::array<std::size_t, field_count<R>> key_order() {
  constexpr std::size_t n = field_count<R>;
  std::array<std::string_view, n> keys{};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((keys[I] = std::get<I>(Record<R>::fields).key), ...);
  }
  (std::make_index_sequence<n>{});
  std::array<std::size_t, n> order{};
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  for (std::size_t i = 1; i < n; ++i)  // insertion sort: stable
    for (std::size_t j = i; j > 0 && keys[order[j]] < keys[order[j - 1]]; --j) std::swap(order[j], order[j - 1]);
  return order;
}

// Whether a key is written as it stands: ASCII, nothing escaped.
constexpr bool is_plain_key(std::string_view key) {
  for (const char c : key)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80 || c == '"' || c == '\\')
      return false;
  return true;
}

// The text of field I's key after an earlier member, `,"key":`, made when compiling.
template <class R, std::size_t I>
struct KeyText {
  static constexpr std::string_view key = std::get<I>(Record<R>::fields).key;
  static constexpr std::array<char, key.size() + 4> text = [] {
    std::array<char, key.size() + 4> t{};
    t[0] = ',';
    t[1] = '"';
    for (std::size_t i = 0; i < key.size(); ++i) t[i + 2] = key[i];
    t[key.size() + 2] = '"';
    t[key.size() + 3] = ':';
    return t;
  }();
};

// Field I's key, with its comma and colon in one piece where the key needs no escaping.
template <class R, std::size_t I>
void write_key(Writer& w) {
  if constexpr (is_plain_key(std::get<I>(Record<R>::fields).key)) {
    constexpr auto& text = KeyText<R, I>::text;
    w.key_text(std::string_view(text.data(), text.size()));
  } else {
    w.key(std::get<I>(Record<R>::fields).key);
  }
}

template <class R, std::size_t I>
void write_field(Writer& w, const R& record) {
  const auto& f = std::get<I>(Record<R>::fields);
  const auto& member = record.*f.member;
  if constexpr (is_optional_v<std::remove_cvref_t<decltype(member)>>) {
    if (f.presence == Presence::omitted_when_absent && !member) return;
  }
  write_key<R, I>(w);
  write_value(w, member);
}

// An object of R's fields, each written by `write_one(std::integral_constant<std::size_t, I>{})`:
// in table order, or in key order for a writer that sorts keys, so that it finds them in order
// and moves nothing.
template <class R, class WriteOne>
void write_object(Writer& w, WriteOne&& write_one) {
  if (w.sorts_keys()) {
    w.begin_object_in_key_order();
    static constexpr auto order = key_order<R>();
    [&]<std::size_t... K>(std::index_sequence<K...>) {
      (write_one(std::integral_constant<std::size_t, order[K]>{}), ...);
    }
    (std::make_index_sequence<field_count<R>>{});
  } else {
    w.begin_object();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (write_one(std::integral_constant<std::size_t, I>{}), ...);
    }
    (std::make_index_sequence<field_count<R>>{});
  }
  w.end_object();
}

template <class R>
void write_record(Writer& w, const R& record) {
  write_object<R>(w, [&]<std::size_t I>(std::integral_constant<std::size_t, I>) { write_field<R, I>(w, record); });
}

}  // namespace detail

// Reads `v` into `out`, which should hold its type's defaults (a default-constructed value);
// on failure `out` may be partly filled and should be dropped.
template <class T>
Status read_value(T& out, const Value& v, const ReadContext& ctx) {
  if constexpr (CodecType<T>) {
    return Codec<T>::read(out, v, ctx);
  } else if constexpr (RecordType<T>) {
    return detail::read_record(out, v, ctx);
  } else if constexpr (EnumType<T>) {
    std::size_t index = 0;
    if (auto s = read_enum_index(index, Enum<T>::names, v, ctx); !s) return s;
    out = static_cast<T>(index);
    return {};
  } else if constexpr (is_optional_v<T>) {
    if (v.kind == Kind::null) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (auto s = read_value(inner, v, ctx); !s) return s;
    out = std::move(inner);
    return {};
  } else if constexpr (is_vector_v<T>) {
    if (v.kind != Kind::array) return std::unexpected(ctx.invalid_type(v, "a sequence"));
    T list;
    list.reserve(v.items.size());
    for (const Value& item : v.items) {
      typename T::value_type element{};
      if (auto s = read_value(element, item, ctx); !s) return s;
      list.push_back(std::move(element));
    }
    out = std::move(list);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(out, v, ctx);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(out, v, ctx);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    std::uint64_t n = 0;
    if (auto s = read_unsigned(n, std::numeric_limits<T>::max(), detail::width_name<T>(), v, ctx); !s) return s;
    out = static_cast<T>(n);
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    std::int64_t n = 0;
    auto s =
        read_signed(n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), detail::width_name<T>(), v, ctx);
    if (!s) return s;
    out = static_cast<T>(n);
    return {};
  } else if constexpr (std::is_same_v<T, double>) {
    switch (v.kind) {
      case Kind::floating:
        out = v.floating;
        return {};
      case Kind::unsigned_integer:
        out = static_cast<double>(v.unsigned_integer);
        return {};
      case Kind::negative_integer:
        out = static_cast<double>(v.negative_integer);
        return {};
      default:
        return std::unexpected(ctx.invalid_type(v, "f64"));
    }
  } else if constexpr (std::is_same_v<T, Instant>) {
    return read_instant(out, v, ctx);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

template <class T>
void write_value(Writer& w, const T& value) {
  if constexpr (CodecType<T>) {
    Codec<T>::write(w, value);
  } else if constexpr (RecordType<T>) {
    detail::write_record(w, value);
  } else if constexpr (EnumType<T>) {
    w.string(Enum<T>::names[static_cast<std::size_t>(value)]);
  } else if constexpr (is_optional_v<T>) {
    if (value)
      write_value(w, *value);
    else
      w.null();
  } else if constexpr (is_vector_v<T>) {
    w.begin_array();
    for (const auto& item : value) write_value(w, static_cast<const typename T::value_type&>(item));
    w.end_array();
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.unsigned_integer(value);
  } else if constexpr (std::is_integral_v<T>) {
    w.signed_integer(value);
  } else if constexpr (std::is_same_v<T, double>) {
    // JSON has no form for infinities and NaN.
    if (std::isfinite(value))
      w.floating(value);
    else
      w.null();
  } else if constexpr (std::is_same_v<T, Instant>) {
    w.string(format_rfc3339(value));
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

// Reads a whole text as one T. Faults in the value are reported before trailing characters
// after it, the order in which a reader going front to back meets them.
template <class T>
Result<T> read_json(std::string_view text, const ParseLimits& limits = {}) {
  std::optional<JsonError> trailing;
  auto tree = parse(text, limits, &trailing);
  if (!tree) return std::unexpected(std::move(tree.error()));
  T out{};
  if (auto s = read_value(out, *tree, ReadContext(text)); !s) return std::unexpected(std::move(s.error()));
  if (trailing) return std::unexpected(std::move(*trailing));
  return out;
}

// Reads a tree that was not read from text (its messages carry no position).
template <class T>
Result<T> read_tree(const Value& v) {
  T out{};
  if (auto s = read_value(out, v, ReadContext()); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// Reads a tree that is dropped after the read, moving its large strings out (see
// ReadContext::taking_strings); messages carry no position.
template <class T>
Result<T> take_tree(Value& v) {
  T out{};
  if (auto s = read_value(out, v, ReadContext::taking_strings()); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// The compact text of `value`.
template <class T>
std::string write_json(const T& value) {
  Writer w;
  write_value(w, value);
  return w.take();
}

}  // namespace qm::core::json

// Reading and writing a record compiles its whole field table, and every record inside it; a
// record that many files read or write is compiled once. Its header says, inside
// namespace qm::core::json after the record's table, QM_JSON_EXTERN(T); one source file of its
// folder says QM_JSON_INSTANTIATE(T) in the same namespace. Every other file calls that copy.
#define QM_JSON_EXTERN(T)                                                  \
  extern template Status read_value<T>(T&, const Value&, const ReadContext&); \
  extern template void write_value<T>(Writer&, const T&)
#define QM_JSON_INSTANTIATE(T)                                      \
  template Status read_value<T>(T&, const Value&, const ReadContext&); \
  template void write_value<T>(Writer&, const T&)
