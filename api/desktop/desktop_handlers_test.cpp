/*
 * Runs the desktop, update and about-notices code against a scripted desktop and a temporary data
 * folder. Commands go by name through the real dispatcher as JSON text, so the tests pin the exact
 * answers and error texts a client sees. The fixture opens an ApiCore and normally puts the fake
 * host into it; a test then changes the host's answers between commands and reads the effect from
 * the next view, the stored record, desktop.json or the host's call counters. The record and the
 * update state are shared with running handlers, so direct access takes their mutex. Update timing
 * is tested with wall times and a clock that the test moves by hand.
 */
#include "api/desktop/desktop_handlers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <future>

#include <nlohmann/json.hpp>

#include "api/test_support.hpp"
#include "runtime/notify.hpp"
#include "runtime/test_support.hpp"
#include "runtime/task.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::call;
using State = UpdateState;

// A desktop whose answers a test sets and whose calls it counts. check_for_update waits for
// `release` when `hold` is set, so a test can run a second check meanwhile.
class FakeHost final : public DesktopHost {
 public:
  // The defaults describe a desktop that can do everything, so a test changes just the answer it
  // is about. These members have no lock and are set while no command is using them.
  bool tray = true, sign_in_possible = true, sign_in = false;
  std::optional<std::string> sign_in_error, default_error;
  std::string install_error = "the package is damaged";
  UpdateFeed feed = FeedSettings{"https://updates.example/feed.json", "key"};
  // Holds three outcomes: an error text (the check failed), an empty optional (the check worked
  // and found nothing newer, the default), or an offered update.
  std::expected<std::optional<OfferedUpdate>, std::string> offer = std::optional<OfferedUpdate>();
  std::expected<void, DownloadFailure> download = {};
  bool hold = false;
  std::shared_ptr<runtime::Event> release = std::make_shared<runtime::Event>();
  // Atomic because a test reads them from its own thread while a handler may still be running on
  // the runtime.
  std::atomic<int> set_sign_in_calls{0}, checks{0}, quits{0}, labels_applied{0};

  bool has_tray() const override { return tray; }
  bool can_notify() const override { return true; }
  bool can_open_at_sign_in() const override { return sign_in_possible; }
  bool opens_at_sign_in() const override { return sign_in; }
  // The call is counted before the outcome is decided, so a refused change counts too, and sign_in
  // moves only on success.
  std::expected<void, std::string> set_open_at_sign_in(bool on) override {
    ++set_sign_in_calls;
    if (sign_in_error) return std::unexpected(*sign_in_error);
    sign_in = on;
    return {};
  }
  // Stays notDefault even after make_default_mail_app has succeeded, so a view built from this
  // operation doesn't show the change.
  DefaultMailAppState default_mail_app_state() const override { return {DefaultMailAppState::Kind::notDefault, {}}; }
  std::expected<DefaultMailAppState, std::string> make_default_mail_app() override {
    if (default_error) return std::unexpected(*default_error);
    return DefaultMailAppState{DefaultMailAppState::Kind::isDefault, {}};
  }
  void apply_labels(const records::ShellLabels&) override { ++labels_applied; }
  UpdateFeed update_availability() const override { return feed; }
  asio::awaitable<std::expected<std::optional<OfferedUpdate>, std::string>> check_for_update() override {
    // Counted before the wait, so a test that sees the counter rise knows the check has been
    // entered and, with hold set, won't finish before release is set.
    ++checks;
    if (hold) co_await release->wait();
    co_return offer;
  }
  asio::awaitable<std::expected<void, DownloadFailure>> download_update() override { co_return download; }
  // The interface returns from here only when the installation failed, so the fake can play
  // nothing but the failure.
  std::string install_update() override { return install_error; }
  void quit() override { ++quits; }
  SystemAppearance system_appearance() const override { return {"#3366CC", 125}; }
};

// Members are destroyed in reverse order: the core goes before the folder it has its files in, and
// both go before the runtime whose executor the core was given.
class Desktop : public ::testing::Test {
 protected:
  runtime::Runtime rt{2};
  testing::TempFolder temp;
  std::shared_ptr<ApiCore> core;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();

  // May be called again in one test to replace the core with one opened on the same folder. The
  // ASSERT leaves only this helper, not the calling test, so after a failed open core keeps its
  // former value.
  void open(bool test_only = false, bool with_host = true) {
    TestMode mode;
    mode.active = test_only;
    mode.scratch = temp.path() / "scratch";
    auto opened = ApiCore::open(mode, temp.path(), temp.path() / "Downloads", nullptr, SyncSettings{},
                                OpenOptions{std::make_shared<sync::MemorySecrets>(), rt.executor(), {}});
    ASSERT_TRUE(opened) << opened.error();
    core = *opened;
    if (with_host) core->desktop_host = host;
  }
  // Gives null both for a command that answers null and for one that failed; in the second case
  // the failure has already been recorded here.
  Json ok(std::string_view name, std::string_view args = "null") {
    auto answer = call(rt, core, name, args);
    EXPECT_TRUE(answer) << name << ": " << (answer ? "" : answer.error().message);
    return answer ? Json::parse(*answer) : Json();
  }
  // Returns the error text for an exact comparison. An unexpected success is recorded as a failure
  // and gives an empty text.
  std::string fails(std::string_view name, std::string_view args = "null") {
    auto answer = call(rt, core, name, args);
    EXPECT_FALSE(answer) << name << " answered " << (answer ? *answer : "");
    return answer ? "" : answer.error().message;
  }
  // The raw bytes rather than parsed JSON, so that layout and member order can be compared as
  // well.
  std::string desktop_json() { return store::testing::file_bytes(temp.path() / "desktop.json"); }
};

TEST_F(Desktop, WithoutAShellEveryCommandAnswersTheNoHostView) {
  for (bool test_only : {false, true}) {
    SCOPED_TRACE(test_only);
    open(test_only, false);
    // Test-only mode changes the reason for the default mail app and for opening at sign-in; the
    // tray, notification and update reasons stay notHere in both rounds.
    const std::string reason = test_only ? "testOnly" : "notHere";
    const Json view = ok("desktop.get");
    EXPECT_EQ(view, Json::parse(R"({"defaultMailApp":{"kind":"blocked","reason":")" + reason +
                                R"("},"keepRunningBlocked":"notHere","notificationsBlocked":"notHere",)"
                                R"("openAtSignInBlocked":")" + reason +
                                R"(","settings":{"checkForUpdates":true,"keepRunning":true,"notifyNewMail":true,)"
                                R"("openAtSignIn":false},"systemAccent":null,"systemTextScale":100,)"
                                R"("update":{"kind":"unavailable","reason":"notHere"},"version":"1.1.0"})"));
    EXPECT_EQ(ok("updates.check"), Json::parse(R"({"kind":"unavailable","reason":"notHere"})"));
    EXPECT_EQ(fails("desktop.quit"), "Quit Quillmarch from its window.");
    EXPECT_EQ(fails("updates.restart"), "There's no update ready to install.");
    EXPECT_EQ(fails("desktop.makeDefaultMailApp"),
              test_only ? "Test-only mode: Quillmarch doesn't register itself as the default mail app."
                        : "This copy can't set the default mail app.");
    EXPECT_EQ(ok("desktop.setLabels", R"({"quit":"Beenden"})"), Json());
    // The labels are kept in the core even though there is no host to apply them. The lock ends
    // with this round, before the next open replaces the core that owns the mutex.
    std::lock_guard lock(core->desktop.mu);
    EXPECT_EQ(core->desktop.record.labels.quit, "Beenden");
    EXPECT_EQ(core->desktop.record.labels.open, "Open Quillmarch");  // a missing member keeps its English text
  }
}

TEST_F(Desktop, GetShowsTheHostsAnswers) {
  open();
  host->sign_in = true;  // the system's registration wins over the stored switch
  const Json view = ok("desktop.get");
  EXPECT_EQ(view["settings"]["openAtSignIn"], true);
  EXPECT_EQ(view["keepRunningBlocked"], nullptr);
  EXPECT_EQ(view["openAtSignInBlocked"], nullptr);
  EXPECT_EQ(view["defaultMailApp"], Json::parse(R"({"kind":"notDefault"})"));
  EXPECT_EQ(view["systemAccent"], "#3366CC");
  EXPECT_EQ(view["systemTextScale"], 125);
  EXPECT_EQ(view["update"], Json::parse(R"({"kind":"idle"})"));
  // No reopening is needed: the view asks the host each time, so the next desktop.get already
  // shows these answers.
  host->tray = false;
  host->sign_in_possible = false;
  const Json limited = ok("desktop.get");
  EXPECT_EQ(limited["keepRunningBlocked"], "noTray");
  EXPECT_EQ(limited["openAtSignInBlocked"], "notHere");
  // The fake still says it opens at sign-in, but a desktop that can't do so is shown with the
  // switch off.
  EXPECT_EQ(limited["settings"]["openAtSignIn"], false);
}

TEST_F(Desktop, SetStoresTheSwitchesAndWritesDesktopJsonExactly) {
  open();
  const Json view = ok("desktop.set", R"({"keepRunning":false,"openAtSignIn":false,"notifyNewMail":false,"checkForUpdates":false})");
  EXPECT_EQ(view["settings"], Json::parse(R"({"keepRunning":false,"openAtSignIn":false,"notifyNewMail":false,"checkForUpdates":false})"));
  // The wanted false equals what the host reports, and only a difference leads to a call.
  EXPECT_EQ(host->set_sign_in_calls, 0);  // unchanged: the host isn't asked
  // Pins the file's form: two-space indent, this member order, null for a check time that was
  // never recorded, and no newline at the end.
  EXPECT_EQ(desktop_json(),
            "{\n  \"settings\": {\n    \"keepRunning\": false,\n    \"openAtSignIn\": false,\n    \"notifyNewMail\": false,\n"
            "    \"checkForUpdates\": false\n  },\n  \"lastUpdateCheckMs\": null,\n  \"toldStillRunning\": false\n}");

  // Only openAtSignIn given: the others take their defaults; the host registers the start.
  ok("desktop.set", R"({"openAtSignIn":true})");
  EXPECT_EQ(host->set_sign_in_calls, 1);
  // Three of these were stored as false by the first call. Reading true for them shows that a set
  // replaces all the switches and doesn't merge into the stored ones.
  EXPECT_EQ(desktop_settings_snapshot(*core).settings, (records::DesktopSettings{true, true, true, true}));

  // A switch given twice is an argument error: nothing changes, nothing is written.
  const std::string written = desktop_json();
  EXPECT_EQ(fails("desktop.set", R"({"keepRunning":false,"openAtSignIn":true,"keepRunning":true})"),
            "desktop.set: duplicate field `keepRunning`");
  EXPECT_EQ(desktop_json(), written);
  EXPECT_EQ(desktop_settings_snapshot(*core).settings, (records::DesktopSettings{true, true, true, true}));

  // The host now reports true, so asking for false is a change and reaches it. Its refusal has to
  // end the command before the record is touched.
  host->sign_in_error = "permission denied";
  EXPECT_EQ(fails("desktop.set", R"({"openAtSignIn":false})"), "Open at sign-in couldn't be changed: permission denied");
  EXPECT_EQ(desktop_settings_snapshot(*core).settings.openAtSignIn, true);  // nothing stored

  // A folder that can't take the file: the change stays in memory, the file keeps the old one.
  const std::string before = desktop_json();
  // Replacing the file atomically needs a new entry in the folder, so taking away the folder's
  // write permission makes the save fail while the old file stays readable.
  fs::permissions(temp.path(), fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  // sign_in_error is still set, but true is what the host already reports, so the host isn't asked
  // and the command gets as far as saving.
  const auto failed = call(rt, core, "desktop.set", R"({"openAtSignIn":true,"keepRunning":false})");
  // Restored before the first assertion, because an ASSERT that leaves the test early would
  // otherwise leave a folder that can't be emptied.
  fs::permissions(temp.path(), fs::perms::owner_all, fs::perm_options::replace);
  // Root isn't bound by the permission bits, so for root the save would succeed and these
  // expectations wouldn't hold.
  if (::geteuid() != 0) {
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("Settings couldn't be saved: ")) << failed.error().message;
    EXPECT_EQ(desktop_json(), before);
    EXPECT_EQ(desktop_settings_snapshot(*core).settings.keepRunning, false);
  }
}

TEST_F(Desktop, TestOnlyModeBlocksSignInStartAndDefaultMailApp) {
  // The host is present and able to do both things, so the refusals below come from the mode
  // alone.
  open(true);
  const Json view = ok("desktop.get");
  EXPECT_EQ(view["openAtSignInBlocked"], "testOnly");
  EXPECT_EQ(view["defaultMailApp"], Json::parse(R"({"kind":"blocked","reason":"testOnly"})"));
  // The same value as shown: accepted without asking the host.
  ok("desktop.set", R"({"openAtSignIn":false,"keepRunning":false})");
  // The view shows false in this mode, so only a request for true counts as a change and is
  // refused.
  EXPECT_EQ(fails("desktop.set", R"({"openAtSignIn":true})"), "Test-only mode: Quillmarch doesn't open at sign-in.");
  EXPECT_EQ(fails("desktop.makeDefaultMailApp"),
            "Test-only mode: Quillmarch doesn't register itself as the default mail app.");
  EXPECT_EQ(host->set_sign_in_calls, 0);
}

TEST_F(Desktop, DefaultMailAppQuitAndLabelsReachTheHost) {
  open();
  host->sign_in_possible = false;
  EXPECT_EQ(fails("desktop.set", R"({"openAtSignIn":true})"), "Quillmarch can't open at sign-in here.");
  host->default_error = "no mimeapps.list";
  EXPECT_EQ(fails("desktop.makeDefaultMailApp"), "Quillmarch couldn't make itself the default mail app: no mimeapps.list");
  host->default_error.reset();
  EXPECT_TRUE(ok("desktop.makeDefaultMailApp").contains("defaultMailApp"));
  EXPECT_EQ(ok("desktop.quit"), Json());
  EXPECT_EQ(host->quits, 1);
  // No label is given, so the host is handed the English defaults; the call is made all the same.
  ok("desktop.setLabels", "{}");
  EXPECT_EQ(host->labels_applied, 1);
}

TEST_F(Desktop, UpdateChecksEndInTheirStates) {
  // The steps below build on each other: each check starts from the update state that the previous
  // one left behind.
  open();
  // No newer version: up to date, and the check time is recorded.
  EXPECT_EQ(ok("updates.check"), Json::parse(R"({"kind":"upToDate"})"));
  EXPECT_TRUE(desktop_settings_snapshot(*core).lastUpdateCheckMs.has_value());
  // A failed check leaves the time alone.
  {
    // A value no real clock would give, so that a failed check writing the time would show up at
    // once.
    std::lock_guard lock(core->desktop.mu);
    core->desktop.record.kept.lastUpdateCheckMs = 5;
  }
  host->offer = std::unexpected(std::string("the feed is down"));
  EXPECT_EQ(ok("updates.check"), Json::parse(R"({"kind":"failed","step":"check","detail":"the feed is down"})"));
  EXPECT_EQ(desktop_settings_snapshot(*core).lastUpdateCheckMs, 5);
  // A download that fails verification.
  host->offer = std::optional<OfferedUpdate>(OfferedUpdate{"1.2.0", "Faster."});
  host->download = std::unexpected(DownloadFailure{State::FailedStep::verify, "bad signature"});
  // The offer was found, so this failure comes from the download, and the step in the answer is
  // the one the host reported.
  EXPECT_EQ(ok("updates.check"), Json::parse(R"({"kind":"failed","step":"verify","detail":"bad signature"})"));
  EXPECT_EQ(fails("updates.restart"), "There's no update ready to install.");
  // Ready: a further check doesn't reach the feed.
  host->download = {};
  // The state before this was failed, which doesn't block a new check; only a ready or installing
  // update does.
  EXPECT_EQ(ok("updates.check"), Json::parse(R"({"kind":"ready","version":"1.2.0","notes":"Faster."})"));
  const int checks = host->checks;
  EXPECT_EQ(ok("updates.check"), Json::parse(R"({"kind":"ready","version":"1.2.0","notes":"Faster."})"));
  EXPECT_EQ(host->checks, checks);
  // An install that fails answers the host's text and leaves the state failed {install}.
  auto events = core->subscribe_events();
  EXPECT_EQ(fails("updates.restart"), "Couldn't install the update: the package is damaged");
  EXPECT_EQ(ok("desktop.get")["update"],
            Json::parse(R"({"kind":"failed","step":"install","detail":"the package is damaged"})"));
  EXPECT_EQ(take_ready_events(events).size(), 2u);  // installing, then failed
  // A copy that can't update itself.
  host->feed = UnavailableReason::store;
  {
    // A stored state is answered before the one the host implies. Clearing the failed state left
    // by the install lets the host's new reason decide.
    std::lock_guard lock(core->updates.mu);
    core->updates.state.reset();
  }
  EXPECT_EQ(ok("updates.check"), Json::parse(R"({"kind":"unavailable","reason":"store"})"));
}

TEST_F(Desktop, ASecondCheckWhileOneRunsAnswersAtOnce) {
  open();
  host->hold = true;
  // The first check runs on the runtime while this thread goes on, so the second command below can
  // overlap it.
  auto first = asio::co_spawn(rt.executor(), dispatch_command_text(core, "updates.check", "null"), asio::use_future);
  // Waits until the first check is inside the host. Without this the second command could come
  // first and be the one that waits for release.
  ASSERT_TRUE(runtime::testing::eventually([&] { return host->checks == 1; }));
  EXPECT_EQ(ok("updates.check"), Json::parse(R"({"kind":"checking"})"));
  EXPECT_EQ(host->checks, 1);
  // Must come before first.get(), which would otherwise wait forever for a check that nobody lets
  // go on.
  host->release->set();
  EXPECT_EQ(first.get(), R"({"kind":"upToDate"})");
}

TEST_F(Desktop, TheHourlyPassChecksWhenTheLastCheckIsSixHoursOld) {
  open();
  constexpr std::int64_t now = 1'800'000'000'000;
  // In milliseconds, as are all the times here, so the six-hour limit is 21,600,000.
  constexpr std::int64_t hour = 3'600'000;
  // Changes the record in memory only; desktop.json isn't written, and update_check_due reads the
  // record afresh for each case.
  const auto with_last = [&](std::optional<std::int64_t> last, bool check_for_updates = true) {
    std::lock_guard lock(core->desktop.mu);
    core->desktop.record.kept.lastUpdateCheckMs = last;
    core->desktop.record.kept.settings.checkForUpdates = check_for_updates;
  };
  struct Case {
    std::optional<std::int64_t> last;
    bool first, on, due;
  };
  // The first row's age is 21,600,000 - 60,000 = 21,540,000 ms, just under the limit, and the
  // second's is exactly 21,600,000, which counts as due. Two rows have a last check in the future:
  // one hour ahead gives a negative age and isn't due, while the largest 64-bit value is no usable
  // date and is treated like a missing one. The last row shows that the switch wins over the first
  // pass.
  const Case cases[] = {
      {now - 6 * hour + 60'000, false, true, false},  // 5 h 59 min
      {now - 6 * hour, false, true, true},            // exactly 6 h
      {now - hour, true, true, true},                 // the first pass checks regardless
      {std::nullopt, false, true, true},              // never checked
      {now + hour, false, true, false},               // a clock set back: not overdue
      {std::numeric_limits<std::int64_t>::max(), false, true, true},  // beyond the date range: none
      {now - 7 * hour, true, false, false},           // the switch off
  };
  for (const auto& c : cases) {
    with_last(c.last, c.on);
    EXPECT_EQ(update_check_due(*core, c.first, now), c.due) << (c.last ? *c.last : -1) << " first " << c.first;
  }
  // With no recorded check and a first pass everything speaks for a check, so the two false
  // answers below come from the feed and then from the absent host.
  with_last(std::nullopt);
  host->feed = UnavailableReason::testOnly;
  EXPECT_FALSE(update_check_due(*core, true, now));
  core->desktop_host.reset();
  EXPECT_FALSE(update_check_due(*core, true, now));
}

TEST_F(Desktop, PollingWaitsFifteenSecondsThenAnHour) {
  open();
  // Two separate times are in play: this clock ends the waits, and wall gives the time recorded
  // and compared. Advancing one doesn't move the other.
  runtime::ManualClock clock;
  std::atomic<std::int64_t> wall{1'800'000'000'000};
  auto task = runtime::spawn(rt.executor(), [&] { return poll_update_check(core, clock, [&] { return wall.load(); }); });
  // The wait has to be registered before the clock is advanced, or the 15 seconds would pass
  // before anyone is waiting for them.
  ASSERT_TRUE(clock.wait_for_pending(1));
  EXPECT_EQ(host->checks, 0);
  clock.advance(std::chrono::seconds(15));
  ASSERT_TRUE(runtime::testing::eventually([&] { return host->checks == 1; }));
  // An hour later the last check is one hour old: no check.
  ASSERT_TRUE(clock.wait_for_pending(1));
  // Moved before the clock, because the pass that wakes up reads the wall time straight away.
  wall += 3'600'000;
  clock.advance(std::chrono::hours(1));
  // The next wait begins only after the pass has ended, so the count read below already includes
  // whatever that pass did.
  ASSERT_TRUE(clock.wait_for_pending(1));
  EXPECT_EQ(host->checks, 1);
  // Six hours after the check: checked again.
  wall += 5 * 3'600'000;
  // The wall time is now 1 + 5 = 6 hours past the first check, which is exactly the limit, though
  // the clock itself has only moved on to the second hourly pass.
  clock.advance(std::chrono::hours(1));
  ASSERT_TRUE(runtime::testing::eventually([&] { return host->checks == 2; }));
  // The poll loop ends only by cancelling, and it uses clock and wall by reference, so it must
  // have finished before they go out of scope.
  task.cancel();
  ASSERT_TRUE(task.wait_finished(std::chrono::seconds(10)));
}

TEST_F(Desktop, DamagedDesktopJsonReadsAsTheSaferDefaults) {
  struct Case {
    const char* text;
    bool check_for_updates;
  };
  // An empty settings section is sound and gives the normal defaults. Text that can't be parsed, a
  // repeated key or a file without the section turns the update check off, while keepRunning stays
  // on in each case.
  const Case cases[] = {
      {R"({"settings": {}})", true},
      {R"({"settings": {"keepRunning": true,)", false},  // cut short
      {R"({"settings": {"checkForUpdates": true, "checkForUpdates": true}})", false},  // a key twice
      {R"({"toldStillRunning": true})", false},  // no settings section at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Written before open, since the record is read from the file when the core is opened.
    testing::write_file(temp.path() / "desktop.json", c.text);
    open();
    const auto kept = desktop_settings_snapshot(*core);
    EXPECT_EQ(kept.settings.checkForUpdates, c.check_for_updates);
    EXPECT_TRUE(kept.settings.keepRunning);
    EXPECT_FALSE(kept.lastUpdateCheckMs.has_value());
    // The core is released before its file is removed, so the next round starts from its own text
    // alone.
    core.reset();
    // Matches by prefix, so other files whose names begin with desktop.json go as well.
    for (const auto& e : fs::directory_iterator(temp.path()))
      if (e.path().filename().string().starts_with("desktop.json")) fs::remove(e.path());
  }
}

TEST(Notices, TablesGiveTheirComponents) {
  // In the first table the remark in brackets and the backticks are dropped, "Development Only"
  // excludes its row whatever the case, and the row with one cell has no licence to read. The
  // blank line ends the table, so the orphan row belongs to none. In the second table the package
  // is taken from the Component column, not from Name, which gives curl rather than x; the
  // test-only row goes. Three components remain.
  const std::string doc =
      "# Notices\n"
      "| Package | Licence |\n"
      "|---|:---:|\n"
      "| zlib (compression) | `Zlib` |\n"
      "| gtest | BSD | \n"
      "| Tool | MIT, Development Only |\n"
      "| short |\n"
      "\n"
      "| orphan | MIT |\n"
      "Some words.\n"
      "| Name | Component | License |\n"
      "| x | curl | `curl` |\n"
      "| y | catch | BSL (test-only) |\n";
  const auto notices = read_notices(doc);
  const std::vector<records::NoticeView> expected{{"zlib", "Zlib"}, {"gtest", "BSD"}, {"curl", "curl"}};
  EXPECT_EQ(notices, expected);
}

TEST(Notices, TheCompiledDocumentListsTheBuiltComponents) {
  const auto notices = read_notices(about_notices_markdown());
  // A lower bound, so components can be added to the document without changing the test. ASSERT,
  // because the checks below mean little on a nearly empty list.
  ASSERT_GE(notices.size(), 10u);
  auto has = [&](std::string_view package) {
    return std::any_of(notices.begin(), notices.end(), [&](const auto& n) { return n.package == package; });
  };
  EXPECT_TRUE(has("libcurl"));
  EXPECT_TRUE(has("SQLite"));
  EXPECT_FALSE(has("GoogleTest and GoogleMock"));  // test-only
  for (const auto& n : notices) EXPECT_EQ(n.licence.find('`'), std::string::npos) << n.package;
}

}  // namespace
}  // namespace qm::api
