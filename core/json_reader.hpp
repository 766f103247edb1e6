#pragma once
// The program's one strict JSON reader.
//
// Text is parsed (nlohmann/json's SAX parser underneath) into a `Value` tree that keeps
// every object member in text order, repeated keys included, with the byte offsets that
// error messages need. Typed readers (json_record.hpp) then walk the tree. The tree keeps
// repeats so that a repeated key of a record fails while a repeated unknown key is passed
// over, and it bounds nesting so that no input can exhaust the stack.
//
// Messages are one line. Reading from text, every message ends with " at line L column C":
// the line counts from 1, the column is the number of bytes of that line read so far
// (0 before the first byte), which is where reading stopped.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::core::json {

enum class ErrorKind : std::uint8_t {
  syntax,     // malformed JSON, a byte-order mark, nesting too deep
  trailing,   // something other than blanks after the value
  too_large,  // more values than the limits allow
  missing_field,
  duplicate_field,
  invalid_type,
  invalid_value,
  invalid_length,
  unknown_variant,
};

struct JsonError {
  ErrorKind kind = ErrorKind::syntax;
  std::string message;  // the complete one-line text, position included when read from text

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

template <class T>
using Result = std::expected<T, JsonError>;
using Status = std::expected<void, JsonError>;

enum class Kind : std::uint8_t { null, boolean, unsigned_integer, negative_integer, floating, string, array, object };

// One parsed JSON value. Numbers keep their class: an integer without fraction or exponent
// that fits 64 bits unsigned (or signed, when negative); everything else is floating.
struct Value {
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_integer = 0;
  std::int64_t negative_integer = 0;
  double floating = 0;
  std::string string;
  std::vector<Value> items;       // array elements, or object member values
  std::vector<std::string> keys;  // object member keys, parallel to `items`
  // Byte offsets into the source text: the opening bracket of an array or object, just past
  // the value's end, and just past each member key's closing quote. All 0 for a tree not
  // read from text.
  std::size_t start = 0;
  std::size_t end = 0;
  std::vector<std::size_t> key_ends;

  // The same JSON value: kind, content, members in order with their keys. Positions in the
  // source text are not compared.
  friend bool operator==(const Value& a, const Value& b);
};

struct ParseLimits {
  std::size_t max_depth = 128;  // nested arrays and objects; every stored record needs far fewer
  // Values (scalars, arrays and objects) in the whole text. The parse stops at the first value
  // beyond it, so a text of many small values costs no more memory than this many.
  std::size_t max_values = static_cast<std::size_t>(-1);
};

// What a parse built, for callers and tests that check what a bound saved.
struct ParseStats {
  std::size_t values_built = 0;
};

// Parses one JSON text. Blanks (space, tab, CR, LF) may surround the value; anything else
// after it fails with "trailing characters". A leading byte-order mark is refused (stored
// texts never carry one). Strings must be valid UTF-8.
// With `trailing` given, a complete value followed by trailing characters is returned and
// the trailing-characters fault is stored there, so a reader can report a fault inside the
// value first.
// A text with more values than `limits.max_values` fails with ErrorKind::too_large ("too many
// values"), found during the parse before the values beyond the limit are built. `stats`, when
// given, receives how many values were built.
Result<Value> parse(std::string_view text, const ParseLimits& limits = {},
                    std::optional<JsonError>* trailing = nullptr, ParseStats* stats = nullptr);

// Where a read is, for error messages: with a source text, messages get its position.
class ReadContext {
 public:
  ReadContext() = default;
  explicit ReadContext(std::string_view source) : source_(source), positioned_(true) {}

  // A context (without positions) whose reads move large strings out of the tree instead of
  // copying them, for a tree read once and then dropped: a file's text then exists once.
  static ReadContext taking_strings() {
    ReadContext ctx;
    ctx.takes_strings_ = true;
    return ctx;
  }
  bool takes_strings() const { return takes_strings_; }

  JsonError error(ErrorKind kind, std::string text, std::size_t offset) const;

  // The messages of the typed readers. Positions: a scalar at its end, an array or object
  // at its opening bracket (not yet read), a missing field or a short array at the end of
  // its object or array, a repeated key just past it.
  JsonError missing_field(std::string_view key, const Value& object) const;
  JsonError duplicate_field(std::string_view key, std::size_t key_end) const;
  JsonError invalid_type(const Value& found, std::string_view expecting) const;
  JsonError invalid_value(const Value& found, std::string_view expecting) const;
  JsonError invalid_length(std::size_t count, std::string_view expecting, const Value& array) const;
  JsonError unknown_variant(std::string_view name, std::span<const std::string_view> names, std::size_t offset) const;

  // The offset at which reading a value stopped, as above.
  static std::size_t stop_offset(const Value& v);

 private:
  std::string_view source_;
  bool positioned_ = false;
  bool takes_strings_ = false;
};

// " at line L column C" for a byte offset of `text`.
std::string position_suffix(std::string_view text, std::size_t offset);

// The description of a value in invalid-type and invalid-value messages: "null",
// "boolean `true`", "integer `-3`", "floating point `993.0`", "string \"a\"", "sequence", "map".
std::string describe(const Value& value);
// A double in the shortest form that reads back the same, with ".0" on integral values and
// an exponent for very large or small magnitudes ("1e21", "1.5e-7").
std::string format_float(double value);
// The list of accepted names of an unknown-variant message: "`a`", "`a` or `b`",
// "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

// Readers of the scalar kinds. Each reads one value into `out` or fails with the message
// the value earns; `out` is unchanged on failure. With a context that takes strings, a
// string of at least `taken_string_bytes` is moved out of the tree (which must not be const).
inline constexpr std::size_t taken_string_bytes = 64 * 1024;
Status read_string(std::string& out, const Value& v, const ReadContext& ctx);
Status read_bool(bool& out, const Value& v, const ReadContext& ctx);
// An integer of the width named `width` ("u16", "u32", "u64", "i32", "i64") whose range is
// [min, max]; outside it the invalid-value message, a float or other kind the invalid-type one.
Status read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view width, const Value& v,
                     const ReadContext& ctx);
Status read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view width, const Value& v,
                   const ReadContext& ctx);
// A name of `names` (string, or an object of one member whose value is null); the index.
Status read_enum_index(std::size_t& out, std::span<const std::string_view> names, const Value& v,
                       const ReadContext& ctx);

}  // namespace qm::core::json
