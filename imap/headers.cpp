// Fetching headers (the newest of a folder, by UID list, since a UID, below a UID) with the
// fall-backs for answers that cannot be read, and fetching flags.
#include <algorithm>
#include <functional>
#include <future>
#include <iterator>
#include <system_error>
#include <thread>

#include "imap/client.hpp"

namespace qm::imap {
namespace {

using Headers = std::vector<mime::MessageHeader>;

constexpr std::size_t kHeaderBatch = 100;
constexpr std::size_t kFlagBatch = 500;
constexpr std::uint32_t kProbeWindow = 2000;
constexpr std::uint32_t kMaxUid = 0xffffffffu;
constexpr std::string_view kUnreadableSubject = "(This message's details couldn't be read)";

bool has_header_item(const FetchAnswer& a) {
  return std::any_of(a.items.begin(), a.items.end(),
                     [](const FetchItem& i) { return i.name == "BODY[HEADER]" || i.name == "RFC822.HEADER"; });
}

// Bytes an item keeps after its answer is dropped, to bound what one command may pile up.
std::size_t kept_bytes(const FetchedItem& item) {
  std::size_t n = sizeof(FetchedItem) + item.header.size();
  if (item.parts)
    for (const auto& p : *item.parts)
      n += sizeof(p) + p.section.size() + p.mime_type.size() + (p.filename ? p.filename->size() : 0) +
           (p.content_id ? p.content_id->size() : 0);
  return n;
}

// Reading header blocks costs more than receiving them, so they are read while the answer is
// still arriving: every full chunk goes to a worker thread at once, and the batch waits only for
// the last ones. Without this a whole-folder fetch waits on parsing, not on the server.
class HeaderPipeline {
 public:
  void add(FetchedItem&& item) {
    chunk_.push_back(std::move(item));
    if (chunk_.size() == kChunk) flush();
  }
  Headers finish() {
    flush();
    Headers out;
    for (auto& part : parts_) {
      auto headers = part.get();
      std::move(headers.begin(), headers.end(), std::back_inserter(out));
    }
    parts_.clear();
    return out;
  }
  ~HeaderPipeline() {
    for (auto& part : parts_)
      if (part.valid()) part.wait();
  }

 private:
  static constexpr std::size_t kChunk = 128;
  static Headers parse(std::vector<FetchedItem> items) {
    Headers out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(header_from_fetch(item));
    return out;
  }
  void flush() {
    if (chunk_.empty()) return;
    std::vector<FetchedItem> items;
    items.swap(chunk_);
    // At most one chunk per core in flight; beyond that the answer waits, as the server does.
    const std::size_t limit = std::max(2u, std::thread::hardware_concurrency());
    for (; parts_.size() - waited_ >= limit; ++waited_) parts_[waited_].wait();
    try {
      parts_.push_back(std::async(std::launch::async, parse, std::move(items)));
    } catch (const std::system_error&) {
      // No thread to spare: read them here, which is only slower.
      std::promise<Headers> done;
      done.set_value(parse(std::move(items)));
      parts_.push_back(done.get_future());
    }
  }
  std::vector<FetchedItem> chunk_;
  std::vector<std::future<Headers>> parts_;
  std::size_t waited_ = 0;  // parts before this one are known to be done
};

std::string set_text(const FetchSet& set) {
  if (const auto* r = std::get_if<FetchSet::Range>(&set.value))
    return std::to_string(r->first) + ":" + std::to_string(r->last);
  if (const auto* f = std::get_if<FetchSet::From>(&set.value)) return std::to_string(f->n) + ":*";
  return uid_set_text(std::get<FetchSet::Uids>(set.value).uids);
}

template <class T>
std::vector<std::vector<T>> chunks(const std::vector<T>& list, std::size_t size) {
  std::vector<std::vector<T>> out;
  for (std::size_t i = 0; i < list.size(); i += size)
    out.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(i),
                     list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), i + size)));
  return out;
}

bool lost_or_timed_out(const SessionFailure& f) {
  return f.kind == SessionFailure::Kind::TimedOut || f.kind == SessionFailure::Kind::ConnectionLost;
}

}  // namespace

// Answers the server sends on its own during a fetch (another client changed a message's
// flags) carry a UID too. Only answers of the requested messages count, and when the header
// was asked for, only answers that carry it: an unsolicited flag update must never become a
// header of its own.
asio::awaitable<std::expected<std::vector<FetchedItem>, SessionFailure>> ImapClient::run_fetch(ImapSession& session,
                                                                                             FetchSet set,
                                                                                             std::string_view items) {
  std::vector<FetchedItem> out;
  auto r = co_await run_fetch_into(session, std::move(set), items, [&](FetchedItem&& item) { out.push_back(std::move(item)); });
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return out;
}

asio::awaitable<std::expected<void, SessionFailure>> ImapClient::run_fetch_into(
    ImapSession& session, FetchSet set, std::string_view items, std::function<void(FetchedItem&&)> sink) {
  const bool is_range = std::holds_alternative<FetchSet::Range>(set.value);
  const std::string command = std::string(is_range ? "FETCH " : "UID FETCH ") + set_text(set) + " " + std::string(items);
  const bool wants_header = items.find("BODY.PEEK[HEADER]") != std::string_view::npos;
  std::vector<std::uint32_t> wanted;
  if (const auto* u = std::get_if<FetchSet::Uids>(&set.value)) {
    wanted = u->uids;
    std::sort(wanted.begin(), wanted.end());
  }
  auto requested = [&](const FetchAnswer& a, std::uint32_t uid) {
    if (const auto* r = std::get_if<FetchSet::Range>(&set.value)) return a.sequence >= r->first && a.sequence <= r->last;
    if (const auto* f = std::get_if<FetchSet::From>(&set.value)) return uid >= f->n;
    return std::binary_search(wanted.begin(), wanted.end(), uid);
  };

  std::size_t kept = 0;
  const std::size_t limit = ReaderLimits{}.max_response;
  ProtocolSession::OnUntagged take = [&](Response& r) {
    using V = ProtocolSession::Untagged;
    if (!r.is_data("FETCH")) return V::taken;
    const auto answer = decode_fetch(r);
    if (!answer) return V::taken;
    const auto uid = answer->uid();
    if (!uid || !requested(*answer, *uid) || (wants_header && !has_header_item(*answer))) return V::taken;
    auto item = fetched_item_from_fetch(*answer);
    if (!item) return V::taken;
    kept += kept_bytes(*item);
    sink(std::move(*item));
    return kept > limit ? V::too_much : V::taken;
  };
  std::optional<std::string> line = command;
  ProtocolSession::OnContinuation none;
  auto r = co_await run_command(session, is_range ? "FETCH" : "UID FETCH", std::move(line), std::move(none),
                                std::move(take));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::expected<void, SessionFailure>{};
}

asio::awaitable<std::expected<Headers, SessionFailure>> ImapClient::fetch_header_batch(ImapSession& session,
                                                                                      FetchSet set) {
  HeaderPipeline pipeline;
  auto full = co_await run_fetch_into(session, set, kFullItems, [&](FetchedItem&& item) { pipeline.add(std::move(item)); });
  if (full) co_return pipeline.finish();
  const auto kind = full.error().kind;
  const bool fall_back = kind == SessionFailure::Kind::Unreadable ||
                         (kind == SessionFailure::Kind::ConnectionLost && new_connection_);
  if (!fall_back) co_return std::unexpected(std::move(full.error()));

  if (auto sel = co_await ensure_folder_selected(session); !sel) co_return std::unexpected(std::move(sel.error()));
  auto listed = co_await run_fetch(session, set, kUidItems);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::vector<std::uint32_t> uids;
  for (const auto& item : *listed)
    if (std::find(uids.begin(), uids.end(), item.uid) == uids.end()) uids.push_back(item.uid);

  // One message at a time, first with the structure, then without it; a message that cannot
  // be read either way is still listed, with a placeholder.
  Headers out;
  for (const auto uid : uids) {
    bool listed_uid = false;
    for (const auto items : {kFullItems, kNoStructureItems}) {
      if (auto sel = co_await ensure_folder_selected(session); !sel) co_return std::unexpected(std::move(sel.error()));
      FetchSet single{FetchSet::Uids{{uid}}};
      auto one = co_await run_fetch(session, std::move(single), items);
      if (one) {
        if (!one->empty()) out.push_back(header_from_fetch(one->front()));
        listed_uid = true;
        break;
      }
      const auto k = one.error().kind;
      if (k != SessionFailure::Kind::ConnectionLost && k != SessionFailure::Kind::Unreadable)
        co_return std::unexpected(std::move(one.error()));
    }
    if (!listed_uid)
      out.push_back(mime::MessageHeader::placeholder(uid, std::string(kUnreadableSubject),
                                                     mime::Contact::make("Unknown sender", ""), core::now()));
  }
  co_return out;
}

asio::awaitable<std::expected<Headers, ImapError>> ImapClient::fetch_newest_headers(std::uint32_t count,
                                                                                   std::uint32_t exists) {
  if (count == 0 || exists == 0) co_return Headers{};
  const std::uint32_t first = exists >= count ? exists - count + 1 : 1;
  Body<Headers> body = [this, first, exists](ImapSession& s) -> asio::awaitable<std::expected<Headers, SessionFailure>> {
    if (auto sel = co_await ensure_folder_selected(s); !sel) co_return std::unexpected(std::move(sel.error()));
    FetchSet set{FetchSet::Range{first, exists}};
    co_return co_await fetch_header_batch(s, std::move(set));
  };
  auto result = co_await run_operation<Headers>(RetryRule::read, false, std::move(body));
  co_return result;
}

asio::awaitable<std::expected<Headers, ImapError>> ImapClient::fetch_headers_since(std::uint32_t first_uid) {
  const std::uint32_t from = first_uid == 0 ? 1 : first_uid;
  Body<Headers> body = [this, from](ImapSession& s) -> asio::awaitable<std::expected<Headers, SessionFailure>> {
    if (auto sel = co_await ensure_folder_selected(s); !sel) co_return std::unexpected(std::move(sel.error()));
    FetchSet set{FetchSet::From{from}};
    co_return co_await fetch_header_batch(s, std::move(set));
  };
  auto result = co_await run_operation<Headers>(RetryRule::read, false, std::move(body));
  // "n:*" always takes in the message with the highest UID, even one below n.
  if (result) std::erase_if(*result, [&](const mime::MessageHeader& h) { return h.uid < first_uid; });
  co_return result;
}

asio::awaitable<std::expected<std::optional<std::uint32_t>, SessionFailure>> ImapClient::probe_uids(
    ImapSession& session, std::uint32_t uid) {
  std::uint64_t start = uid;
  for (;;) {
    const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::uint64_t>(start + kProbeWindow - 1, kMaxUid));
    std::optional<std::uint32_t> best;
    ProtocolSession::OnUntagged window = [&](Response& r) {
      if (const auto a = decode_fetch(r))
        if (const auto u = a->uid(); u && *u >= uid && (!best || a->sequence < *best)) best = a->sequence;
      return ProtocolSession::Untagged::taken;
    };
    std::optional<std::string> command = "UID FETCH " + std::to_string(start) + ":" + std::to_string(end) + " (UID)";
    ProtocolSession::OnContinuation none;
    auto r = co_await run_command(session, "UID FETCH", std::move(command), std::move(none), std::move(window));
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (best) co_return best;
    // Nothing at or above the UID in this window: is there anything beyond it at all?
    std::optional<std::uint32_t> highest;
    ProtocolSession::OnUntagged top = [&](Response& r) {
      if (const auto a = decode_fetch(r))
        if (const auto u = a->uid(); u && (!highest || *u > *highest)) highest = *u;
      return ProtocolSession::Untagged::taken;
    };
    std::optional<std::string> highest_command = "UID FETCH 4294967295:* (UID)";
    ProtocolSession::OnContinuation no_continuation;
    auto t = co_await run_command(session, "UID FETCH", std::move(highest_command), std::move(no_continuation),
                                  std::move(top));
    if (!t) co_return std::unexpected(std::move(t.error()));
    if (!highest || *highest <= end) co_return std::optional<std::uint32_t>();
    start = static_cast<std::uint64_t>(end) + 1;
  }
}

asio::awaitable<std::expected<Headers, ImapError>> ImapClient::fetch_headers_below(std::uint32_t below_uid,
                                                                                  std::uint32_t count) {
  if (count == 0 || below_uid < 2) co_return Headers{};
  Body<Headers> body = [this, below_uid,
                        count](ImapSession& s) -> asio::awaitable<std::expected<Headers, SessionFailure>> {
    if (auto sel = co_await ensure_folder_selected(s); !sel) co_return std::unexpected(std::move(sel.error()));
    auto position = co_await probe_uids(s, below_uid);
    if (!position) co_return std::unexpected(std::move(position.error()));
    if (!*position || **position < 2) co_return Headers{};
    const std::uint32_t last = **position - 1;
    const std::uint32_t first = last >= count ? **position - count : 1;
    FetchSet set{FetchSet::Range{first, last}};
    co_return co_await fetch_header_batch(s, std::move(set));
  };
  auto result = co_await run_operation<Headers>(RetryRule::read, false, std::move(body));
  // Messages that slid into the range because the folder changed after the probe.
  if (result) std::erase_if(*result, [&](const mime::MessageHeader& h) { return h.uid >= below_uid; });
  co_return result;
}

asio::awaitable<std::expected<Headers, ImapError>> ImapClient::fetch_headers_for_uids(std::vector<std::uint32_t> uids) {
  auto self = shared_from_this();
  auto guard = co_await session_lock_.lock();
  Headers out;
  for (const auto& batch : chunks(uids, kHeaderBatch)) {
    auto attempt = [&]() -> asio::awaitable<std::expected<Headers, SessionFailure>> {
      if (auto sel = co_await ensure_folder_selected(session_); !sel) co_return std::unexpected(std::move(sel.error()));
      FetchSet set{FetchSet::Uids{batch}};
      co_return co_await fetch_header_batch(session_, std::move(set));
    };
    start_attempt();
    auto r = co_await attempt();
    if (!r && retryable(r.error(), RetryRule::read)) {
      start_attempt();
      r = co_await attempt();
    }
    if (!r) co_return std::unexpected(map_session_error(r.error(), false));
    for (auto& h : *r) out.push_back(std::move(h));
  }
  co_return out;
}

asio::awaitable<std::expected<FlagMap, SessionFailure>> ImapClient::fetch_flags(ImapSession& session,
                                                                               std::string set) {
  FlagMap out;
  ProtocolSession::OnUntagged take = [&](Response& r) {
    if (const auto a = decode_fetch(r))
      if (const auto uid = a->uid()) {
        const auto f = flags_of_fetch(*a);
        out[*uid] = FlagState{f.seen, f.flagged, f.answered};
      }
    return ProtocolSession::Untagged::taken;
  };
  std::optional<std::string> command = "UID FETCH " + set + " (UID FLAGS)";
  ProtocolSession::OnContinuation none;
  auto r = co_await run_command(session, "UID FETCH", std::move(command), std::move(none), std::move(take));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return out;
}

asio::awaitable<std::expected<FlagMap, ImapError>> ImapClient::fetch_flags_in_range(UidRange range) {
  const std::string set = std::to_string(range.first) + ":" + std::to_string(range.last);
  Body<FlagMap> body = [this, set](ImapSession& s) -> asio::awaitable<std::expected<FlagMap, SessionFailure>> {
    if (auto sel = co_await ensure_folder_selected(s); !sel) co_return std::unexpected(std::move(sel.error()));
    co_return co_await fetch_flags(s, set);
  };
  auto result = co_await run_operation<FlagMap>(RetryRule::read, false, std::move(body));
  // Answers the server volunteers about other messages fall outside the range.
  if (result) std::erase_if(*result, [&](const auto& e) { return e.first < range.first || e.first > range.last; });
  co_return result;
}

asio::awaitable<std::expected<FlagMap, ImapError>> ImapClient::fetch_flags_for_uids(std::vector<std::uint32_t> uids) {
  auto self = shared_from_this();
  auto guard = co_await session_lock_.lock();
  FlagMap out;
  for (auto& chunk : chunks(uids, kFlagBatch)) {
    std::sort(chunk.begin(), chunk.end());
    const std::string set = uid_set_text(chunk);
    auto attempt = [&]() -> asio::awaitable<std::expected<FlagMap, SessionFailure>> {
      if (auto sel = co_await ensure_folder_selected(session_); !sel) co_return std::unexpected(std::move(sel.error()));
      co_return co_await fetch_flags(session_, set);
    };
    start_attempt();
    auto r = co_await attempt();
    if (!r && lost_or_timed_out(r.error()) && !new_connection_) {
      start_attempt();
      r = co_await attempt();
    }
    if (!r) co_return std::unexpected(map_session_error(r.error(), false));
    for (const auto& [uid, flags] : *r)
      if (std::binary_search(chunk.begin(), chunk.end(), uid)) out[uid] = flags;
  }
  co_return out;
}

}  // namespace qm::imap
