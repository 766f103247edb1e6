/*
 * Runs sleeps on a real thread pool against the manual and scaled clocks, then checks the TLS
 * client settings and the server name rules. The manual-clock tests wait until a sleep has
 * registered its timer before they advance time, because a sleep that starts after the advance
 * would measure its duration from the new time and stay pending.
 */
#include "runtime/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/task.hpp"
#include "runtime/test_support.hpp"
#include "runtime/tls.hpp"

namespace qm::runtime {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, SleepEndsOnlyWhenTimeIsAdvancedToItsDeadline) {
  ManualClock clock;  // outlives the runtime threads that may still cancel its timers
  Runtime rt(2);
  std::atomic<bool> done{false};
  auto task = spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    co_await sleep_for(clock, 30s);
    done = true;
  });
  ASSERT_TRUE(clock.wait_for_pending(1));
  clock.advance(29s);
  // At 29 s of 30 s the task must still wait; the short real-time limit gives a wrong early
  // wake-up a chance to show.
  EXPECT_FALSE(task.wait_finished(20ms));
  clock.advance(1s);
  EXPECT_TRUE(task.wait_finished(10s));
  EXPECT_TRUE(done);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(ManualClock, WaitForDeadlineSeesAWaitStartedLater) {
  ManualClock clock;  // outlives the runtime threads that may still cancel its timers
  Runtime rt(2);
  const auto start = clock.now();
  // No timer is pending yet, so this wait has to run into its limit.
  EXPECT_FALSE(clock.wait_for_deadline(start + 5s, 20ms));
  auto task = spawn(rt.executor(), [&]() -> asio::awaitable<void> { co_await sleep_for(clock, 5s); });
  EXPECT_TRUE(clock.wait_for_deadline(start + 5s));
  // The pending timer is due at 5 s, which must not satisfy a wait for 6 s.
  EXPECT_FALSE(clock.wait_for_deadline(start + 6s, 20ms));
  clock.advance(5s);
  EXPECT_TRUE(task.wait_finished(10s));
}

TEST(ManualClock, CancelledSleepRemovesItsTimer) {
  using namespace asio::experimental::awaitable_operators;
  ManualClock clock;  // outlives the runtime threads that may still cancel its timers
  Runtime rt(2);
  // 9 is neither of the two possible indexes, so a result that was never written can't pass for a
  // winner.
  std::atomic<std::size_t> winner{9};
  auto task = spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    // The operator cancels the losing sleep and waits for it to end, so the 60 s timer has been
    // removed by the time the task finishes.
    auto r = co_await (sleep_for(clock, 10s) || sleep_for(clock, 60s));
    winner = r.index();
  });
  // Both sleeps must be registered first; otherwise the advance could pass before one of them has
  // fixed its deadline.
  ASSERT_TRUE(clock.wait_for_pending(2));
  clock.advance(10s);
  ASSERT_TRUE(task.wait_finished(10s));
  EXPECT_EQ(winner, 0u);
  EXPECT_EQ(clock.pending_timers(), 0u);  // the loser's timer is gone, not left to fire later
}

TEST(ScaledClock, RunsFasterThanRealTime) {
  ScaledClock clock(1000);  // outlives the runtime threads that may still cancel its timers
  Runtime rt(1);
  const auto real_start = std::chrono::steady_clock::now();
  block_on(rt.executor(), sleep_for(clock, 20s));
  // 20 s at factor 1000 take about 20 ms, so the 5 s limit leaves wide room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 5s);
}

TEST(Tls, SharedSettingsAreBuiltOnceWithTls12AsTheFloor) {
  const auto& a = tls_client_settings();
  ASSERT_TRUE(a.has_value()) << a.error();
  // Equal addresses show that the second call returned the same object and built nothing new.
  EXPECT_EQ(&a, &tls_client_settings());
  EXPECT_EQ(SSL_CTX_get_min_proto_version((*a)->native_handle()), TLS1_2_VERSION);
  // The mask lets other verify flags be set without failing the check.
  EXPECT_EQ(SSL_CTX_get_verify_mode((*a)->native_handle()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
}

TEST(Tls, ServerNamesAndAddressesAreTold) {
  struct Case {
    const char* host;
    bool valid;
  } cases[] = {
      {"imap.example.com", true}, {"localhost", true},   {"127.0.0.1", true},      {"::1", true},
      {"mail.example.com.", true}, {"", false},          {"bad host", false},      {"-x.example", false},
      {"a..b", false},             {"[::1]", false},     {"host/../x", false},     {"x-.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_tls_server_name(c.host), c.valid) << c.host;
  // A label of 64 characters is one over the limit of 63.
  EXPECT_FALSE(is_tls_server_name(std::string(64, 'a') + ".example"));
}

TEST(Tls, MissingExtraCaFileIsAFailureText) {
  auto ctx = make_tls_client_context("/nonexistent/ca.pem");
  ASSERT_FALSE(ctx.has_value());
  // The failure text has to name the file that could not be loaded.
  EXPECT_NE(ctx.error().find("/nonexistent/ca.pem"), std::string::npos);
}

}  // namespace
}  // namespace qm::runtime
