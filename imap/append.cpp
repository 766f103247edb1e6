// Appending a message to a folder.
//
// When the connection breaks after the whole message went out, the server may have stored it
// with only the completion lost. Sending it again would store it twice, so the retry first
// looks for it: among the newest messages of the folder with the same Message-ID, one of the
// same size (RFC822.SIZE against the message with CR LF line ends), or else one whose internal
// date is no earlier than the first attempt (less some minutes for a server clock that differs
// from ours). Bytes are never compared: servers that rewrite 8-bit header bytes store a copy
// that differs. Found, the append succeeded; not found, it is sent again. A message without a
// Message-ID cannot be looked for and is not sent again: the lost completion is reported as the
// failure it is, so that a copy is never stored twice without the caller knowing.
#include <algorithm>

#include "imap/client.hpp"
#include "imap/fetch.hpp"
#include "imap/folder_name.hpp"

namespace qm::imap {
namespace {

using AppendResult = std::expected<std::optional<std::uint32_t>, SessionFailure>;
constexpr std::size_t kCandidates = 3;
// How far the server's clock may lag ours for its internal date to count as "after we sent".
constexpr std::int64_t kClockSlackSeconds = 5 * 60;

// Line ends as CR LF, as the server stores and counts them.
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
  if (auto connected = co_await client.ensure_session_connected(session); !connected)
    co_return std::unexpected(std::move(connected.error()));
  const std::string command = "APPEND " + imap_quote(folder_wire_name(folder, ImapClient::utf8_names(session))) + (flags.empty() ? "" : " (" + flags + ")") + " {" +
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

// Looks for a stored copy of `message` in `folder` (see the top of this file): its UID, or
// nothing. The folder the client works in stays what it was.
static asio::awaitable<std::expected<std::optional<std::uint32_t>, SessionFailure>> find_stored_copy(
    ImapClient& client, ImapSession& session, const std::string& folder, const std::string& message_id,
    std::uint64_t size, core::Instant first_sent) {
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
  std::optional<std::uint32_t> same_size, stored_since;
  ImapClient::FetchUse compare = [&](const FetchAnswer& a) {
    const auto u = a.uid();
    if (!u || std::find(candidates.begin(), candidates.end(), *u) == candidates.end()) return;
    if (const auto* item = a.find("RFC822.SIZE"); item && item->value.number64() == size)
      same_size = std::max(same_size.value_or(0), *u);
    if (const auto date = internal_date_of_fetch(a); date && date->seconds >= first_sent.seconds - kClockSlackSeconds)
      stored_since = std::max(stored_since.value_or(0), *u);
  };
  std::string fetch = "UID FETCH " + uid_set_text(candidates) + " (UID RFC822.SIZE INTERNALDATE)";
  auto r = co_await client.run_fetch_command(session, "UID FETCH", std::move(fetch), std::move(compare), std::nullopt);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return same_size ? same_size : stored_since;
}

asio::awaitable<std::expected<std::optional<std::uint32_t>, ImapError>> ImapClient::append_message(std::string folder,
                                                                                                   std::string message,
                                                                                                   bool seen,
                                                                                                   bool draft) {
  struct Attempts {
    bool maybe_stored = false;
    bool unselected = false;
    std::optional<SessionFailure> failure;
    core::Instant started = core::now();
  } attempts;
  const auto text = std::make_shared<const std::string>(std::move(message));
  Body<std::optional<std::uint32_t>> body = [this, folder, text, seen, draft,
                                             &attempts](ImapSession& s) -> asio::awaitable<AppendResult> {
    if (attempts.maybe_stored) {
      const auto id = message_id_of(*text);
      if (!id) co_return std::unexpected(*attempts.failure);
      auto stored = co_await find_stored_copy(*this, s, folder, *id, with_crlf(*text).size(), attempts.started);
      if (!stored) co_return std::unexpected(std::move(stored.error()));
      if (*stored) co_return *stored;
    }
    auto r = co_await append_to_folder(*this, s, folder, *text, seen, draft, attempts.maybe_stored);
    // Another client deleted the folder this session still has selected and the server made it
    // again at once (Dovecot with an automatic Drafts): the server refuses the APPEND over the stale
    // selection ([SERVERBUG]) but takes it once the selection is closed. A refusal is final, so
    // the one new try can't store the message twice; TRYCREATE is left to the caller.
    if (!r && r.error().kind == SessionFailure::Kind::Refused && !r.error().reply.starts_with("[TRYCREATE]") &&
        !attempts.unselected) {
      const std::string wire = folder_wire_name(folder, utf8_names(s));
      if (s.selected_folder && *s.selected_folder == wire) {
        attempts.unselected = true;
        if (auto closed = co_await close_folder_if_selected(s, wire); !closed)
          co_return std::unexpected(std::move(closed.error()));
        r = co_await append_to_folder(*this, s, folder, *text, seen, draft, attempts.maybe_stored);
      }
    }
    if (!r) attempts.failure = r.error();
    co_return r;
  };
  auto result = co_await run_operation<std::optional<std::uint32_t>>(RetryRule::write, true, std::move(body));
  co_return result;
}

}  // namespace qm::imap
