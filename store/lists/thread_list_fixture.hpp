#pragma once
// A small mailbox shared by the thread list and count tests: two accounts, every folder
// role, and one or two conversations for each thing a filter tells apart. Test code only.
//
// Times are milliseconds before `now_ms`; the conversations (T + letter) and what sets them
// apart:
//   Ta  A1 inbox, unread, "Budget review" from Zoe, body "quarterly numbers"    now-90m
//   Tb  A1 inbox (seen, "updates"), then a newer unread message in archive     now-80m, now-10m
//   Tc  A1 inbox, pending move to trash (hidden everywhere)                    now-5m
//   Td  A1 inbox, undo in flight ("restore"), unread                            now-20m
//   Te  A2 inbox, unread, "promotions", user categories U1,U2, attachment       now-30m
//   Tf  A1 sent, expects a reply, 4 days old                                    now-4d
//   Tg  A1 sent, unread, expects a reply, 1 day old (too recent to wait)        now-1d
//   Th  A1 trash, "budget plans"                                                now-3m
//   Ti  A1 junk, unread                                                         now-2m
//   Tj  A1 drafts                                                               now-1m
//   Tk  A1 inbox, flagged, unread, snoozed                                      now-40m
//   Tl  A1 inbox, needs a reply, unread                                         now-50m
//   Tm  A1 inbox needs a reply (now-60m), answered from Sent later (now-55m)
//   Tn  A1 "Lists" folder (role other), unread; a server search hit for "quarterly report"  now-70m

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/mail/test_support.hpp"
#include "store/lists/thread_lists.hpp"

namespace qm::store::testing {

inline constexpr std::int64_t now_ms = 1'700'000'000'000;
inline constexpr std::int64_t minute = 60'000;
inline constexpr std::int64_t day = 86'400'000;

class ThreadListFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(temp_.path());
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = *opened;
    store_->set_wall_clock([] { return now(); });
    write([](Connection& c) -> StoreResult<void> {
      for (auto account : {"A1", "A2"})
        if (auto r = insert_account(c, account); !r) return r;
      const char* folders[][3] = {{"A1/INBOX", "A1", "inbox"},  {"A1/Sent", "A1", "sent"},
                                  {"A1/Archive", "A1", "archive"}, {"A1/Trash", "A1", "trash"},
                                  {"A1/Junk", "A1", "junk"},    {"A1/Drafts", "A1", "drafts"},
                                  {"A1/Lists", "A1", "other"},  {"A2/INBOX", "A2", "inbox"},
                                  {"A2/Sent", "A2", "sent"}};
      for (auto& f : folders)
        if (auto r = insert_folder(c, f[0], f[1], f[2]); !r) return r;
      return {};
    });
    add(msg("Ta", -90 * minute, false).subject("Budget review").from("Zoe", "zoe@example.com").body("quarterly numbers"));
    add(msg("Tb", -80 * minute, true).category("updates"));
    add(msg("Tb", -10 * minute, false, "A1/Archive"));
    add(msg("Tc", -5 * minute, false).pending("trash"));
    add(msg("Td", -20 * minute, false).pending("restore"));
    add(msg("Te", -30 * minute, false, "A2/INBOX").category("promotions").user_categories("U1,U2").attachment());
    add(msg("Tf", -4 * day, true, "A1/Sent").expects_reply());
    add(msg("Tg", -1 * day, false, "A1/Sent").expects_reply());
    add(msg("Th", -3 * minute, true, "A1/Trash").subject("Budget plans"));
    add(msg("Ti", -2 * minute, false, "A1/Junk"));
    add(msg("Tj", -1 * minute, true, "A1/Drafts"));
    add(msg("Tk", -40 * minute, false).flagged());
    add(msg("Tl", -50 * minute, false).needs_reply());
    add(msg("Tm", -60 * minute, true).needs_reply());
    add(msg("Tm", -55 * minute, true, "A1/Sent"));
    add(msg("Tn", -70 * minute, false, "A1/Lists"));
    exec("INSERT INTO threadState (threadID, snoozedUntil) VALUES ('Tk', " + std::to_string(now_ms + day) + ")");
    exec("INSERT INTO serverSearchHit (\"query\", messageRowID, foundAt) VALUES ('quarterly report', 'A1/Lists#" +
         std::to_string(uid_of_.at("Tn")) + "', 0)");
  }

  // A message under construction.
  struct Msg {
    Message m;
    Msg& subject(std::string_view s) { return m.subject = s, *this; }
    Msg& from(std::string_view name, std::string_view address) {
      m.fromName = name;
      m.fromAddress = address;
      return *this;
    }
    Msg& body(std::string_view b) { return m.bodyText = std::string(b), *this; }
    Msg& category(std::string_view c) { return m.categoryID = c, *this; }
    Msg& user_categories(std::string_view c) { return m.userCategoryIDs = c, *this; }
    Msg& pending(std::string_view a) { return m.pendingAction = std::string(a), *this; }
    Msg& flagged() { return m.isFlagged = true, *this; }
    Msg& needs_reply() { return m.needsReply = true, *this; }
    Msg& expects_reply() { return m.expectsReply = true, *this; }
    Msg& attachment() { return m.hasAttachments = true, *this; }
  };

  Msg msg(std::string_view thread, std::int64_t offset_ms, bool seen, std::string_view folder = "A1/INBOX") {
    const std::int64_t uid = ++next_uid_;
    Msg out{sample_message(std::string(folder) + "#" + std::to_string(uid), thread, now_ms + offset_ms, folder, uid)};
    out.m.accountID = std::string(folder.substr(0, 2));
    out.m.isSeen = seen;
    out.m.senderText = out.m.fromName + " " + out.m.fromAddress;
    uid_of_[std::string(thread)] = uid;
    return out;
  }

  void add(Msg& m) {
    m.m.senderText = m.m.fromName + " " + m.m.fromAddress;
    write([&](Connection& c) { return insert_message_record(c, m.m); });
  }
  void add(Msg&& m) { add(m); }

  template <class F>
  void write(F&& f) {
    auto r = store_->write(std::forward<F>(f));
    ASSERT_TRUE(r) << r.error().text();
  }
  void exec(const std::string& sql) {
    write([&](Connection& c) { return run_sql(c, sql); });
  }

  static core::Instant now() { return *core::instant_from_ms(now_ms); }

  // The thread ids of a page, in order.
  std::vector<std::string> ids(const ThreadFilter& f, std::uint64_t limit = 100,
                               const std::optional<std::vector<std::string>>& accounts = std::nullopt) {
    auto page = list_threads(*store_, f, accounts, limit);
    EXPECT_TRUE(page) << page.error().text();
    std::vector<std::string> out;
    if (page)
      for (const auto& t : *page) out.push_back(t.threadID);
    return out;
  }

  TempFolder temp_;
  std::shared_ptr<Store> store_;
  std::int64_t next_uid_ = 0;
  std::map<std::string, std::int64_t> uid_of_;
};

}  // namespace qm::store::testing
