#pragma once
// The sentences a failed send or server check shows the user, and the three functions that
// compose the longer ones.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/presets.hpp"
#include "core/records.hpp"
#include "core/server_endpoint.hpp"
#include "smtp/connection.hpp"

namespace qm::smtp {

// The guide page for Outlook and Microsoft 365 accounts; the help links add an anchor.
inline constexpr std::string_view kOutlookGuide = "https://quillmarch.app/guides/outlook";

// Texts of the connection phase that reach the connection hint as its detail.
inline constexpr std::string_view kNoStartTls = "tls: the server doesn't offer STARTTLS";
inline constexpr std::string_view kStartTlsRefused = "tls: STARTTLS not accepted";
inline constexpr std::string_view kMoreAfterGoAhead = "tls: the server sent more after its STARTTLS go-ahead";

// "Couldn't reach the outgoing server. " and the connection hint for the failed step of
// connecting, greeting, EHLO or STARTTLS; kind try again later, no help.
core::SendFailure smtp_connect_failure_text(const core::ServerEndpoint& server, core::ProviderKind provider,
                                            const SmtpError& error);

// A refused sign-in (the refusing reply's reply_text): the Microsoft policy sentences with their
// help links, or "The outgoing server rejected the sign-in for {username}." with the reply;
// kind refused.
core::SendFailure smtp_failure_text(std::string_view username, std::string_view reply);

// The sentence for a message over the server's SIZE limit (sizes in bytes).
std::string smtp_size_limit_text(std::uint64_t size, std::uint64_t limit);

// "1 byte", "999 bytes", "2 KB", "1.2 MB", "1.25 GB": decimal units, rounded half away from zero
// to 0, 1 and 2 decimals, trailing zeros dropped.
std::string format_size(std::uint64_t bytes);

}  // namespace qm::smtp
