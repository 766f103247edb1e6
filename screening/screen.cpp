/*
 * Decides whether mail may be shown to an assistant, first for single messages and then for whole
 * conversations. A message collects phishing points, spam phrases and signs of a sign-in code or
 * link; a check that cannot finish counts as a sign-in code, so doubt withholds the message. A
 * conversation is hidden by its first hidden message, and stays undecided while an unhidden one
 * lacks its body. Verdicts are remembered in a memo guarded by its mutex and tied to a generation
 * number, which begin_screening_read moves forward and the other memo helpers compare before they
 * read or write.
 */
#include "screening/screen.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <limits>

#include "core/domains.hpp"
#include "core/html_attribute.hpp"
#include "core/sign_in_secrets.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "reader/shown_anchors.hpp"
#include "store/records/message_queries.hpp"

namespace qm::mcp {

namespace {

// Counted in characters, not bytes. It bounds the wording, spam and has_sign_in_code checks, while
// core::sign_in_secret is given the full body.
constexpr std::size_t body_chars_examined = 4000;

// Kept in small letters because they are searched for in lower-cased text. They match as plain
// substrings, so "winner" is also found in "winners".
constexpr std::array<std::string_view, 15> spam_phrases{
    "winner",     "you have won", "lottery",         "claim your prize", "bitcoin",
    "crypto investment", "viagra", "casino",         "100% free",        "act now",
    "risk-free",  "earn money fast", "work from home", "inheritance",    "wire transfer"};
constexpr std::array<std::string_view, 9> sign_in_link_phrases{
    "magic link",  "sign in link",     "sign-in link",     "login link",       "log in link",
    "link to sign in", "link to log in", "click to sign in", "click to log in"};

// The expressions of the sign-in rules, compiled once.
struct Expressions {
  core::Regex web_address{R"((?i)\bhttps?://\S+)"};
  // Ends in $ because it runs on the part of the line before a candidate: "enter the " directly in
  // front of the number matches.
  core::Regex instruction_before{R"((?i)\b(?:enter|use|type|input|paste)\s+(?:the\s+|this\s+)?$)"};
  // Anchored at the start because it runs on the text after a candidate, as in "482913 is your
  // login code".
  core::Regex named_after{R"((?i)^\W{0,3}\s*(?:is|as)\s+(?:your|the)\b[^\n]{0,40}?\b(?:code|otp|pin|passcode|password)\b)"};
  // Allows up to 35 characters between the code word and the candidate, but no sentence end, so a
  // code word in the previous sentence doesn't count.
  core::Regex named_before{R"((?i)\b(?:codes?|otp|passcode|pin|password|one-time password)\b[^\n.!?]{0,35}$)"};
  // Takes "123 456" or "123-456", a run of 4 to 8 digits, or 6 to 8 capitals and digits. Capital
  // words such as "PLEASE" match too and are dropped later for having no digit.
  core::Regex candidate{R"(\b(?:\d{3}[ -]\d{3}|\d{4,8}|[A-Z0-9]{6,8})\b)"};
  core::Regex sign_in_words{
      R"((?i)\b(?:passcode|verification|verify|one-time|one time|otp|sign-in|sign in|signin|log in|login|log-in|2fa|two-factor|security code)s?\b)"};
  // Words of a discount, a sale or a gift, on a code's own line.
  core::Regex promotion{
      R"((?i)\b(?:promo(?:tion(?:al)?)?|discount(?:ed)?|coupons?|vouchers?|checkout|sale|offers?|free shipping|gift cards?)\b|%\s*off\b)"};

  // When one pattern failed to compile, judge_message skips the sign-in rules and withholds the
  // message as a code.
  bool all_ok() const {
    return web_address.ok() && instruction_before.ok() && named_after.ok() && named_before.ok() && candidate.ok() &&
           sign_in_words.ok() && promotion.ok();
  }
};

const Expressions& expressions() {
  static const Expressions e;
  return e;
}

// A search that gave up: the message cannot be judged.
struct GaveUp {};
using Found = std::expected<bool, GaveUp>;

// Keeps "no match" apart from "search gave up"; callers pass the second one up instead of reading
// it as false.
Found matches(const core::Regex& re, std::string_view text) {
  auto m = re.find_checked(text);
  if (!m) return std::unexpected(GaveUp{});
  return m->has_value();
}

bool contains_any(std::string_view text, std::span<const std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view p) { return text.find(p) != text.npos; });
}

// The result is a view into the same buffer, which screened_links relies on to work out how much
// was cut from the front.
std::string_view trim_ws(std::string_view text) { return core::trim(text); }

// Blank plain text counts as missing and falls through to the HTML. The snippet is used only when
// there is no HTML body at all, even if the HTML converts to empty text.
std::string body_text_of(const store::Message& m) {
  if (m.bodyText && !core::trim(*m.bodyText).empty()) return *m.bodyText;
  if (m.bodyHTML) return core::html_to_text(*m.bodyHTML);
  return m.snippet;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  return text.substr(0, core::byte_len_of_chars(text, n));
}

// Sign-in code: the first candidate number that the words around it name as a code.
Found has_sign_in_code(std::string_view whole) {
  const Expressions& e = expressions();
  // Looked up once over the whole message. It switches off the promotion test below and admits the
  // two weaker signs at the end of the loop.
  const auto mentions = matches(e.sign_in_words, whole);
  if (!mentions) return mentions;

  // Web addresses become one blank, so that numbers inside them never count.
  std::string text;
  std::size_t copied = 0;
  for (std::size_t pos = 0; pos <= whole.size();) {
    auto m = e.web_address.find_checked(whole, pos);
    if (!m) return std::unexpected(GaveUp{});
    if (!*m) break;
    text.append(whole.substr(copied, (*m)->start() - copied));
    text.push_back(' ');
    copied = (*m)->end();
    pos = (*m)->end() > (*m)->start() ? (*m)->end() : (*m)->end() + 1;
  }
  text.append(whole.substr(std::min(copied, whole.size())));

  for (std::size_t pos = 0; pos <= text.size();) {
    auto found = e.candidate.find_checked(text, pos);
    if (!found) return std::unexpected(GaveUp{});
    if (!*found) break;
    const core::RegexMatch& m = **found;
    // Moved on before any of the tests, so each `continue` below goes to the next candidate; an
    // empty match would still advance by one.
    pos = m.end() > m.start() ? m.end() : m.end() + 1;
    const std::string_view code = m.str();
    // The pattern's letters and separators are ASCII, so a byte from 0x80 up can only come from \d
    // matching a digit of another script.
    const bool has_digit = std::any_of(code.begin(), code.end(), [](char c) {
      return (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80;
    });
    if (!has_digit) continue;
    // Four plain digits from 1900 to 2100 are read as a year: 2024 is skipped, 1899 and 2101 stay
    // candidates. Testing for ASCII digits first keeps std::stoi from throwing.
    if (code.size() == 4 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      const int year = std::stoi(std::string(code));
      if (year >= 1900 && year <= 2100) continue;
    }
    // The rules look only at the candidate's own line. In "Hi\nCode 123456" the candidate starts
    // at 8 and the newline is at 2, so the line starts at 3 and `before` is "Code ". The test for
    // 0 keeps start - 1 from wrapping.
    std::size_t line_start = 0;
    if (m.start() > 0) {
      const std::size_t nl = text.rfind('\n', m.start() - 1);
      if (nl != text.npos) line_start = nl + 1;
    }
    std::size_t line_end = text.find('\n', m.end());
    if (line_end == text.npos) line_end = text.size();
    const std::string_view before = std::string_view(text).substr(line_start, m.start() - line_start);
    const std::string_view after = std::string_view(text).substr(m.end(), line_end - m.end());
    // An order, booking or room number is no code, even with "code" before it ("Your order
    // confirmation code is 58291").
    if (core::names_other_number(before)) continue;
    // A code on a line about a discount ("Use code SAVE20 at checkout for 20% off") is a
    // promotion's, unless the message speaks of signing in or verifying.
    if (!*mentions) {
      const auto promoted = matches(e.promotion, std::string_view(text).substr(line_start, line_end - line_start));
      if (!promoted) return promoted;
      if (*promoted) continue;
    }

    // A code word beside the number is enough by itself, even when the message never speaks of
    // signing in: "Your code: " before 482913 matches here.
    const auto named_before = matches(e.named_before, before);
    if (!named_before) return named_before;
    if (*named_before) return true;
    const auto named_after = matches(e.named_after, after);
    if (!named_after) return named_after;
    if (*named_after) return true;
    // The signs below are weaker, an instruction in front or a number alone on its line, and count
    // only in a message that mentions signing in.
    if (!*mentions) continue;
    if (!trim_ws(before).empty()) {
      const auto instructed = matches(e.instruction_before, before);
      if (!instructed) return instructed;
      if (*instructed) return true;
    } else {
      // Nothing stands before the number, so it counts if only blanks and ASCII punctuation
      // follow, as in a line holding just "482913.".
      const auto rest = core::trim_if(after, [](char32_t c) {
        return core::is_white_space(c) || (c < 0x80 && std::ispunct(static_cast<int>(c)));
      });
      if (rest.empty()) return true;
    }
  }
  return false;
}

// Empty parts are kept: "a--b" gives "a", "" and "b", and text without the separator comes back as
// one part. The parts are views, so `text` must outlive them.
std::vector<std::string_view> split_at(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == text.npos ? text.npos : at - start));
    if (at == text.npos) break;
    start = at + 1;
  }
  return parts;
}

}  // namespace

std::optional<std::string> link_host(std::string_view link) { return core::href_host(link); }

std::vector<ScreenedLink> screened_links(std::string_view html) {
  // Read from the tree a browser builds: the target is the anchor's own href attribute, and
  // the text is what shows inside the anchor, including where the parser reopens it after a
  // closing tag around it.
  std::vector<ScreenedLink> links;
  // The largest size_t as limit means that no anchor is left out for being late in a long message.
  for (const auto& a : reader::shown_anchors(html, std::numeric_limits<std::size_t>::max())) {
    const std::string_view text = trim_ws(a.text);
    ScreenedLink link{std::string(text), std::string(trim_ws(a.href))};
    for (const auto& piece : a.pieces) link.pieces.emplace_back(trim_ws(piece));
    // Breaks are offsets into the untrimmed text, so the bytes trimmed from the front are
    // subtracted. In "  Pay now" the shift is 2 and a break at 5 becomes 3; breaks at or beyond
    // either edge of the trimmed text are dropped.
    const auto shift = static_cast<std::size_t>(text.data() - a.text.data());
    for (const std::size_t at : a.breaks)
      if (at > shift && at - shift < text.size()) link.breaks.push_back(at - shift);
    link.styled = a.styled;
    links.push_back(std::move(link));
  }
  return links;
}

// Compares registrable domains, so subdomains of a domain the user has written to are not taken
// for imitations of it. An address without "@" or with no registrable domain gives false. This is
// the only rule that reads the written-to domains, and screen_messages depends on that.
bool imitates_written_to(std::string_view from_address, const WrittenToDomains& written_to) {
  if (written_to.known.empty()) return false;
  const std::size_t at = from_address.rfind('@');
  if (at == from_address.npos) return false;
  const std::string sender_registrable = core::registrable_domain(core::to_lower(from_address.substr(at + 1)));
  return !sender_registrable.empty() && !written_to.known.contains(sender_registrable) &&
         written_to.known.first_imitated_by(sender_registrable).has_value();
}

// Adds up independent signs; judge_message calls 3 or more phishing. The 3-point signs therefore
// suffice alone, while the others must combine: unproven authentication (2) and a request for
// credentials (1) make 3.
int phishing_points(const store::Message& message, const WrittenToDomains& written_to,
                    const std::vector<ScreenedLink>& links, std::string_view body_start) {
  const std::string_view from = message.fromAddress;
  const std::size_t at = from.rfind('@');
  const std::string sender_domain = at == from.npos ? std::string() : core::to_lower(from.substr(at + 1));
  const std::string sender_registrable = core::registrable_domain(sender_domain);
  // The part before the first dot, "example" for "example.com"; without a dot the whole string is
  // taken.
  const std::string sender_label = sender_registrable.substr(0, sender_registrable.find('.'));
  int points = 0;

  // 1. Look-alike of a domain the user has written to.
  if (imitates_written_to(from, written_to)) points += 3;

  // 2. An international domain: punycode, or decoded by the message parser into letters
  // outside ASCII (the parser turns "xn--" labels into Unicode).
  if (sender_domain.find("xn--") != std::string::npos ||
      std::any_of(sender_domain.begin(), sender_domain.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    points += 3;

  // 3. Brands the sender pretends to be.
  const std::string folded_label = intel::fold_lookalikes(sender_label);
  const std::string folded_domain = intel::fold_lookalikes(sender_domain);
  const auto label_parts = split_at(sender_label, '-');
  // There is no early exit, so a sender that resembles two brands is given points for both.
  for (const intel::Brand& brand : intel::brands()) {
    // The character before the suffix must be a dot: "mail.example.com" belongs to "example.com",
    // "notexample.com" does not. The size comparison keeps that index from wrapping.
    const bool own = std::any_of(brand.officialDomains.begin(), brand.officialDomains.end(), [&](std::string_view d) {
      return sender_domain == d ||
             (sender_domain.size() > d.size() && sender_domain.ends_with(d) &&
              sender_domain[sender_domain.size() - d.size() - 1] == '.');
    });
    if (own) continue;
    const std::string_view key = brand.key;
    // Each hyphen-separated part is compared by itself, so a near miss inside a longer label is
    // found. Keys under five characters are left out, since one edit turns them into unrelated
    // short words.
    const bool near_part = core::char_count(key) >= 5 && std::any_of(label_parts.begin(), label_parts.end(), [&](std::string_view p) {
                             const std::string f = intel::fold_lookalikes(p);
                             return f != key && intel::is_one_edit_apart(f, key);
                           });
    // A brand gives either 3 points for a disguised spelling or 2 for being named, never both.
    // Bulk mail is exempt only from the display-name test.
    if (near_part || (folded_label == key && sender_label != key))
      points += 3;
    else if (intel::domain_names_brand(sender_label, key, false, message.fromName) ||
             intel::domain_names_brand(folded_domain, key, true, message.fromName) ||
             (intel::display_name_names_brand(message.fromName, key) && !message.isBulk))
      points += 2;
  }

  // 4. Authentication that vouches for nothing.
  if (const auto& auth = message.authentication; auth && !auth->dmarc && !(auth->spf && auth->dkim)) points += 2;

  // 5. A link whose text names another organisation than the one it opens.
  if (std::ranges::any_of(links, [](const ScreenedLink& link) {
        return reader::misleading_link(link.text, link.pieces, link.breaks, link.styled, link.target).has_value();
      }))
    points += 2;

  // 6. Wording that asks for credentials, with a link to give them at.
  const std::string wording = core::to_lower(message.subject + " " + std::string(body_start));
  // Urgent wording only raises the request from 1 point to 2 and gives nothing by itself.
  if (!links.empty() && contains_any(wording, intel::account_action_phrases())) points += contains_any(wording, intel::urgency_phrases()) ? 2 : 1;
  return points;
}

// Phishing and spam are settled first and kept whatever follows. The sign-in checks then stop at
// the first hit, so at most one of sign_in_code and sign_in_link is set.
MessageJudgement judge_message(const store::Message& message, const WrittenToDomains& written_to) {
  MessageJudgement j;
  const std::string body = body_text_of(message);
  const std::string_view body_start = first_chars(body, body_chars_examined);
  const std::vector<ScreenedLink> links = message.bodyHTML ? screened_links(*message.bodyHTML) : std::vector<ScreenedLink>{};

  j.points = phishing_points(message, written_to, links, body_start);
  j.phishing = j.points >= 3;
  // The newline keeps the subject a line of its own for the rules that look at a candidate's line.
  const std::string whole = message.subject + "\n" + std::string(body_start);
  const std::string lower_whole = core::to_lower(whole);
  const auto spam_count = std::count_if(spam_phrases.begin(), spam_phrases.end(),
                                        [&](std::string_view p) { return lower_whole.find(p) != lower_whole.npos; });
  // Counts different phrases, not occurrences: "casino" written five times is 1 and not yet spam.
  j.spam = j.phishing || spam_count >= 2;

  if (!expressions().all_ok()) {
    j.sign_in_code = true;
    return j;
  }
  const auto code = has_sign_in_code(whole);
  // A search that gave up is treated like a code that was found.
  if (!code || *code) {
    j.sign_in_code = true;
    return j;
  }
  // The shapes these rules miss (codes in small letters or spaced digit groups, code words of
  // other languages, sign-in sentences with a link) are withheld as well, each as what it is.
  const core::SignInSecret wider = core::sign_in_secret(message.subject, body, message.bodyHTML);
  if (wider == core::SignInSecret::code) {
    j.sign_in_code = true;
    return j;
  }
  if (wider == core::SignInSecret::link) {
    j.sign_in_link = true;
    return j;
  }
  // HTML anchors count first; without them, an address typed into the subject or the examined
  // start of the body will do. A phrase such as "magic link" with neither is no sign-in link.
  bool linked = !links.empty();
  if (!linked) {
    const auto web = matches(expressions().web_address, whole);
    if (!web) {
      j.sign_in_code = true;
      return j;
    }
    linked = *web;
  }
  j.sign_in_link = linked && contains_any(lower_whole, sign_in_link_phrases);
  return j;
}

// Drops all remembered verdicts once a read sees a newer generation. With the memo at 7, a read
// that sees 8 clears it and moves it to 8; a slower read still at 7 changes nothing, and its
// number no longer matches in the two functions below.
store::StoreResult<std::uint64_t> begin_screening_read(ScreeningMemo& memo, store::Connection& c) {
  auto generation = memo.changes.current(c);
  if (!generation) return generation;
  std::lock_guard lock(memo.mu);
  if (*generation > memo.generation) {
    memo.hidden.clear();
    memo.generation = *generation;
  }
  return generation;
}

// Ids absent from the result have no remembered verdict, which is different from false. A
// generation other than the memo's gives an empty map.
std::unordered_map<std::string, bool> remembered_verdicts(ScreeningMemo& memo, std::uint64_t generation,
                                                          std::span<const store::Message> messages) {
  std::unordered_map<std::string, bool> out;
  std::lock_guard lock(memo.mu);
  if (generation != memo.generation) return out;
  for (const store::Message& m : messages)
    if (const auto known = memo.hidden.find(m.id); known != memo.hidden.end()) out.emplace(m.id, known->second);
  return out;
}

void remember_verdicts(ScreeningMemo& memo, std::uint64_t generation,
                       const std::unordered_map<std::string, bool>& found) {
  std::lock_guard lock(memo.mu);
  // Verdicts reached under another generation are discarded, so they can't refill a memo that has
  // since been cleared.
  if (generation != memo.generation) return;
  for (const auto& [id, hides] : found) memo.hidden.insert_or_assign(id, hides);
}

// Walks the messages in the same order as screen_messages and stops at the first one known to be
// hidden, because that settles the conversation and nothing after it needs judging.
ScreeningNeeds messages_to_judge(std::span<const store::Message> messages, ScreeningMemo& memo,
                                 const KeptVerdicts* kept) {
  ScreeningNeeds needs;
  std::lock_guard lock(memo.mu);
  for (const store::Message& m : messages) {
    if (const auto known = memo.hidden.find(m.id); known != memo.hidden.end()) {
      if (known->second) break;
      continue;
    }
    if (kept)
      if (const auto stored = kept->find(m.id); stored != kept->end()) {
        if (stored->second) break;
        // A stored verdict was reached without the written-to domains, so a stored false still
        // needs imitates_written_to, and with it those domains. Messages added to `ids` don't set
        // this flag.
        needs.written_to = true;
        continue;
      }
    if (m.isBodyLoaded) needs.ids.push_back(m.id);
  }
  return needs;
}

ScreenVerdict screen_messages(std::span<const store::Message> messages, ScreeningMemo& memo,
                              const WrittenToDomains& written_to, const KeptVerdicts* kept,
                              std::vector<store::ScreeningVerdict>* judged) {
  static const WrittenToDomains none;
  // Held while messages are judged as well, so other users of the memo wait until this
  // conversation is done.
  std::lock_guard lock(memo.mu);
  bool waiting_for_body = false;
  for (const store::Message& m : messages) {
    if (const auto known = memo.hidden.find(m.id); known != memo.hidden.end()) {
      if (known->second) return ScreenVerdict::hide;
      continue;
    }
    bool hides = false;
    // Without `kept` the iterator is only a placeholder, and testing `kept` first prevents it from
    // being compared.
    if (const auto stored = kept ? kept->find(m.id) : KeptVerdicts::const_iterator();
        kept && stored != kept->end()) {
      hides = stored->second || imitates_written_to(m.fromAddress, written_to);
    } else if (!m.isBodyLoaded) {
      // Not remembered, so the message is looked at again next time. The loop goes on because a
      // later message may still hide the conversation.
      waiting_for_body = true;
      continue;
    } else {
      // Judged without the written-to domains, then the one rule that reads them added: the
      // same verdict as judging with them, and the part kept in the store holds whatever the
      // user writes to later.
      const bool alone = judge_message(m, none).hides();
      // Stores a pointer to the caller's message, so `messages` must outlive the use of `judged`.
      if (judged) judged->push_back({&m, alone});
      hides = alone || imitates_written_to(m.fromAddress, written_to);
    }
    // Remembers the combined verdict, written-to rule included, unlike the one handed out through
    // `judged`.
    memo.hidden.emplace(m.id, hides);
    if (hides) return ScreenVerdict::hide;
  }
  // Reached only when nothing hides the conversation; an empty list gives `show`.
  return waiting_for_body ? ScreenVerdict::undecided : ScreenVerdict::show;
}

ScreenVerdict screen_conversation_for_assistants(store::Store& store, ScreeningMemo& memo, std::string_view thread_id,
                                                 const WrittenToDomains& written_to) {
  auto messages = store.read([&](store::Connection& c) { return store::undecided_thread_messages(c, thread_id); });
  // A failed read gives `undecided`, so a store error is never taken for permission to show.
  if (!messages) return ScreenVerdict::undecided;
  return screen_messages(*messages, memo, written_to);
}

}  // namespace qm::mcp
