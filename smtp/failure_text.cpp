/*
 * Turns a failed connection, a refused sign-in or an oversized message into the text a user reads.
 * A connection error is reduced to one detail string that the core hint words; a refused sign-in
 * is matched against known phrases first and otherwise quoted. Both sizes in the limit sentence go
 * through format_size, which works in integers throughout. No state is kept between calls.
 */
#include "smtp/failure_text.hpp"

#include <array>

#include "core/connection_hints.hpp"
#include "core/net_error_text.hpp"
#include "core/unicode.hpp"

namespace qm::smtp {

core::SendFailure smtp_connect_failure_text(const core::ServerEndpoint& server, core::ProviderKind provider,
                                            const SmtpError& error) {
  std::string detail;
  // An error that isn't a reply must hold Text, since std::get throws for a variant holding
  // anything else.
  if (const auto* reply = error.reply()) detail = "the server answered " + reply_text(*reply);
  else detail = std::get<SmtpError::Text>(error.value).text;
  // The one normalisation of resolver, Asio and OpenSSL wording happens inside the hint.
  return core::SendFailure::make(
      "Couldn't reach the outgoing server. " +
          core::explain_connection_error(detail, server.host, server.port, provider, true),
      core::SendFailureKind::tryAgainLater);
}

core::SendFailure smtp_failure_text(std::string_view username, std::string_view reply) {
  const std::string_view trimmed = core::trim(reply);
  std::string detail;
  if (!trimmed.empty()) {
    const std::string lower = core::ascii_lower(trimmed);
    // These messages leave out the server's own words, so serverReply is where the trimmed reply
    // survives.
    auto with_help = [&](std::string message, std::string_view anchor) {
      auto f = core::SendFailure::make(std::move(message), core::SendFailureKind::refused);
      f.serverReply = std::string(trimmed);
      f.help = std::string(kOutlookGuide) + "#" + std::string(anchor);
      return f;
    };
    // The phrases are lower case because they are searched in the lowered copy. This test comes
    // first, so a reply matching both groups gets the SMTP AUTH sentence.
    if (lower.find("smtpclientauthentication is disabled") != std::string::npos ||
        lower.find("smtp_auth_disabled") != std::string::npos)
      return with_help(
          "Your organisation has turned off sending from mail apps (SMTP AUTH) for this account. Mail can be read; "
          "sending needs its IT admin to turn SMTP AUTH on.",
          "smtp-auth-turned-off");
    if (lower.find("security defaults") != std::string::npos ||
        lower.find("did not meet the criteria") != std::string::npos)
      return with_help(
          "Your organisation's sign-in rules don't allow this sign-in (conditional access or security defaults). Its IT "
          "admin can say what's needed.",
          "conditional-access");
    detail = " It said: " + std::string(trimmed);
  }
  auto f = core::SendFailure::make("The outgoing server rejected the sign-in for " + std::string(username) + "." + detail,
                                   core::SendFailureKind::refused);
  if (!trimmed.empty()) f.serverReply = std::string(trimmed);
  return f;
}

std::string smtp_size_limit_text(std::uint64_t size, std::uint64_t limit) {
  return "This message is " + format_size(size) + " once its attachments are encoded for sending, and the outgoing "
         "server takes up to " + format_size(limit) + ". Remove an attachment, or share a link to the file instead.";
}

std::string format_size(std::uint64_t n) {
  if (n < 1000) return n == 1 ? "1 byte" : std::to_string(n) + " bytes";
  struct Unit {
    std::uint64_t size;
    unsigned decimals;
    std::string_view name;
  };
  static constexpr std::array<Unit, 3> units{{{1000, 0, "KB"}, {1000000, 1, "MB"}, {1000000000, 2, "GB"}}};
  std::size_t u = 0;
  while (u + 1 < units.size() && n >= units[u + 1].size) ++u;
  for (;;) {
    const auto& unit = units[u];
    const std::uint64_t scale = unit.decimals == 0 ? 1 : unit.decimals == 1 ? 10 : 100;
    // Exact integer rounding, half away from zero: the whole part, then the remainder scaled.
    const std::uint64_t whole = n / unit.size;
    // Scaling only the remainder keeps the product below 100000000000, while n * scale could
    // overflow for a large n.
    const std::uint64_t rest = (n % unit.size) * scale;
    std::uint64_t scaled = whole * scale + rest / unit.size;
    if ((rest % unit.size) * 2 >= unit.size) ++scaled;
    // Rounding can reach the next unit: 999950000 gives 10000 tenths of a MB, so it is worked out
    // again from n as 100 hundredths and shown as 1 GB. GB has no successor and may pass 1000.
    if (scaled >= 1000 * scale && u + 1 < units.size()) {
      ++u;
      continue;
    }
    std::string text = std::to_string(scaled / scale);
    if (unit.decimals > 0) {
      std::string frac = std::to_string(scaled % scale);
      // Restores the leading zeros that to_string drops: 1005000000 has scaled 101, whose fraction
      // 1 becomes 01 and gives 1.01 GB.
      frac.insert(0, unit.decimals - frac.size(), '0');
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      if (!frac.empty()) text += "." + frac;
    }
    return text + " " + std::string(unit.name);
  }
}

}  // namespace qm::smtp
