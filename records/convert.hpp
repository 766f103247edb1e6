#pragma once
// Command records as JSON, on the strict reader and record table of core/json_record.hpp.
//
// Every command reads one JSON argument value into its argument record and answers with one
// result record written back as JSON. A record is declared once, beside its struct, as a
// `core::json::Record<R>` (fields in declaration order, which is also the order of the array
// form); the presence words map onto that table as follows:
//
//   required           field(key, &R::m)         m not a std::optional
//   optional           field(key, &R::m)         m a std::optional: null or a missing key give
//                                                none; the array form still needs the element
//   may be left out    defaulted(key, &R::m)     a missing key or a short array keep m's
//                                                initializer; null gives none when m is a
//                                                std::optional, and is refused otherwise
//
// Unit enumerations are `core::json::Enum<E>` (a name, or an object of one key, the name,
// whose value is null). Tagged enumerations, whose values may carry a text, are declared
// here with `Tagged<E>`.
//
// Two ways of reading:
//   - an argument value (read_argument, read_argument_text): the value as the command entry
//     hands it over, whose objects hold each key once in ascending byte order of the keys, so
//     of two faulty members the one whose key sorts first is reported and no key is ever
//     reported twice; messages carry no position;
//   - a record straight from JSON text (read_text): members in text order, a field's key
//     given twice fails with "duplicate field `k`", and every message ends with
//     " at line L column C".
// The first fault met ends a read and nothing partly read is returned.
//
// Two ways of writing: a command result (write_result) lists every object's keys in
// ascending byte order, but for the few results whose members have a fixed order (their Record
// says members_in_field_order); a settings file (write_ordered, indent) keeps the record's
// field order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/json_record.hpp"

namespace qm::api::records {

namespace json = core::json;
using json::JsonError;
using json::Result;
using json::Status;
using json::Value;

// One variant of a tagged enumeration.
struct Variant {
  std::string_view name;   // the value of "kind": "move"
  std::string_view type;   // its type name in messages: "Move"
  std::string_view field;  // the key of the one text it carries ("folderId"); empty for none
};

// A tagged enumeration E is a struct with `kind`, an enumeration whose values are the
// positions of `Tagged<E>::variants`, and `id`, the text a carrying variant holds (empty
// otherwise). `Tagged<E>` gives its name for messages and its variants in declaration order.
template <class E>
struct Tagged {};

template <class E>
concept TaggedType = requires(E e) {
  Tagged<E>::name;
  Tagged<E>::variants;
  e.kind;
  e.id;
};

// A tagged enumeration whose values carry members of their own (of any type): a
// std::variant of records, one alternative per value in declaration order. `Union<V>` gives
// its name for messages, its tag key ("kind", or "state" for the records that name it so) and the
// values' names. A value without members of its own is `Unit<I>` (I its position, so that
// every alternative has a type of its own).
//
// Written as one object: the tag first, holding the value's name, then the alternative's
// members in field order. Read like a Tagged value: from an object whose tag stands anywhere
// among the keys (the other keys are the alternative's, unknown ones skipped), or from an
// array holding the tag and then the alternative's members in order.
template <class V>
struct Union {};

template <class V>
concept UnionType = requires {
  Union<V>::name;
  Union<V>::tag;
  Union<V>::names;
};

template <std::size_t I>
struct Unit {
  friend bool operator==(const Unit&, const Unit&) = default;
};

namespace detail {
// The tag key of every tagged enumeration.
inline constexpr std::string_view tag_key = "kind";

// Reads a tagged value into the variant's position and its text.
Status read_tagged(std::size_t& kind, std::string& id, const Value& v, const json::ReadContext& ctx,
                   std::string_view enum_name, std::span<const Variant> variants);
void write_tagged(json::Writer& w, std::size_t kind, std::string_view id, std::span<const Variant> variants);

// The position of a union's tag among `names`, read from an object (a repeated tag fails) or
// from the first element of an array; `rest` is then the array's remaining elements.
Status read_union_tag(std::size_t& index, Value& rest, const Value& v, const json::ReadContext& ctx,
                      std::string_view tag, std::string_view union_name, std::span<const std::string_view> names);
}  // namespace detail

// Limits on an argument text as the command entry receives it. The largest legitimate
// argument is a file being attached (at most 25,000,000 bytes, as base64 about 33 MB).
struct ArgumentLimits {
  std::size_t max_bytes = 64 * 1024 * 1024;
  std::size_t max_depth = 128;
};

// Parses an argument text into the value a command reads: every object with one member per
// key (the last of a repeated key, as a JSON map keeps it) in ascending byte order of the
// keys. A text over the size limit fails before it is parsed. With `keep_repeated`, a key
// given twice stays twice (its members side by side, in text order), so that the reader of a
// record that refuses repeated keys meets both and refuses the argument.
Result<Value> parse_argument(std::string_view text, const ArgumentLimits& limits = {}, bool keep_repeated = false);

// `value` in the form an argument value takes (see parse_argument), at every depth.
Value argument_value(Value value, bool keep_repeated = false);

// Records whose argument refuses a key given twice, as their settings file does: the
// desktop switches ("a key given twice makes the whole value unreadable"). Every other
// argument keeps the last of a repeated key.
template <class R>
inline constexpr bool refuses_repeated_keys = false;

// Reads an argument value (already in argument form) as R.
template <class R>
Result<R> read_argument(const Value& value) {
  return json::read_tree<R>(value);
}

// As read_argument, for a value dropped after the read: its large strings are moved into the
// record rather than copied.
template <class R>
Result<R> take_argument(Value& value) {
  return json::take_tree<R>(value);
}

// parse_argument (keeping repeated keys for a record that refuses them), then read_argument.
template <class R>
Result<R> read_argument_text(std::string_view text, const ArgumentLimits& limits = {}) {
  auto value = parse_argument(text, limits, refuses_repeated_keys<R>);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_argument<R>(*value);
}

// The argument of a command that takes none: null passes, anything else is refused as
// expecting "unit".
Status read_no_argument(const Value& value);

// Reads R straight from JSON text: text order, repeated fields refused, positions.
template <class R>
Result<R> read_text(std::string_view text, const json::ParseLimits& limits = {}) {
  return json::read_json<R>(text, limits);
}

// Whether a result record is written with its members in the order of its fields, at every
// depth, where its answer's order is fixed member by member: its Record says
// `members_in_field_order`.
template <class T>
constexpr bool members_in_field_order() {
  if constexpr (json::RecordType<T>) {
    if constexpr (requires { json::Record<T>::members_in_field_order; }) return json::Record<T>::members_in_field_order;
  }
  return false;
}

// The compact text of a command result: every object's keys in ascending byte order, but for a
// record written in field order.
template <class T>
std::string write_result(const T& value) {
  if constexpr (members_in_field_order<T>()) return json::write_json(value);
  json::Writer w(json::Writer::KeyOrder::sorted);
  json::write_value(w, value);
  return w.take();
}

// The compact text of a record in its fields' declaration order.
template <class T>
std::string write_ordered(const T& value) {
  return json::write_json(value);
}

// A compact JSON text laid out as a settings file: "{" on the first line, each member or
// element on a line of its own indented by two blanks per level, `"key": value`, "," at the
// end of a line between members, the closing bracket on its own line at the enclosing level,
// "[]" and "{}" for empty ones, no line break after the last bracket.
std::string indent(std::string_view compact);

}  // namespace qm::api::records

namespace qm::core::json {

template <std::size_t I>
struct Record<qm::api::records::Unit<I>> {
  static constexpr std::string_view name = "Unit";
  static constexpr auto fields = std::tuple{};
};

template <qm::api::records::UnionType V>
struct Codec<V> {
  using U = qm::api::records::Union<V>;
  static Status read(V& out, const Value& v, const ReadContext& ctx) {
    std::size_t index = 0;
    Value rest;
    if (auto s = qm::api::records::detail::read_union_tag(index, rest, v, ctx, U::tag, U::name, U::names); !s)
      return s;
    const Value& members = v.kind == Kind::array ? rest : v;
    Status status;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((I == index ? (status = read_alternative<I>(out, members, ctx), true) : false) || ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
    return status;
  }
  static void write(Writer& w, const V& value) {
    w.begin_object();
    w.key(U::tag);
    w.string(U::names[value.index()]);
    std::visit(
        [&](const auto& alternative) {
          using A = std::remove_cvref_t<decltype(alternative)>;
          std::apply(
              [&](const auto&... f) {
                ((w.key(f.key), write_value(w, alternative.*f.member)), ...);
              },
              Record<A>::fields);
        },
        value);
    w.end_object();
  }

 private:
  template <std::size_t I>
  static Status read_alternative(V& out, const Value& members, const ReadContext& ctx) {
    std::variant_alternative_t<I, V> alternative{};
    if (auto s = read_value(alternative, members, ctx); !s) return s;
    out.template emplace<I>(std::move(alternative));
    return {};
  }
};

// Tagged enumerations read and write through the record table's codec point.
template <qm::api::records::TaggedType E>
struct Codec<E> {
  using T = qm::api::records::Tagged<E>;
  static Status read(E& out, const Value& v, const ReadContext& ctx) {
    std::size_t kind = 0;
    std::string id;
    if (auto s = qm::api::records::detail::read_tagged(kind, id, v, ctx, T::name, T::variants); !s) return s;
    out.kind = static_cast<decltype(out.kind)>(kind);
    out.id = std::move(id);
    return {};
  }
  static void write(Writer& w, const E& value) {
    qm::api::records::detail::write_tagged(w, static_cast<std::size_t>(value.kind), value.id, T::variants);
  }
};

}  // namespace qm::core::json
