#pragma once
// Whether a message holds a sign-in secret (a one-time code or a sign-in link), judged for what
// may leave this computer: outside assistants and cloud models never get such a conversation.
//
// The recognisers that fill the message's code and link columns (signin.hpp) decide what the
// window shows and miss common shapes: codes in small letters or in spaced digit groups, code
// words in German, Spanish, French and Portuguese, sign-in sentences without a code, links in
// single quotes. This judgement is wider on purpose, and only ever withholds: a message it
// flags is still shown in the window as before, it just never leaves. Ordinary mail with
// numbers (orders, invoices, phone numbers, meeting times, dates) and sign-up mail stay clear.
//
// Rule-based and synchronous; the patterns are compiled once and shared by all threads. Only the
// first 16,000 characters of the subject and text are read, and the first 1,000 links of the HTML.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qm::core {

// A first look at the subject and plain text alone: false when neither holds a code word, a
// sign-in phrase or a code standing alone under a line that introduces it, so that no rule can
// find a secret whatever the HTML holds. For callers that read the HTML only when needed.
bool may_hold_sign_in_secret(std::string_view subject, std::string_view text);

// What a message holds: a one-time code, else a sign-in link, else nothing.
enum class SignInSecret : std::uint8_t { none, code, link };

// The whole judgement. `text` is the message's plain text (its text part, or its HTML turned
// into text); `html` is its HTML part, read for its links. A rule that cannot be run to its end
// (a pattern that failed to compile or gave up on this text) counts as a secret found: a code
// when the patterns failed to compile or the code rules gave up, a link when the link rules did.
SignInSecret sign_in_secret(std::string_view subject, std::string_view text, std::optional<std::string_view> html);
// Whether sign_in_secret finds either.
bool holds_sign_in_secret(std::string_view subject, std::string_view text, std::optional<std::string_view> html);

}  // namespace qm::core
