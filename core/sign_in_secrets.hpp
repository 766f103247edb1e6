#pragma once
// Whether a message holds a sign-in secret (a one-time code, a sign-in or password-reset link, a
// temporary or new password), judged for what may leave this computer: outside assistants and
// cloud models never get such a conversation.
//
// The recognisers that fill the message's code and link columns (signin.hpp) decide what the window
// shows and miss common shapes: codes in small letters, in capitals only, of five characters, of
// nine digits, in spaced or full-width digits, code words in German, Spanish, French and Portuguese
// and inside compounds ("Einmalkennwort", "pushTAN"), sign-in sentences and sentences asking to
// confirm it's you without a code, a reset link under a sentence that points at it ("Forgot your
// password? Choose a new one here: ..."), links in single quotes, reset links and passwords given
// in the text, codes named only by what they are for ("Use 739215 to finish logging in") or by the
// account they open ("Ihr Code für Ihr Konto: 771203"), and a link named a reset link alone. This
// judgement is wider on purpose, and only ever withholds: a message it flags is still shown in the
// window as before, it just never leaves. Ordinary mail with numbers (orders, invoices, rooms,
// phone numbers, meeting times, dates, discount codes), sign-up and registration mail (but for a
// code given to finish signing up), and the same words in ordinary use ("entrar" to enter,
// "connexion" a connection, "Anmeldung" a registration, "sich für den Newsletter anmelden" a
// sign-up, "tan" a colour) stay clear.
//
// Rule-based and synchronous; the patterns are compiled once and shared by all threads. Only the
// first 16,000 characters of the subject and text are read, and the first 1,000 links of the HTML.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qm::core {

// A first look at the subject and plain text alone: false when neither holds a code or password
// word, a sign-in or reset phrase, the words of finishing a sign-in or a sign-up, or a code
// standing alone under a line that introduces it, so that no rule can find a secret whatever the
// HTML holds. For callers that read the HTML only when needed.
bool may_hold_sign_in_secret(std::string_view subject, std::string_view text);

// What a message holds: a one-time code (or a password), else a sign-in or reset link, else
// nothing.
enum class SignInSecret : std::uint8_t { none, code, link };

// The whole judgement. `text` is the message's plain text (its text part, or its HTML turned
// into text); `html` is its HTML part, read for its links. A rule that cannot be run to its end
// (a pattern that failed to compile or gave up on this text) counts as a secret found: a code
// when the patterns failed to compile or the code rules gave up, a link when the link rules did.
SignInSecret sign_in_secret(std::string_view subject, std::string_view text, std::optional<std::string_view> html);
// Whether sign_in_secret finds either.
bool holds_sign_in_secret(std::string_view subject, std::string_view text, std::optional<std::string_view> html);

// Whether the words before a number on its line name it as something other than a code, in the
// five languages: an order, booking, tracking, flight, room, phone, account or reference number,
// an invoice or an amount, a photo, a product, an item or an article ("Order number:", "Zimmer",
// "Your order confirmation code is", "photo", "Código do produto:"). A search that gives up counts
// as not naming it.
bool names_other_number(std::string_view before);

}  // namespace qm::core
