#pragma once
// Small routines shared by the stored records: the address plausibility test, the display
// name trimmer and the record of a failed send.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::core {

// True when `text` looks like one e-mail address: exactly one "@", a non-empty part before
// it, a domain holding a "." that neither starts nor ends with one, and no Unicode white
// space, ",", "<" or ">" anywhere. Nothing else is judged: control characters, runs of dots
// and any letters pass, so callers that put the text into a header check those themselves.
bool is_plausible_address(std::string_view text);

// `text` without double quotes and blanks (tab and the Unicode space separators) at both
// ends. Line breaks are not blanks and stop the trimming. A slice of the argument.
std::string_view trim_quotes_and_space(std::string_view text);

// How the outbox treats a failed send.
enum class SendFailureKind : std::uint8_t {
  tryAgainLater = 0,   // passing: the draft is queued again after the outbox's waiting time
  refused = 1,         // the message can't go this way: the draft is marked failed
  outcomeUnknown = 2,  // dropped after hand-over: marked failed, the user is told to look in Sent
};

struct SendFailure {
  std::string message;                     // the complete sentence shown to the user
  std::optional<std::string> serverReply;  // absent when the failure was made here
  SendFailureKind kind = SendFailureKind::tryAgainLater;
  std::optional<std::string> help;         // a guide page that explains the failure, rarely set

  // A failure made here, without a server reply or help.
  static SendFailure make(std::string message, SendFailureKind kind);
};

}  // namespace qm::core
