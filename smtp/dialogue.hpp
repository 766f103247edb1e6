#pragma once
// The SMTP send dialogue: delivering one finished message to the outgoing server, and checking
// an outgoing server and its sign-in for the account settings. Every failure is a
// `core::SendFailure` with the user's sentence and a kind that tells the outbox whether to try
// again: 0 later, 1 refused, 2 outcome uncertain (the server may have taken the message).

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"
#include "smtp/sender.hpp"

namespace qm::smtp {

// Delivers `message` to every recipient or to none: the address check and the test-only rule
// (before any connection), connect, greeting, EHLO, STARTTLS when configured, the SIZE limit,
// sign-in, MAIL FROM, RCPT TO for each recipient, DATA, the message, the confirmation, QUIT.
// `hand_over`, when set, is awaited after the last recipient was accepted, before DATA.
asio::awaitable<std::expected<void, core::SendFailure>> smtp_send(SmtpSenderRecord sender, std::string message,
                                                                  std::string envelope_from,
                                                                  std::vector<std::string> recipients,
                                                                  store::HandOver hand_over = {});

// Connects, greets, upgrades and signs in as smtp_send would, then QUIT; sends no mail. When a
// credential is given and the server offers no sign-in, the check fails instead of passing
// untested.
asio::awaitable<std::expected<void, core::SendFailure>> test_outgoing_server(SmtpSenderRecord sender);

// ---- the pieces, for tests ----

// The envelope form of the message: a lone LF becomes CR LF, a "." that starts a line is
// doubled, a message not ending in LF gets CR LF, and ".\r\n" ends it.
std::string prepare_data(std::string_view message);

// The first of the sender and the recipients (in that order) that can't be used in the
// envelope: no "@" with text before and after its last one, a control character, blank,
// "<", ">" or DEL anywhere, or more bytes than a header line can hold (`kLongestAddress`:
// the message would carry a line every server refuses). Nothing when all are usable.
std::optional<std::string> unusable_address(std::string_view envelope_from, const std::vector<std::string>& recipients);

// The sign-in mechanisms the EHLO extension lines offer ("AUTH ..." or "AUTH=..."), upper case.
std::set<std::string> auth_mechanisms(const std::vector<std::string>& extensions);
// The first positive SIZE limit the extension lines give; nothing when none does.
std::optional<std::uint64_t> size_limit(const std::vector<std::string>& extensions);
// Whether an extension line's first word is `keyword` (ASCII case ignored).
bool has_extension(const std::vector<std::string>& extensions, std::string_view keyword);

// The refusal when a sign-in would cross the network unencrypted.
std::string unencrypted_sign_in_text(std::string_view host);
}  // namespace qm::smtp
