// The outbox sender: from the moment a draft is due (queued with its send time now and the
// outbox woken, as "compose.send" does) to the end of its SMTP DATA at a loopback Postfix over
// STARTTLS with sign-in (ms, the manual time), and on to the "sent" event once the copy is filed
// in Sent over IMAP and the draft is deleted (counter filed_ms).
//
// Sets up its own Postfix with its Dovecot (tests/peers/postfix.sh, which needs root) and removes
// it at the end; without root there is nothing to measure.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>

#include "bench/postfix_peer.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "smtp/sender.hpp"
#include "store/accounts/account_store.hpp"
#include "store/sync/store_folder_sync.hpp"
#include "store/sync/store_outbox.hpp"
#include "sync/outbox_standalone_host.hpp"

namespace {

using namespace qm;
using Clock = std::chrono::steady_clock;

// Global because the benchmark function receives only its State. main starts it before the
// benchmark is registered, so its env is filled by the time a run reads it.
qm::bench::PostfixPeer g_postfix;


// When each send ended, and when each "sent" event came.
struct Marks {
  // Guards both time points: they are written while the outbox work runs and read by the benchmark
  // thread.
  std::mutex mu;
  std::condition_variable cv;
  // Empty means "not yet in this iteration". Only setting sent signals cv; data_end is picked up
  // after that wait.
  std::optional<Clock::time_point> data_end, sent;
};

// Forwards to the real sender and notes the moment its send finishes, whether it succeeded or
// failed.
class TimedSender final : public store::SmtpSender {
 public:
  TimedSender(std::unique_ptr<store::SmtpSender> inner, Marks& marks) : inner_(std::move(inner)), marks_(marks) {}
  asio::awaitable<std::expected<void, core::SendFailure>> send(std::string m, std::string f, std::vector<std::string> r,
                                                               store::HandOver h) override {
    auto result = co_await inner_->send(std::move(m), std::move(f), std::move(r), std::move(h));
    // Locked only after the co_await, so the mutex is never held while the coroutine is suspended.
    std::lock_guard lock(marks_.mu);
    marks_.data_end = Clock::now();
    co_return result;
  }

 private:
  std::unique_ptr<store::SmtpSender> inner_;
  Marks& marks_;
};

// Wraps each sender the real factory builds, so the outbox needs no knowledge of the timing.
class TimedFactory final : public store::SmtpSenderFactory {
 public:
  TimedFactory(std::shared_ptr<store::SmtpSenderFactory> inner, Marks& marks) : inner_(std::move(inner)), marks_(marks) {}
  std::unique_ptr<store::SmtpSender> build_send_request(const store::AccountConnection& a, const imap::MailCredential& c,
                                                        const store::Identity& i) const override {
    return std::make_unique<TimedSender>(inner_->build_send_request(a, c, i), marks_);
  }

 private:
  std::shared_ptr<store::SmtpSenderFactory> inner_;
  Marks& marks_;
};

// Plays the composing side on the benchmark thread: it queues one draft at a time, wakes the
// outbox and blocks until the "sent" event, so sends never overlap.
void BM_DueDraftToDataEnd(benchmark::State& state) {
  runtime::Runtime rt(2);
  const std::string dir = g_postfix.state + "/data";
  std::filesystem::create_directories(dir);
  auto opened = store::Store::open(dir);
  if (!opened) return state.SkipWithError("no store");
  auto st = *opened;
  store::Account account;
  account.id = "A";
  account.name = "Alice";
  account.address = g_postfix.env.at("QM_PEER_ADDRESS");
  account.configuration.username = g_postfix.env.at("QM_PEER_USER");
  account.configuration.imap = {"127.0.0.1", static_cast<std::uint16_t>(std::stoi(g_postfix.env.at("QM_PEER_PORT_IMAPS"))),
                                core::Security::tls};
  account.configuration.smtp = {"127.0.0.1",
                                static_cast<std::uint16_t>(std::stoi(g_postfix.env.at("QM_PEER_PORT_SUBMISSION"))),
                                core::Security::startTls};
  (void)store::insert_account(*st, account);
  const auto tls = *runtime::make_tls_client_context(g_postfix.env.at("QM_PEER_CA"));

  // The timed factory and the notice callback hold references to this local, so the outbox has to
  // be finished before the function returns.
  Marks marks;
  smtp::SmtpTransport transport;
  transport.tls = tls;
  imap::ImapClientEnvironment imap_env;
  imap_env.tls = tls;
  sync::StandaloneOutboxSettings settings;
  settings.store = st;
  settings.smtp = std::make_shared<TimedFactory>(
      std::make_shared<smtp::SmtpClientSenderFactory>(core::TestOnly{}, std::nullopt, smtp::PasswordLookup{}, transport),
      marks);
  settings.imap = std::make_shared<imap::ImapClientFactory>(rt.executor(), false, false, std::nullopt, imap_env);
  settings.password = [](std::string_view) { return std::optional<std::string>(g_postfix.env.at("QM_PEER_PASSWORD")); };
  // Other events are ignored, so a send that never reaches "sent" shows up only as the 60 second
  // timeout below.
  settings.notice = [&](sync::OutboxEvent e) {
    if (!std::holds_alternative<sync::OutboxSent>(e)) return;
    std::lock_guard lock(marks.mu);
    marks.sent = Clock::now();
    marks.cv.notify_all();
  };
  settings.claim_id = 42;
  auto host = std::make_shared<sync::StandaloneOutboxHost>(settings);
  auto task = runtime::spawn(rt.executor(), [host]() -> asio::awaitable<void> { co_await sync::send_outbox(host); });
  store::StoreOutbox outbox(st);

  double filed_total = 0;
  int n = 0;
  for (auto _ : state) {
    core::Draft d = core::Draft::make("A");
    d.to = {{"", g_postfix.env.at("QM_PEER_ADDRESS")}};
    d.subject = "Outbox bench " + std::to_string(n);
    d.body = "<p>Thanks for the notes from Tuesday. The plan is below.</p>";
    d.state = core::DraftState::queued;
    // A send time of now makes the draft due at once instead of waiting for a later moment.
    d.sendAt = core::now();
    {
      // Cleared before the draft is saved; clearing after the wake-up could erase a mark this send
      // had already set.
      std::lock_guard lock(marks.mu);
      marks.data_end.reset();
      marks.sent.reset();
    }
    (void)outbox.save_draft(d);
    // Taken after the save, so the store write isn't part of the measured time.
    const auto due = Clock::now();
    host->outbox_wakeup().notify_one();
    std::unique_lock lock(marks.mu);
    // The predicate also covers an event that came before the wait began. On return the lock is
    // held again, which protects the reads of both marks below.
    if (!marks.cv.wait_for(lock, std::chrono::seconds(60), [&] { return marks.sent.has_value(); })) {
      state.SkipWithError("not sent within 60 s");
      break;
    }
    // Both figures count from due: with DATA ending after 30 ms and "sent" after 50 ms, the
    // iteration time is 0.030 s and filed_total grows by 50.
    state.SetIterationTime(std::chrono::duration<double>(*marks.data_end - due).count());
    filed_total += std::chrono::duration<double, std::milli>(*marks.sent - due).count();
    ++n;
  }
  // n counts completed sends only, so a timed-out one doesn't enter the average, and a run with
  // none reports 0 instead of dividing by zero.
  state.counters["filed_ms"] = n ? filed_total / n : 0;
  // Stop the loop, wait for it, then close the host, all while the marks and the runtime they use
  // still exist.
  task.cancel();
  task.wait_finished(std::chrono::seconds(10));
  runtime::block_on(rt.executor(), host->close());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Registered at run time rather than with the BENCHMARK macro, because a false result, from a
  // missing root or a failing script, must leave nothing to run.
  const bool postfix = g_postfix.start("outbox-bench", "not root: the outbox benchmark needs a Postfix of its own and is left out");
  if (postfix)
    benchmark::RegisterBenchmark("BM_DueDraftToDataEnd", BM_DueDraftToDataEnd)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(20)
        ->UseManualTime();
  benchmark::RunSpecifiedBenchmarks();
  // Does nothing if start gave up before choosing a folder, but still runs the stop script after a
  // failed start.
  g_postfix.stop();
  benchmark::Shutdown();
  return 0;
}
