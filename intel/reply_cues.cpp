/*
 * Sorts a sent message into one cue by a chain of rules in which the first match wins, and
 * separately cuts stock closing phrases out of a text. reply_cues drops the writer's own
 * addresses, then looks at the recipients, the subject, the bulk flag and last the writer's words.
 * Questions and requests are tested before thanks, so a text holding both may expect a reply.
 * reply_cues does no stripping itself: a "let me know if ..." still in ownText counts as a
 * question. Phrases in the tables must be lower case, since only the text is lowered or folded.
 */
#include "intel/reply_cues.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/regex.hpp"
#include "core/unicode.hpp"
#include "intel/text_scan.hpp"
#include "mime/authentication.hpp"

namespace qm::intel {
namespace {

// Indexed by the numeric value of ReplyCue, so the order must follow the enum, not the order in
// which reply_cues tests.
constexpr std::array<std::string_view, 6> cue_names{"noRecipients",      "autoReply",        "acknowledgement",
                                                    "machineRecipients", "bulkConversation", "mayExpectReply"};

constexpr std::array<std::string_view, 6> machine_words_contained{"noreply",    "no-reply",     "no_reply",
                                                                  "donotreply", "do-not-reply", "do_not_reply"};
// These must equal the whole local part: "bounce" is a machine, "bounced" is not.
constexpr std::array<std::string_view, 6> machine_words_equal{"mailer-daemon", "postmaster",    "bounce",
                                                              "bounces",       "notifications", "notification"};

constexpr std::array<std::string_view, 22> question_phrases{
    "could you",        "can you",          "would you",     "please let me know", "let me know",
    "what do you think", "are you available", "please confirm", "can we",             "could we",
    "do you have",      "any thoughts",     "your thoughts", "please send",        "please review",
    "would it be possible", "are you free", "when can you",  "need your",          "i need you to",
    "please approve",   "can i get"};

constexpr std::array<std::string_view, 22> request_phrases{
    "please send",     "please share",    "please advise",          "please reply",
    "please get back", "get back to me",  "kindly",                 "let me know",
    "look forward to hearing", "looking forward to hearing", "looking forward to your", "awaiting your",
    "waiting for your", "will you",       "are you able",           "is it possible",
    "when can",        "please provide",  "please update",          "please check",
    "send me",         "can someone"};

constexpr std::array<std::string_view, 30> acknowledgement_words{
    "thanks",  "thank you", "thx",     "ty",          "cheers",     "great",    "perfect",         "sounds good",
    "got it",  "will do",   "noted",   "ok",          "okay",       "awesome",  "appreciate it",   "much appreciated",
    "all good", "received", "see you", "talk soon",   "done",       "wonderful", "brilliant",      "cool",
    "nice",    "lovely",    "excellent", "understood", "sure",      "agreed"};

// Compared one code point at a time, so a skin tone modifier after a symbol does not prevent the
// match.
constexpr std::array<char32_t, 4> acknowledgement_symbols{U'\u2705', U'\U0001F44D', U'\U0001F64C', U'\U0001F64F'};

// Order matters, as each phrase is cut from what the earlier ones left. Were "if you have any
// questions" first, it would break up "let me know if you have any questions" and leave "let me
// know" behind.
constexpr std::array<std::string_view, 12> polite_closers{
    "let me know if you have any questions", "let me know if you have questions",
    "let me know if you need anything",      "let me know if there's anything",
    "let me know if there is anything",      "let me know if you need any",
    "let me know if anything",               "feel free to reach out",
    "feel free to ask",                      "don't hesitate to",
    "do not hesitate to",                    "if you have any questions"};

// The acknowledgement patterns, built once; a word whose pattern fails to build is left out.
const std::vector<std::unique_ptr<core::Regex>>& acknowledgement_patterns() {
  // The language makes the first initialisation of a local static thread-safe, so concurrent
  // callers share one finished vector.
  static const auto patterns = [] {
    std::vector<std::unique_ptr<core::Regex>> out;
    for (const auto word : acknowledgement_words) {
      // The word boundaries keep "ok" from matching inside "booked".
      auto pattern = std::make_unique<core::Regex>("\\b" + core::Regex::escape(word) + "\\b");
      if (pattern->ok()) out.push_back(std::move(pattern));
    }
    return out;
  }();
  return patterns;
}

bool is_machine_address(std::string_view address) {
  std::string local = lower(address.substr(0, address.find('@')));
  local = local.substr(0, local.find('+'));
  return std::any_of(machine_words_contained.begin(), machine_words_contained.end(),
                     [&](std::string_view w) { return local.find(w) != std::string::npos; }) ||
         std::find(machine_words_equal.begin(), machine_words_equal.end(), local) != machine_words_equal.end();
}

// Words: runs of letters, digits, apostrophes and other Unicode letters and numbers. Counting
// stops once it passes `limit`.
std::size_t count_words(std::string_view text, std::size_t limit) {
  std::size_t words = 0;
  bool in_word = false;
  std::size_t pos = 0;
  // The result is at most limit + 1: with a limit of 12 the loop ends at the thirteenth word,
  // which is enough for the caller's "more than 12" test.
  while (pos < text.size() && words <= limit) {
    const char32_t c = core::decode_utf8(text, pos);
    const bool word_char = c == U'\'' || core::is_alphanumeric(c);
    if (word_char && !in_word) ++words;
    in_word = word_char;
  }
  return words;
}

bool contains_any(std::string_view text, std::span<const std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view phrase) { return text.find(phrase) != std::string_view::npos; });
}

// Length in bytes of `phrase` (lower-case ASCII) at `pos` compared without regard to case
// (Unicode simple case folding, as a caseless regular expression compares), or nothing.
std::optional<std::size_t> phrase_at(std::string_view text, std::size_t pos, std::string_view phrase) {
  const std::size_t start = pos;
  for (const char expected : phrase) {
    if (pos >= text.size()) return std::nullopt;
    const unsigned char byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      const char lowered = (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte - 'A' + 'a') : static_cast<char>(byte);
      if (lowered != expected) return std::nullopt;
      ++pos;
      continue;
    }
    // Some non-ASCII characters fold to ASCII letters, such as the Kelvin sign U+212A to "k". It
    // takes three bytes, so "feel free to ask" written with it matches 18 bytes, not 16; callers
    // must use the returned length, not the phrase's size.
    const char32_t c = core::decode_utf8(text, pos);
    if (u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT) != static_cast<UChar32>(expected)) return std::nullopt;
  }
  return pos - start;
}

// One closer's pattern (?i)\s*PHRASE[^\s.!?]*[.!]* replaced by nothing, as one forward pass:
// a match starts where the run of white space before the phrase starts (or where the search
// resumed), so no run of blanks is read more than once.
std::string strip_closer(std::string_view text, std::string_view phrase) {
  std::string out;
  std::size_t copied = 0;
  std::size_t blank_run = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (const auto length = phrase_at(text, pos, phrase)) {
      const std::size_t start = blank_run == std::string_view::npos ? pos : blank_run;
      std::size_t end = pos + *length;
      // Takes the rest of the word, so "questionsxyz" goes whole. `end` moves only after the
      // character has passed the test, which leaves the blank or "?" that stops the loop in the
      // text.
      while (end < text.size()) {
        std::size_t next = end;
        const char32_t c = core::decode_utf8(text, next);
        if (is_regex_space(c) || c == U'.' || c == U'!' || c == U'?') break;
        end = next;
      }
      while (end < text.size() && (text[end] == '.' || text[end] == '!')) ++end;
      out.append(text.substr(copied, start - copied));
      copied = end;
      pos = end;
      // Forgetting the old run keeps the next `start` at or after `copied`; otherwise the length
      // `start - copied` could wrap around.
      blank_run = std::string_view::npos;
      continue;
    }
    const std::size_t here = pos;
    const char32_t c = core::decode_utf8(text, pos);
    if (is_regex_space(c)) {
      if (blank_run == std::string_view::npos) blank_run = here;
    } else {
      blank_run = std::string_view::npos;
    }
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string_view reply_cue_name(ReplyCue cue) { return cue_names[static_cast<std::size_t>(cue)]; }

ReplyCue reply_cues(const ReplyCueInput& input) {
  std::vector<std::string_view> others;
  for (const auto& r : input.recipients) {
    if (!input.ownAddresses.contains(lower(r.address))) others.push_back(r.address);
  }
  // Must come before the all_of test below, which is true for an empty range and would report
  // machineRecipients.
  if (others.empty()) return ReplyCue::noRecipients;
  if (mime::is_auto_reply_subject(input.subject)) return ReplyCue::autoReply;
  if (std::all_of(others.begin(), others.end(), is_machine_address)) return ReplyCue::machineRecipients;
  if (input.threadHasBulk) return ReplyCue::bulkConversation;

  const std::string t = lower(input.ownText);
  const std::size_t words = count_words(t, 12);
  if (words > 12) return ReplyCue::mayExpectReply;
  // Tested before the acknowledgement words, so "Thanks?" still may expect a reply.
  if (t.find('?') != std::string::npos) return ReplyCue::mayExpectReply;
  if (contains_any(t, question_phrases) || contains_any(t, request_phrases)) return ReplyCue::mayExpectReply;
  // Covers empty text and text of punctuation or symbols alone, so a lone thumbs up is settled
  // here. The symbol scan below matters for texts with words, such as "Yes" and a check mark.
  if (words == 0) return ReplyCue::acknowledgement;
  for (const auto& pattern : acknowledgement_patterns()) {
    if (pattern->search(t)) return ReplyCue::acknowledgement;
  }
  std::size_t pos = 0;
  while (pos < input.ownText.size()) {
    const char32_t c = core::decode_utf8(input.ownText, pos);
    if (std::find(acknowledgement_symbols.begin(), acknowledgement_symbols.end(), c) != acknowledgement_symbols.end())
      return ReplyCue::acknowledgement;
  }
  return ReplyCue::mayExpectReply;
}

std::string strip_polite_closers(std::string_view text) {
  std::string out(text);
  for (const auto phrase : polite_closers) out = strip_closer(out, phrase);
  return out;
}

}  // namespace qm::intel
