#pragma once
// Regular expressions on PCRE2 with Unicode semantics: \d \w \s \b and (?i) follow Unicode,
// "$" matches only at the very end, and invalid UTF-8 in a subject is tolerated (it simply
// never matches a character class). Patterns are JIT-compiled once; a compiled Regex is
// immutable and may be shared by any number of threads (each match uses its own scratch).
//
// A pattern that fails to compile never matches. A match that exceeds the match or depth
// limit counts as no match: hostile input can make a search give up, never hang.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::core {

struct RegexMatch {
  struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
    bool matched = false;
  };
  std::string_view subject;
  std::vector<Span> spans;  // [0] is the whole match, then one per capture group

  std::size_t start() const { return spans[0].start; }
  std::size_t end() const { return spans[0].end; }
  std::string_view str() const { return group(0); }
  // The text of group `i`; empty when the group did not take part in the match.
  std::string_view group(std::size_t i) const;
  bool has_group(std::size_t i) const { return i < spans.size() && spans[i].matched; }
};

class Regex {
 public:
  struct Options {
    bool caseless = false;
    std::uint32_t match_limit = 10'000'000;
    std::uint32_t depth_limit = 100'000;
  };

  explicit Regex(std::string_view pattern);
  Regex(std::string_view pattern, Options options);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // False when the pattern failed to compile; such a Regex never matches.
  bool ok() const { return code_ != nullptr; }
  const std::string& error() const { return error_; }

  // First match at or after byte offset `start`.
  std::optional<RegexMatch> find(std::string_view subject, std::size_t start = 0) const;
  bool search(std::string_view subject) const { return find(subject).has_value(); }

  // As find, but a search that gave up (match or depth limit reached, or a matching error)
  // is told apart from no match: it answers the unexpected value. A pattern that failed to
  // compile gives up too. For callers that must not read "gave up" as "absent".
  struct GaveUp {};
  std::expected<std::optional<RegexMatch>, GaveUp> find_checked(std::string_view subject, std::size_t start = 0) const;

  // Calls `fn` for each non-overlapping match from left to right; stop early by returning false.
  void for_each(std::string_view subject, const std::function<bool(const RegexMatch&)>& fn) const;

  // Replaces every match with the literal `replacement`.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

  // Escapes every regular-expression metacharacter of `literal`.
  static std::string escape(std::string_view literal);

 private:
  void* code_ = nullptr;  // pcre2_code_8*
  Options options_;
  std::string error_;
};

}  // namespace qm::core
