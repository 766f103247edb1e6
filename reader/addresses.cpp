/*
 * Finds web and mail addresses in plain text and turns them into links, as a list or as HTML.
 * Finder scans for a colon, an at sign or a dot and grows a match outwards from it;
 * link_from_match then builds the target or turns the match down, and find_links copies the text
 * around the links. Positions are byte offsets into the given text. Matches come in ascending
 * order without overlap, because no search goes back past the end of the last one, and the HTML
 * step depends on that.
 */
#include "reader/addresses.hpp"

#include <array>

#include "core/unicode.hpp"
#include "reader/urls.hpp"

namespace qm::reader {

namespace {

constexpr std::array<std::string_view, 74> known_tlds{
    "com", "net", "org", "edu",  "gov",  "mil",  "int",   "info", "biz",   "io", "co", "ai", "app", "dev", "me",
    "tv",  "xyz", "online", "site", "shop", "store", "tech", "blog", "news", "email", "cloud", "page", "link", "live",
    "media", "uk", "de", "fr", "es", "it", "nl", "be", "ch", "at", "se", "no", "dk", "fi", "ie", "pt", "pl", "cz",
    "gr",  "hu",  "ro",  "ru",   "ua",   "tr",   "il",   "in",   "jp",   "cn", "hk", "tw", "kr",  "sg",  "my",
    "au",  "nz",  "ca",  "us",   "mx",   "br",   "ar",   "cl",   "za",   "ng", "ke", "eu"};

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The character at `pos` and the position after it.
char32_t char_at(std::string_view text, std::size_t pos, std::size_t& after) {
  after = pos;
  return core::decode_utf8(text, after);
}

// Start of the character that ends just before `pos`.
std::size_t prev_char_start(std::string_view text, std::size_t pos) {
  // pos must be above 0. Continuation bytes have 10 as their top bits, and a UTF-8 character has
  // at most three of them, so the walk stops after three even on malformed text. For C3 A9 it
  // steps from A9 back to C3.
  std::size_t p = pos - 1;
  int steps = 0;
  while (p > 0 && steps < 3 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) {
    --p;
    ++steps;
  }
  return p;
}

// Wider than is_label_char by "_" and ".", so that at_dot takes in a whole dotted run at once,
// while domain_end ends a mail domain at an underscore.
bool is_host_char(char32_t c) { return c == '-' || c == '_' || c == '.' || core::is_alphanumeric(c); }
bool is_label_char(char32_t c) { return c == '-' || core::is_alphanumeric(c); }
bool is_local_char(char32_t c) {
  if (c < 0x80) {
    const char a = static_cast<char>(c);
    return is_ascii_alnum(a) || std::string_view("!#$%&'*+-/=?^_`{|}~.").find(a) != std::string_view::npos;
  }
  return core::is_alphanumeric(c);
}

// Where a URL's path, query or fragment ends: at white space, a control, "<", ">", a double
// quote or a closing bracket that was never opened; trailing punctuation is left out.
std::size_t url_tail_end(std::string_view text, std::size_t pos) {
  int round = 0;
  int square = 0;
  int curly = 0;
  std::size_t p = pos;
  while (p < text.size()) {
    std::size_t after = 0;
    const char32_t c = char_at(text, p, after);
    if (c < 0x20 || c == 0x7F || core::is_white_space(c) || c == '<' || c == '>' || c == '"' || c == '`') break;
    if (c == '(') ++round;
    if (c == '[') ++square;
    if (c == '{') ++curly;
    // The count is tested before it drops, so only an unmatched bracket ends the URL. In "(see
    // x.com/a_(b))" the tail is "/a_(b)": the first ")" finds round at 1, the second finds it at
    // 0.
    if (c == ')' && round-- == 0) break;
    if (c == ']' && square-- == 0) break;
    if (c == '}' && curly-- == 0) break;
    p = after;
  }
  while (p > pos && std::string_view(".,:;!?'*").find(text[p - 1]) != std::string_view::npos) --p;
  return p;
}

// A domain from `pos`: labels of letters, digits and "-" joined by single dots. Returns its
// end and whether it holds a dot.
std::size_t domain_end(std::string_view text, std::size_t pos, bool& has_dot) {
  has_dot = false;
  std::size_t p = pos;
  // end follows p only over label characters, and a dot is passed only when a label character
  // comes next. So "example.com." ends after com, and "a..b" ends after a with has_dot still
  // false.
  std::size_t end = pos;
  while (p < text.size()) {
    std::size_t after = 0;
    const char32_t c = char_at(text, p, after);
    if (is_label_char(c)) {
      p = after;
      end = p;
    } else if (c == '.' && p > pos && after < text.size()) {
      std::size_t after2 = 0;
      if (!is_label_char(char_at(text, after, after2))) break;
      has_dot = true;
      p = after;
    } else {
      break;
    }
  }
  return end;
}

// Holds a view, so the text must outlive it. last_end_ is not reset, so each Finder is good for
// one run.
class Finder {
 public:
  explicit Finder(std::string_view text) : text_(text) {}

  std::vector<LinkMatch> run() {
    std::vector<LinkMatch> matches;
    run([&](const LinkMatch& m) { matches.push_back(m); });
    return matches;
  }

  // Each match as it is found; only the end of the last one is kept.
  template <class Visit>
  void run(Visit&& visit) {
    std::size_t i = 0;
    while (true) {
      i = text_.find_first_of(":@.", i);
      if (i == std::string_view::npos) break;
      std::size_t resume = i + 1;
      std::optional<LinkMatch> m;
      if (text_[i] == ':') {
        m = at_colon(i);
      } else if (text_[i] == '@') {
        m = at_sign(i);
      } else {
        m = at_dot(i, resume);
      }
      if (m) {
        last_end_ = m->end;
        resume = m->end;
        visit(*m);
      }
      i = resume;
    }
  }

 private:
  std::optional<LinkMatch> at_colon(std::size_t colon);
  std::optional<LinkMatch> at_sign(std::size_t at);
  std::optional<LinkMatch> at_dot(std::size_t dot, std::size_t& resume);
  std::optional<std::size_t> mail_end(std::size_t local_start);

  std::string_view text_;
  std::size_t last_end_ = 0;
};

std::optional<LinkMatch> Finder::at_colon(std::size_t colon) {
  // Goes back over scheme characters, then forward to the first letter, since a scheme must start
  // with one. "12:30" has no letter there and gives nothing.
  std::size_t start = colon;
  while (start > last_end_) {
    const char c = text_[start - 1];
    if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') break;
    --start;
  }
  while (start < colon && !is_ascii_letter(text_[start])) ++start;
  if (start == colon) return std::nullopt;
  if (text_.substr(colon + 1, 2) == "//") {
    const std::size_t body = colon + 3;
    if (body >= text_.size() || text_[body] == '/') return std::nullopt;
    const std::size_t end = url_tail_end(text_, body);
    if (end == body) return std::nullopt;
    return LinkMatch{start, end, false};
  }
  // is_mail stays false because the matched text already holds "mailto:", which link_from_match
  // would otherwise put in front a second time.
  if (core::iequals_ascii(text_.substr(start, colon - start), "mailto")) {
    if (auto end = mail_end(colon + 1)) return LinkMatch{start, *end, false};
  }
  return std::nullopt;
}

// A mail address whose local part starts at `local_start`: its end, or nothing.
std::optional<std::size_t> Finder::mail_end(std::size_t local_start) {
  std::size_t p = local_start;
  while (p < text_.size() && text_[p] != '@') {
    std::size_t after = 0;
    if (!is_local_char(char_at(text_, p, after))) return std::nullopt;
    p = after;
  }
  // Refuses an empty local part, text with no "@", and a dot right before it. The order matters:
  // text_[p - 1] is read only once p is known to be past local_start.
  if (p == local_start || p >= text_.size() || text_[p - 1] == '.') return std::nullopt;
  bool has_dot = false;
  const std::size_t end = domain_end(text_, p + 1, has_dot);
  if (!has_dot) return std::nullopt;
  return end;
}

std::optional<LinkMatch> Finder::at_sign(std::size_t at) {
  std::size_t start = at;
  while (start > last_end_) {
    const std::size_t prev = prev_char_start(text_, start);
    if (prev < last_end_) break;
    std::size_t after = 0;
    if (!is_local_char(char_at(text_, prev, after))) break;
    start = prev;
  }
  while (start < at && text_[start] == '.') ++start;
  if (start == at || text_[at - 1] == '.') return std::nullopt;
  bool has_dot = false;
  const std::size_t end = domain_end(text_, at + 1, has_dot);
  if (!has_dot) return std::nullopt;
  return LinkMatch{start, end, true};
}

std::optional<LinkMatch> Finder::at_dot(std::size_t dot, std::size_t& resume) {
  // The run of host characters around the dot; every other dot in it gives the same answer.
  std::size_t start = dot;
  while (start > last_end_) {
    const std::size_t prev = prev_char_start(text_, start);
    if (prev < last_end_) break;
    std::size_t after = 0;
    if (!is_host_char(char_at(text_, prev, after))) break;
    start = prev;
  }
  std::size_t run_end = dot + 1;
  while (run_end < text_.size()) {
    std::size_t after = 0;
    if (!is_host_char(char_at(text_, run_end, after))) break;
    run_end = after;
  }
  resume = run_end;
  if (run_end < text_.size() && text_[run_end] == '@') return std::nullopt;  // a mail address's local part
  while (start < run_end && (text_[start] == '.' || text_[start] == '-')) ++start;
  std::size_t host_end = run_end;
  while (host_end > start && text_[host_end - 1] == '.') --host_end;
  const std::string_view host = text_.substr(start, host_end - start);
  if (host.find('.') == std::string_view::npos || host.find("..") != std::string_view::npos) return std::nullopt;

  std::size_t end = host_end;
  // A port is taken only when no trailing dots were cut, and with at most five digits. In
  // example.com:8080/a the end moves past 8080 and the path is added next; in "example.com: see"
  // no digit follows, so the colon stays out.
  if (host_end == run_end && end < text_.size() && text_[end] == ':') {
    std::size_t p = end + 1;
    while (p < text_.size() && p < end + 6 && text_[p] >= '0' && text_[p] <= '9') ++p;
    if (p > end + 1) end = p;
  }
  if (end >= run_end && end < text_.size() && (text_[end] == '/' || text_[end] == '?' || text_[end] == '#')) {
    end = url_tail_end(text_, end);
  }
  // Only a plausible address is a match: a dotted word that is not one (a file name, a
  // number, an abbreviation) must not use up text that a mail address may still need.
  if (!looks_like_web_address(text_.substr(start, end - start))) return std::nullopt;
  return LinkMatch{start, end, false};
}

}  // namespace

std::vector<LinkMatch> find_link_matches(std::string_view text) { return Finder(text).run(); }

bool looks_like_web_address(std::string_view text) {
  const std::string host = core::ascii_lower(text.substr(0, text.find_first_of("/?#:")));
  if (host.starts_with("www.")) return true;
  const std::size_t dot = host.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string_view last = std::string_view(host).substr(dot + 1);
  for (auto tld : known_tlds) {
    if (last == tld) return true;
  }
  return false;
}

std::optional<FoundLink> link_from_match(std::string_view matched, std::size_t start, std::size_t end, bool is_mail) {
  std::string href;
  if (is_mail) {
    href = "mailto:" + std::string(matched);
  } else {
    const auto scheme = url_scheme(matched);
    const bool has_slashes = matched.find("://") != std::string_view::npos;
    if (!scheme) {
      if (!looks_like_web_address(matched)) return std::nullopt;
      href = "https://" + std::string(matched);
    } else if (*scheme == "mailto" || ((*scheme == "http" || *scheme == "https") && has_slashes)) {
      href = std::string(matched);
    } else {
      if (has_slashes || !looks_like_web_address(matched)) return std::nullopt;
      href = "https://" + std::string(matched);
    }
  }
  FoundLink link;
  link.removed = removed_tracking_params(href);
  link.href = strip_tracking_params(href);
  link.start = start;
  link.end = end;
  return link;
}

void for_each_link(std::string_view text, const std::function<void(FoundLink&&)>& visit) {
  if (text.find_first_of(".@") == std::string_view::npos) return;
  Finder(text).run([&](const LinkMatch& m) {
    if (auto link = link_from_match(text.substr(m.start, m.end - m.start), m.start, m.end, m.is_mail)) {
      visit(std::move(*link));
    }
  });
}

std::vector<FoundLink> find_link_list(std::string_view text) {
  std::vector<FoundLink> links;
  for_each_link(text, [&](FoundLink&& link) { links.push_back(std::move(link)); });
  return links;
}

// link must come from this same text, since its offsets cut out the visible part. That part keeps
// the original wording, while href may have lost tracking parameters.
void append_link_html(std::string& out, const FoundLink& link, std::string_view text) {
  out += "<a href=\"";
  out += encode_html_text(link.href);
  out += "\" target=\"_blank\" rel=\"noopener noreferrer\" referrerpolicy=\"no-referrer\">";
  out += encode_html_text(text.substr(link.start, link.end - link.start));
  out += "</a>";
}

FoundLinks find_links(std::string_view text) {
  FoundLinks result;
  result.links = find_link_list(text);
  // copied is the end of the text already written. For "go to x.com now" the link spans 6 to 11,
  // so 0 to 6 goes out as plain text and the rest follows from 11. Overlapping or unsorted links
  // would make link.start - copied wrap.
  std::size_t copied = 0;
  for (const auto& link : result.links) {
    result.html += encode_html_text(text.substr(copied, link.start - copied));
    append_link_html(result.html, link, text);
    copied = link.end;
  }
  result.html += encode_html_text(text.substr(copied));
  return result;
}

}  // namespace qm::reader
