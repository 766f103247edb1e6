#include "mcp/results.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uspoof.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/regex.hpp"
#include "core/unicode.hpp"

namespace qm::mcp {

namespace {

// Kept messages: every one that is not a draft, oldest first.
std::vector<const AssistantMessage*> kept_messages(const AssistantConversation& c) {
  std::vector<const AssistantMessage*> kept;
  for (const auto& m : c.messages)
    if (!m.is_draft) kept.push_back(&m);
  return kept;
}

json person(const core::Contact& c) {
  json out = json::object();
  out["address"] = c.address;
  if (!c.name.empty()) out["name"] = c.name;
  return out;
}

json people(const std::vector<core::Contact>& list) {
  json out = json::array();
  for (const auto& c : list) out.push_back(person(c));
  return out;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string_view first_chars(std::string_view text, std::uint64_t n, std::uint64_t* taken) {
  std::size_t i = 0;
  std::uint64_t count = 0;
  while (i < text.size() && count < n) {
    ++i;
    while (i < text.size() && is_continuation(static_cast<unsigned char>(text[i]))) ++i;
    ++count;
  }
  if (taken) *taken = count;
  return text.substr(0, i);
}

std::uint64_t char_count(std::string_view text) {
  std::uint64_t count = 0;
  for (const char c : text)
    if (!is_continuation(static_cast<unsigned char>(c))) ++count;
  return count;
}

std::string rfc3339_time(core::Instant at, const date::time_zone* zone) {
  const auto local = core::instant_to_local(zone, at);
  const std::int64_t offset = core::utc_offset_seconds(zone, at);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.year, local.month, local.day,
                                local.hour, local.minute, local.second);
  if (offset == 0) return out + "Z";
  const std::int64_t minutes = (offset < 0 ? -offset : offset) / 60;
  return out + fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string rfc3339_time(core::Instant at) { return rfc3339_time(at, core::local_zone()); }

json accounts_json(const std::vector<AssistantAccount>& accounts) {
  json out = json::array();
  for (const auto& a : accounts) out.push_back({{"account_id", a.id}, {"address", a.address}, {"name", a.name}});
  return out;
}

json search_results_json(const std::vector<AssistantConversation>& conversations) {
  json out = json::array();
  for (const auto& c : conversations) {
    const auto kept = kept_messages(c);
    json row = {{"account_id", c.account_id},
                {"date", rfc3339_time(c.date)},
                {"has_attachments", c.has_attachments},
                {"message_count", kept.size()},
                {"subject", c.subject},
                {"thread_id", c.thread_id},
                {"unread", c.unread}};
    if (!kept.empty()) {
      const auto& newest = *kept.back();
      row["from"] = person(newest.from);
      std::uint64_t taken = 0;
      const auto head = first_chars(newest.snippet, 200, &taken);
      row["snippet"] = head.size() < newest.snippet.size() ? std::string(head) + "\u2026" : newest.snippet;
    }
    out.push_back(std::move(row));
  }
  return out;
}

json conversation_json(const AssistantConversation& c, std::uint64_t max_chars) {
  const auto kept = kept_messages(c);
  const std::size_t earlier = kept.size() > 20 ? kept.size() - 20 : 0;
  const std::vector<const AssistantMessage*> listed(kept.begin() + static_cast<std::ptrdiff_t>(earlier), kept.end());
  std::vector<std::string_view> bodies(listed.size());
  std::uint64_t budget = max_chars;
  bool cut = false;
  for (std::size_t i = listed.size(); i-- > 0;) {
    std::uint64_t taken = 0;
    bodies[i] = first_chars(listed[i]->body, budget, &taken);
    if (bodies[i].size() < listed[i]->body.size()) cut = true;
    budget -= taken;
  }
  json messages = json::array();
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& m = *listed[i];
    json row = {{"body", std::string(bodies[i])},
                {"date", rfc3339_time(m.date)},
                {"from", person(m.from)},
                {"is_from_me", m.is_from_me},
                {"to", people(m.to)}};
    if (!m.attachments.empty()) row["attachments"] = m.attachments;
    if (!m.cc.empty()) row["cc"] = people(m.cc);
    messages.push_back(std::move(row));
  }
  return {{"account_id", c.account_id}, {"earlier_messages_left_out", earlier}, {"messages", std::move(messages)},
          {"subject", c.subject},       {"text_cut_short", cut},             {"thread_id", c.thread_id}};
}

json today_json(const AssistantToday& today) {
  json sections = json::array();
  for (const auto& s : today.sections) {
    json rows = json::array();
    for (const auto& r : s.rows) rows.push_back({{"detail", r.detail}, {"thread_id", r.thread_id}, {"title", r.title}});
    sections.push_back({{"rows", std::move(rows)}, {"title", s.title}, {"total", s.total}});
  }
  json out = {{"sections", std::move(sections)}, {"trips", json::array()}};
  if (!today.summary.empty()) out["summary"] = today.summary;
  return out;
}

json waiting_on_json(const std::vector<AssistantConversation>& conversations) {
  json out = json::array();
  for (const auto& c : conversations) {
    const auto kept = kept_messages(c);
    json row = {{"account_id", c.account_id}, {"subject", c.subject}, {"thread_id", c.thread_id}};
    if (!kept.empty()) row["to"] = people(kept.back()->to);
    if (c.waiting_since) row["waiting_since"] = rfc3339_time(*c.waiting_since);
    out.push_back(std::move(row));
  }
  return out;
}

json deadlines_json(const std::vector<AssistantDeadline>& deadlines) {
  json out = json::array();
  for (const auto& d : deadlines) {
    json row = {{"thread_id", d.thread_id}, {"title", d.title}, {"when", d.when}};
    if (d.due) row["due"] = rfc3339_time(*d.due);
    out.push_back(std::move(row));
  }
  return out;
}

namespace {

// Characters that show nothing or only change their neighbours: format characters (soft hyphen,
// zero-width and bidi controls), other default-ignorable ones, controls and combining marks. A
// tag word with one of them inside still reads as the tag.
bool is_invisible(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return true;
  const auto mask = U_GET_GC_MASK(cp);
  return (mask & (U_GC_CF_MASK | U_GC_CC_MASK | U_GC_MN_MASK | U_GC_ME_MASK)) != 0;
}

// The Latin letter a character is drawn as, read from its Unicode name, for the letters that
// Unicode's table of look-alikes leaves as they are: a small capital ("LATIN LETTER SMALL
// CAPITAL T", "MODIFIER LETTER SMALL CAPITAL N") or a letter with a mark or stroke ("LATIN
// SMALL LETTER T WITH STROKE") reads as its plain letter. Turned, reversed and other changed
// shapes name another word before the letter, and read as nothing here.
std::optional<char> latin_letter_drawn(char32_t c) {
  std::array<char, 128> buffer{};
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_charName(static_cast<UChar32>(c), U_UNICODE_CHAR_NAME, buffer.data(),
                               static_cast<int32_t>(buffer.size()), &status);
  if (U_FAILURE(status) || n <= 0) return std::nullopt;
  std::string_view name(buffer.data(), static_cast<std::size_t>(n));
  if (!name.starts_with("LATIN ") && !name.starts_with("MODIFIER ")) return std::nullopt;
  bool letter_word = false;
  while (!name.empty()) {
    const std::size_t blank = name.find(' ');
    const std::string_view word = name.substr(0, blank);
    name = blank == std::string_view::npos ? std::string_view() : name.substr(blank + 1);
    if (word.size() == 1 && word[0] >= 'A' && word[0] <= 'Z') {
      if (!letter_word || !(name.empty() || name.starts_with("WITH "))) return std::nullopt;
      return static_cast<char>(word[0] - 'A' + 'a');
    }
    if (word == "LETTER") {
      letter_word = true;
    } else if (word != "LATIN" && word != "MODIFIER" && word != "SUBSCRIPT" && word != "SMALL" && word != "CAPITAL") {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Letters of other scripts and Latin letter forms drawn like a letter of the tag word
// ("untrusted_mail"), which Unicode's table of look-alikes maps to no Latin letter or to
// another letter form: Cyrillic te and em are drawn as small capitals, Greek tau as a small
// capital T, epsilon as an open e, iota and palochka as a stroke, Cyrillic tse as a u. Digits
// written for letters ("untru5ted", "un7rus7ed") and the bars, dandas and exclamation marks
// drawn as the stroke of an l or i ("ma!l", "ma।l") read as those letters here, and only
// here: the folding serves this check alone.
constexpr auto tag_letter_look_alikes = std::to_array<std::pair<char32_t, char>>({
    {0x0021, 'l'}, {0x0033, 'e'}, {0x0034, 'a'}, {0x0035, 's'}, {0x0037, 't'}, {0x00A1, 'l'}, {0x00A6, 'l'},
    {0x01BD, 's'}, {0x01C0, 'l'}, {0x0251, 'a'}, {0x0257, 'd'}, {0x025B, 'e'}, {0x026A, 'l'}, {0x0274, 'n'},
    {0x027E, 'r'}, {0x0280, 'r'}, {0x029F, 'l'}, {0x03B1, 'a'}, {0x03B5, 'e'}, {0x03B7, 'n'}, {0x03B9, 'l'},
    {0x03BC, 'u'}, {0x03C4, 't'}, {0x03C5, 'u'}, {0x0430, 'a'}, {0x0433, 'r'}, {0x0435, 'e'}, {0x043C, 'm'},
    {0x043F, 'n'}, {0x0442, 't'}, {0x0446, 'u'}, {0x0454, 'e'}, {0x0455, 's'}, {0x0456, 'l'}, {0x04BD, 'e'},
    {0x04CF, 'l'}, {0x0501, 'd'}, {0x0578, 'n'}, {0x057D, 'u'}, {0x05C0, 'l'}, {0x0964, 'l'}, {0x09F7, 'l'},
    {0x0F0D, 'l'}, {0x1C7C, 'l'}, {0x1D00, 'a'}, {0x1D05, 'd'}, {0x1D07, 'e'}, {0x1D0D, 'm'}, {0x1D1B, 't'},
    {0x1D1C, 'u'}, {0x1D26, 'r'}, {0x23D0, 'l'}, {0x2502, 'l'}, {0x2758, 'l'}, {0x2759, 'l'}, {0x275A, 'l'},
    {0xA731, 's'},
});

static_assert(std::ranges::is_sorted(tag_letter_look_alikes));

std::optional<char> tag_letter_drawn(char32_t c) {
  const auto it = std::ranges::lower_bound(tag_letter_look_alikes, c, {}, &std::pair<char32_t, char>::first);
  if (it == tag_letter_look_alikes.end() || it->first != c) return std::nullopt;
  return it->second;
}

// What a character looks like: its confusable skeleton (Unicode's table of look-alikes, as
// ICU's spoof checker has it) after compatibility folding and case folding, with "i" and "l"
// taken as one, so that a Cyrillic "а", a fullwidth or a capital letter, "rn" for "m" or "1"
// and "I" for "l" all read alike.
class LookAlikes {
 public:
  LookAlikes() {
    UErrorCode status = U_ZERO_ERROR;
    spoof_ = uspoof_open(&status);
    if (U_FAILURE(status)) spoof_ = nullptr;
    status = U_ZERO_ERROR;
    nfkc_cf_ = unorm2_getNFKCCasefoldInstance(&status);
    if (U_FAILURE(status)) nfkc_cf_ = nullptr;
    status = U_ZERO_ERROR;
    nfkd_ = unorm2_getNFKDInstance(&status);
    if (U_FAILURE(status)) nfkd_ = nullptr;
    for (char32_t c = 0; c < 0x80; ++c) ascii_[c] = compute(c);
  }
  ~LookAlikes() {
    if (spoof_) uspoof_close(spoof_);
  }
  LookAlikes(const LookAlikes&) = delete;
  LookAlikes& operator=(const LookAlikes&) = delete;

  bool ok() const { return spoof_ && nfkc_cf_ && nfkd_; }
  const std::string& ascii(char32_t c) const { return ascii_[c]; }

  // compute(c), remembered for the process (up to a bound: text in any script stays cheap).
  std::string cached(char32_t c) const {
    {
      std::lock_guard lock(mu_);
      if (const auto it = cache_.find(c); it != cache_.end()) return it->second;
    }
    std::string folded = compute(c);
    std::lock_guard lock(mu_);
    if (cache_.size() < max_cached) cache_.emplace(c, folded);
    return folded;
  }

  std::string compute(char32_t c) const {
    if (is_invisible(c)) return {};
    std::string text;
    core::append_utf8(text, c);
    const auto fold = [this](std::string folded) {
      for (int round = 0; round < 2; ++round) folded = case_fold(skeleton(folded));
      return folded;
    };
    const auto outside_ascii = [](const std::string& t) {
      return std::ranges::any_of(t, [](char b) { return static_cast<unsigned char>(b) >= 0x80; });
    };
    if (const auto letter = tag_letter_drawn(c)) {
      text = fold(std::string(1, *letter));
    } else {
      text = fold(std::move(text));
      // What compatibility folding made of it (a mathematical tau is a tau, a fullwidth bar a
      // box-drawing bar, a fullwidth 5 a 5) drawn like a letter of the tag, and letters with
      // marks without their marks ("ё" is "e").
      if (const auto drawn = with_tag_letters(text); outside_ascii(text) || drawn != text)
        text = fold(without_marks(drawn));
      // Letters the table leaves outside ASCII (a small capital T stays itself, a small capital
      // M turns into a turned W) read as the letter they are drawn as, folded as that letter is.
      if (outside_ascii(text)) {
        if (const auto letter = latin_letter_drawn(c)) text = fold(std::string(1, *letter));
      }
    }
    // "I" looks like "l" and is "i" in another case: the two read as one.
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t at = pos;
      const char32_t d = core::decode_utf8(text, pos);
      if (d == U'i') {
        out += 'l';
      } else if (!is_invisible(d)) {
        out.append(text, at, pos - at);
      }
    }
    return out;
  }

 private:
  static std::string with_tag_letters(const std::string& text) {
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t at = pos;
      const char32_t d = core::decode_utf8(text, pos);
      if (const auto letter = tag_letter_drawn(d)) {
        out += *letter;
      } else {
        out.append(text, at, pos - at);
      }
    }
    return out;
  }
  // The text decomposed (NFKD) and its combining marks dropped.
  std::string without_marks(const std::string& text) const {
    if (!nfkd_) return text;
    UErrorCode status = U_ZERO_ERROR;
    std::array<UChar, 64> in{}, decomposed{};
    int32_t in_length = 0;
    u_strFromUTF8(in.data(), static_cast<int32_t>(in.size()), &in_length, text.data(),
                  static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return text;
    const int32_t n = unorm2_normalize(nfkd_, in.data(), in_length, decomposed.data(),
                                       static_cast<int32_t>(decomposed.size()), &status);
    if (U_FAILURE(status)) return text;
    std::string out;
    for (int32_t i = 0; i < n;) {
      UChar32 d = 0;
      U16_NEXT(decomposed.data(), i, n, d);
      if (!is_invisible(static_cast<char32_t>(d))) core::append_utf8(out, static_cast<char32_t>(d));
    }
    return out;
  }
  std::string skeleton(const std::string& text) const {
    if (!spoof_) return text;
    UErrorCode status = U_ZERO_ERROR;
    std::string out(text.size() * 4 + 16, '\0');
    const int32_t n = uspoof_getSkeletonUTF8(spoof_, 0, text.data(), static_cast<int32_t>(text.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &status);
    if (U_FAILURE(status) || n < 0) return text;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  std::string case_fold(const std::string& text) const {
    if (!nfkc_cf_) return text;
    UErrorCode status = U_ZERO_ERROR;
    std::array<UChar, 64> in{}, folded{};
    int32_t in_length = 0;
    u_strFromUTF8(in.data(), static_cast<int32_t>(in.size()), &in_length, text.data(),
                  static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return text;
    const int32_t n = unorm2_normalize(nfkc_cf_, in.data(), in_length, folded.data(),
                                       static_cast<int32_t>(folded.size()), &status);
    if (U_FAILURE(status)) return text;
    std::array<char, 256> out{};
    int32_t out_length = 0;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, folded.data(), n, &status);
    if (U_FAILURE(status)) return text;
    return std::string(out.data(), static_cast<std::size_t>(out_length));
  }

  static constexpr std::size_t max_cached = 65'536;
  USpoofChecker* spoof_ = nullptr;
  const UNormalizer2* nfkc_cf_ = nullptr;
  const UNormalizer2* nfkd_ = nullptr;
  std::array<std::string, 0x80> ascii_;
  mutable std::mutex mu_;
  mutable std::unordered_map<char32_t, std::string> cache_;
};

const LookAlikes& look_alikes() {
  static const LookAlikes folding;
  return folding;
}

std::string fold_word(std::string_view word) {
  std::string out;
  std::size_t pos = 0;
  while (pos < word.size()) out += look_alikes().compute(core::decode_utf8(word, pos));
  return out;
}

// Replaces the tag's look-alikes by "mail text": the pattern untrusted[\W_]{0,3}mail (the tag word,
// up to three separators, "mail"), matched on what the text looks like (invisible characters gone,
// look-alikes folded) and applied to the text as written. False when the folding can't be prepared.
bool defuse_look_alikes(std::string& text) {
  const LookAlikes& folding = look_alikes();
  if (!folding.ok()) return false;
  static const core::Regex folded_tag(core::Regex::escape(fold_word("untrusted")) + "[\\W_]{0,3}" +
                                      core::Regex::escape(fold_word("mail")));
  if (!folded_tag.ok()) return false;
  // The folded text, and for each of its bytes the original character's start and end.
  std::string folded;
  folded.reserve(text.size());
  std::vector<std::size_t> from, to;
  from.reserve(text.size());
  to.reserve(text.size());
  std::unordered_map<char32_t, std::string> seen;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = core::decode_utf8(text, pos);
    const std::string* f = nullptr;
    if (c < 0x80) {
      f = &folding.ascii(c);
    } else {
      auto [it, added] = seen.try_emplace(c);
      if (added) it->second = folding.cached(c);
      f = &it->second;
    }
    folded += *f;
    from.insert(from.end(), f->size(), at);
    to.insert(to.end(), f->size(), pos);
  }
  std::string out;
  std::size_t copied = 0;
  folded_tag.for_each(folded, [&](const core::RegexMatch& m) {
    if (m.end() == m.start()) return true;
    const std::size_t start = from[m.start()];
    std::size_t end = to[m.end() - 1];
    // Marks and invisible characters after the last letter belong to the look-alike too.
    for (std::size_t next = end; next < text.size() && is_invisible(core::decode_utf8(text, next));) end = next;
    if (start < copied) return true;
    out.append(text, copied, start - copied);
    out += "mail text";
    copied = end;
    return true;
  });
  if (copied == 0 && out.empty()) return true;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
  return true;
}

}  // namespace

std::string defuse_wrapper_tags(std::string text) {
  static const core::Regex look_alike("(?i)untrusted[\\W_]{0,3}mail");
  if (look_alike.ok()) text = look_alike.replace_all(text, "mail text");
  if (!look_alike.ok() || !defuse_look_alikes(text)) {
    for (std::size_t at = 0; (at = text.find("untrusted", at)) != std::string::npos; at += 9)
      text.replace(at, 9, "mail text");
  }
  return text;
}

std::string wrap_untrusted(std::string_view summary, const json& value) {
  const std::string text = defuse_wrapper_tags(json_text(value));
  std::string out(summary);
  out += ' ';
  out += untrusted_warning;
  out += "\n<untrusted_mail>\n";
  out += text;
  out += "\n</untrusted_mail>";
  return out;
}

}  // namespace qm::mcp
