/*
 * Turns failures into the sentences a user reads and sorts wire-level failures into the kinds the
 * client acts on. A ProtocolFailure goes through classify_protocol_failure to become a
 * SessionFailure, with server_reply_text cleaning the server's words on the way. Sign-in failures
 * take their own path through sign_in_failure_text, which picks wording by provider. The functions
 * keep no state, but refused_with_code depends on the exact "[CODE] text" form that
 * server_reply_text produces.
 */
#include "imap/errors.hpp"

#include "core/unicode.hpp"

namespace qm::imap {
namespace {

// The name opens a sentence ("Gmail accepted the password, ..."), so it needs its capital; the
// rejection is a complete sentence. Both point to string literals, which live as long as the
// program.
struct ProviderWords {
  const char* name;
  const char* rejection;
};

constexpr const char* kAppPassword =
    "The server rejected the sign-in. This service needs an app password, not your normal password.";

ProviderWords words_for(core::ProviderKind p) {
  switch (p) {
    case core::ProviderKind::gmail: return {"Gmail", kAppPassword};
    case core::ProviderKind::icloud:
      return {"iCloud", "iCloud rejected the sign-in. Use an app-specific password, not your Apple Account password."};
    case core::ProviderKind::yahoo: return {"Yahoo", kAppPassword};
    case core::ProviderKind::outlook: return {"Microsoft", "Microsoft rejected the sign-in. Sign in again."};
    case core::ProviderKind::fastmail: return {"Fastmail", kAppPassword};
    case core::ProviderKind::aol: return {"AOL", kAppPassword};
    case core::ProviderKind::zoho:
      return {"Zoho",
              "Zoho rejected the sign-in. Check that IMAP Access is on in Zoho Mail, and use an app-specific password "
              "if you sign in with two factors."};
    case core::ProviderKind::gmx:
      return {"GMX", "GMX rejected the sign-in. Check the password, and that POP3 & IMAP access is on in GMX settings."};
    case core::ProviderKind::proton:
      return {"Proton Mail Bridge",
              "Bridge rejected the sign-in. Use the user name and password Proton Mail Bridge shows, not your Proton "
              "password."};
    case core::ProviderKind::custom: break;
  }
  // Reached by custom, whose case only breaks. "The server" fits the same sentences as a
  // provider's name.
  return {"The server", "The server rejected the user name or password."};
}

// Joins several lambdas into one visitor. With no catch-all among them, a new variant alternative
// stops std::visit from compiling until it gets a lambda here.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::string imap_error_display(const ImapError& e) {
  return std::visit(
      Overload{
          [](const ImapError::SignInRefused& v) { return v.message; },
          [](const ImapError::Failed& v) { return v.message; },
          [](const ImapError::MoveUnsafe&) {
            // Spelled as std::string because std::visit needs the same return type from every
            // lambda; a bare literal would give const char*.
            return std::string(
                "This mail server can't move messages without risking others in the same folder, so they were left "
                "where they were.");
          },
          [](const ImapError::Refused& v) { return "The server refused: " + v.reply; },
          [](const ImapError::Connection& v) { return v.message; },
          [](const ImapError::Other& v) { return v.message; },
      },
      e.value);
}

// For "TRYCREATE", the reply "[TRYCREATE] No folder" has '[' at 0, the code at 1 to 9 and ']' at
// 10. Checking the bracket stops "TRY" from matching, and the size test keeps index 10 in range.
// The comparison is case-sensitive, so pass the code in upper case.
bool refused_with_code(const ImapError& e, std::string_view code) {
  const auto* refused = std::get_if<ImapError::Refused>(&e.value);
  // The reply starts with the code as the reader gave it, upper-cased (server_reply_text).
  return refused && refused->reply.size() > code.size() + 1 && refused->reply.front() == '[' &&
         refused->reply.compare(1, code.size(), code) == 0 && refused->reply[code.size() + 1] == ']';
}

std::optional<std::string> imap_error_help_link(const ImapError& e) {
  if (auto* v = std::get_if<ImapError::SignInRefused>(&e.value)) return v->help_link;
  if (auto* v = std::get_if<ImapError::Failed>(&e.value)) return v->help_link;
  if (auto* v = std::get_if<ImapError::Other>(&e.value)) return v->help_link;
  // The remaining kinds have no link field. The three above can also yield nothing, when their
  // link is unset.
  return std::nullopt;
}

ImapError sign_in_failure_text(core::ProviderKind provider, const SignInFailure& failure) {
  const auto words = words_for(provider);
  return std::visit(
      Overload{
          [&](const SignInFailure::Rejected& r) -> ImapError {
            // The whole reply is searched, not just a bracketed code, so "Rate limit exceeded"
            // counts as temporary too. "[UNAVAILABLE] Maintenance" gives Failed,
            // "[AUTHENTICATIONFAILED] ..." the provider's rejection.
            const auto up = core::to_upper(r.reply);
            for (const char* temporary : {"UNAVAILABLE", "LIMIT", "INUSE"})
              if (up.find(temporary) != std::string::npos)
                return {ImapError::Failed{"The server can't sign you in just now. Quillmarch will try again.", {}}};
            return {ImapError::SignInRefused{words.rejection, {}}};
          },
          [&](const SignInFailure::StoppedAnswering&) -> ImapError {
            return {ImapError::Failed{
                std::string(words.name) + " accepted the password, then stopped answering. Quillmarch will try again.", {}}};
          },
          [&](const SignInFailure::TimedOut&) -> ImapError {
            return {ImapError::Failed{
                std::string(words.name) + " didn't answer the sign-in in time. Quillmarch will try again.", {}}};
          },
          [&](const SignInFailure::ConnectionLost&) -> ImapError {
            return {ImapError::Failed{"Lost the connection while signing in. Quillmarch will try again.", {}}};
          },
      },
      failure.value);
}

std::string server_reply_text(const std::optional<ResponseCode>& code, std::string_view text) {
  if (!code) return std::string(core::trim(text));
  // Response codes are atoms; the reader already upper-cased the name (READ-WRITE keeps its hyphen).
  std::string out = "[" + code->name + "] " + std::string(text);
  // Trimming after joining removes the space left by an empty text: code LIMIT with "" gives
  // "[LIMIT]".
  return std::string(core::trim(out));
}

std::string server_reply_text(std::string_view plain) { return std::string(core::trim(plain)); }

std::string ProtocolFailure::describe() const {
  switch (kind) {
    case Kind::io_timeout: return "io: no answer in time";
    case Kind::io_other: return "io: " + text;
    case Kind::closed: return "connection lost";
    // The text may already carry the prefix; the test avoids "parse: parse: ...".
    case Kind::unparsable: return text.starts_with("parse: ") ? text : "parse: " + text;
    case Kind::bad: return "BAD " + server_reply_text(code, text);
    case Kind::no: return "NO " + server_reply_text(code, text);
    case Kind::bad_argument: return "validation: " + text;
    case Kind::append_refused: return "append: no continuation";
  }
  return text;
}

// BAD and NO both become a refusal that keeps the server's words. The other kinds drop the
// failure's text, so call describe() on the original where that detail is needed.
SessionFailure classify_protocol_failure(const ProtocolFailure& f) {
  using K = ProtocolFailure::Kind;
  switch (f.kind) {
    case K::io_timeout: return SessionFailure::timed_out();
    case K::bad:
    case K::no: return SessionFailure::refused(server_reply_text(f.code, f.text));
    case K::unparsable: return SessionFailure::unreadable();
    // The fault lies in the argument, not the connection, so this carries a finished error for the
    // user instead of a connection kind.
    case K::bad_argument: return SessionFailure::of({ImapError::Failed{std::string(kNameCantBeSentText), {}}});
    case K::io_other:
    case K::closed:
    case K::append_refused: break;
  }
  // Shared by the three kinds that break out above: an I/O failure other than a timeout, a closed
  // connection and an APPEND without continuation.
  return SessionFailure::connection_lost();
}

}  // namespace qm::imap
