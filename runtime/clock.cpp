/*
 * Provides real, manual and scaled time sources, and coroutine sleeps that work on each of them.
 * The real and the scaled clock give each wait a steady timer on its own strand; the manual clock
 * keeps its waits in a list under a mutex and completes them from advance() or cancel_entry().
 * Completions go through post_completion(), which the manual clock calls only after releasing its
 * mutex. sleep_until() turns a timer into an awaitable and links the await's cancellation to the
 * timer's cancel().
 */
#include "runtime/clock.hpp"

#include <algorithm>

#include "runtime/wait_queue.hpp"

namespace qm::runtime {

TimerHandle::~TimerHandle() = default;
Clock::~Clock() = default;

namespace {

// A real timer on its own strand, so that cancel() from any thread never races the timer.
class SteadyHandle final : public TimerHandle, public std::enable_shared_from_this<SteadyHandle> {
 public:
  explicit SteadyHandle(const asio::any_io_executor& ex) : strand_(asio::make_strand(ex)), timer_(strand_) {}

  // Touches the timer from the calling thread, not the strand. That works because start_timer()
  // has not yet returned the handle, so no cancel() can run at the same time.
  void start(std::chrono::steady_clock::time_point real_deadline, WaitHandler done, asio::any_io_executor ex) {
    timer_.expires_at(real_deadline);
    // The captured `self` keeps the timer alive until the wait completes, even when the caller
    // drops the handle at once. Every timer error is reported as operation_aborted.
    timer_.async_wait(asio::bind_executor(
        strand_, [self = shared_from_this(), done = std::move(done), ex = std::move(ex)](error_code ec) mutable {
          post_completion(std::move(done), ex, ec ? error_code(asio::error::operation_aborted) : error_code());
        }));
  }
  void cancel() override {
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
};

// Stands for a timer whose deadline had already come: its success is posted before the handle is
// returned, so there is nothing left to cancel.
class NoopHandle final : public TimerHandle {
 public:
  void cancel() override {}
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

Instant SystemClock::now() const { return std::chrono::steady_clock::now(); }

std::shared_ptr<TimerHandle> SystemClock::start_timer(asio::any_io_executor ex, Instant deadline, WaitHandler done) {
  auto handle = std::make_shared<SteadyHandle>(ex);
  handle->start(deadline, std::move(done), ex);
  return handle;
}

struct ManualClock::Entry {
  std::uint64_t id;
  Instant deadline;
  WaitHandler handler;
  asio::any_io_executor executor;
};

class ManualClock::Handle final : public TimerHandle {
 public:
  // The clock is held by plain pointer, so it must outlive every cancel() made through this
  // handle.
  Handle(ManualClock* clock, std::uint64_t id) : clock_(clock), id_(id) {}
  void cancel() override { clock_->cancel_entry(id_); }

 private:
  ManualClock* clock_;
  std::uint64_t id_;
};

// Time begins at a fixed point, one hour after the epoch, so its instants can't be compared with
// those of the real clock.
ManualClock::ManualClock() : now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)) {}

Instant ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::shared_ptr<TimerHandle> ManualClock::start_timer(asio::any_io_executor ex, Instant deadline, WaitHandler done) {
  std::unique_lock lock(mu_);
  // A deadline equal to the current time counts as reached, the same boundary that advance() uses.
  if (deadline <= now_) {
    lock.unlock();
    post_completion(std::move(done), ex, {});
    return std::make_shared<NoopHandle>();
  }
  // Ids count upwards, so cancelling a timer that has fired finds no entry rather than a newer
  // timer.
  const auto id = next_id_++;
  entries_.push_back(std::make_shared<Entry>(Entry{id, deadline, std::move(done), std::move(ex)}));
  changed_.notify_all();
  return std::make_shared<Handle>(this, id);
}

// Moves the due entries out under the lock, then completes them without it. With deadlines 10, 60
// and 5 and a new time of 10, 60 stays and the others complete as 5, 10.
void ManualClock::advance(Duration d) {
  std::vector<std::shared_ptr<Entry>> due;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    auto split = std::stable_partition(entries_.begin(), entries_.end(),
                                       [&](const auto& e) { return e->deadline > now_; });
    due.assign(std::make_move_iterator(split), std::make_move_iterator(entries_.end()));
    entries_.erase(split, entries_.end());
    changed_.notify_all();
  }
  // The partition and this sort are both stable, so timers with equal deadlines complete in the
  // order they were started.
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
  for (auto& e : due) post_completion(std::move(e->handler), e->executor, {});
}

void ManualClock::cancel_entry(std::uint64_t id) {
  std::shared_ptr<Entry> found;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->id == id; });
    // Whoever removes the entry under the mutex completes it. A cancel that comes after advance()
    // or another cancel finds nothing and returns, which keeps it to one completion per timer.
    if (it == entries_.end()) return;
    found = std::move(*it);
    entries_.erase(it);
    changed_.notify_all();
  }
  post_completion(std::move(found->handler), found->executor, asio::error::operation_aborted);
}

std::size_t ManualClock::pending_timers() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool ManualClock::wait_for_pending(std::size_t n, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, real_limit, [&] { return entries_.size() >= n; });
}

bool ManualClock::wait_for_deadline(Instant deadline, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, real_limit, [&] {
    // Only an exactly equal deadline counts; an earlier or later timer doesn't end the wait.
    return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e->deadline == deadline; });
  });
}

ScaledClock::ScaledClock(double factor) : factor_(factor), real_start_(std::chrono::steady_clock::now()) {}

Instant ScaledClock::now() const {
  const auto real = std::chrono::steady_clock::now() - real_start_;
  // Scales the time since construction, not the instant itself: with factor 1000, 20 ms of real
  // time read as 20 s.
  return real_start_ + std::chrono::duration_cast<Duration>(real * factor_);
}

std::shared_ptr<TimerHandle> ScaledClock::start_timer(asio::any_io_executor ex, Instant deadline, WaitHandler done) {
  const auto left = deadline - now();
  const auto real_left = std::chrono::duration_cast<Duration>(left / factor_);
  auto handle = std::make_shared<SteadyHandle>(ex);
  // Converts the remaining time back to real time, so 20 s at factor 1000 waits 20 ms. A deadline
  // already past is clamped to zero and expires at once.
  handle->start(std::chrono::steady_clock::now() + std::max(real_left, Duration::zero()), std::move(done), ex);
  return handle;
}

asio::awaitable<error_code> sleep_until(Clock& clock, Instant deadline) {
  auto ex = co_await asio::this_coro::executor;
  // Makes the error arrive as a value instead of an exception, so cancellation can be returned to
  // the caller.
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      [&](auto handler) {
        // Must be read before the next line moves the handler away.
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto timer = clock.start_timer(ex, deadline, WaitHandler(std::move(handler)));
        if (slot.is_connected()) slot.assign([timer](asio::cancellation_type) { timer->cancel(); });
      },
      token);
  co_return ec;
}

asio::awaitable<error_code> sleep_for(Clock& clock, Duration d) {
  // The awaitable is lazy, so the duration counts from when the coroutine first runs, not from the
  // call.
  const auto deadline = clock.now() + d;
  co_return co_await sleep_until(clock, deadline);
}

}  // namespace qm::runtime
