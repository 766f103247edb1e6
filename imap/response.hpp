#pragma once
// One IMAP server response as a generic tree (stage one of reading), and the small typed
// decoders over it (stage two).
//
// A `Response` owns the bytes it was parsed from; every text in its tree is a view into them
// (quoted strings with escapes are unescaped into storage owned by the same response). Copies
// share that storage, so views stay valid as long as any copy lives.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::imap {

enum class ValueKind { atom, string, literal, nil, list };

struct Value {
  ValueKind kind = ValueKind::nil;
  std::string_view text;      // atom, string or literal bytes
  std::vector<Value> items;   // list members

  bool is_list() const { return kind == ValueKind::list; }
  bool is_nil() const { return kind == ValueKind::nil; }
  // A string, literal or atom (NIL is not text).
  bool is_text() const { return kind == ValueKind::atom || kind == ValueKind::string || kind == ValueKind::literal; }
  // The value as an unsigned 32-bit number, when it is an atom of 1 to 10 digits that fits.
  std::optional<std::uint32_t> number() const;
  std::optional<std::uint64_t> number64() const;
  // An atom equal to `word` ignoring ASCII case.
  bool is_atom(std::string_view word) const;
};

enum class ResponseType { untagged, tagged, continuation };
enum class Status { ok, no, bad, preauth, bye };

struct ResponseCode {
  std::string name;           // upper-cased (ASCII)
  std::vector<Value> args;    // what followed the name inside the brackets
};

struct ResponseStorage {
  std::string raw;
  std::deque<std::string> unescaped;
};

struct Response {
  ResponseType type = ResponseType::untagged;
  std::string_view tag;                     // tagged responses only
  std::optional<Status> status;             // status responses (OK, NO, BAD, PREAUTH, BYE)
  std::optional<ResponseCode> code;         // the bracketed response code of a status response
  std::string_view text;                    // human-readable text of a status response; continuation text
  std::optional<std::uint32_t> number;      // "* 5 EXISTS": 5
  std::string keyword;                      // data responses: upper-cased keyword ("FETCH", "CAPABILITY")
  std::vector<Value> args;                  // data responses: what followed the keyword
  std::shared_ptr<const ResponseStorage> storage;

  bool is_status() const { return status.has_value(); }
  bool is_data(std::string_view kw) const { return !status && type == ResponseType::untagged && keyword == kw; }
};

// A canonical one-line rendering of the tree, for tests and the developer tool: atoms as sent,
// strings in double quotes, literals as {n}bytes, NIL, lists in parentheses.
std::string debug_text(const Value& v);
std::string debug_text(const Response& r);

// ---- stage two: typed decoders -------------------------------------------------------------

// Capability names of an untagged CAPABILITY response or a CAPABILITY response code, as sent.
std::vector<std::string> capability_names(const Response& r);

// One LIST (or LSUB) entry.
struct ListEntry {
  std::vector<std::string> attributes;   // as sent, e.g. "\HasNoChildren"
  std::optional<std::string> delimiter;  // absent for NIL
  std::string name;
};
std::optional<ListEntry> decode_list(const Response& r);

// The first personal namespace of a NAMESPACE answer (RFC 2342): its prefix ("INBOX." on
// servers that keep every folder under the inbox, "" on most) and its hierarchy delimiter.
struct PersonalNamespace {
  std::string prefix;
  std::optional<std::string> delimiter;  // absent for NIL
  friend bool operator==(const PersonalNamespace&, const PersonalNamespace&) = default;
};
// Nothing when `r` is not a NAMESPACE answer or names no personal namespace (NIL).
std::optional<PersonalNamespace> decode_personal_namespace(const Response& r);

// The members of a FETCH answer: item names upper-cased (ASCII) with their values, in order.
struct FetchItem {
  std::string name;   // "UID", "FLAGS", "BODY[HEADER]", "BODY[1.2]<0>", "BODYSTRUCTURE"
  Value value;
};
struct FetchAnswer {
  std::uint32_t sequence = 0;
  std::vector<FetchItem> items;
  std::shared_ptr<const ResponseStorage> storage;  // keeps the views alive

  const FetchItem* find(std::string_view name) const;
  std::optional<std::uint32_t> uid() const;
};
// Nothing when `r` is not a well-formed FETCH answer.
std::optional<FetchAnswer> decode_fetch(const Response& r);

// A decoded BODYSTRUCTURE.
struct BodyParam {
  std::string name;
  std::string value;
};
struct BodyStructure {
  bool multipart = false;
  std::string type;     // leaf: e.g. "TEXT"; multipart: "MULTIPART"
  std::string subtype;  // as sent
  std::vector<BodyParam> params;
  std::optional<std::string> id;
  std::optional<std::string> description;
  std::string encoding;  // leaf only
  std::uint64_t size = 0;
  std::optional<std::string> disposition;
  std::vector<BodyParam> disposition_params;
  std::vector<BodyStructure> children;  // multipart only; an attached message is a leaf
};
// Nothing when the value is not a body structure. Nesting is bounded by the reader's depth limit.
std::optional<BodyStructure> decode_bodystructure(const Value& v);

}  // namespace qm::imap
