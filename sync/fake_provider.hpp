#pragma once
// A scripted ImapProvider over mailboxes held in memory, for the sync tests that need what a
// real server cannot be made to do on cue: a refusal of one command, a drop in the middle of a
// batch, an answer with a UID of 0, a server without UIDNEXT. Test code only.
//
// Every call is logged as one line ("select INBOX", "move 3,4 INBOX>Archive", ...) and first
// asks `fail_next` whether to fail instead; the mailbox is changed only by calls that succeed.

#include <algorithm>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "imap/provider.hpp"
#include "runtime/channel.hpp"

namespace qm::sync::testing {

struct FakeMessage {
  mime::MessageHeader header;  // header.uid is the message's UID
  std::string body = "Hello.";
  bool marked_deleted = false;  // \Deleted, as another client left it
};

struct FakeFolder {
  imap::FolderRole role = imap::FolderRole::other;
  std::uint32_t uid_validity = 1;
  std::uint32_t uid_next = 1;
  std::uint64_t highest_modseq = 0;  // 0: the server has no CONDSTORE; tests move it on
  std::vector<FakeMessage> messages;  // by UID, ascending
};

class FakeServer {
 public:
  std::map<std::string, FakeFolder> folders;
  bool can_move = true;       // MOVE or UIDPLUS: moves are safe
  bool reports_uids = true;   // UIDPLUS: moved and appended UIDs are reported, UID EXPUNGE works
  bool reports_uid_next = true;
  // A move cut short after its copy, as on a server without MOVE (COPY, STORE \Deleted, UID
  // EXPUNGE) whose connection drops after the COPY: the next move copies, keeps the original
  // and fails with a lost connection. `drop_after_move` does the same after a whole move.
  bool drop_after_copy = false;
  bool drop_after_move = false;
  // Moves in three commands (no MOVE): the copies are reported to the mover's `on_copied`
  // before the originals are expunged (as they also are with `drop_after_copy`).
  bool moves_by_copy = false;
  // false: a search by Message-ID finds nothing (a server that never shows what was appended).
  bool finds_by_message_id = true;
  // Where created folders go: "INBOX." on a server that keeps every folder under the inbox.
  std::string namespace_prefix;
  std::vector<std::string> log;
  // Asked before each call with its log line; an error makes the call fail with it.
  std::function<std::optional<imap::ImapError>(const std::string&)> fail_next;
  // Extra headers answered by the next header fetch (a server's bad answers).
  std::vector<mime::MessageHeader> extra_headers;

  // IDLE: when set, watch_folder answers a report stream the test feeds with `report`; dropping
  // the senders (`end_watches`) ends the streams. Without it watch_folder is refused, as by a
  // server that has no IDLE.
  bool idle = false;

  FakeServer() {
    folders["INBOX"].role = imap::FolderRole::inbox;
  }

  // Adds a message as another client would; answers its UID.
  std::uint32_t deliver(const std::string& folder, std::string subject, bool seen = false,
                        std::optional<std::string> message_id = std::nullopt) {
    auto& f = folders[folder];
    mime::MessageHeader h;
    h.uid = f.uid_next++;
    h.subject = std::move(subject);
    h.from = mime::Contact::make("Bob", "bob@example.com");
    h.date = core::Instant{1'700'000'000 + static_cast<std::int64_t>(h.uid), 0};
    h.is_seen = seen;
    h.message_id = message_id ? *message_id : fmt::format("<{}-{}@example.com>", folder, h.uid);
    f.messages.push_back({h, "Body of " + h.subject});
    return h.uid;
  }
  FakeMessage* find(const std::string& folder, std::uint32_t uid) {
    auto it = folders.find(folder);
    if (it == folders.end()) return nullptr;
    for (auto& m : it->second.messages)
      if (m.header.uid == uid) return &m;
    return nullptr;
  }
  void expunge(const std::string& folder, std::uint32_t uid) {
    std::erase_if(folders[folder].messages, [&](const FakeMessage& m) { return m.header.uid == uid; });
  }
  std::size_t count(const std::string& prefix) const {
    std::lock_guard lock(log_mu);
    return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const std::string& l) {
      return l.starts_with(prefix);
    }));
  }
  void clear_log() {
    std::lock_guard lock(log_mu);
    log.clear();
  }
  // Hands `r` to the newest watch stream; false when there is none or the previous report is
  // still unread (each stream holds one report, so a test knows when the watcher took it).
  bool report(imap::WatchReport r) {
    std::lock_guard lock(log_mu);
    if (watchers.empty()) return false;
    return watchers.back().try_send(r) == runtime::TrySend::sent;
  }
  std::size_t watch_count() const {
    std::lock_guard lock(log_mu);
    return watchers.size();
  }
  void end_watches() {
    std::lock_guard lock(log_mu);
    watchers.clear();
  }
  // Guards `log` and `watchers` for tests that read them while a worker task runs.
  mutable std::mutex log_mu;
  std::vector<runtime::ChannelSender<imap::WatchReport>> watchers;
};

class FakeProvider final : public imap::ImapProvider {
 public:
  explicit FakeProvider(std::shared_ptr<FakeServer> server) : s_(std::move(server)) {}
  template <class T>
  using R = asio::awaitable<std::expected<T, imap::ImapError>>;

  R<void> ensure_connected() override {
    if (auto e = check("connect")) co_return std::unexpected(*e);
    co_return std::expected<void, imap::ImapError>{};
  }
  std::string protocol_log() const override { return {}; }
  R<std::vector<imap::RemoteFolder>> list_folders() override {
    if (auto e = check("list")) co_return std::unexpected(*e);
    std::vector<imap::RemoteFolder> out;
    for (const auto& [name, f] : s_->folders) out.push_back({name, '/', f.role, name});
    co_return out;
  }
  R<imap::FolderStatus> select_folder(std::string name) override {
    if (auto e = check("select " + name)) co_return std::unexpected(*e);
    auto it = s_->folders.find(name);
    if (it == s_->folders.end()) co_return std::unexpected(refused("Mailbox doesn't exist: " + name));
    open_ = name;
    const auto& f = it->second;
    co_return imap::FolderStatus{f.uid_validity, s_->reports_uid_next ? f.uid_next : 0,
                                 static_cast<std::uint32_t>(f.messages.size()), f.highest_modseq};
  }
  R<std::vector<mime::MessageHeader>> fetch_newest_headers(std::uint32_t count, std::uint32_t exists) override {
    if (auto e = check(fmt::format("newest {} of {}", count, exists))) co_return std::unexpected(*e);
    std::vector<mime::MessageHeader> out;
    if (count == 0 || exists == 0) co_return out;
    const auto& ms = open_folder().messages;
    const std::size_t n = std::min<std::size_t>({count, exists, ms.size()});
    for (std::size_t i = ms.size() - n; i < ms.size(); ++i) out.push_back(ms[i].header);
    co_return with_extra(std::move(out));
  }
  R<std::vector<mime::MessageHeader>> fetch_headers_since(std::uint32_t first_uid) override {
    if (auto e = check(fmt::format("since {}", first_uid))) co_return std::unexpected(*e);
    std::vector<mime::MessageHeader> out;
    for (const auto& m : open_folder().messages)
      if (m.header.uid >= first_uid) out.push_back(m.header);
    co_return with_extra(std::move(out));
  }
  R<std::vector<mime::MessageHeader>> fetch_headers_below(std::uint32_t below_uid, std::uint32_t count) override {
    if (auto e = check(fmt::format("below {} {}", below_uid, count))) co_return std::unexpected(*e);
    std::vector<mime::MessageHeader> out;
    for (const auto& m : open_folder().messages)
      if (m.header.uid < below_uid) out.push_back(m.header);
    if (out.size() > count) out.erase(out.begin(), out.end() - count);
    co_return out;
  }
  R<std::vector<mime::MessageHeader>> fetch_headers_for_uids(std::vector<std::uint32_t> uids) override {
    if (auto e = check("headers " + join(uids))) co_return std::unexpected(*e);
    std::vector<mime::MessageHeader> out;
    for (const auto& m : open_folder().messages)
      if (std::find(uids.begin(), uids.end(), m.header.uid) != uids.end()) out.push_back(m.header);
    co_return out;
  }
  R<imap::FlagMap> fetch_flags_in_range(imap::UidRange range) override {
    if (auto e = check(fmt::format("flags {}:{}", range.first, range.last))) co_return std::unexpected(*e);
    imap::FlagMap out;
    for (const auto& m : open_folder().messages)
      if (m.header.uid >= range.first && m.header.uid <= range.last) out[m.header.uid] = flags_of(m);
    co_return out;
  }
  R<imap::FlagMap> fetch_flags_for_uids(std::vector<std::uint32_t> uids) override {
    if (auto e = check("flags " + join(uids))) co_return std::unexpected(*e);
    imap::FlagMap out;
    for (const auto& m : open_folder().messages)
      if (std::find(uids.begin(), uids.end(), m.header.uid) != uids.end()) out[m.header.uid] = flags_of(m);
    co_return out;
  }
  R<mime::FetchedMessage> fetch_message(std::uint32_t uid, std::string folder) override {
    if (auto e = check(fmt::format("body {} {}", folder, uid))) co_return std::unexpected(*e);
    auto* m = s_->find(folder, uid);
    if (!m) co_return std::unexpected(imap::ImapError{imap::ImapError::Failed{"That message is gone.", {}}});
    mime::FetchedMessage out;
    out.text = m->body;
    out.has_text_part = true;
    co_return out;
  }
  R<void> set_flags(std::optional<bool> seen, std::optional<bool> flagged, std::vector<std::uint32_t> uids,
                    std::string folder) override {
    std::string what = seen ? (*seen ? "+seen" : "-seen") : (flagged && *flagged ? "+flagged" : "-flagged");
    if (auto e = check(fmt::format("store {} {} {}", folder, what, join(uids)))) co_return std::unexpected(*e);
    for (auto uid : uids)
      if (auto* m = s_->find(folder, uid)) {
        if (seen) m->header.is_seen = *seen;
        if (flagged) m->header.is_flagged = *flagged;
      }
    co_return std::expected<void, imap::ImapError>{};
  }
  R<imap::UidMap> move_messages(std::vector<std::uint32_t> uids, std::string source, std::string target,
                                imap::OnCopied on_copied = {}) override {
    if (auto e = check(fmt::format("move {} {}>{}", join(uids), source, target))) co_return std::unexpected(*e);
    if (!s_->can_move) co_return std::unexpected(imap::ImapError{imap::ImapError::MoveUnsafe{}});
    if (!s_->folders.contains(source) || !s_->folders.contains(target))
      co_return std::unexpected(refused("No such mailbox"));
    imap::UidMap copies;
    for (auto uid : uids) {
      auto* m = s_->find(source, uid);
      if (!m) continue;
      auto moved = *m;
      auto& t = s_->folders[target];
      moved.header.uid = t.uid_next++;
      t.messages.push_back(moved);
      copies[uid] = moved.header.uid;
    }
    const imap::UidMap out = s_->reports_uids ? copies : imap::UidMap{};
    // A server that moves in three commands reports its copies before the originals go.
    const bool by_copy = s_->moves_by_copy || s_->drop_after_copy;
    if (by_copy && on_copied && !out.empty()) {
      const imap::MoveCopies made{s_->folders[target].uid_validity, out};
      co_await on_copied(made);
    }
    if (std::exchange(s_->drop_after_copy, false))
      co_return std::unexpected(imap::ImapError{imap::ImapError::Connection{""}});
    for (const auto& [uid, copy] : copies) s_->expunge(source, uid);
    if (std::exchange(s_->drop_after_move, false))
      co_return std::unexpected(imap::ImapError{imap::ImapError::Connection{""}});
    co_return out;
  }
  R<std::vector<std::uint32_t>> find_uid_by_message_id(std::vector<std::string> ids, std::string folder) override {
    if (auto e = check("find " + folder)) co_return std::unexpected(*e);
    std::vector<std::uint32_t> out;
    auto it = s_->folders.find(folder);
    if (it != s_->folders.end() && s_->finds_by_message_id)
      for (const auto& m : it->second.messages)
        if (m.header.message_id && std::find(ids.begin(), ids.end(), *m.header.message_id) != ids.end())
          out.push_back(m.header.uid);
    co_return out;
  }
  R<std::string> create_folder(std::string name) override {
    if (auto e = check("create " + name)) co_return std::unexpected(*e);
    const std::string made = s_->namespace_prefix + name;
    s_->folders[made];
    co_return made;
  }
  R<void> rename_folder(std::string, std::string) override { co_return std::unexpected(refused("not scripted")); }
  R<void> delete_folder(std::string name) override {
    if (auto e = check("delete folder " + name)) co_return std::unexpected(*e);
    s_->folders.erase(name);
    co_return std::expected<void, imap::ImapError>{};
  }
  R<std::optional<std::uint32_t>> append_message(std::string folder, std::string message, bool seen,
                                                 bool) override {
    if (auto e = check("append " + folder)) co_return std::unexpected(*e);
    if (!s_->folders.contains(folder)) co_return std::unexpected(refused("[TRYCREATE] Mailbox doesn't exist: " + folder));
    // The appended message keeps its Message-ID, so that a later header fetch shows it.
    std::optional<std::string> message_id;
    if (auto at = message.find("Message-ID: "); at != std::string::npos) {
      at += 12;
      message_id = message.substr(at, message.find("\r\n", at) - at);
    }
    const auto uid = s_->deliver(folder, message.substr(0, 20), seen, std::move(message_id));
    co_return s_->reports_uids ? std::optional<std::uint32_t>(uid) : std::nullopt;
  }
  R<std::string> fetch_attachment(std::uint32_t uid, std::string folder, std::string section) override {
    if (auto e = check(fmt::format("part {} {} {}", folder, uid, section))) co_return std::unexpected(*e);
    co_return std::string("bytes");
  }
  R<void> delete_messages(std::vector<std::uint32_t> uids, std::string folder) override {
    if (auto e = check(fmt::format("expunge {} {}", folder, join(uids)))) co_return std::unexpected(*e);
    // Exactly these messages only by UID EXPUNGE, which comes with UIDPLUS.
    if (!s_->can_move || !s_->reports_uids) co_return std::unexpected(imap::ImapError{imap::ImapError::MoveUnsafe{}});
    for (auto uid : uids) s_->expunge(folder, uid);
    co_return std::expected<void, imap::ImapError>{};
  }
  // Without UIDPLUS: refused while another message of the folder is marked \Deleted.
  R<void> delete_messages_alone(std::vector<std::uint32_t> uids, std::string folder) override {
    if (auto e = check(fmt::format("expunge-alone {} {}", folder, join(uids)))) co_return std::unexpected(*e);
    if (!s_->reports_uids)
      for (const auto& m : s_->folders[folder].messages)
        if (m.marked_deleted && std::find(uids.begin(), uids.end(), m.header.uid) == uids.end())
          co_return std::unexpected(imap::ImapError{imap::ImapError::MoveUnsafe{}});
    for (auto uid : uids) s_->expunge(folder, uid);
    co_return std::expected<void, imap::ImapError>{};
  }
  R<imap::WatchReceiver> watch_folder(std::string folder) override {
    if (auto e = check("watch " + folder)) co_return std::unexpected(*e);
    if (!s_->idle) co_return std::unexpected(refused("IDLE is not scripted"));
    auto [tx, rx] = runtime::make_channel<imap::WatchReport>(1);
    std::lock_guard lock(s_->log_mu);
    s_->watchers.push_back(std::move(tx));
    co_return std::move(rx);
  }
  R<std::vector<std::uint32_t>> search(imap::ServerSearch criteria, std::string folder, std::uint32_t limit) override {
    if (auto e = check("search " + folder)) co_return std::unexpected(*e);
    std::vector<std::uint32_t> out;
    auto it = s_->folders.find(folder);
    if (it != s_->folders.end() && s_->finds_by_message_id)
      for (const auto& m : it->second.messages)
        for (const auto& t : criteria.text)
          if (m.header.subject.find(t) != std::string::npos) out.push_back(m.header.uid);
    std::sort(out.rbegin(), out.rend());
    if (out.size() > limit) out.resize(limit);
    co_return out;
  }
  asio::awaitable<void> logout() override {
    std::lock_guard lock(s_->log_mu);
    s_->log.push_back("logout");
    co_return;
  }

  static imap::ImapError refused(std::string reply) { return imap::ImapError{imap::ImapError::Refused{std::move(reply)}}; }

 private:
  std::optional<imap::ImapError> check(const std::string& line) {
    {
      std::lock_guard lock(s_->log_mu);
      s_->log.push_back(line);
    }
    if (s_->fail_next) return s_->fail_next(line);
    return std::nullopt;
  }
  FakeFolder& open_folder() { return s_->folders[open_]; }
  std::vector<mime::MessageHeader> with_extra(std::vector<mime::MessageHeader> out) {
    for (auto& h : s_->extra_headers) out.push_back(h);
    s_->extra_headers.clear();
    return out;
  }
  static imap::FlagState flags_of(const FakeMessage& m) {
    return {m.header.is_seen, m.header.is_flagged, m.header.is_answered};
  }
  static std::string join(const std::vector<std::uint32_t>& uids) {
    std::string out;
    for (auto u : uids) out += (out.empty() ? "" : ",") + std::to_string(u);
    return out;
  }

  std::shared_ptr<FakeServer> s_;
  std::string open_;
};

class FakeProviderFactory final : public imap::ImapProviderFactory {
 public:
  explicit FakeProviderFactory(std::shared_ptr<FakeServer> server) : s_(std::move(server)) {}
  std::shared_ptr<imap::ImapProvider> new_provider(const imap::ImapConnectionSettings&,
                                                   imap::MailCredential) const override {
    return std::make_shared<FakeProvider>(s_);
  }

 private:
  std::shared_ptr<FakeServer> s_;
};

}  // namespace qm::sync::testing
