#pragma once
// The compact JSON writer of every stored record and settings text.
//
// No blanks anywhere outside strings. Inside strings the quotation mark and the backslash
// get a backslash, 0x08 0x09 0x0A 0x0C 0x0D are written \b \t \n \f \r, every other byte
// below 0x20 is \u00XX with lower-case hex digits, and everything else (the slash, 0x7F,
// all non-ASCII characters) is written unchanged. Writing cannot fail: a string that is not
// valid UTF-8 is written with each invalid sequence replaced by U+FFFD, so the text always
// reads back.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::core::json {

// Appends `text` as a JSON string, quotes included, escaped as above.
void append_string(std::string& out, std::string_view text);

// Builds one compact text. The caller nests the calls correctly (every begin has its end, a
// key comes before each value inside an object); the writer only places the commas.
//
// Members of an object come out in the order they were written, or, with KeyOrder::sorted,
// in ascending byte order of their keys (equal keys keep their order): the form of every
// command result, whatever the order of the record's fields.
class Writer {
 public:
  enum class KeyOrder : std::uint8_t { as_written, sorted };

  Writer() = default;
  explicit Writer(KeyOrder order) : order_(order) {}

  void begin_object();
  // An object whose members the caller writes in ascending byte order of their keys, each key
  // once (a record's fields, ordered when compiling): the writer keeps no note of them.
  void begin_object_in_key_order();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);
  // A key known when compiling, given as the text written for it after an earlier member: the
  // comma, the key in quotation marks and the colon (`,"name":`). The key must be ASCII that
  // needs no escape (json_record.hpp makes these texts for record fields). Written in one piece.
  void key_text(std::string_view comma_key_colon);

  void null();
  void boolean(bool value);
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  // A finite number in the shortest form that reads back the same ("2.5", "1e21", "993.0").
  void floating(double value);
  void string(std::string_view value);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

  // Whether members come out in key order. A writer of a fixed set of members may write
  // them in key order itself; the writer then finds them in order and moves nothing.
  bool sorts_keys() const { return order_ == KeyOrder::sorted; }

 private:
  void before_value();

  // One member of an object still open in sorted mode: where its key's opening quote stands
  // in `out_`, and its key, read back from `out_` where the key was written unchanged (the
  // usual case) or else kept in `key_copies_` (copy is its index + 1).
  struct Member {
    std::size_t start = 0;
    std::size_t key_length = 0;
    std::size_t copy = 0;
  };
  // An object still open in sorted mode: where its members start in `members_` and its key
  // copies in `key_copies_`.
  struct OpenObject {
    std::size_t members = 0;
    std::size_t copies = 0;
    bool in_key_order = false;
  };
  std::string_view member_key(const Member& m) const;
  void sort_members(std::size_t first);

  std::string out_;
  bool need_comma_ = false;
  KeyOrder order_ = KeyOrder::as_written;
  // One flat stack for every open object, so that writing many small objects allocates
  // nothing once the stacks have grown.
  std::vector<Member> members_;
  std::vector<OpenObject> objects_;
  std::vector<std::string> key_copies_;
};

}  // namespace qm::core::json
