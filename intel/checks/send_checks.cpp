/*
 * Runs the checks on a draft and collects their findings in one list. check_before_send goes
 * through the steps in a fixed order; each step reads the shared input record and appends what it
 * finds, and the quieted findings are removed at the end. The steps build findings with
 * make_issue, which lower-cases the recipients so that they compare equal to the keys of the quiet
 * map. The recipients and sensitive-data steps are only called from here. Nothing is kept between
 * runs except the compiled patterns.
 */
#include "intel/checks/send_checks.hpp"

#include <array>

#include "core/domains.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "intel/checks/issue.hpp"
#include "intel/text_scan.hpp"

namespace qm::intel {
namespace {

// Indexed by the enum's numeric value, so the order must match SendCheckKind: recipients has value
// 3 and its name stands at index 3. Adding or moving a kind means changing both.
constexpr std::array<std::string_view, 6> kind_names{"attachment", "replyAll", "sensitive",
                                                     "recipients", "unfinished", "duplicate"};

// The pattern is compiled on the first call and reused after that, as with the other patterns
// below. The word boundaries at both ends keep it from matching inside longer words.
const core::Regex& attachment_words() {
  static const core::Regex pattern(
      "(?i)\\b(attached|attachments?|attaching|enclosed|pfa|anbei|im anhang|angehängt|beigefügt|ci-jointe?s?|"
      "pièces? jointes?|adjunt[oa]s?|allegat[oaie]|in allegato|bijgevoegd|als bijlage|in de bijlage|bifogade?|"
      "bifogat|bilagan?)\\b");
  return pattern;
}

// Searched in the text just before an attachment word, so \z stands for the place where that word
// begins. Up to 24 characters may lie between the negation and that place, but no sentence end,
// and one line break at most, right at the end. "Without the deck" followed by one line break and
// "attached" is negated; with two line breaks it is not.
const core::Regex& negation_guard() {
  static const core::Regex pattern(
      "(?i)\\b(no|not|without|nothing|never|don't|didn't|haven't|isn't|won't|kein|keine|nicht|ohne|pas|sans|sin|"
      "senza|geen|niet|zonder|ingen|inte|utan)\\b[^.!?\\n]{0,24}"
      "(?:\\r\\n|[\\n\\x0B\\x0C\\r\\x{85}\\x{2028}\\x{2029}])?\\z");
  return pattern;
}

// The name must start with a letter or underscore, so "{1}" is left alone. Single and double
// braces both match, and the two sides needn't agree.
const core::Regex& placeholder_in_braces() {
  static const core::Regex pattern("\\{\\{?\\s*[A-Za-z_][A-Za-z0-9_ .-]{0,30}\\s*\\}\\}?");
  return pattern;
}

// At least two characters are needed between the brackets, so a ticked box such as "[x]" doesn't
// count.
const core::Regex& placeholder_in_brackets() {
  static const core::Regex pattern("\\[[A-Za-z][A-Za-z0-9 ._/-]{1,30}\\]");
  return pattern;
}

// Upper case only, and standing as a word: "XXX" matches, "XX" and "XXXL" don't.
const core::Regex& filler() {
  static const core::Regex pattern("\\bX{3,}\\b");
  return pattern;
}

bool is_off(const SendCheckInput& input, SendCheckKind kind) { return input.checksOff.contains(kind); }

// The characters just before `end` whose UTF-16 length together stays at most 40.
std::string_view window_before(std::string_view text, std::size_t end) {
  // 40 characters are at most 160 bytes: decode that much of the tail, forward.
  const std::size_t from = core::next_char_boundary(text, end > 164 ? end - 164 : 0);
  std::vector<std::pair<std::size_t, std::size_t>> chars;  // start, UTF-16 length
  for (std::size_t pos = from; pos < end;) {
    const std::size_t start = pos;
    const char32_t c = core::decode_utf8(text, pos);
    chars.emplace_back(start, c > 0xFFFF ? 2 : 1);
  }
  // With nothing before `end` the loop doesn't run and the result is an empty view. Otherwise it
  // walks back from the end and stops before the total passes 40, so a two-unit character that
  // would make 41 is left out whole.
  std::size_t start = end;
  std::size_t units = 0;
  for (auto it = chars.rbegin(); it != chars.rend() && units + it->second <= 40; ++it) {
    units += it->second;
    start = it->first;
  }
  return text.substr(start, end - start);
}

// The limit itself is still allowed: with a limit of 10, ten people give no finding and eleven do.
// Own addresses and repeats are already gone from the count.
void reply_size(const SendCheckInput& input, std::vector<SendIssue>& out) {
  auto everyone = new_recipients(input);
  const auto n = static_cast<std::int64_t>(everyone.size());
  if (n > input.replyAllLimit)
    out.push_back(make_issue(SendCheckKind::replyAll, "Replying to " + std::to_string(n) + " people",
                             "Everyone on To, Cc and Bcc gets this reply.", std::move(everyone)));
}

// Compares registrable domains, not addresses, so a new person at an organisation already in the
// conversation is not reported. The user's own domains count as inside too.
void outside_conversation(const SendCheckInput& input, std::vector<SendIssue>& out) {
  // Without this, an unknown conversation would make everyone beyond the user's own domains look
  // like an outsider.
  if (input.answeredPeople.empty()) return;
  std::unordered_set<std::string> inside;
  for (const auto& person : input.answeredPeople) {
    if (auto d = domain_of(person.address)) inside.insert(core::registrable_domain(*d));
  }
  for (const auto& own : input.ownAddresses) {
    if (auto d = domain_of(own)) inside.insert(core::registrable_domain(*d));
  }
  std::vector<std::string> selected;
  for (auto& address : new_recipients(input)) {
    const auto d = domain_of(address);
    // An address without a domain can't be placed inside or outside, so it is passed over.
    if (d && !inside.contains(core::registrable_domain(*d))) selected.push_back(std::move(address));
  }
  if (selected.empty()) return;
  std::string detail;
  // Names at most three addresses and counts the rest: five give "a, b, c and 2 more weren't".
  for (std::size_t i = 0; i < selected.size() && i < 3; ++i) {
    if (i > 0) detail += ", ";
    detail += selected[i];
  }
  if (selected.size() > 3) detail += " and " + std::to_string(selected.size() - 3) + " more";
  detail += selected.size() == 1 ? " wasn't" : " weren't";
  detail += " on the message you're answering.";
  // The finding carries all the selected addresses, not just the three named, so each of them has
  // to be quieted before it goes away. `detail` must be finished before `selected` is moved.
  out.push_back(make_issue(SendCheckKind::replyAll, "Adds people from outside the conversation", std::move(detail),
                           std::move(selected)));
}

void missing_attachment(const SendCheckInput& input, std::vector<SendIssue>& out) {
  const std::string text = input.isReply ? input.ownWords : input.subject + "\n" + input.ownWords;
  std::optional<std::string> found;
  attachment_words().for_each(text, [&](const core::RegexMatch& m) {
    // True goes on to the next match and false stops. In "Nothing's attached yet. See the attached
    // list." the first hit is negated, but the full stop cuts the second off from "Nothing", so
    // that one is reported.
    if (negation_guard().search(window_before(text, m.start()))) return true;
    found = std::string(m.str());
    return false;
  });
  if (!found) return;
  out.push_back(make_issue(SendCheckKind::attachment, "Nothing is attached",
                           "The message says \u201C" + *found + "\u201D, but there's no attachment.",
                           issue_recipients(input)));
}

void no_subject(const SendCheckInput& input, std::vector<SendIssue>& out) {
  // Tested after normalizing, so a subject of nothing but reply and forward prefixes, such as "Re:
  // Fwd: AW: ", counts as empty.
  if (!core::normalize_subject(input.subject).empty()) return;
  out.push_back(make_issue(SendCheckKind::unfinished, "No subject", "Add a few words saying what it's about.",
                           issue_recipients(input)));
}

void placeholders(const SendCheckInput& input, std::vector<SendIssue>& out) {
  std::vector<std::string> found;
  std::unordered_set<std::string> seen;
  // `seen` drops repeats while `found` keeps the order of discovery, which decides the three that
  // are named: braces, brackets and filler in the text, then the subject.
  const auto keep = [&](std::string_view text) {
    if (seen.emplace(text).second) found.emplace_back(text);
  };
  const auto all = [&](const core::Regex& pattern, std::string_view text) {
    pattern.for_each(text, [&](const core::RegexMatch& m) {
      keep(m.str());
      return true;
    });
  };
  const std::string_view words = input.ownWords;
  all(placeholder_in_braces(), words);
  // "[text](target)" is a link written as text, not a placeholder.
  for (std::size_t pos = 0; pos <= words.size();) {
    const auto m = placeholder_in_brackets().find(words, pos);
    if (!m) break;
    if (m->end() < words.size() && words[m->end()] == '(') {
      // Steps past the opening bracket and searches on. Both branches move `pos` forward, so the
      // loop ends.
      pos = core::next_char_boundary(words, m->start() + 1);
      continue;
    }
    keep(m->str());
    pos = m->end();
  }
  all(filler(), words);
  // A reply's subject is not searched. In a new message's subject brackets are left out, so
  // "[Name]" there gives no finding.
  if (!input.isReply) {
    all(placeholder_in_braces(), input.subject);
    all(filler(), input.subject);
  }
  if (found.empty()) return;
  std::string detail;
  for (std::size_t i = 0; i < found.size() && i < 3; ++i) {
    if (i > 0) detail += ", ";
    detail += "\u201C" + found[i] + "\u201D";
  }
  detail += found.size() == 1 ? " is" : " are";
  detail += " still in the message.";
  out.push_back(
      make_issue(SendCheckKind::unfinished, "Something left to fill in", std::move(detail), issue_recipients(input)));
}

// Shared words divided by all distinct words of both sets. Sets of 5 and 4 with 4 in common give 4
// / 5 = 0.8 and match; two sets of 5 with 4 in common give 4 / 6 and don't. Returning early on an
// empty set also keeps the divisor above zero.
bool replies_match(const std::unordered_set<std::string>& a, const std::unordered_set<std::string>& b) {
  if (a.empty() || b.empty()) return false;
  const auto& [small, large] = a.size() <= b.size() ? std::tie(a, b) : std::tie(b, a);
  std::size_t common = 0;
  for (const auto& w : small) common += large.contains(w) ? 1 : 0;
  const std::size_t together = a.size() + b.size() - common;
  return static_cast<double>(common) / static_cast<double>(together) >= 0.8;
}

void duplicate_reply(const SendCheckInput& input, std::vector<SendIssue>& out) {
  const auto words = word_set(input.ownWords);
  // Short answers such as "Thanks, Ann" are often repeated on purpose, so fewer than three
  // distinct words never count.
  if (words.size() < 3) return;
  bool matched = false;
  bool queued = false;
  for (const auto& reply : input.recentReplies) {
    if (!replies_match(words, word_set(reply.ownWords))) continue;
    matched = true;
    queued = queued || reply.inOutbox;
    // A match that was already sent doesn't end the loop, because a later one may be in the outbox
    // and that message takes precedence.
    if (queued) break;
  }
  if (!matched) return;
  if (queued) {
    out.push_back(make_issue(SendCheckKind::duplicate, "This reply is already in the Outbox",
                             "A reply saying the same is waiting to send. Sending this one too sends it twice.",
                             issue_recipients(input)));
  } else {
    out.push_back(make_issue(SendCheckKind::duplicate, "You've sent this already",
                             "You sent a reply saying the same to this conversation in the last day.",
                             issue_recipients(input)));
  }
}

// Each recipient must have quieted this kind. If ann has and bob hasn't, a finding about both
// stays.
bool is_quieted(const SendCheckInput& input, const SendIssue& issue) {
  if (issue.recipients.empty()) return false;
  for (const auto& recipient : issue.recipients) {
    const auto it = input.quiet.find(lower(recipient));
    if (it == input.quiet.end() || !it->second.contains(issue.check)) return false;
  }
  return true;
}

}  // namespace

SendIssue make_issue(SendCheckKind check, std::string title, std::string detail, std::vector<std::string> recipients) {
  for (auto& r : recipients) r = lower(r);
  return SendIssue{check, std::move(title), std::move(detail), std::move(recipients)};
}

std::string_view send_check_kind_name(SendCheckKind kind) { return kind_names[static_cast<std::size_t>(kind)]; }

std::optional<SendCheckKind> send_check_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kind_names.size(); ++i) {
    if (kind_names[i] == name) return static_cast<SendCheckKind>(i);
  }
  return std::nullopt;
}

std::optional<std::string> domain_of(std::string_view address) {
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos || at + 1 == address.size()) return std::nullopt;
  return lower(address.substr(at + 1));
}

std::vector<std::string> new_recipients(const SendCheckInput& input) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto* list : {&input.to, &input.cc, &input.bcc}) {
    for (const auto& contact : *list) {
      std::string address = lower(contact.address);
      // The own-address test comes first, and insert() reports whether the address is new, so each
      // address keeps the place of its first appearance.
      if (input.ownAddresses.contains(address) || !seen.insert(address).second) continue;
      out.push_back(std::move(address));
    }
  }
  return out;
}

std::vector<std::string> issue_recipients(const SendCheckInput& input) {
  std::vector<std::string> out;
  for (const auto& contact : input.to) {
    std::string address = lower(contact.address);
    if (!input.ownAddresses.contains(address)) out.push_back(std::move(address));
  }
  // Reached when To is empty or holds just own addresses; the finding is then tied to the people
  // on Cc and Bcc.
  if (out.empty()) return new_recipients(input);
  return out;
}

// `next` looks one character ahead and `pos` follows only when that character belongs to the word.
// Length is counted in characters, not bytes, so a lone "ü" is dropped although it takes two bytes
// in UTF-8.
std::unordered_set<std::string> word_set(std::string_view text) {
  const std::string lowered = lower(text);
  std::unordered_set<std::string> words;
  std::size_t pos = 0;
  while (pos < lowered.size()) {
    std::size_t next = pos;
    if (!core::is_alphanumeric(core::decode_utf8(lowered, next))) {
      pos = next;
      continue;
    }
    const std::size_t start = pos;
    std::size_t chars = 0;
    while (pos < lowered.size()) {
      next = pos;
      if (!core::is_alphanumeric(core::decode_utf8(lowered, next))) break;
      pos = next;
      ++chars;
    }
    if (chars >= 2) words.emplace(lowered.substr(start, pos - start));
  }
  return words;
}

std::vector<SendIssue> check_before_send(const SendCheckInput& input) {
  std::vector<SendIssue> out;
  // Without any sent-mail history there is nothing to compare a recipient with, so the step is
  // skipped.
  if (!is_off(input, SendCheckKind::recipients) && !input.writtenTo.empty()) {
    for (auto& issue : check_recipients(input)) out.push_back(std::move(issue));
  }
  if (!is_off(input, SendCheckKind::replyAll) && input.isReply) {
    reply_size(input, out);
    outside_conversation(input, out);
  }
  if (!is_off(input, SendCheckKind::attachment) && input.attachmentCount == 0) missing_attachment(input, out);
  if (!is_off(input, SendCheckKind::sensitive)) {
    for (auto& issue : check_sensitive_data(input)) out.push_back(std::move(issue));
  }
  if (!is_off(input, SendCheckKind::unfinished)) {
    no_subject(input, out);
    placeholders(input, out);
  }
  if (!is_off(input, SendCheckKind::duplicate) && input.isReply) duplicate_reply(input, out);

  // Done once over the whole list, so the findings from the two external steps are quieted by the
  // same rule as the rest.
  std::erase_if(out, [&](const SendIssue& issue) { return is_quieted(input, issue); });
  return out;
}

}  // namespace qm::intel
