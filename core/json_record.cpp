/*
 * Reads an instant from a string value, and writes a parsed tree back by walking it depth first,
 * with one writer call for a scalar and a begin and end call around an array's or object's
 * contents.
 */
#include "core/json_record.hpp"

namespace qm::core::json {

Status read_instant(Instant& out, const Value& v, const ReadContext& ctx) {
  static constexpr std::string_view expecting = "an RFC 3339 date and time";
  if (v.kind != Kind::string) return std::unexpected(ctx.invalid_type(v, expecting));
  // A bare local time, a date alone and an instant outside the supported range all fail here.
  auto at = parse_rfc3339(v.string);
  if (!at) return std::unexpected(ctx.invalid_value(v, expecting));
  // Assigned only after both checks have passed, so a failed read leaves the caller's value as it
  // was.
  out = *at;
  return {};
}

void write_tree(Writer& w, const Value& v) {
  switch (v.kind) {
    case Kind::null:
      w.null();
      return;
    case Kind::boolean:
      w.boolean(v.boolean);
      return;
    case Kind::unsigned_integer:
      w.unsigned_integer(v.unsigned_integer);
      return;
    case Kind::negative_integer:
      w.signed_integer(v.negative_integer);
      return;
    case Kind::floating:
      w.floating(v.floating);
      return;
    case Kind::string:
      w.string(v.string);
      return;
    case Kind::array:
      w.begin_array();
      for (const Value& item : v.items) write_tree(w, item);
      w.end_array();
      return;
    case Kind::object:
      w.begin_object();
      // One index pairs each key with its value, so a tree built by hand must fill `keys` and
      // `items` to the same length.
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        w.key(v.keys[i]);
        write_tree(w, v.items[i]);
      }
      w.end_object();
      return;
  }
}

}  // namespace qm::core::json
