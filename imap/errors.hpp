#pragma once
// The IMAP client's failures and their user texts.
//
// `ImapError` is what every provider operation hands its caller: a plain value owning finished
// sentences. `SessionFailure` is how one command or connection step fails inside the client
// before the operation turns it into an `ImapError`. `ProtocolFailure` is what the wire layer
// reports for a command; classify_protocol_failure sorts it into a `SessionFailure`.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/presets.hpp"
#include "core/server_endpoint.hpp"
#include "imap/response.hpp"

namespace qm::imap {

struct ImapError {
  struct SignInRefused {
    std::string message;
    std::optional<std::string> help_link;
    bool operator==(const SignInRefused&) const = default;
  };
  struct Failed {
    std::string message;
    std::optional<std::string> help_link;
    bool operator==(const Failed&) const = default;
  };
  struct MoveUnsafe {
    bool operator==(const MoveUnsafe&) const = default;
  };
  struct Refused {
    std::string reply;
    bool operator==(const Refused&) const = default;
  };
  struct Connection {
    std::string message;
    bool operator==(const Connection&) const = default;
  };
  struct Other {
    std::string message;
    std::optional<std::string> help_link;
    bool operator==(const Other&) const = default;
  };
  std::variant<SignInRefused, Failed, MoveUnsafe, Refused, Connection, Other> value;

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  bool operator==(const ImapError&) const = default;
};

// The text shown to the user.
std::string imap_error_display(const ImapError& e);
// Whether `e` is a refusal (kind Refused) carrying the response code `code` ("TRYCREATE").
bool refused_with_code(const ImapError& e, std::string_view code);
// The help link of the variants that carry one.
std::optional<std::string> imap_error_help_link(const ImapError& e);

struct SignInFailure {
  struct Rejected {
    std::string reply;  // as server_reply_text made it
  };
  struct StoppedAnswering {};
  struct TimedOut {};
  struct ConnectionLost {};
  std::variant<Rejected, StoppedAnswering, TimedOut, ConnectionLost> value;
};

ImapError sign_in_failure_text(core::ProviderKind provider, const SignInFailure& failure);

// The server's words of a NO or BAD answer: "[CODE] text", trimmed.
std::string server_reply_text(const std::optional<ResponseCode>& code, std::string_view text);
// A failure that is already plain text: trimmed, otherwise unchanged.
std::string server_reply_text(std::string_view plain);

struct SessionFailure {
  enum class Kind { Error, Refused, TimedOut, ConnectionLost, Unreadable };
  Kind kind = Kind::ConnectionLost;
  std::optional<ImapError> error;  // Error
  std::string reply;               // Refused: the cleaned server text

  static SessionFailure of(ImapError e) { return {Kind::Error, std::move(e), {}}; }
  static SessionFailure refused(std::string reply) { return {Kind::Refused, std::nullopt, std::move(reply)}; }
  static SessionFailure timed_out() { return {Kind::TimedOut, std::nullopt, {}}; }
  static SessionFailure connection_lost() { return {Kind::ConnectionLost, std::nullopt, {}}; }
  static SessionFailure unreadable() { return {Kind::Unreadable, std::nullopt, {}}; }
};

// How the wire layer reports a failed command.
struct ProtocolFailure {
  enum class Kind {
    io_timeout,        // the stream's inactivity limit ("no answer in time")
    io_other,          // any other read or write failure, the response-size limit, a cut-off response
    bad,               // BAD answer
    no,                // NO answer
    closed,            // the server closed the connection
    unparsable,        // an answer that cannot be parsed (syntax, line, literal or nesting limit)
    bad_argument,      // a command argument holding a character IMAP cannot carry
    append_refused,    // an APPEND answered without the continuation for the message text
  };
  Kind kind = Kind::io_other;
  std::optional<ResponseCode> code;  // bad, no
  std::string text;                  // the answer's text, or the failure's detail

  // The protocol client's text of it (used in connection failure details).
  std::string describe() const;
};

SessionFailure classify_protocol_failure(const ProtocolFailure& f);

// The texts of the frame's error mapping.
inline constexpr std::string_view kTimedOutText = "The mail server didn't answer in time.";
inline constexpr std::string_view kConnectionLostText = "Lost the connection to the mail server.";
inline constexpr std::string_view kUnreadableText = "The mail server sent a reply Quillmarch couldn't read.";
inline constexpr std::string_view kNameCantBeSentText = "That name can't be sent to the mail server.";
inline constexpr std::string_view kNoFolderOpenText = "No folder is open on the mail server.";

}  // namespace qm::imap
