/*
 * Turns the generic value tree of a parsed response into typed results, and renders the tree as
 * text. Each decoder first checks the kind of response and the shape it needs, and answers nothing
 * or an empty list when they do not match, so a caller can offer it a response of another kind.
 * Results hold copied strings, except a FETCH answer: its values stay views, so it carries the
 * response's storage along.
 */
#include "imap/response.hpp"

#include <algorithm>
#include <limits>

namespace qm::imap {
namespace {

// ASCII only and independent of the locale; bytes of 8-bit names pass unchanged.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_upper(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_upper(x) == ascii_upper(y);
         });
}

// NIL becomes an absent value, and so does a list; an empty quoted string stays a present, empty
// text.
std::optional<std::string> nstring(const Value& v) {
  if (v.is_text()) return std::string(v.text);
  return std::nullopt;
}

// Reads a flat list of alternating names and values. A last name without a value is dropped, and a
// value that is not text becomes "": ("CHARSET" "utf-8" "NAME") gives the one pair CHARSET, utf-8.
// NIL gives no pairs.
std::vector<BodyParam> params_of(const Value& v) {
  std::vector<BodyParam> out;
  if (!v.is_list()) return out;
  for (std::size_t i = 0; i + 1 < v.items.size(); i += 2) {
    if (!v.items[i].is_text()) continue;
    out.push_back({std::string(v.items[i].text), v.items[i + 1].is_text() ? std::string(v.items[i + 1].text) : ""});
  }
  return out;
}

// Expects ("ATTACHMENT" ("FILENAME" "a.pdf")). Anything else, NIL included, leaves the disposition
// absent without failing the whole structure.
void read_disposition(const Value& v, BodyStructure& b) {
  if (!v.is_list() || v.items.empty() || !v.items[0].is_text()) return;
  b.disposition = std::string(v.items[0].text);
  if (v.items.size() > 1) b.disposition_params = params_of(v.items[1]);
}

}  // namespace

std::optional<std::uint64_t> Value::number64() const {
  // The largest number of 19 digits, 9999999999999999999, is below 2^64, so the sum in the loop
  // cannot overflow.
  if (kind != ValueKind::atom || text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::optional<std::uint32_t> Value::number() const {
  auto n = number64();
  // 4294967295 is the last value that passes; 4294967296 answers nothing instead of wrapping to 0.
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

bool Value::is_atom(std::string_view word) const { return kind == ValueKind::atom && iequals(text, word); }

std::string debug_text(const Value& v) {
  switch (v.kind) {
    case ValueKind::atom: return std::string(v.text);
    case ValueKind::string: return "\"" + std::string(v.text) + "\"";
    case ValueKind::literal: return "{" + std::to_string(v.text.size()) + "}" + std::string(v.text);
    case ValueKind::nil: return "NIL";
    case ValueKind::list: {
      std::string out = "(";
      for (std::size_t i = 0; i < v.items.size(); ++i) out += (i ? " " : "") + debug_text(v.items[i]);
      return out + ")";
    }
  }
  return {};
}

std::string debug_text(const Response& r) {
  std::string out = r.type == ResponseType::continuation ? "+" : r.type == ResponseType::tagged ? std::string(r.tag) : "*";
  if (r.type == ResponseType::continuation) return out + " " + std::string(r.text);
  if (r.number) out += " " + std::to_string(*r.number);
  if (r.status) {
    // Indexed by the numeric value of Status, so the order must follow that enum.
    static const char* names[] = {"OK", "NO", "BAD", "PREAUTH", "BYE"};
    out += std::string(" ") + names[static_cast<int>(*r.status)];
    if (r.code) {
      out += " [" + r.code->name;
      for (const auto& a : r.code->args) out += " " + debug_text(a);
      out += "]";
    }
    return out + " |" + std::string(r.text) + "|";
  }
  out += " " + r.keyword;
  for (const auto& a : r.args) out += " " + debug_text(a);
  return out;
}

std::vector<std::string> capability_names(const Response& r) {
  std::vector<std::string> out;
  const std::vector<Value>* src = nullptr;
  if (r.is_data("CAPABILITY")) src = &r.args;
  else if (r.code && r.code->name == "CAPABILITY") src = &r.code->args;
  if (!src) return out;
  for (const auto& v : *src)
    if (v.kind == ValueKind::atom) out.emplace_back(v.text);
  return out;
}

std::optional<ListEntry> decode_list(const Response& r) {
  if (!(r.is_data("LIST") || r.is_data("LSUB")) || r.args.size() < 3) return std::nullopt;
  const auto& attrs = r.args[0];
  if (!attrs.is_list()) return std::nullopt;
  ListEntry e;
  for (const auto& a : attrs.items)
    if (a.kind == ValueKind::atom) e.attributes.emplace_back(a.text);
  // NIL, a folder without hierarchy, leaves the delimiter absent; a list in this place rejects the
  // entry.
  if (r.args[1].is_text()) e.delimiter = std::string(r.args[1].text);
  else if (!r.args[1].is_nil()) return std::nullopt;
  if (!r.args[2].is_text()) return std::nullopt;
  e.name = std::string(r.args[2].text);
  return e;
}

std::optional<PersonalNamespace> decode_personal_namespace(const Response& r) {
  if (!r.is_data("NAMESPACE") || r.args.empty() || !r.args[0].is_list() || r.args[0].items.empty())
    return std::nullopt;
  // Only the first personal namespace counts. From (("INBOX." ".")) NIL NIL the result is the
  // prefix "INBOX." with the delimiter ".".
  const auto& first = r.args[0].items.front();
  if (!first.is_list() || first.items.size() < 2 || !first.items[0].is_text()) return std::nullopt;
  PersonalNamespace ns;
  ns.prefix = std::string(first.items[0].text);
  if (first.items[1].is_text()) ns.delimiter = std::string(first.items[1].text);
  else if (!first.items[1].is_nil()) return std::nullopt;
  return ns;
}

// The comparison is exact, so `name` must be given in upper case, as decode_fetch stores it. The
// pointer leads into `items` and ends with them.
const FetchItem* FetchAnswer::find(std::string_view name) const {
  for (const auto& i : items)
    if (i.name == name) return &i;
  return nullptr;
}

std::optional<std::uint32_t> FetchAnswer::uid() const {
  const auto* i = find("UID");
  return i ? i->value.number() : std::nullopt;
}

std::optional<FetchAnswer> decode_fetch(const Response& r) {
  if (!r.is_data("FETCH") || !r.number || r.args.size() != 1 || !r.args[0].is_list()) return std::nullopt;
  const auto& list = r.args[0].items;
  // Names and values alternate, so an odd count means a value is missing; the check also keeps
  // list[i + 1] in range below.
  if (list.size() % 2 != 0) return std::nullopt;
  FetchAnswer a;
  a.sequence = *r.number;
  // Copying the values copies only their views; sharing the storage keeps the bytes alive after
  // the response itself is gone.
  a.storage = r.storage;
  for (std::size_t i = 0; i < list.size(); i += 2) {
    if (list[i].kind != ValueKind::atom) return std::nullopt;
    a.items.push_back({upper(list[i].text), list[i + 1]});
  }
  return a;
}

// Calls itself for the parts of a multipart; one malformed part makes the whole structure fail, so
// a caller never sees a partial tree.
std::optional<BodyStructure> decode_bodystructure(const Value& v) {
  if (!v.is_list() || v.items.empty()) return std::nullopt;
  const auto& it = v.items;
  BodyStructure b;
  // A multipart starts with its parts, each a list, where a leaf starts with its type as text:
  // (("TEXT" "PLAIN" ...) ("TEXT" "HTML" ...) "ALTERNATIVE") has two children and the subtype
  // ALTERNATIVE.
  if (it[0].is_list()) {
    b.multipart = true;
    b.type = "MULTIPART";
    std::size_t i = 0;
    for (; i < it.size() && it[i].is_list(); ++i) {
      auto child = decode_bodystructure(it[i]);
      if (!child) return std::nullopt;
      b.children.push_back(std::move(*child));
    }
    if (i >= it.size() || !it[i].is_text()) return std::nullopt;
    b.subtype = std::string(it[i].text);
    if (i + 1 < it.size()) b.params = params_of(it[i + 1]);
    if (i + 2 < it.size()) read_disposition(it[i + 2], b);
    return b;
  }
  // type subtype params id description encoding size ...
  if (it.size() < 7 || !it[0].is_text() || !it[1].is_text()) return std::nullopt;
  b.type = std::string(it[0].text);
  b.subtype = std::string(it[1].text);
  b.params = params_of(it[2]);
  b.id = nstring(it[3]);
  b.description = nstring(it[4]);
  b.encoding = it[5].is_text() ? std::string(it[5].text) : "";
  const auto size = it[6].number64();
  if (!size) return std::nullopt;
  b.size = *size;
  // After the basic fields: TEXT has a line count; MESSAGE/RFC822 has envelope, body and line
  // count. Then MD5 and the disposition.
  std::size_t ext = 7;
  // `ext` is the index of the MD5 field and the disposition follows it. For TEXT the line count is
  // at 7, MD5 at 8 and the disposition at 9; for an attached message they are at 9, 10 and 11.
  if (iequals(b.type, "TEXT")) ext = 8;
  else if (iequals(b.type, "MESSAGE") && (iequals(b.subtype, "RFC822") || iequals(b.subtype, "GLOBAL"))) ext = 10;
  if (ext + 1 < it.size()) read_disposition(it[ext + 1], b);
  return b;
}

}  // namespace qm::imap
