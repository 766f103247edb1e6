#pragma once
// The hygiene commands' test fixture: an ApiCore on a data folder with two accounts (A1 is
// me@example.com, A2 other@example.com) and every folder role of A1, a store whose wall clock
// stands at `now_ms`, messages added one by one, and the events seen since the last look.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/test_support.hpp"
#include "store/records/test_support.hpp"

namespace qm::api::testing {

inline constexpr std::int64_t now_ms = 1'700'000'000'000;

class HygieneRig : public ::testing::Test {
 protected:
  void SetUp() override { open(TestMode{}); }

  // A fresh core in a folder of its own (the earlier one is dropped).
  void open(TestMode mode) {
    events.reset();
    core.reset();
    const std::string folder = "data" + std::string(opens++ ? std::to_string(opens) : "");
    OpenOptions options;
    options.secrets = std::make_shared<sync::MemorySecrets>();
    options.executor = rt.executor();
    options.clock = clock;
    auto opened = ApiCore::open(std::move(mode), temp.path() / folder, temp.path() / "Downloads", nullptr,
                                SyncSettings{}, std::move(options));
    ASSERT_TRUE(opened) << opened.error();
    core = *opened;
    db().set_wall_clock([] { return *core::instant_from_ms(now_ms); });
    ASSERT_TRUE(add_account(db(), "A1", "Me@Example.com", 0));
    ASSERT_TRUE(add_account(db(), "A2", "other@example.com", 1));
    exec("INSERT INTO folder (id, accountID, name, role) VALUES "
         "('A1/INBOX', 'A1', 'INBOX', 'inbox'), ('A1/Archive', 'A1', 'Archive', 'archive'), "
         "('A1/Trash', 'A1', 'Trash', 'trash'), ('A1/Sent', 'A1', 'Sent', 'sent'), "
         "('A1/Drafts', 'A1', 'Drafts', 'drafts'), ('A2/INBOX', 'A2', 'INBOX', 'inbox')");
    events.emplace(core->subscribe_events());
  }

  // A message "<folder>#<n>" of `thread`, `minute` minutes after an hour before now.
  void add(const std::string& id, const std::string& thread, std::int64_t minute,
           const std::string& from = "ann@example.com",
           const std::function<void(store::Message&)>& change = {}) {
    const std::string folder = id.substr(0, id.find('#'));
    auto m = store::testing::sample_message(id, thread, now_ms - 3'600'000 + minute * 60'000, folder,
                                            std::stoll(id.substr(id.find('#') + 1)));
    m.accountID = id.substr(0, 2);
    m.fromAddress = from;
    if (change) change(m);
    ASSERT_TRUE(db().write([&](store::Connection& c) { return store::testing::insert_message_record(c, m); }));
  }
  store::Store& db() { return *core->opened->store; }
  void exec(const std::string& sql) {
    auto r = db().write([&](store::Connection& c) { return store::testing::run_sql(c, sql); });
    ASSERT_TRUE(r) << r.error().text() << "\n" << sql;
  }
  // The rows of a query: columns joined by ",", rows by " "; NULL as "-".
  std::string text(const std::string& sql) {
    auto r = db().read([&](store::Connection& c) -> store::StoreResult<std::string> {
      auto st = c.prepare(sql);
      if (!st) return std::unexpected(store::StoreError(st.error()));
      std::string out;
      for (bool first = true;; first = false) {
        auto more = st->step();
        if (!more) return std::unexpected(store::StoreError(more.error()));
        if (!*more) break;
        for (int i = 0; i < st->column_count(); ++i) {
          std::string v = "-";
          if (st->column_type(i) == SQLITE_INTEGER)
            v = std::to_string(st->column_int64(i).value_or(0));
          else if (st->column_type(i) == SQLITE_TEXT)
            v = st->column_text(i).value_or("?");
          out += (i ? "," : (first ? "" : " ")) + v;
        }
      }
      return out;
    });
    EXPECT_TRUE(r) << sql;
    return r ? *r : std::string();
  }
  CommandAnswer run(std::string_view name, std::string_view args = "null") { return call(rt, core, name, args); }
  // The answer's text, or "error: " and its message.
  std::string answer(std::string_view name, std::string_view args = "null") {
    auto a = run(name, args);
    return a ? *a : "error: " + a.error().message;
  }
  // The accounts of the mailboxChanged events sent since the last look.
  std::vector<std::string> changed() {
    std::vector<std::string> out;
    for (auto& e : take_ready_events(*events))
      if (auto* m = std::get_if<event::MailboxChanged>(&e.value)) out.push_back(m->accountId);
    return out;
  }

  runtime::Runtime rt{2};
  TempFolder temp;
  int opens = 0;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<ApiCore> core;
  std::optional<runtime::BroadcastReceiver<AppEvent>> events;
};

inline const std::vector<std::string> both_accounts{"A1", "A2"};

}  // namespace qm::api::testing
