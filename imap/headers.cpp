// Fetching headers (the newest of a folder, by UID list, since a UID, below a UID) with the
// fall-backs for answers that cannot be read, and fetching flags.
#include <algorithm>
#include <functional>
#include <iterator>
#include <system_error>
#include <mutex>

#include "imap/client.hpp"
#include "runtime/notify.hpp"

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

// Reading header blocks costs more than receiving them, so they are read while the answer is
// still arriving: every full chunk goes to the blocking pool at once, and the batch waits only
// for the last ones. Without this a whole-folder fetch waits on parsing, not on the server. The
// connection's coroutine never blocks its thread: with as many chunks in flight as the pool has
// threads it stops reading (the server waits meanwhile) until one is done, and other accounts'
// connections go on on the same threads.
class HeaderPipeline {
 public:
  explicit HeaderPipeline(runtime::BlockingPool& pool) : pool_(pool) {}

  void add(FetchedItem&& item) {
    chunk_.push_back(std::move(item));
    if (chunk_.size() == kChunk) flush();
  }
  // Awaited between answers: holds the reading back while the pool is full.
  asio::awaitable<void> make_room() {
    while (in_flight() >= pool_.size()) co_await shared_->done.notified();
  }
  asio::awaitable<Headers> finish() {
    flush();
    while (in_flight() > 0) co_await shared_->done.notified();
    Headers out;
    {
      std::lock_guard lock(shared_->mu);
      for (auto& part : shared_->parts) std::move(part.begin(), part.end(), std::back_inserter(out));
    }
    co_return out;
  }

 private:
  static constexpr std::size_t kChunk = 128;
  // What the pool's threads fill in; shared, so that a fetch given up half-way leaves them
  // nothing dangling.
  struct Shared {
    std::mutex mu;
    std::vector<Headers> parts;  // by chunk, in the order of the answers
    std::size_t pending = 0;
    runtime::Notify done;
  };
  std::size_t in_flight() const {
    std::lock_guard lock(shared_->mu);
    return shared_->pending;
  }
  void flush() {
    if (chunk_.empty()) return;
    std::size_t index;
    {
      std::lock_guard lock(shared_->mu);
      index = shared_->parts.size();
      shared_->parts.emplace_back();
      ++shared_->pending;
    }
    pool_.post([shared = shared_, index, items = std::make_shared<std::vector<FetchedItem>>(std::move(chunk_))] {
      Headers headers;
      headers.reserve(items->size());
      for (const auto& item : *items) headers.push_back(header_from_fetch(item));
      {
        std::lock_guard lock(shared->mu);
        shared->parts[index] = std::move(headers);
        --shared->pending;
      }
      shared->done.notify_one();
    });
    chunk_.clear();
  }
  runtime::BlockingPool& pool_;
  std::vector<FetchedItem> chunk_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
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
    ImapSession& session, FetchSet set, std::string_view items, std::function<void(FetchedItem&&)> sink,
    ProtocolSession::Pace pace) {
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

  FetchUse take = [&](const FetchAnswer& answer) {
    const auto uid = answer.uid();
    if (!uid || !requested(answer, *uid) || (wants_header && !has_header_item(answer))) return;
    if (auto item = fetched_item_from_fetch(answer)) sink(std::move(*item));
  };
  // Arguments of a coroutine call inside co_await are named: g++ 12 destroys some prvalues twice.
  std::string line = command;
  auto r = co_await run_fetch_command(session, is_range ? "FETCH" : "UID FETCH", std::move(line), std::move(take),
                                      std::nullopt, std::move(pace));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::expected<void, SessionFailure>{};
}

asio::awaitable<std::expected<Headers, SessionFailure>> ImapClient::fetch_header_batch(ImapSession& session,
                                                                                      FetchSet set) {
  HeaderPipeline pipeline(blocking_pool());
  std::function<void(FetchedItem&&)> sink = [&](FetchedItem&& item) { pipeline.add(std::move(item)); };
  ProtocolSession::Pace pace = [&] { return pipeline.make_room(); };
  auto full = co_await run_fetch_into(session, set, kFullItems, std::move(sink), std::move(pace));
  if (full) co_return co_await pipeline.finish();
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
        if (!one->empty()) {
          const FetchedItem& item = one->front();
          out.push_back(co_await runtime::run_blocking(blocking_pool(), [&] { return header_from_fetch(item); }));
        }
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

asio::awaitable<std::expected<std::optional<ImapClient::LastMessage>, SessionFailure>> ImapClient::last_message(
    ImapSession& session) {
  // "*" is the last message, so every server answers it (a range that starts above the highest
  // UID, "4294967295:*", is left unanswered by some). Answers it volunteers about other messages
  // carry lower UIDs, so the largest one stands.
  std::optional<LastMessage> last;
  FetchUse top = [&](const FetchAnswer& a) {
    if (const auto u = a.uid(); u && (!last || *u > last->uid)) last = LastMessage{*u, a.sequence};
  };
  std::string command = "UID FETCH * (UID)";
  auto r = co_await run_fetch_command(session, "UID FETCH", std::move(command), std::move(top), std::nullopt);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return last;
}

asio::awaitable<std::expected<std::optional<std::uint32_t>, SessionFailure>> ImapClient::probe_uids(
    ImapSession& session, std::uint32_t uid) {
  std::uint64_t start = uid;
  for (;;) {
    const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::uint64_t>(start + kProbeWindow - 1, kMaxUid));
    std::optional<std::uint32_t> best;
    FetchUse window = [&](const FetchAnswer& a) {
      if (const auto u = a.uid(); u && *u >= uid && (!best || a.sequence < *best)) best = a.sequence;
    };
    std::string command = "UID FETCH " + std::to_string(start) + ":" + std::to_string(end) + " (UID)";
    auto r = co_await run_fetch_command(session, "UID FETCH", std::move(command), std::move(window), std::nullopt);
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (best) co_return best;
    // Nothing at or above the UID in this window: is there anything beyond it at all?
    auto last = co_await last_message(session);
    if (!last) co_return std::unexpected(std::move(last.error()));
    if (!*last) co_return std::optional<std::uint32_t>();
    // Every message lies below the UID (the ones above it were deleted, say, by another
    // client): the first at or above it would come after the last one.
    if ((*last)->uid < uid) {
      if ((*last)->sequence == kMaxUid) co_return std::optional<std::uint32_t>();
      co_return std::optional<std::uint32_t>((*last)->sequence + 1);
    }
    if ((*last)->uid <= end) co_return std::optional<std::uint32_t>();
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
    Attempt<Headers> attempt = [&]() -> asio::awaitable<std::expected<Headers, SessionFailure>> {
      if (auto sel = co_await ensure_folder_selected(session_); !sel) co_return std::unexpected(std::move(sel.error()));
      FetchSet set{FetchSet::Uids{batch}};
      co_return co_await fetch_header_batch(session_, std::move(set));
    };
    auto r = co_await run_with_retry<Headers>(RetryRule::read, std::move(attempt));
    if (!r) co_return std::unexpected(map_session_error(r.error(), false));
    for (auto& h : *r) out.push_back(std::move(h));
  }
  co_return out;
}

asio::awaitable<std::expected<FlagMap, SessionFailure>> ImapClient::fetch_flags(ImapSession& session,
                                                                               std::string set) {
  FlagMap out;
  FetchUse take = [&](const FetchAnswer& a) {
    if (const auto uid = a.uid()) {
      const auto f = flags_of_fetch(a);
      out[*uid] = FlagState{f.seen, f.flagged, f.answered};
    }
  };
  std::string command = "UID FETCH " + set + " (UID FLAGS)";
  auto r = co_await run_fetch_command(session, "UID FETCH", std::move(command), std::move(take), std::nullopt);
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
    Attempt<FlagMap> attempt = [&]() -> asio::awaitable<std::expected<FlagMap, SessionFailure>> {
      if (auto sel = co_await ensure_folder_selected(session_); !sel) co_return std::unexpected(std::move(sel.error()));
      co_return co_await fetch_flags(session_, set);
    };
    auto r = co_await run_with_retry<FlagMap>(RetryRule::read, std::move(attempt));
    if (!r) co_return std::unexpected(map_session_error(r.error(), false));
    for (const auto& [uid, flags] : *r)
      if (std::binary_search(chunk.begin(), chunk.end(), uid)) out[uid] = flags;
  }
  co_return out;
}

}  // namespace qm::imap
