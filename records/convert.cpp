/*
 * Turns tagged JSON values into a variant's position and back, and brings command arguments into
 * the form their readers expect. For an argument, parse_argument checks the size, parses, and
 * hands the tree to argument_value, which sorts the keys at every depth. The tagged readers then
 * work on such a tree or on one straight from text, and return at the first fault, so their
 * outputs count only on success. Separately, indent lays out compact text for a settings file.
 */
#include "records/convert.hpp"

#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>

namespace qm::api::records {

namespace detail {

namespace {

// The views point into the variant table, and keep its order for the message.
std::vector<std::string_view> variant_names(std::span<const Variant> variants) {
  std::vector<std::string_view> names;
  names.reserve(variants.size());
  for (const Variant& variant : variants) names.push_back(variant.name);
  return names;
}

// The tag, whether it stands in an object or first in an array: a string naming a variant.
Status read_tag(std::size_t& out, const Value& tag, const json::ReadContext& ctx, std::span<const Variant> variants) {
  if (tag.kind != json::Kind::string) return std::unexpected(ctx.invalid_type(tag, "variant identifier"));
  for (std::size_t i = 0; i < variants.size(); ++i) {
    // Exact match, case included; the position found is what callers store as the kind.
    if (variants[i].name == tag.string) {
      out = i;
      return {};
    }
  }
  const auto names = variant_names(variants);
  return std::unexpected(ctx.unknown_variant(tag.string, names, tag.end));
}

}  // namespace

// The tag is found and checked before any other member is looked at, so a fault of the tag
// comes first, then a missing tag, then the carried field's faults. In an argument value
// keys are unique; read from text, a repeated "kind" or carried key fails where it is met.
Status read_tagged(std::size_t& kind, std::string& id, const Value& v, const json::ReadContext& ctx,
                   std::string_view enum_name, std::span<const Variant> variants) {
  if (v.kind == json::Kind::object) {
    bool have_tag = false;
    for (std::size_t m = 0; m < v.items.size(); ++m) {
      if (v.keys[m] != tag_key) continue;
      // The loop goes on after the tag is found just to meet a repeat.
      if (have_tag) return std::unexpected(ctx.duplicate_field(tag_key, v.key_ends[m]));
      if (auto s = read_tag(kind, v.items[m], ctx, variants); !s) return s;
      have_tag = true;
    }
    if (!have_tag) return std::unexpected(ctx.missing_field(tag_key, v));
    const Variant& variant = variants[kind];
    // Clears any earlier text, so a plain variant ends with an empty id.
    id.clear();
    if (variant.field.empty()) return {};  // a plain variant ignores every other member
    bool have_field = false;
    // A second pass, since the tag decides which key to look for and may stand after it:
    // {"folderId":"f","kind":"move"} reads the same as with the tag first.
    for (std::size_t m = 0; m < v.items.size(); ++m) {
      if (v.keys[m] != variant.field) continue;
      if (have_field) return std::unexpected(ctx.duplicate_field(variant.field, v.key_ends[m]));
      if (auto s = json::read_string(id, v.items[m], ctx); !s) return s;
      have_field = true;
    }
    if (!have_field) return std::unexpected(ctx.missing_field(variant.field, v));
    return {};
  }
  if (v.kind == json::Kind::array) {
    // An empty array is reported as a missing tag, not as a wrong length.
    if (v.items.empty()) return std::unexpected(ctx.missing_field(tag_key, v));
    if (auto s = read_tag(kind, v.items[0], ctx, variants); !s) return s;
    const Variant& variant = variants[kind];
    // Cannot wrap, as the array has at least the tag. The lengths reported below leave the tag
    // out.
    const std::size_t rest = v.items.size() - 1;
    id.clear();
    if (variant.field.empty()) {
      if (rest > 0) return std::unexpected(ctx.invalid_length(rest, "0 elements in sequence", v));
      return {};
    }
    if (rest == 0) {
      std::string expecting = "struct variant ";
      expecting += enum_name;
      expecting += "::";
      expecting += variant.type;
      expecting += " with 1 element";
      return std::unexpected(ctx.invalid_length(0, expecting, v));
    }
    // The text is read before the surplus is counted, so in ["move",5,6] the fault reported is the
    // 5, not the length.
    if (auto s = json::read_string(id, v.items[1], ctx); !s) return s;
    if (rest > 1) return std::unexpected(ctx.invalid_length(rest, "1 element in sequence", v));
    return {};
  }
  std::string expecting = "internally tagged enum ";
  expecting += enum_name;
  return std::unexpected(ctx.invalid_type(v, expecting));
}

// `kind` must be a position within `variants`; it is used as an index as it stands.
void write_tagged(json::Writer& w, std::size_t kind, std::string_view id, std::span<const Variant> variants) {
  const Variant& variant = variants[kind];
  w.begin_object();
  w.key(tag_key);
  w.string(variant.name);
  if (!variant.field.empty()) {
    w.key(variant.field);
    w.string(id);
  }
  w.end_object();
}

Status read_union_tag(std::size_t& index, Value& rest, const Value& v, const json::ReadContext& ctx,
                      std::string_view tag, std::string_view union_name, std::span<const std::string_view> names) {
  auto read_name = [&](const Value& found) -> Status {
    if (found.kind != json::Kind::string) return std::unexpected(ctx.invalid_type(found, "variant identifier"));
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == found.string) {
        index = i;
        return {};
      }
    }
    return std::unexpected(ctx.unknown_variant(found.string, names, found.end));
  };
  if (v.kind == json::Kind::object) {
    bool have_tag = false;
    for (std::size_t m = 0; m < v.items.size(); ++m) {
      if (v.keys[m] != tag) continue;
      if (have_tag) return std::unexpected(ctx.duplicate_field(tag, v.key_ends[m]));
      if (auto s = read_name(v.items[m]); !s) return s;
      have_tag = true;
    }
    if (!have_tag) return std::unexpected(ctx.missing_field(tag, v));
    // `rest` stays untouched for an object: the caller reads the alternative's members from `v`
    // itself, tag included.
    return {};
  }
  if (v.kind == json::Kind::array) {
    if (v.items.empty()) return std::unexpected(ctx.missing_field(tag, v));
    if (auto s = read_name(v.items[0]); !s) return s;
    // `v` is const, so the array is copied and the tag dropped from the copy; ["x",1,2] leaves
    // [1,2], whose first element lines up with the alternative's first field.
    rest = v;
    rest.items.erase(rest.items.begin());
    return {};
  }
  std::string expecting = "internally tagged enum ";
  expecting += union_name;
  return std::unexpected(ctx.invalid_type(v, expecting));
}

}  // namespace detail

Value argument_value(Value value, bool keep_repeated) {
  // Children first, each moved out and back, so nested objects are in order before this one is.
  for (Value& item : value.items) item = argument_value(std::move(item), keep_repeated);
  // Arrays keep their element order, and an object of fewer than two members is already sorted.
  if (value.kind != json::Kind::object || value.items.size() < 2) return value;
  const std::size_t n = value.items.size();
  // Positions are sorted instead of members, because items, keys and key_ends are parallel and
  // must move together. For {"b":1,"a":2,"b":3} the order is 1, 0, 2, which gives a:2, b:3, or
  // a:2, b:1, b:3 when repeats are kept.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return value.keys[a] < value.keys[b]; });
  std::vector<Value> items;
  std::vector<std::string> keys;
  std::vector<std::size_t> key_ends;
  items.reserve(n);
  keys.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = order[k];
    // Of equal keys the stable sort keeps text order, so the last one is the one kept.
    if (!keep_repeated && k + 1 < n && value.keys[order[k + 1]] == value.keys[i]) continue;
    // Moving is fine here because the comparison above looks ahead, at a key not yet moved from.
    items.push_back(std::move(value.items[i]));
    keys.push_back(std::move(value.keys[i]));
    // key_ends may be shorter than keys, so a missing entry is passed over.
    if (i < value.key_ends.size()) key_ends.push_back(value.key_ends[i]);
  }
  value.items = std::move(items);
  value.keys = std::move(keys);
  value.key_ends = std::move(key_ends);
  return value;
}

Result<Value> parse_argument(std::string_view text, const ArgumentLimits& limits, bool keep_repeated) {
  // A text of exactly max_bytes still passes.
  if (text.size() > limits.max_bytes) {
    return std::unexpected(JsonError{json::ErrorKind::syntax, "argument too large: " + std::to_string(text.size()) +
                                                                  " bytes, at most " +
                                                                  std::to_string(limits.max_bytes)});
  }
  // argument_value recurses once per nesting level, so raising max_depth deepens that recursion
  // too.
  auto parsed = json::parse(text, json::ParseLimits{limits.max_depth});
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return argument_value(std::move(*parsed), keep_repeated);
}

Status read_no_argument(const Value& value) {
  // An empty object or array does not count as no argument.
  if (value.kind == json::Kind::null) return {};
  return std::unexpected(json::ReadContext().invalid_type(value, "unit"));
}

// Expects compact text: blanks outside strings would be copied on top of those added here.
// {"a":[1],"b":{}} puts 1 on its own line four blanks in, and keeps {} together.
std::string indent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 4);
  std::size_t depth = 0;
  auto new_line = [&] {
    out += '\n';
    out.append(depth * 2, ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      // Taking a string in one piece keeps its brackets, commas and colons from being laid out as
      // structure. A backslash skips two characters, so an escaped quote does not end it.
      case '"': {
        // Copy the whole string, escapes included.
        const std::size_t start = i++;
        while (i < compact.size() && compact[i] != '"') i += compact[i] == '\\' ? 2 : 1;
        out.append(compact.substr(start, i + 1 - start));
        break;
      }
      case '{':
      case '[':
        out += c;
        // An empty pair is written at once and its closing bracket consumed, so the depth never
        // changes for it.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          ++depth;
          new_line();
        }
        break;
      case '}':
      case ']':
        // Lowered before the line break, so the bracket lines up with the enclosing level; the
        // test keeps the unsigned depth from wrapping below zero.
        if (depth > 0) --depth;
        new_line();
        out += c;
        break;
      case ',':
        out += ',';
        new_line();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace qm::api::records
