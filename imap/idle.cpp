// The folder watcher: a task that owns a connection of its own, keeps it in IDLE, and reports
// every change of the folder over a bounded channel until it fails or nobody listens.
//
// A reader coroutine beside the task takes one response at a time off the wire into a short
// queue, so the task can wait for "a response, a silence limit or the listener gone" without
// ever cancelling a read half-way (which would leave the stream, TLS above all, unusable). Both
// run on the task's strand; the queue needs no lock.
#include <deque>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "imap/idle.hpp"

#include "imap/client.hpp"
#include "runtime/notify.hpp"

namespace qm::imap {
namespace {

using namespace asio::experimental::awaitable_operators;
using Read = std::expected<Response, ProtocolFailure>;

constexpr auto kSilenceLimit = std::chrono::seconds(285);
constexpr std::size_t kReportRoom = 64;
// Responses read ahead of the task: one, so that no more than the reader's bound on a single
// response waits in memory; the server waits beyond.
constexpr std::size_t kInboxRoom = 1;
constexpr std::string_view kStoppedWatching = "The mail server stopped watching for new mail.";
constexpr std::string_view kNoIdle = "This mail server can't announce new mail as it arrives.";

struct Inbox {
  std::deque<Read> items;
  bool closed = false;  // the task is gone: the reader stops
  runtime::Notify arrived;
  runtime::Notify room;
};

asio::awaitable<void> read_responses(std::shared_ptr<ProtocolSession> wire, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    while (!inbox->closed && inbox->items.size() >= kInboxRoom) co_await inbox->room.notified();
    if (inbox->closed) co_return;
    auto r = co_await wire->read_response();
    const bool failed = !r;
    inbox->items.push_back(std::move(r));
    inbox->arrived.notify_one();
    if (failed) co_return;
  }
}

std::optional<FolderChange> change_of(const Response& r) {
  if (r.type != ResponseType::untagged || r.status) return std::nullopt;
  if (r.keyword == "EXISTS") return FolderChange::NewMail;
  if (r.keyword == "EXPUNGE" || r.keyword == "VANISHED") return FolderChange::Removed;
  if (r.keyword == "FETCH") return FolderChange::FlagsChanged;
  return std::nullopt;  // RECENT, FLAGS, untagged NO, BAD, BYE ...
}

class Watcher {
 public:
  Watcher(std::shared_ptr<ProtocolSession> wire, runtime::Duration time_limit,
          runtime::ChannelSender<WatchReport> out, std::shared_ptr<ProtocolLog> log, runtime::Clock& clock)
      : wire_(std::move(wire)), time_limit_(time_limit), out_(std::move(out)), log_(std::move(log)), clock_(clock) {}
  // Ending, aborted or not, drops the connection and stops the reader.
  ~Watcher() {
    inbox_->closed = true;
    inbox_->room.notify_one();
    wire_->close();
  }

  asio::awaitable<void> run() {
    // The reader waits on the wire without a limit; the task keeps the limits of reading
    // itself. Writes (IDLE, DONE, LOGOUT) keep the stream's limit: a server that stops reading
    // must not hold the watcher for ever.
    wire_->stream().set_read_time_limit(std::nullopt);
    const auto strand = co_await asio::this_coro::executor;
    asio::co_spawn(strand, read_responses(wire_, inbox_), asio::detached);
    for (;;) {
      auto tag = co_await start_idle();
      if (!tag) co_return;
      switch (co_await idle()) {
        case Ended::renew:
          log_->note("DONE");
          if (co_await leave_idle(*tag)) continue;
          co_await fail(kConnectionLostText);
          co_return;
        case Ended::listener_gone:
          if (co_await leave_idle(*tag)) {
            if (auto logout = co_await wire_->send_command("LOGOUT")) (void)co_await completion(*logout);
          }
          co_return;
        case Ended::done: co_return;
      }
    }
  }

 private:
  enum class Ended { renew, listener_gone, done };
  enum class Woke { response, silence, listener_gone };

  // Waits for the next response until `deadline`; with `watch_listener`, also for the
  // report channel's receiver to go (checked first, also when it went before the wait).
  asio::awaitable<Woke> next(runtime::Instant deadline, bool watch_listener) {
    for (;;) {
      if (watch_listener && out_.receiver_gone()) co_return Woke::listener_gone;
      if (!inbox_->items.empty()) co_return Woke::response;
      if (!watch_listener) {
        if (!co_await inbox_->arrived.wait_until(clock_, deadline) && inbox_->items.empty()) co_return Woke::silence;
        continue;
      }
      auto woke = co_await (inbox_->arrived.wait_until(clock_, deadline) || out_.receiver_dropped());
      if (woke.index() == 1) co_return Woke::listener_gone;
      if (!std::get<0>(woke) && inbox_->items.empty()) co_return Woke::silence;
    }
  }
  Read take() {
    Read r = std::move(inbox_->items.front());
    inbox_->items.pop_front();
    inbox_->room.notify_one();
    return r;
  }

  // Reports a change; false when nobody listens any more.
  asio::awaitable<bool> report(const Response& r) {
    const auto change = change_of(r);
    if (!change) co_return true;
    // Named: g++ 12 destroys a prvalue argument of a coroutine call inside co_await twice.
    WatchReport report = watch_report(*change);
    co_return co_await out_.send(std::move(report));
  }
  // The last report. Waits for room; dropped when nobody listens any more.
  asio::awaitable<void> fail(std::string_view message) {
    WatchReport last{ImapError{ImapError::Connection{std::string(message)}}, false};
    (void)co_await out_.send(std::move(last));
  }

  // Reads up to the completion of `tag` with the ordinary limit between responses. Changes the
  // server announces meanwhile are reported too: the next IDLE would not announce them again.
  asio::awaitable<std::optional<Response>> completion(const std::string& tag) {
    for (;;) {
      if (co_await next(clock_.now() + time_limit_, false) == Woke::silence) co_return std::nullopt;
      auto r = take();
      if (!r) co_return std::nullopt;
      if (r->type == ResponseType::tagged && r->tag == tag) co_return std::move(*r);
      if (!co_await report(*r)) co_return std::nullopt;
    }
  }

  // IDLE up to the server's go-ahead; the IDLE tag, or nothing after reporting why not.
  asio::awaitable<std::optional<std::string>> start_idle() {
    log_->note("IDLE");
    auto tag = co_await wire_->send_command("IDLE");
    if (!tag) {
      co_await fail(kStoppedWatching);
      co_return std::nullopt;
    }
    for (;;) {
      if (co_await next(clock_.now() + time_limit_, false) == Woke::silence) break;
      auto r = take();
      if (!r) break;
      if (r->type == ResponseType::continuation) co_return std::move(*tag);
      if (r->type == ResponseType::tagged) {
        if (r->tag == *tag) break;  // refused: IDLE did not start
        continue;
      }
      if (!co_await report(*r)) co_return std::nullopt;
    }
    co_await fail(kStoppedWatching);
    co_return std::nullopt;
  }

  // The IDLE wait: every response starts the silence limit again.
  asio::awaitable<Ended> idle() {
    for (;;) {
      const auto woke = co_await next(clock_.now() + kSilenceLimit, true);
      if (woke == Woke::listener_gone) co_return Ended::listener_gone;
      if (woke == Woke::silence) co_return Ended::renew;
      auto r = take();
      if (!r) {
        co_await fail(kConnectionLostText);
        co_return Ended::done;
      }
      // Keep-alives, continuations and completions only show the connection is alive.
      if (r->type == ResponseType::continuation || r->type == ResponseType::tagged ||
          (r->type == ResponseType::untagged && r->status == Status::ok))
        continue;
      if (!co_await report(*r)) co_return Ended::done;
    }
  }

  // DONE and IDLE's completion; whether it completed with OK.
  asio::awaitable<bool> leave_idle(const std::string& tag) {
    if (!co_await wire_->send_bytes("DONE\r\n")) co_return false;
    const auto done = co_await completion(tag);
    co_return done && done->status == Status::ok;
  }

  std::shared_ptr<ProtocolSession> wire_;
  runtime::Duration time_limit_;
  runtime::ChannelSender<WatchReport> out_;
  std::shared_ptr<ProtocolLog> log_;
  runtime::Clock& clock_;
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
};

}  // namespace

asio::awaitable<void> idle_watch_task(std::shared_ptr<ProtocolSession> wire, runtime::Duration time_limit,
                                      runtime::ChannelSender<WatchReport> out, std::shared_ptr<ProtocolLog> log,
                                      runtime::Clock& clock) {
  Watcher watcher(std::move(wire), time_limit, std::move(out), std::move(log), clock);
  co_await watcher.run();
}

asio::awaitable<std::expected<WatchReceiver, ImapError>> ImapClient::watch_folder(std::string folder) {
  auto self = shared_from_this();
  stop_watcher();
  auto guard = co_await session_lock_.lock();
  Attempt<ImapCapabilities> prepare = [&]() -> asio::awaitable<std::expected<ImapCapabilities, SessionFailure>> {
    if (auto sel = co_await select_if_needed(session_, folder); !sel) co_return std::unexpected(std::move(sel.error()));
    co_return co_await ensure_session_connected(session_);
  };
  auto caps = co_await run_with_retry<ImapCapabilities>(RetryRule::read, std::move(prepare));
  if (!caps) co_return std::unexpected(map_session_error(caps.error(), false));
  if (!caps->has_idle) co_return std::unexpected(ImapError{ImapError::Failed{std::string(kNoIdle), std::nullopt}});
  auto connection = std::exchange(session_.connection, std::nullopt);
  session_.selected_folder.reset();
  if (!connection) co_return std::unexpected(map_session_error(SessionFailure::connection_lost(), false));

  auto [sender, receiver] = runtime::make_channel<WatchReport>(kReportRoom);
  std::shared_ptr<ProtocolSession> wire = std::move(connection->session);
  auto task = runtime::spawn(executor_, [wire, time_limit = time_limit_, sender = std::move(sender), log = log_,
                                         clock = env_.clock]() mutable {
    return idle_watch_task(wire, time_limit, std::move(sender), log, *clock);
  });
  {
    std::lock_guard lock(watcher_mu_);
    watcher_ = std::move(task);
  }
  co_return std::move(receiver);
}

}  // namespace qm::imap
