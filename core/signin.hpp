#pragma once
// One-time sign-in codes and sign-in ("magic") links recognised in message bodies, and the
// four values the store derives from a body when it saves one: plain text, preview, code
// and link. Rule-based and synchronous; the only state is the compiled patterns, built once
// and shared by all threads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.hpp"
#include "core/time.hpp"

namespace qm::core {

class Regex;

// A recognised code, kept as JSON in the message's signInCode column.
struct SignInCode {
  std::string code;                 // exactly as written: digits, capitals, or "123-456"
  std::optional<Instant> expiresAt;

  // The stored text, compact: {"code":"...","expiresAt":<milliseconds since the epoch>},
  // "expiresAt" null when there is no expiry (unlike other stored times, a number, not
  // RFC 3339 text). Written by the stored-record writer; never fails.
  std::string to_json() const;

  friend bool operator==(const SignInCode&, const SignInCode&) = default;
};

// What the thread list and the detections view show of a stored code.
struct SignInCodeView {
  std::optional<std::int64_t> expiresAtMs;
  std::string code;
  std::string display;  // "123 456" for six digits, otherwise the code as stored
};
SignInCodeView format_sign_in_code(const SignInCode& code);

// The columns derived from a body.
struct BodyFields {
  std::string bodyText;
  std::string snippet;
  std::optional<std::string> signInCode;  // SignInCode JSON
  std::optional<std::string> magicLink;
};

// Derives the body columns from the message's subject, its date (milliseconds since the
// epoch) and its optional plain-text and HTML parts. Fails only when `dateMs` lies outside
// the time range (Instant::min_ms to Instant::max_ms); the error is the time library's
// out-of-range message, which the store wraps in its unreadable-value error before it
// reports it (and then saves nothing of the body).
std::expected<BodyFields, std::string> derive_body_fields(std::string_view subject, std::int64_t dateMs,
                                                          const std::optional<std::string>& text,
                                                          const std::optional<std::string>& html);

// The sign-in code of a message, if any, with its expiry counted from `at` (the message's
// date). Its cost grows with the text, however many numbers it holds.
std::optional<SignInCode> detect_sign_in_code(std::string_view subject, std::string_view text, Instant at);

// The sign-in link of a message: the first https anchor in double quotes whose label names
// a sign-in, in a message whose subject mentions a sign-in or a link. Nothing without HTML.
std::optional<std::string> find_magic_link(std::string_view subject, std::optional<std::string_view> html);

// --- The steps of the code search, exposed for the detection tests. ---

// A possible code; offsets are bytes into the cleaned text, `end` exclusive.
struct CodeCandidate {
  std::string code;
  std::size_t start = 0;
  std::size_t end = 0;
};

// A candidate that passed the context tests; a lower rank is stronger evidence (0 to 2).
struct RankedCandidate {
  std::size_t start = 0;
  std::uint8_t rank = 0;
  std::string code;
};

// The lines of a text, ended by every line feed and every carriage return (so CR LF leaves
// an empty line between them). Keeps a view of the text, which must outlive it. Not for
// use by several threads at once (it remembers its last answer).
class LineTable {
 public:
  explicit LineTable(std::string_view text);
  std::size_t line_count() const { return ends_.size() + 1; }
  // The line holding `offset`: the number of line ends before it (by bisection).
  std::size_t line_of(std::size_t offset) const;
  std::size_t line_start(std::size_t line) const;
  std::size_t line_end(std::size_t line) const;
  // The offset of the line's first character that is not white space, or its end when the
  // line is blank.
  std::size_t content_start(std::size_t line) const;

 private:
  std::string_view text_;
  std::vector<std::size_t> ends_;
  mutable std::size_t content_line_ = static_cast<std::size_t>(-1);
  mutable std::size_t content_start_ = 0;
};

// Decides one candidate from its context on its line (and the nearest non-blank line above);
// nothing when the context rejects it. `strong`: the message has a code word other than
// "code" and "confirm"; `bank`: it talks about money.
std::optional<RankedCandidate> score_code_candidate(const CodeCandidate& candidate, std::string_view cleaned,
                                                    const LineTable& lines, bool strong, bool bank);

// True when `before` (the text before a candidate on its line) ends in a word or sign that
// rules the number out: a card ending, an account, reference, order or invoice number, an
// amount or currency, a phone, suite, unit, floor, room or box number, masked digits;
// optionally followed by "no", "number", "num" or "id" and separators.
bool matches_reject_before(std::string_view before);

// Whether the words ending `before` name the number after them as something other than a code,
// in English, Spanish, German, French, Portuguese and Japanese: a tracking, postal, order,
// invoice, phone, account, reference, flight, booking, client, member, room or product number,
// an amount, points or a coupon, also as "Product code", "código de producto", "Código do
// produto:", "Your order confirmation code is", "会員コード" and "商品番号". Only the last 128
// bytes are read. A search that gives up counts as naming it.
bool names_other_number_before(std::string_view before);

// The pattern names_other_number_before searches for, which ends where the text ends.
const Regex& other_number_before_pattern();

// Whether the text right after a number names it as something else's: "5821 のクーポン" (the
// coupon's 5821).
bool names_other_number_after(std::string_view after);

// True when a code word ("code", "otp", "pin", ...) in the last 256 bytes of `text` is
// followed by at most 35 characters, without a line feed or an end of sentence ("." "!" or "?"
// last or before white space, or "。").
bool near_code_word(std::string_view text);

// True when `text` holds only white space and sentence punctuation (true when empty).
bool rest_is_punctuation(std::string_view text);

}  // namespace qm::core

// The stored form of SignInCode for json::read_json and json::write_json: read with the
// rules of every stored record ("struct SignInCode" in type errors); an "expiresAt" outside
// the time range fails with the time library's message.
template <>
struct qm::core::json::Codec<qm::core::SignInCode> {
  static Status read(SignInCode& out, const Value& v, const ReadContext& ctx);
  static void write(Writer& w, const SignInCode& code);
};
