/*
 * Drives one Intel object per scenario and checks what it reports, what it announces and what it
 * leaves on disk. The fixture hands Intel callbacks for time, zone and events, so a test moves
 * time by assigning to now and counts announcements in events. Settings are seeded through
 * with_settings() or read by open() and changed through update(), and the results are read from
 * snapshot(), the two permission questions or the saved file. The last test checks instead that
 * stores, password stores and network calls are refused under the settings lock.
 */
#include "api/intel/intel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "records/settings_io.hpp"
#include "core/settings_lock.hpp"
#include "runtime/runtime.hpp"
#include "store/db/store.hpp"
#include "sync/secret_store.hpp"

namespace qm::api {
namespace {

namespace ai = intel::ai;
using F = ai::AiFeature;
using P = ai::CloudProvider;
using K = ai::ProviderErrorKind;

// The parse result is dereferenced unchecked, so pass only well-formed literals.
core::Instant at(std::string_view rfc3339) { return *core::parse_rfc3339(rfc3339); }

// Gives a test its own empty directory and removes it with its contents at the end. Tests declare
// it before the Intel that writes there, so Intel is destroyed first.
struct Folder {
  std::filesystem::path dir;
  Folder() {
    // mkdtemp() overwrites the six X characters in place, so this must be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/qm-intel-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Folder() { std::filesystem::remove_all(dir); }
  std::filesystem::path file() const { return dir / "intelligence.json"; }
};

// The callbacks capture this, so an Intel built from options() must not be used after the fixture
// is gone. The clock callback reads now at each call, which lets a test move time for an Intel
// that already exists.
struct IntelFixture : ::testing::Test {
  core::Instant now = at("2026-03-07T10:00:00Z");
  std::vector<AppEvent> events;
  IntelOptions options(std::optional<std::filesystem::path> file = std::nullopt) {
    IntelOptions o;
    o.file = std::move(file);
    o.send_event = [this](AppEvent e) { events.push_back(std::move(e)); };
    o.wall_clock = [this] { return now; };
    o.zone = [] { return core::utc_zone(); };
    return o;
  }
  // Only summaries and detection get a starting date for running on their own. Ask has none, and
  // the tests below expect it to be allowed all the same.
  static IntelSettings connected(P provider = P::anthropic) {
    IntelSettings s;
    s.cloud.provider = provider;
    s.cloud_connected = true;
    s.key_present = true;
    s.cloud.onItsOwnSince[F::summaries] = at("2026-01-01T00:00:00Z");
    s.cloud.onItsOwnSince[F::detection] = at("2026-01-01T00:00:00Z");
    return s;
  }
  static ai::AiError failure(K kind, std::optional<double> retry = std::nullopt) {
    return ai::AiError::from_provider(ai::ProviderError{retry, kind, "", P::anthropic});
  }
};

// Today's uses by features on their own add up across providers: 150 + 50 = 200. The 1000 ask uses
// and yesterday's 1000 summaries must stay out of that sum, or the limit of 201 further down would
// still refuse.
TEST_F(IntelFixture, DailyLimitCountsEveryProviderForFeaturesOnTheirOwn) {
  auto s = connected();
  s.tally.days["2026-03-07"]["anthropic.summaries"] = 150;
  s.tally.days["2026-03-07"]["openAI.detection"] = 50;
  s.tally.days["2026-03-07"]["anthropic.ask"] = 1000;
  s.tally.days["2026-03-06"]["anthropic.summaries"] = 1000;
  auto intel = Intel::with_settings(options(), s);
  EXPECT_FALSE(intel->cloud_allowed(F::summaries, std::nullopt, std::nullopt));
  EXPECT_TRUE(intel->cloud_allowed(F::ask, std::nullopt, std::nullopt));
  intel->update([](IntelSettings& x) { x.cloud.dailyLimit = 201; });
  EXPECT_TRUE(intel->cloud_allowed(F::summaries, std::nullopt, std::nullopt));
  // A limit of 0 refuses even with an empty tally, so 0 means none and not unlimited.
  intel->update([](IntelSettings& x) { x.cloud.dailyLimit = 0; x.tally = {}; });
  EXPECT_FALSE(intel->cloud_allowed(F::summaries, std::nullopt, std::nullopt));
  intel->update([](IntelSettings& x) { x.cloud_connected = false; });
  EXPECT_FALSE(intel->cloud_allowed(F::ask, std::nullopt, std::nullopt));
}

TEST_F(IntelFixture, BackOffSequenceResetBySuccess) {
  auto intel = Intel::with_settings(options(), connected());
  // Each wait is five times the one before, 60, 300, 1500, until the cap: the fourth would be 7500
  // and becomes 1800. The clock stands still in the loop, so each retry time is measured from the
  // same moment.
  const std::pair<std::int64_t, std::uint32_t> expected[] = {{60, 1}, {300, 2}, {1500, 3}, {1800, 4}, {1800, 5}};
  for (const auto& [seconds, count] : expected) {
    intel->record_failure(failure(K::not_answering));
    const auto s = intel->snapshot();
    EXPECT_EQ(s.retry_time, (core::Instant{now.seconds + seconds, 0})) << count;
    EXPECT_EQ(s.failure_count, count);
    EXPECT_EQ(s.last_failure, "Anthropic isn't answering right now. Try again soon.");
  }
  EXPECT_FALSE(intel->cloud_allowed(F::summaries, std::nullopt, std::nullopt));
  EXPECT_TRUE(intel->cloud_allowed(F::ask, std::nullopt, std::nullopt));
  // This lands exactly on the retry time, which must already count as over.
  now.seconds += 1800;
  EXPECT_TRUE(intel->cloud_allowed(F::summaries, std::nullopt, std::nullopt));
  // Success clears the count, so the next failure waits 60 seconds again instead of 1800.
  intel->record_success();
  EXPECT_EQ(intel->snapshot().failure_count, 0u);
  intel->record_failure(failure(K::unreachable));
  EXPECT_EQ(intel->snapshot().retry_time, (core::Instant{now.seconds + 60, 0}));
  // Six failures and one success add up to six events.
  EXPECT_EQ(events.size(), 6u);

  // Other errors than a provider's are not recorded.
  intel->record_failure(ai::AiError::message("local trouble"));
  EXPECT_EQ(events.size(), 6u);
}

TEST_F(IntelFixture, RejectedKeyKeepsTheRetryTimeAndAnnounces) {
  auto intel = Intel::with_settings(options(), connected());
  // A provider's own wait of 0.2 seconds becomes a whole second, so the retry time lies after now.
  intel->record_failure(failure(K::rate_limited, 0.2));
  const auto retry = intel->snapshot().retry_time;
  EXPECT_EQ(retry, (core::Instant{now.seconds + 1, 0}));
  intel->record_failure(failure(K::key_rejected));
  const auto s = intel->snapshot();
  EXPECT_TRUE(s.key_rejected);
  EXPECT_EQ(s.retry_time, retry);
  EXPECT_EQ(s.failure_count, 2u);
  EXPECT_EQ(events.size(), 2u);
  // Ten seconds on, the one-second wait is over, so the refusal below comes from the rejected key
  // alone. Ask still passes.
  now.seconds += 10;
  EXPECT_FALSE(intel->cloud_allowed(F::summaries, std::nullopt, std::nullopt));
  EXPECT_TRUE(intel->cloud_allowed(F::ask, std::nullopt, std::nullopt));
  // The provider asks for 7200 seconds and gets 3600, counted from the moved clock.
  intel->record_failure(failure(K::rate_limited, 7200));
  EXPECT_EQ(intel->snapshot().retry_time, (core::Instant{now.seconds + 3600, 0}));
}

TEST_F(IntelFixture, EachEmailJudgedByItsAccountAndDate) {
  auto s = connected();
  s.cloud.excludedAccounts = {"private"};
  auto intel = Intel::with_settings(options(), s);
  // Without an account or date only the general conditions are judged, so the excluded account
  // plays no part here.
  EXPECT_TRUE(intel->cloud_allowed(F::summaries, std::nullopt, std::nullopt));
  EXPECT_FALSE(intel->cloud_allows_mail(F::summaries, "private", at("2026-03-01T00:00:00Z")));
  // The starting date is inclusive: one second before it is refused, the exact moment is allowed.
  EXPECT_FALSE(intel->cloud_allows_mail(F::summaries, "work", at("2025-12-31T23:59:59Z")));
  EXPECT_TRUE(intel->cloud_allows_mail(F::summaries, "work", at("2026-01-01T00:00:00Z")));
  // An excluded account is closed to ask as well, although ask needs no starting date.
  EXPECT_FALSE(intel->cloud_allows_mail(F::ask, "private", at("2026-03-01T00:00:00Z")));
}

TEST_F(IntelFixture, CountsSaveAndReadBack) {
  Folder folder;
  auto intel = Intel::with_settings(options(folder.file()), connected(P::openAI));
  // An entry eight days older than the fixture's today. It must be gone from the saved file, which
  // ends up with one day.
  intel->update([](IntelSettings& s) { s.tally.days["2026-02-27"]["openAI.draft"] = 3; });
  std::vector<std::thread> threads;
  // Four threads of 25 counts each must give exactly 100. A lost update between threads would show
  // as a smaller number.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) intel->count_use(F::summaries, P::openAI);
    });
  for (auto& t : threads) t.join();
  // The file is read straight from disk next, so pending writes have to be finished first.
  intel->flush();
  const auto text = records::read_file_text(folder.file());
  ASSERT_EQ(text.state, records::FileState::present);
  const auto back = ai::read_intel_file(text.text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->tally.days.size(), 1u);
  EXPECT_EQ(back->tally.days.at("2026-03-07").at("openAI.summaries"), 100u);
  EXPECT_EQ(back->cloud.provider, P::openAI);

  // The callback says yes for openAI alone, which is the provider in the file, so the reopened
  // settings come up connected.
  auto reopened = Intel::open(options(folder.file()), [](P p) { return p == P::openAI; });
  EXPECT_TRUE(reopened->snapshot().cloud_connected);
  EXPECT_EQ(reopened->snapshot().tally, back->tally);
}

TEST_F(IntelFixture, DamagedFileKeptBesideAndDefaultsWrittenBack) {
  Folder folder;
  {
    std::ofstream out(folder.file());
    // The count of -1 spoils the whole file: the provider beside it is valid, yet it must not be
    // taken over. The block closes the stream before open() reads the file.
    out << R"({"cloud":{"provider":"openAI"},"tally":{"days":{"2026-03-07":{"openAI.summaries":-1}}}})";
  }
  auto intel = Intel::open(options(folder.file()), [](P) { return true; });
  EXPECT_FALSE(intel->snapshot().cloud_connected);
  EXPECT_FALSE(intel->snapshot().cloud.provider);
  intel->flush();
  // The unreadable text moves to a numbered name while the defaults take the original one, so the
  // user's data is not overwritten.
  EXPECT_TRUE(std::filesystem::exists(folder.dir / "intelligence.json.bad-1"));
  EXPECT_EQ(ai::read_intel_file(records::read_file_text(folder.file()).text), ai::default_intel_file());

  // The custom provider without its address: chosen, but not connected.
  {
    std::ofstream out(folder.file());
    out << R"({"cloud":{"provider":"custom","custom":{"name":"Lab"}}})";
  }
  auto custom = Intel::open(options(folder.file()), [](P) { return false; });
  EXPECT_EQ(custom->snapshot().cloud.provider, P::custom);
  EXPECT_FALSE(custom->snapshot().cloud_connected);
  // The file calls the provider Lab, but the general name stays in use.
  EXPECT_EQ(ai::custom_provider_name(), "Custom provider");
  EXPECT_FALSE(custom->cloud_allowed(F::ask, std::nullopt, std::nullopt));

  // Without a data folder nothing is read or written.
  auto in_memory = Intel::open(options(), [](P) { return true; });
  in_memory->count_use(F::ask, P::openAI);
  in_memory->flush();
  EXPECT_EQ(in_memory->fmt(), "Intel { .. }");
}

// The settings lock is held only to copy or change settings: a debug build ends the program
// when a store, password store or network call is made under it, and lets the same calls pass
// outside it, or while another thread holds it.
TEST_F(IntelFixture, TheSettingsLockIsNeverHeldAcrossWaitingWork) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is made in debug builds only";
#else
  // In this style each death test starts the test program afresh instead of only forking, which
  // matters because other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto store = store::Store::open_in_memory();
  ASSERT_TRUE(store);
  auto secrets = std::make_shared<sync::MemorySecrets>();
  auto intel = Intel::with_settings(options(), IntelSettings{});
  const auto store_call = [&] {
    (void)(*store)->write([](store::Connection&) -> store::StoreResult<void> { return {}; });
  };
  const auto secrets_call = [&] { (void)secrets->get("ai-key.anthropic"); };
  // A coroutine that would hold the lock across a model request.
  const auto network_call = [] {
    runtime::Runtime rt(1);
    // A mutex of its own, unrelated to Intel: the check must notice any held SettingsMutex on the
    // thread.
    core::SettingsMutex mu;
    runtime::block_on(rt.executor(), [&]() -> asio::awaitable<void> {
      auto transport = std::make_shared<ai::CurlHttpTransport>();
      ai::HttpRequest request;
      request.url = "http://127.0.0.1:1/v1/models";
      request.loopback = true;
      request.timeout = std::chrono::seconds(5);
      // The guard lives in the coroutine frame, so it stays locked across the co_await below.
      std::lock_guard lock(mu);
      (void)co_await transport->send(std::move(request));
    }());
  };
  // update() runs its callback under the settings lock, so a call made inside the callback is a
  // call under the lock.
  EXPECT_DEATH(intel->update([&](IntelSettings&) { store_call(); }), "The settings lock is held across a store call");
  EXPECT_DEATH(intel->update([&](IntelSettings&) { secrets_call(); }),
               "The settings lock is held across a password store call");
  EXPECT_DEATH(network_call(), "The settings lock is held across a network call");

  store_call();
  secrets_call();
  // The holder sets held from inside update(), so once the main thread sees it the lock is surely
  // taken. It must set done before join(), or the holder would spin forever.
  std::atomic<bool> held{false}, done{false};
  std::thread holder([&] {
    intel->update([&](IntelSettings&) {
      held = true;
      while (!done) std::this_thread::yield();
    });
  });
  while (!held) std::this_thread::yield();
  store_call();  // another thread's lock doesn't count
  secrets_call();
  done = true;
  holder.join();
#endif
}

}  // namespace
}  // namespace qm::api
