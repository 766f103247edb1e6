/*
 * Cuts the incoming byte stream into single IMAP responses and parses each into a tree of values.
 * The reader's feed collects bytes up to the end of a response, counting literal bytes rather than
 * searching them for line ends, and checks the size limits on the way. It then gives the complete
 * text to parse_response, whose Parser walks it once from left to right. A finished response waits
 * in ready_ until next takes it, and feed accepts no bytes meanwhile. Errors stay until reset. A
 * long SEARCH answer is the exception to one response per line: it is handed on as several shorter
 * SEARCH responses.
 */
#include "imap/response_reader.hpp"

#include <algorithm>
#include <cstring>

namespace qm::imap {
namespace {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_upper(c);
  return out;
}

// Brackets count as atom characters here, and callers that must stop at them say so themselves.
// The backslash counts too, so a flag such as \Seen is one atom.
bool is_atom_char(unsigned char c) {
  // Everything but SP, controls, list and literal markers and the quote; 8-bit bytes are taken
  // as some servers send raw UTF-8 names unquoted.
  return c > 0x20 && c != 0x7f && c != '(' && c != ')' && c != '{' && c != '"';
}

ReadError syntax(std::string what, std::size_t at) {
  return ReadError{ReadErrc::syntax, "parse: " + what + " at byte " + std::to_string(at)};
}

// A recursive descent parser over one complete response, used for a single run. pos_ is the next
// unread byte, and helpers that fail may leave it anywhere, because the first error ends the run.
// The views it makes point into st_, whose raw text must not change or move afterwards.
class Parser {
 public:
  Parser(ResponseStorage& st, const ReaderLimits& limits) : st_(st), s_(st.raw), limits_(limits) {}

  std::expected<Response, ReadError> run() {
    Response r;
    if (s_.starts_with("+")) {
      r.type = ResponseType::continuation;
      pos_ = 1;
      if (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
      r.text = rest_of_line();
      return r;
    }
    if (s_.starts_with("*")) {
      r.type = ResponseType::untagged;
      pos_ = 1;
    } else {
      r.type = ResponseType::tagged;
      const auto start = pos_;
      while (pos_ < s_.size() && is_atom_char(s_[pos_]) && s_[pos_] != '+' && s_[pos_] != ']') ++pos_;
      if (pos_ == start) return std::unexpected(syntax("expected a tag", pos_));
      r.tag = view(start, pos_);
    }
    if (!eat(' ')) return std::unexpected(syntax("expected a blank after the tag", pos_));
    auto word = bare_word();
    if (word.empty()) return std::unexpected(syntax("expected a response keyword", pos_));
    // The word is not empty here, so all_of cannot succeed on nothing. Value::number does the
    // range check: "* 5 EXISTS" gives 5, while 4294967296 is refused.
    if (r.type == ResponseType::untagged && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      Value v{ValueKind::atom, word, {}};
      r.number = v.number();
      if (!r.number) return std::unexpected(syntax("message number out of range", pos_));
      if (!eat(' ')) return std::unexpected(syntax("expected a blank after the number", pos_));
      word = bare_word();
      if (word.empty()) return std::unexpected(syntax("expected a response keyword", pos_));
    }
    const std::string kw = upper(word);
    const std::optional<Status> status = kw == "OK"        ? std::optional(Status::ok)
                                         : kw == "NO"      ? std::optional(Status::no)
                                         : kw == "BAD"     ? std::optional(Status::bad)
                                         : kw == "PREAUTH" ? std::optional(Status::preauth)
                                         : kw == "BYE"     ? std::optional(Status::bye)
                                                           : std::nullopt;
    // A number in front makes the line data even when its keyword reads like a status.
    if (status && !r.number) {
      r.status = status;
      if (r.type == ResponseType::tagged && (*status == Status::preauth || *status == Status::bye))
        return std::unexpected(syntax("PREAUTH or BYE with a tag", pos_));
      // The blank is optional, so a bare "* OK" is accepted with an empty text.
      eat(' ');
      if (pos_ < s_.size() && s_[pos_] == '[') {
        auto code = response_code();
        if (!code) return std::unexpected(code.error());
        r.code = std::move(*code);
        eat(' ');
      }
      r.text = rest_of_line();
      return r;
    }
    if (r.type == ResponseType::tagged) return std::unexpected(syntax("tagged response without a status", pos_));
    r.keyword = kw;
    for (;;) {
      // Runs of blanks, and blanks before the line end, are tolerated.
      while (eat(' ')) {
      }
      if (at_eol()) break;
      auto v = value(false);
      if (!v) return std::unexpected(v.error());
      r.args.push_back(std::move(*v));
    }
    // The line feed must be the very last byte; anything behind it would mean that two responses
    // were taken as one.
    if (!end_of_line()) return std::unexpected(syntax("expected the end of the line", pos_));
    return r;
  }

 private:
  std::string_view view(std::size_t a, std::size_t b) const { return std::string_view(s_).substr(a, b - a); }
  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool at_eol() const { return pos_ >= s_.size() || s_[pos_] == '\r' || s_[pos_] == '\n'; }
  bool end_of_line() {
    eat('\r');
    return eat('\n') && pos_ == s_.size();
  }
  // Leaves pos_ on the line feed and drops the carriage return from the text.
  std::string_view rest_of_line() {
    const auto start = pos_;
    while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
    auto text = view(start, pos_);
    if (text.ends_with('\r')) text.remove_suffix(1);
    return text;
  }
  std::string_view bare_word() {
    const auto start = pos_;
    while (pos_ < s_.size() && is_atom_char(s_[pos_]) && s_[pos_] != '[' && s_[pos_] != ']') ++pos_;
    return view(start, pos_);
  }

  // Called with pos_ on the '['. "[UIDNEXT 12]" gives the name UIDNEXT and one atom, 12; a code
  // without arguments, such as "[ALERT]", is valid.
  std::expected<ResponseCode, ReadError> response_code() {
    ++pos_;  // '['
    ResponseCode code;
    const auto start = pos_;
    while (pos_ < s_.size() && is_atom_char(s_[pos_]) && s_[pos_] != ']' && s_[pos_] != '[') ++pos_;
    if (pos_ == start) return std::unexpected(syntax("empty response code", pos_));
    code.name = upper(view(start, pos_));
    for (;;) {
      while (eat(' ')) {
      }
      if (eat(']')) return code;
      if (at_eol()) return std::unexpected(syntax("unterminated response code", pos_));
      // Passing true makes a ']' end an atom, otherwise 12] would be read as one word and the code
      // would never close.
      auto v = value(true);
      if (!v) return std::unexpected(v.error());
      code.args.push_back(std::move(*v));
    }
  }

  // pos_ must be on an existing byte; the callers make sure with at_eol. `in_code` is handed down
  // through lists, so atoms inside them also stop at ']'.
  std::expected<Value, ReadError> value(bool in_code) {
    const char c = s_[pos_];
    if (c == '(') return list(in_code);
    if (c == '"') return quoted();
    // "~{" announces a binary literal; a '~' followed by anything else starts an ordinary atom.
    if (c == '{' || (c == '~' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '{')) return literal();
    return atom(in_code);
  }

  std::expected<Value, ReadError> list(bool in_code) {
    // value and list call each other, so this limit bounds the stack that a deeply nested answer
    // can take. The error paths need not lower depth_ again, since they end the parse.
    if (++depth_ > limits_.max_depth)
      return std::unexpected(ReadError{ReadErrc::too_deep, "lists nested deeper than " + std::to_string(limits_.max_depth)});
    ++pos_;
    Value v{ValueKind::list, {}, {}};
    for (;;) {
      while (eat(' ')) {
      }
      if (eat(')')) break;
      if (at_eol()) return std::unexpected(syntax("unterminated list", pos_));
      auto item = value(in_code);
      if (!item) return std::unexpected(item.error());
      v.items.push_back(std::move(*item));
    }
    --depth_;
    return v;
  }

  // Finds the closing quote first and copies only when an escape was seen. Without one the value
  // is a view straight into the raw text.
  std::expected<Value, ReadError> quoted() {
    const auto start = ++pos_;
    bool escaped = false;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '"') break;
      if (c == '\r' || c == '\n') return std::unexpected(syntax("unterminated quoted string", pos_));
      if (c == '\\') {
        escaped = true;
        // Steps onto the escaped character, so that the \" in "a\"b" is not taken for the closing
        // quote.
        if (++pos_ >= s_.size() || (s_[pos_] != '\\' && s_[pos_] != '"'))
          return std::unexpected(syntax("bad escape in quoted string", pos_));
      }
      ++pos_;
    }
    if (pos_ >= s_.size()) return std::unexpected(syntax("unterminated quoted string", pos_));
    auto raw = view(start, pos_);
    ++pos_;
    if (!escaped) return Value{ValueKind::string, raw, {}};
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\') ++i;
      out.push_back(raw[i]);
    }
    // A deque does not move its elements when it grows at the end, so views into strings added
    // earlier stay valid. In a vector, growth could move short strings and leave their views
    // dangling.
    st_.unescaped.push_back(std::move(out));
    return Value{ValueKind::string, st_.unescaped.back(), {}};
  }

  std::expected<Value, ReadError> literal() {
    if (s_[pos_] == '~') ++pos_;
    ++pos_;  // '{'
    std::uint64_t n = 0;
    const auto digits = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9' && pos_ - digits < 20) n = n * 10 + (s_[pos_++] - '0');
    if (pos_ == digits) return std::unexpected(syntax("bad literal size", pos_));
    // The '+' marks a literal that is sent without waiting for a continuation.
    eat('+');
    if (!eat('}')) return std::unexpected(syntax("bad literal announcement", pos_));
    eat('\r');
    if (!eat('\n')) return std::unexpected(syntax("literal announcement not at the end of a line", pos_));
    // The framer already checked the size against the limits and that the bytes are present.
    if (n > s_.size() - pos_) return std::unexpected(syntax("literal cut short", pos_));
    // The bytes are taken by count, so line ends, quotes and parentheses in them have no meaning.
    Value v{ValueKind::literal, view(pos_, pos_ + n), {}};
    pos_ += n;
    return v;
  }

  std::expected<Value, ReadError> atom(bool in_code) {
    const auto start = pos_;
    while (pos_ < s_.size()) {
      const unsigned char c = s_[pos_];
      // The whole section becomes part of the atom, and the loop goes on behind it, so
      // "BODY[1.2]<0>" ends up as one name.
      if (c == '[') {
        // A section ("BODY[HEADER.FIELDS (FROM TO)]") may hold blanks and lists up to its ']'.
        while (pos_ < s_.size() && s_[pos_] != ']' && s_[pos_] != '\r' && s_[pos_] != '\n') ++pos_;
        if (!eat(']')) return std::unexpected(syntax("unterminated section", pos_));
        continue;
      }
      if (!is_atom_char(c) || (in_code && c == ']')) break;
      ++pos_;
    }
    // Also guarantees progress: an empty atom would leave pos_ in place and the callers' loops
    // would never end.
    if (pos_ == start) return std::unexpected(syntax("unexpected character", pos_));
    auto text = view(start, pos_);
    // Only the unquoted word is NIL; "NIL" in quotes was already read as a string.
    if (text.size() == 3 && upper(text) == "NIL") return Value{ValueKind::nil, {}, {}};
    return Value{ValueKind::atom, text, {}};
  }

  ResponseStorage& st_;
  const std::string& s_;
  const ReaderLimits& limits_;
  std::size_t pos_ = 0;
  unsigned depth_ = 0;
};

}  // namespace

// The text is moved to its final place on the heap before parsing, because the tree's views point
// into it. Moving a short string afterwards would leave them dangling. The response takes its
// share of the storage only on success.
std::expected<Response, ReadError> parse_response(std::string raw, const ReaderLimits& limits) {
  auto storage = std::make_shared<ResponseStorage>();
  storage->raw = std::move(raw);
  Parser parser(*storage, limits);
  auto r = parser.run();
  if (r) r->storage = std::move(storage);
  return r;
}

ResponseReader::ResponseReader(ReaderLimits limits) : limits_(limits) {}

namespace {

// The closing blank is part of the prefix, so an empty answer, "* SEARCH" and a line end, does not
// match and is read as an ordinary line.
constexpr std::string_view kSearchPrefix = "* SEARCH ";

// A text shorter than the prefix matches when it agrees so far: "" and "* se" both do. `prefix`
// must be in upper case, as only `text` is converted.
bool iequal_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() > prefix.size()) text = text.substr(0, prefix.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (ascii_upper(text[i]) != prefix[i]) return false;
  return true;
}

// Whether the first line of a response may end in a literal announcement whose "{" stands at
// `brace`. Status responses (tagged or untagged OK, NO, BAD, PREAUTH, BYE) end in free text, where
// "{5}" is just text, unless it stands inside their response code; continuation requests carry
// free text or base64 only. Everything else is data, where a string may be a literal.
bool literal_allowed(std::string_view line, std::size_t brace) {
  if (line.starts_with('+')) return false;
  std::size_t pos = line.find(' ');
  if (pos == std::string_view::npos) return true;
  ++pos;
  auto word_end = [&](std::size_t from) {
    std::size_t e = from;
    while (e < line.size() && line[e] != ' ' && line[e] != '[') ++e;
    return e;
  };
  std::size_t end = word_end(pos);
  std::string keyword = upper(line.substr(pos, end - pos));
  const bool numbered = !keyword.empty() && std::all_of(keyword.begin(), keyword.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numbered) return true;  // "* 5 FETCH ...", "* 3 EXISTS": data
  if (keyword != "OK" && keyword != "NO" && keyword != "BAD" && keyword != "PREAUTH" && keyword != "BYE") return true;
  // Inside a response code ("[BADCHARSET (...)]") a string may still be a literal.
  int open = 0;
  // Counts brackets between the keyword and the brace. In "* NO [BADCHARSET ({5}" one is still
  // open, so a literal follows; in "* OK [ALERT] see {5}" none is, so the line is complete.
  for (std::size_t i = end; i < brace; ++i) {
    if (line[i] == '[') ++open;
    else if (line[i] == ']' && open > 0) --open;
  }
  return open > 0;
}

}  // namespace

// Prepares for the next response without touching ready_ or error_, so that a result or failure
// just stored survives.
void ResponseReader::end_response_state() {
  buf_.clear();
  line_start_ = 0;
  search_stream_ = false;
  search_no_cut_ = false;
}

// Drops everything, a waiting response and the lasting error included.
void ResponseReader::reset() {
  end_response_state();
  literal_left_ = 0;
  have_literal_ = false;
  ready_.reset();
  error_.reset();
}

// `consumed` is what the caller reports as taken; where a limit is checked before appending, the
// refused bytes are not in it.
ResponseReader::FeedResult ResponseReader::fail(ReadErrc code, std::string text, std::size_t consumed) {
  error_ = ReadError{code, std::move(text)};
  end_response_state();
  return {consumed, Status::failed};
}

// A line that is (or may still turn out to be) the first line of a SEARCH answer, not yet known
// to hold a list or literal.
bool ResponseReader::may_stream_search() const {
  if (search_no_cut_ || have_literal_) return false;
  if (search_stream_) return true;
  return line_start_ == 0 && iequal_prefix(buf_, kSearchPrefix);
}

// Takes bytes up to the end of one response at most and reports how many. After Status::ready the
// caller must fetch the response with next and feed the remaining bytes again. While a response
// waits or an error stands, nothing is taken.
ResponseReader::FeedResult ResponseReader::feed(std::span<const char> bytes) {
  if (error_) return {0, Status::failed};
  if (ready_) return {0, Status::ready};
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t remain = bytes.size() - i;
    if (have_literal_) {
      // Literal bytes may come over many calls. Their size was already checked against the limits
      // when they were announced.
      const std::size_t n = std::min<std::size_t>(literal_left_, remain);
      buf_.append(bytes.data() + i, n);
      i += n;
      literal_left_ -= n;
      if (literal_left_ == 0) {
        have_literal_ = false;
        // The line goes on behind the literal, and the line limit counts from here, so literal
        // bytes never weigh on it.
        line_start_ = buf_.size();
      }
      continue;
    }
    const char* from = bytes.data() + i;
    const void* lf = std::memchr(from, '\n', remain);
    std::size_t take = lf ? static_cast<const char*>(lf) - from + 1 : remain;
    bool line_ends = lf != nullptr;
    // A line that may be a SEARCH answer is taken a piece at a time (byte by byte until its
    // keyword is known), so that a long one is handed on before it reaches the line limit.
    if (may_stream_search()) {
      // Until the prefix is complete, take only what it still lacks: 9 bytes for an empty buffer,
      // 5 when 4 are held. The lower bound of 1 afterwards keeps the loop moving even with a piece
      // size of 0.
      const std::size_t cap = buf_.size() < kSearchPrefix.size() ? kSearchPrefix.size() - buf_.size()
                                                                 : std::max<std::size_t>(limits_.search_piece, 1);
      if (take > cap) {
        take = cap;
        // The line feed, if there was one, lies beyond the cut and is found again in a later
        // round.
        line_ends = false;
      }
    }
    if (buf_.size() + take > limits_.max_response) return fail(ReadErrc::response_too_large, "incoming data too large", i);
    // The line's length without its CR LF.
    const std::size_t line_len = buf_.size() - line_start_ + take - (line_ends ? 1 : 0);
    if (line_len > limits_.max_line + 1)  // +1: a CR not yet followed by its LF
      return fail(ReadErrc::line_too_long, "response line longer than " + std::to_string(limits_.max_line) + " bytes", i);
    const std::size_t appended_at = buf_.size();
    buf_.append(from, take);
    i += take;
    if (!line_ends) {
      if (!may_stream_search() || buf_.size() < kSearchPrefix.size()) continue;
      // Looking at the new bytes is enough, as earlier ones were checked when they came or belong
      // to the prefix.
      if (std::string_view(buf_).substr(appended_at).find_first_of("({") != std::string_view::npos) {
        search_no_cut_ = true;  // "(MODSEQ ...)" or a literal: read the line whole
        continue;
      }
      if (!search_stream_) {
        // From here the buffer holds only the numbers. The prefix is put back on each piece, and
        // on the rest when the line ends.
        buf_.erase(0, kSearchPrefix.size());
        search_stream_ = true;
      }
      if (buf_.size() < limits_.search_piece) continue;
      // Cuts at the last blank, since the number behind it may be incomplete: "12 345 67" hands on
      // "* SEARCH 12 345" and keeps "67", which may still become "678".
      const auto cut = buf_.rfind(' ');
      if (cut == std::string::npos || cut == 0) continue;  // one endless number: the line limit ends it
      std::string piece = std::string(kSearchPrefix) + buf_.substr(0, cut) + "\r\n";
      buf_.erase(0, cut + 1);
      auto parsed = parse_response(std::move(piece), limits_);
      if (!parsed) {
        error_ = std::move(parsed.error());
        end_response_state();
        return {i, Status::failed};
      }
      // One SEARCH line can thus yield several responses, and their numbers have to be gathered
      // together. The last one may hold no number when the line ended in a blank.
      ready_ = std::move(*parsed);
      return {i, Status::ready};
    }
    // Does the line end in a literal announcement?
    std::string_view line(buf_.data() + line_start_, buf_.size() - line_start_ - 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The check before appending allowed one extra byte for a carriage return; now that it is
    // known whether there was one, the exact limit applies.
    if (line.size() > limits_.max_line)
      return fail(ReadErrc::line_too_long, "response line longer than " + std::to_string(limits_.max_line) + " bytes", i);
    std::optional<std::uint64_t> literal;
    if (line.ends_with('}')) {
      // Walks back from the '}' over an optional '+' and the digits, so for "{12+}" k ends on the
      // 1 and the brace is at k - 1.
      std::size_t k = line.size() - 1;
      if (k > 0 && line[k - 1] == '+') --k;
      std::size_t digits_end = k;
      while (k > 0 && line[k - 1] >= '0' && line[k - 1] <= '9') --k;
      // A streamed line has lost its prefix, so literal_allowed would take a number for the tag; a
      // SEARCH answer is data anyway.
      const bool first_line = line_start_ == 0 && !search_stream_;
      if (k > 0 && line[k - 1] == '{' && k < digits_end && (!first_line || literal_allowed(line, k - 1))) {
        const auto digits = line.substr(k, digits_end - k);
        // Checked before the conversion: up to 19 digits fit into 64 bits, more might overflow.
        if (digits.size() > 19)
          return fail(ReadErrc::literal_too_big, "literal larger than " + std::to_string(limits_.max_literal) + " bytes", i);
        std::uint64_t n = 0;
        for (char c : digits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
        literal = n;
      }
    }
    if (literal) {
      if (*literal > limits_.max_literal)
        return fail(ReadErrc::literal_too_big, "literal larger than " + std::to_string(limits_.max_literal) + " bytes", i);
      // The whole literal is weighed now, because the branch that appends its bytes does no check
      // of its own.
      if (buf_.size() + *literal > limits_.max_response) return fail(ReadErrc::response_too_large, "incoming data too large", i);
      // Grow as the bytes come, not as announced: an announcement alone costs no memory.
      buf_.reserve(buf_.size() + std::min<std::size_t>(static_cast<std::size_t>(*literal), 64 * 1024));
      literal_left_ = static_cast<std::size_t>(*literal);
      // "{0}" brings no bytes, so reading goes straight on with the next line.
      have_literal_ = literal_left_ > 0;
      line_start_ = buf_.size();
      continue;
    }
    std::string raw = std::move(buf_);
    // Must come before end_response_state, which clears search_stream_.
    if (search_stream_) raw.insert(0, kSearchPrefix);
    end_response_state();
    auto parsed = parse_response(std::move(raw), limits_);
    if (!parsed) {
      error_ = std::move(parsed.error());
      return {i, Status::failed};
    }
    ready_ = std::move(*parsed);
    return {i, Status::ready};
  }
  return {i, Status::need_more};
}

// Call only after feed answered Status::ready; with no response waiting, the dereference is
// undefined. Emptying ready_ lets feed accept bytes again.
Response ResponseReader::next() {
  Response r = std::move(*ready_);
  ready_.reset();
  return r;
}

// For the end of the stream: nothing when it ended between responses, a truncation error when it
// ended inside one. The error is kept, so feed then refuses further bytes and a second call gives
// the same answer.
std::optional<ReadError> ResponseReader::finish() {
  if (error_) return error_;
  if (mid_response()) {
    error_ = ReadError{ReadErrc::truncated, "bytes remaining in stream"};
    end_response_state();
    return error_;
  }
  return std::nullopt;
}

}  // namespace qm::imap
