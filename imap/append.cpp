// Appending a message to a folder.
//
// When the connection breaks after the whole message went out, the server may have stored it
// with only the completion lost. Sending it again would store it twice, so the retry first
// looks for it: the folder's messages with the same Message-ID whose bytes are the same. Found,
// the append succeeded; not found, it is sent again; a message without a Message-ID cannot be
// looked for and is not sent again (the failure stands).
#include <algorithm>

#include "imap/client.hpp"

namespace qm::imap {
namespace {

using AppendResult = std::expected<std::optional<std::uint32_t>, SessionFailure>;
constexpr std::size_t kCandidates = 3;

// Line ends as CR LF, so that a message the caller wrote with bare LF compares equal to the
// copy the server hands back.
std::string with_crlf(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 32);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) out += '\r';
    out += bytes[i];
  }
  return out;
}

std::optional<std::string> message_id_of(std::string_view message) {
  auto end = message.find("\r\n\r\n");
  if (end == std::string_view::npos) end = message.find("\n\n");
  const auto header = message.substr(0, end == std::string_view::npos ? message.size() : end + 2);
  return mime::parse_message_header(header, {}, core::Instant{}).message_id;
}

ProtocolFailure failure_of(const Response& tagged) {
  using K = ProtocolFailure::Kind;
  if (tagged.status == Status::ok) return {K::append_refused, std::nullopt, "APPEND completed before the message"};
  return {tagged.status == Status::no ? K::no : K::bad, tagged.code, std::string(tagged.text)};
}

}  // namespace

// The body of one attempt. `maybe_stored` is set once the whole message has gone out.
static asio::awaitable<AppendResult> append_to_folder(ImapClient& client, ImapSession& session,
                                                      const std::string& folder, const std::string& message, bool seen,
                                                      bool draft, bool& maybe_stored) {
  std::string flags;
  if (seen) flags = "\\Seen";
  if (draft) flags += flags.empty() ? "\\Draft" : " \\Draft";
  const std::string command = "APPEND " + imap_quote(folder) + (flags.empty() ? "" : " (" + flags + ")") + " {" +
                              std::to_string(message.size()) + "}";
  std::optional<std::uint32_t> uid;
  ImapClient::Exchange exchange =
      [&](ProtocolSession& wire) -> asio::awaitable<std::expected<ProtocolSession::Completed, ProtocolFailure>> {
    auto tag = co_await wire.send_command(command);
    if (!tag) co_return std::unexpected(tag.error());
    for (;;) {  // the go-ahead for the message, or a refusal before it
      auto r = co_await wire.read_response();
      if (!r) co_return std::unexpected(r.error());
      if (r->type == ResponseType::continuation) break;
      if (r->type == ResponseType::tagged && r->tag == *tag) co_return std::unexpected(failure_of(*r));
    }
    if (auto sent = co_await wire.send_bytes(message); !sent) co_return std::unexpected(sent.error());
    if (auto sent = co_await wire.send_bytes("\r\n"); !sent) co_return std::unexpected(sent.error());
    maybe_stored = true;
    for (;;) {
      auto r = co_await wire.read_response();
      if (!r) co_return std::unexpected(r.error());
      if (r->code && r->code->name == "APPENDUID" && r->code->args.size() >= 2) {
        const auto set = parse_uid_set(r->code->args[1].text);
        const auto uids = set ? expand_uid_set(*set) : std::vector<std::uint32_t>{};
        uid = uids.empty() ? std::nullopt : std::optional(uids.front());
      }
      if (r->type != ResponseType::tagged || r->tag != *tag) continue;
      if (r->status != Status::ok) co_return std::unexpected(failure_of(*r));
      ProtocolSession::Completed done;
      done.done = std::move(*r);
      co_return done;
    }
  };
  auto r = co_await client.run_exchange(session, "APPEND", true, std::move(exchange));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return uid;
}

// Looks for a stored copy of `message` in `folder`: its UID, or nothing. The folder the client
// works in stays what it was.
static asio::awaitable<std::expected<std::optional<std::uint32_t>, SessionFailure>> find_stored_copy(
    ImapClient& client, ImapSession& session, const std::string& folder, const std::string& message_id,
    const std::string& message) {
  const auto working_folder = session.current_folder;
  auto sel = co_await client.select_mailbox(session, folder);
  session.current_folder = working_folder;
  if (!sel) co_return std::unexpected(std::move(sel.error()));
  std::string query = "HEADER Message-ID " + imap_quote(message_id);
  auto found = co_await client.uid_search(session, std::move(query));
  if (!found) co_return std::unexpected(std::move(found.error()));
  // The newest few are enough: a copy stored moments ago has one of the highest UIDs.
  std::vector<std::uint32_t> candidates(found->rbegin(), found->rbegin() + std::min(found->size(), kCandidates));
  if (candidates.empty()) co_return std::optional<std::uint32_t>();
  const std::string expected = with_crlf(message);
  std::optional<std::uint32_t> match;
  ProtocolSession::OnUntagged compare = [&](Response& r) {
    if (const auto a = decode_fetch(r))
      if (const auto u = a->uid(); u && std::find(candidates.begin(), candidates.end(), *u) != candidates.end())
        if (const auto* body = a->find("BODY[]"); body && body->value.is_text())
          if (with_crlf(body->value.text) == expected && (!match || *u > *match)) match = *u;
    return ProtocolSession::Untagged::taken;
  };
  std::optional<std::string> fetch = "UID FETCH " + uid_set_text(candidates) + " (UID BODY.PEEK[])";
  ProtocolSession::OnContinuation none;
  auto r = co_await client.run_command(session, "UID FETCH", std::move(fetch), std::move(none), std::move(compare));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return match;
}

asio::awaitable<std::expected<std::optional<std::uint32_t>, ImapError>> ImapClient::append_message(std::string folder,
                                                                                                   std::string message,
                                                                                                   bool seen,
                                                                                                   bool draft) {
  struct Attempts {
    bool maybe_stored = false;
    std::optional<SessionFailure> failure;
  } attempts;
  const auto text = std::make_shared<const std::string>(std::move(message));
  Body<std::optional<std::uint32_t>> body = [this, folder, text, seen, draft,
                                             &attempts](ImapSession& s) -> asio::awaitable<AppendResult> {
    if (attempts.maybe_stored) {
      const auto id = message_id_of(*text);
      if (!id) co_return std::unexpected(*attempts.failure);
      auto stored = co_await find_stored_copy(*this, s, folder, *id, *text);
      if (!stored) co_return std::unexpected(std::move(stored.error()));
      if (*stored) co_return *stored;
    }
    auto r = co_await append_to_folder(*this, s, folder, *text, seen, draft, attempts.maybe_stored);
    if (!r) attempts.failure = r.error();
    co_return r;
  };
  auto result = co_await run_operation<std::optional<std::uint32_t>>(RetryRule::write, true, std::move(body));
  co_return result;
}

}  // namespace qm::imap
