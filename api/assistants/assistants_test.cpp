#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <span>

#include "api/assistants/access.hpp"
#include "api/assistants/backend.hpp"
#include "api/assistants/conversions.hpp"
#include "api/assistants/visibility.hpp"
#include "api/test_support.hpp"
#include "runtime/runtime.hpp"
#include "store/accounts/account_store.hpp"
#include "store/accounts/draft_store.hpp"
#include "store/db/test_support.hpp"
#include "store/records/message_queries.hpp"

namespace qm::api::assistants {
namespace {

using store::testing::run_sql;
using V = AssistantVisibility;

core::Instant at(std::int64_t seconds) { return core::Instant{seconds, 0}; }

// One message of the seeded mailbox.
struct Seed {
  std::string id;
  std::string thread;
  std::string folder = "A1/INBOX";
  std::string body = "See you at noon.";  // "" leaves the body not downloaded
  bool decided = true;
  std::string subject = "Lunch";
  std::int64_t date_ms = 1'700'000'000'000;
  bool seen = false;
  std::string from = "ann@friends.example";
};

// A mail store with two accounts (A1 me@example.com, A2 two@example.com), their folders, an
// identity each, and the messages a test seeds; an ApiCore over it on a small runtime.
class Assistants : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenOptions options;
    options.executor = rt_.executor();
    core_ = testing::open_core(folder_.path(), options);
    ASSERT_TRUE(core_);
    store::Store& db = store();
    for (const auto& [id, address] : {std::pair{"A1", "me@example.com"}, std::pair{"A2", "two@example.com"}}) {
      ASSERT_TRUE(testing::add_account(db, id, address, id[1] == '1' ? 1 : 2));
      ASSERT_TRUE(store::save_identity(db, store::Identity::make(id, "Me", address)));
      ASSERT_TRUE(db.write([&](store::Connection& c) -> store::StoreResult<void> {
        const std::string a(id);
        for (const auto& [name, role] : {std::pair{"INBOX", "inbox"}, std::pair{"Junk", "junk"},
                                         std::pair{"Sent", "sent"}, std::pair{"Drafts", "drafts"}})
          if (auto r = store::testing::insert_folder(c, a + "/" + name, a, role); !r) return r;
        return {};
      }));
    }
  }

  store::Store& store() { return *core_->opened->store; }

  void seed(const std::vector<Seed>& messages) {
    ASSERT_TRUE(store().write([&](store::Connection& c) -> store::StoreResult<void> {
      std::int64_t uid = 1;
      for (const Seed& m : messages) {
        const std::string account = m.folder.substr(0, 2);
        auto r = run_sql(c,
                         "INSERT INTO message (id, accountID, folderID, uid, threadID, messageID, subject, fromName, "
                         "fromAddress, \"to\", cc, date, isSeen, isFlagged, isAnswered, hasAttachments, bodyText, "
                         "isBodyLoaded, decidedAt, categoryID, senderText, recipientsText, snippet) VALUES (?, ?, ?, ?, "
                         "?, ?, ?, '', ?, '[{\"name\":\"\",\"address\":\"me@example.com\"}]', '[]', ?, ?, 0, 0, 0, ?, "
                         "?, ?, 'primary', ?, 'me@example.com', 'snippet')",
                         m.id, account, m.folder, uid++, m.thread, "<" + m.id + "@example.com>", m.subject, m.from,
                         m.date_ms, m.seen ? 1 : 0, m.body.empty() ? std::optional<std::string>() : m.body,
                         m.body.empty() ? 0 : 1,
                         m.decided ? std::optional<std::int64_t>(m.date_ms) : std::optional<std::int64_t>(), m.from);
        if (!r) return r;
      }
      return {};
    }));
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return runtime::block_on(rt_.executor(), std::move(op));
  }

  VisibilityMap verdicts(std::vector<std::string> ids, std::optional<runtime::Duration> limit = std::nullopt) {
    return run(assistant_conversations(core_, std::move(ids), limit));
  }

  void exclude(std::string id) {
    std::lock_guard lock(core_->assistants.mu);
    core_->assistants.record.settings.excludedAccounts.insert(std::move(id));
  }

  runtime::Runtime rt_{2};
  testing::TempFolder folder_;
  std::shared_ptr<ApiCore> core_;
};

TEST_F(Assistants, ExcludedAccountsDisappearFromEveryAnswer) {
  EXPECT_EQ(assistant_accounts(*core_), (std::set<std::string>{"A1", "A2"}));
  exclude("A2");
  EXPECT_EQ(assistant_accounts(*core_), std::set<std::string>{"A1"});
  EXPECT_EQ(assistant_account(*core_, std::nullopt), std::set<std::string>{"A1"});
  EXPECT_EQ(assistant_account(*core_, std::string("A1")), std::set<std::string>{"A1"});
  for (const std::string id : {"A2", "nope", ""})
    EXPECT_EQ(assistant_account(*core_, id).error(), account_not_available_text) << id;
  const auto accounts = list_accounts(*core_);
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0], (mcp::AssistantAccount{"A1", "Name", "me@example.com"}));
  exclude("A1");
  EXPECT_TRUE(list_accounts(*core_).empty());
}

TEST_F(Assistants, RecordingAMarkDropsMarksNinetyDaysOlderAndWritesTheFile) {
  const std::int64_t day = 24 * 3600;
  const std::int64_t now = 1'800'000'000;
  record_draft_mark(*core_, "OLD", {"a", {}, at(now - 90 * day)});
  record_draft_mark(*core_, "KEPT", {"a", {"x@y.example"}, at(now - 89 * day)});
  record_draft_mark(*core_, "JUST-UNDER", {"a", {}, core::Instant{now - 90 * day, 1}});
  record_draft_mark(*core_, "NEW", {"b", {}, at(now)});
  const auto marks = assistants_state_snapshot(*core_).marks.marks;
  EXPECT_EQ(marks.size(), 3u);
  EXPECT_FALSE(marks.contains("OLD"));
  EXPECT_TRUE(marks.contains("KEPT") && marks.contains("JUST-UNDER") && marks.contains("NEW"));
  const auto text = store::testing::file_bytes(folder_.path() / "assistants.json");
  auto read = records::read_assistants_file(text);
  EXPECT_EQ(read.completeness, records::Completeness::whole);
  EXPECT_EQ(read.record.marks.marks, marks);
}

TEST_F(Assistants, VerdictsFollowFlagsScreeningAndAccounts) {
  seed({
      {"m1", "T-plain"},                                            // decided, harmless
      {"m2", "T-junk"},                                             // one message in Junk ...
      {"m3", "T-junk", "A1/Junk"},                                  // ... hides the thread
      {"m4", "T-sent", "A1/Sent", "Hi", false},                     // Sent only: visible unscreened
      {"m5", "T-nobody", "A1/INBOX", "", false},                    // undecided, no body
      {"m6", "T-code", "A1/INBOX", "Your code: 482913", false},     // undecided, a sign-in code
      {"m7", "T-fine", "A1/INBOX", "Lunch at noon?", false},        // undecided, harmless
      {"m8", "T-other", "A2/INBOX"},                                // excluded account below
  });
  exclude("A2");
  const auto map = verdicts({"T-plain", "T-junk", "T-sent", "T-nobody", "T-code", "T-fine", "T-other", "T-unknown"});
  EXPECT_EQ(map, (VisibilityMap{{"T-plain", V::visible},
                                {"T-junk", V::hidden},
                                {"T-sent", V::visible},
                                {"T-nobody", V::checking},
                                {"T-code", V::hidden},
                                {"T-fine", V::visible},
                                {"T-other", V::hidden}}));
  // The memos keep a judged message's flag: the sign-in code is found by the guard of what
  // assistants see, before the screening; the harmless message passes both.
  EXPECT_EQ(core_->assistant_sign_in_memo.find("m6"), std::optional<bool>(true));
  EXPECT_EQ(core_->assistant_sign_in_memo.find("m7"), std::optional<bool>(false));
  {
    std::lock_guard lock(core_->assistant_screening.mu);
    const auto& screened = core_->assistant_screening.hidden;
    EXPECT_EQ(screened.contains("m7") ? std::optional<bool>(screened.find("m7")->second) : std::nullopt,
              std::optional<bool>(false));
  }
  // No worker runs: a download changes nothing and ends at once.
  EXPECT_EQ(verdicts({"T-nobody"}, std::chrono::seconds(8)), (VisibilityMap{{"T-nobody", V::checking}}));
}

// A running process never answers from what it remembers of a message that was replaced since
// under the same id (a folder renumbered by its server, refilled with other mail): the
// replacement is judged afresh, by the guard and by the screening.
TEST_F(Assistants, AMessageReplacedUnderItsIdIsJudgedAgainByARunningProcess) {
  seed({
      {"m1", "T-1", "A1/INBOX", "Lunch at noon?", false},
      {"m2", "T-2", "A1/INBOX", "See you soon.", false, "Hello"},
  });
  const VisibilityMap shown{{"T-1", V::visible}, {"T-2", V::visible}};
  EXPECT_EQ(verdicts({"T-1", "T-2"}), shown);
  EXPECT_EQ(verdicts({"T-1", "T-2"}), shown);
  // The same ids, other mail: a sign-in code, and phishing wording the guard doesn't see.
  ASSERT_TRUE(store().write([](store::Connection& c) -> store::StoreResult<void> {
    if (auto done = c.execute(
                   "CREATE TEMP TABLE old AS SELECT * FROM message WHERE id IN ('m1', 'm2');"
                   "DELETE FROM message WHERE id IN ('m1', 'm2');"
                   "UPDATE old SET bodyText = 'Your code: 482913', snippet = 'Your code: 482913' WHERE id = 'm1';"
                   "UPDATE old SET subject = 'You are a winner', bodyText = 'Claim it from our lottery.', "
                   "snippet = 'Claim it from our lottery.' WHERE id = 'm2';"
                   "INSERT INTO message SELECT * FROM old; DROP TABLE old;");
        !done)
      return std::unexpected(store::StoreError(done.error()));
    return {};
  }));
  EXPECT_EQ(verdicts({"T-1", "T-2"}), (VisibilityMap{{"T-1", V::hidden}, {"T-2", V::hidden}}));
}

TEST_F(Assistants, AMessageJudgedBesideRememberedOnesStillWeighsTheDomainsWrittenTo) {
  seed({
      {"s1", "T-sent", "A1/Sent", "Hi", true},
      {"m1", "T-known", "A1/INBOX", "Lunch at noon?", false},
      {"m2", "T-lookalike", "A1/INBOX", "Nothing here.", false, "Hello", 1'700'000'100'000, false, "bill@acmec0rp.com"},
  });
  ASSERT_TRUE(store().write([](store::Connection& c) {
    return run_sql(c, "UPDATE message SET \"to\" = '[{\"name\":\"\",\"address\":\"bill@acmecorp.com\"}]' WHERE id = 's1'");
  }));
  // The first request judges T-known, so the next one only remembers it; the look-alike of the
  // domain written to is new and is judged with the written-to domains all the same.
  EXPECT_EQ(verdicts({"T-known"}), (VisibilityMap{{"T-known", V::visible}}));
  EXPECT_EQ(verdicts({"T-known", "T-lookalike"}), (VisibilityMap{{"T-known", V::visible}, {"T-lookalike", V::hidden}}));
  EXPECT_EQ(verdicts({"T-lookalike"}), (VisibilityMap{{"T-lookalike", V::hidden}}));
  EXPECT_TRUE(core_->assistant_screening.hidden.at("m2"));
}

// The written-to domains are kept between requests, and each request judges with those of the
// sent mail as it is then: the user writing to a domain, or that mail changing again, shows in
// the next request's judgement of a message not judged before.
TEST_F(Assistants, EachRequestJudgesWithTheDomainsOfTheSentMailAsItIsThen) {
  const auto lookalike = [](std::string id, std::string thread, std::int64_t date) {
    return Seed{std::move(id), std::move(thread), "A1/INBOX", "Nothing here.", false, "Hello", date, false,
                "bill@acmec0rp.com"};
  };
  seed({{"s1", "T-sent", "A1/Sent", "Hi", true}, lookalike("m1", "T-1", 1'700'000'100'000),
        lookalike("m2", "T-2", 1'700'000'200'000), lookalike("m3", "T-3", 1'700'000'300'000)});
  const auto write_to = [&](std::string_view address) {
    ASSERT_TRUE(store().write([&](store::Connection& c) {
      return run_sql(c, "UPDATE message SET \"to\" = json_array(json_object('name', '', 'address', ?)) WHERE id = 's1'",
                     std::string(address));
    }));
  };
  EXPECT_EQ(verdicts({"T-1"}), (VisibilityMap{{"T-1", V::visible}}));
  write_to("bill@acmecorp.com");
  EXPECT_EQ(verdicts({"T-2"}), (VisibilityMap{{"T-2", V::hidden}}));
  write_to("ann@friends.example");
  EXPECT_EQ(verdicts({"T-3"}), (VisibilityMap{{"T-3", V::visible}}));
}

// The screening's verdicts are kept in the store, so a process that starts afresh (empty memo)
// answers from them without judging; the look-alike rule is added from the domains written to
// at the time of the request. A kept verdict of other rules, or of a message changed since, is
// judged again.
TEST_F(Assistants, KeptScreeningVerdictsAnswerAfterARestartUnlessStale) {
  seed({
      {"s1", "T-sent", "A1/Sent", "Hi", true},
      {"m1", "T-fine", "A1/INBOX", "Lunch at noon?", false},
      {"m2", "T-spam", "A1/INBOX", "Claim it from our lottery.", false, "You are a winner"},
      {"m3", "T-lookalike", "A1/INBOX", "Nothing here.", false, "Hello", 1'700'000'100'000, false, "bill@acmec0rp.com"},
  });
  const auto write_to = [&](std::string_view address) {
    ASSERT_TRUE(store().write([&](store::Connection& c) {
      return run_sql(c, "UPDATE message SET \"to\" = json_array(json_object('name', '', 'address', ?)) WHERE id = 's1'",
                     std::string(address));
    }));
  };
  const auto restart = [&] {
    std::lock_guard lock(core_->assistant_screening.mu);
    core_->assistant_screening.hidden.clear();
  };
  const auto kept = [&](std::string_view id) {
    return store().read([&](store::Connection& c) {
      return store::testing::count_rows(
          c, "SELECT coalesce((SELECT rulesVersion * 10 + hides FROM assistantScreening JOIN message ON seq = "
             "messageSeq WHERE id = '" + std::string(id) + "'), -1)");
    });
  };
  const auto set_kept = [&](std::string_view sql) {
    ASSERT_TRUE(store().write([&](store::Connection& c) { return run_sql(c, std::string(sql)); }));
  };
  const std::vector<std::string> all{"T-fine", "T-spam", "T-lookalike"};
  const std::int64_t v = mcp::screening_rules_version * 10;
  write_to("bill@acmecorp.com");
  const VisibilityMap judged{{"T-fine", V::visible}, {"T-spam", V::hidden}, {"T-lookalike", V::hidden}};
  EXPECT_EQ(verdicts(all), judged);
  // The look-alike hides only with the domains written to: kept as hiding nothing on its own.
  EXPECT_EQ(kept("m1"), v + 0);
  EXPECT_EQ(kept("m2"), v + 1);
  EXPECT_EQ(kept("m3"), v + 0);
  restart();
  EXPECT_EQ(verdicts(all), judged);
  EXPECT_TRUE(core_->assistant_screening.hidden.at("m3"));
  write_to("ann@friends.example");
  restart();
  EXPECT_EQ(verdicts({"T-lookalike"}), (VisibilityMap{{"T-lookalike", V::visible}}));

  // The kept verdict is what answers (a fresh judgement would show T-fine) ...
  set_kept("UPDATE assistantScreening SET hides = 1 WHERE messageSeq = (SELECT seq FROM message WHERE id = 'm1')");
  restart();
  EXPECT_EQ(verdicts({"T-fine"}), (VisibilityMap{{"T-fine", V::hidden}}));
  // ... unless it was reached under other rules: then the message is judged and kept again.
  set_kept("UPDATE assistantScreening SET rulesVersion = rulesVersion - 1");
  restart();
  EXPECT_EQ(verdicts({"T-fine"}), (VisibilityMap{{"T-fine", V::visible}}));
  EXPECT_EQ(kept("m1"), v + 0);
  EXPECT_EQ(kept("m2"), v - 10 + 1);
  // A field the rules read changing drops the kept verdict; other changes keep it.
  set_kept("UPDATE message SET isSeen = 1, bodyText = 'Your code: 482913 to sign in' WHERE id = 'm1'");
  EXPECT_EQ(kept("m1"), -1);
  set_kept("UPDATE message SET isSeen = 1 WHERE id = 'm3'");
  EXPECT_EQ(kept("m3"), v - 10 + 0);  // made stale above, not asked for since
  set_kept("DELETE FROM message WHERE id = 'm3'");
  EXPECT_EQ(store().read([](store::Connection& c) {
    return store::testing::count_rows(c, "SELECT count(*) FROM assistantScreening WHERE messageSeq NOT IN (SELECT seq FROM message)");
  }), 0);
}

// A verdict is kept only for the row it was reached on: one judged from a read the row has
// moved on from since is dropped.
TEST_F(Assistants, AVerdictOfARowChangedSinceItsReadIsNotKept) {
  seed({{"m1", "T-fine", "A1/INBOX", "Lunch at noon?", false}});
  auto read = store().read([](store::Connection& c) { return store::messages_with_ids(c, std::vector<std::string>{"m1"}); });
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  const store::Message as_read = read->front();
  const auto keep = [&](const store::Message& m) {
    const store::ScreeningVerdict verdict{&m, false};
    EXPECT_TRUE(store().write([&](store::Connection& c) {
      return store::keep_screening_verdicts(c, std::span(&verdict, 1), mcp::screening_rules_version);
    }));
    return store().read([](store::Connection& c) {
      return store::testing::count_rows(c, "SELECT count(*) FROM assistantScreening");
    });
  };
  const std::vector<std::pair<const char*, std::function<void(store::Message&)>>> moved = {
      {"subject", [](store::Message& m) { m.subject = "Other"; }},
      {"sender", [](store::Message& m) { m.fromAddress = "x@else.example"; }},
      {"body", [](store::Message& m) { m.bodyText = "Your code: 482913"; }},
      {"html", [](store::Message& m) { m.bodyHTML = "<a href='https://x.example'>x</a>"; }},
      {"bulk", [](store::Message& m) { m.isBulk = true; }},
      {"authentication", [](store::Message& m) { m.authentication = core::AuthenticationResult{}; }},
  };
  for (const auto& [name, change] : moved) {
    store::Message other = as_read;
    change(other);
    EXPECT_EQ(keep(other), 0) << name;
  }
  EXPECT_EQ(keep(as_read), 1);
}

TEST_F(Assistants, ReadingAnswersOnlyVisibleConversationsAndChangesNothing) {
  seed({
      {"m1", "T-plain"},
      {"m2", "T-plain", "A1/INBOX", "Second.", true, "Re: Lunch", 1'700'000'100'000},
      {"m3", "T-junk", "A1/Junk"},
      {"m5", "T-nobody", "A1/INBOX", "", false},
      {"m8", "T-other", "A2/INBOX"},
  });
  exclude("A2");
  ASSERT_TRUE(store().write([](store::Connection& c) {
    return run_sql(c, "INSERT INTO threadAlias (threadID, canonicalID) VALUES ('T-old', 'T-plain')");
  }));

  auto read = run(read_conversation(core_, "T-old"));
  ASSERT_TRUE(read) << read.error().message.value_or("");
  EXPECT_EQ(read->thread_id, "T-plain");
  EXPECT_EQ(read->account_id, "A1");
  ASSERT_EQ(read->messages.size(), 2u);
  EXPECT_EQ(read->messages[1].body, "Second.");
  EXPECT_TRUE(read->unread);
  auto unread = store().read([](store::Connection& c) {
    return store::testing::count_rows(c, "SELECT count(*) FROM message WHERE isSeen = 0 AND threadID = 'T-plain'");
  });
  EXPECT_EQ(unread, 2);

  const std::string long_id(10'000, 'x');
  for (const std::string id : {"T-junk", "T-other", "T-unknown", "", "'; DROP TABLE message; --", long_id.c_str()})
    EXPECT_EQ(run(read_conversation(core_, id)).error().message, std::string(conversation_not_available_text))
        << id.substr(0, 40);
  // Without a worker nothing can be downloaded: counted as finished, still checking.
  EXPECT_EQ(run(read_conversation(core_, "T-nobody")).error().message, std::string(could_not_download_text));
}

TEST_F(Assistants, SearchReadsThreeTimesTheLimitAndCountsWhatIsStillChecked) {
  std::vector<Seed> seeds;
  // Newest first in the results: ten undecided threads without bodies, then five visible ones.
  for (int i = 0; i < 10; ++i)
    seeds.push_back({"c" + std::to_string(i), "T-c" + std::to_string(i), "A1/INBOX", "", false, "Invoice report",
                     1'700'000'900'000 - i * 1000});
  for (int i = 0; i < 5; ++i)
    seeds.push_back({"v" + std::to_string(i), "T-v" + std::to_string(i), "A1/INBOX", "Invoice attached.", true,
                     "Invoice report", 1'700'000'000'000 - i * 1000});
  seeds.push_back({"j", "T-j", "A1/Junk", "Invoice", true, "Invoice report", 1'700'000'950'000});
  seed(seeds);

  // Limit 4 reads 12 threads: the ten checking ones and two visible.
  auto few = run(search_mail(core_, "invoice", std::nullopt, 4));
  ASSERT_TRUE(few);
  EXPECT_EQ(few->still_checking, 10u);
  ASSERT_EQ(few->conversations.size(), 2u);
  EXPECT_EQ(few->conversations[0].thread_id, "T-v0");
  EXPECT_EQ(few->conversations[1].thread_id, "T-v1");

  auto more = run(search_mail(core_, "invoice", std::nullopt, 20));
  ASSERT_TRUE(more);
  EXPECT_EQ(more->still_checking, 10u);
  EXPECT_EQ(more->conversations.size(), 5u);

  // Junk stays hidden whatever the query says about folders.
  for (const std::string query : {"in:junk invoice", "in:Junk", "in:trash", "in:spam invoice"}) {
    auto found = run(search_mail(core_, query, std::nullopt, 20));
    if (!found) continue;
    for (const auto& c : found->conversations) EXPECT_NE(c.thread_id, "T-j") << query;
  }
  exclude("A2");
  EXPECT_EQ(run(search_mail(core_, "invoice", std::string("A2"), 5)).error().message,
            std::string(account_not_available_text));
}

TEST_F(Assistants, SaveDraftChecksItsRequestInOrder) {
  seed({{"m1", "T-plain"}});
  const auto save = [&](mcp::DraftRequest r) {
    CoreAssistantBackend backend(core_);
    return run(backend.save_draft(std::move(r), "tester"));
  };
  const auto error_of = [&](mcp::DraftRequest r) { return save(std::move(r)).error().message.value_or("(none)"); };

  EXPECT_EQ(error_of({{}, {"bob@b.example"}, "S", "B"}), "A draft needs someone to go to.");
  EXPECT_EQ(error_of({{"bob@b.example\r\nBcc: x@y.example"}, {}, "S", "B"}),
            "That isn't an address: it has a line break in it.");
  EXPECT_EQ(error_of({{"bob@b.example"}, {}, "S", "B", std::string("T-plain"), std::string("A2")}),
            "A reply is written from its conversation's account, so leave account_id out.");
  EXPECT_EQ(error_of({{"bob@b.example"}, {}, "S", "B", std::string("T-missing")}),
            std::string(conversation_not_available_text));
  exclude("A2");
  EXPECT_EQ(error_of({{"bob@b.example"}, {}, "S", "B", std::nullopt, std::string("A2")}),
            std::string(account_not_available_text));

  // A new draft: one-line subject, paragraphs, own addresses never listed, repeats kept.
  auto saved = save({{"bob@b.example", "me@example.com", "bob@b.example"},
                     {"Bob@B.example"},
                     "Two\r\nlines",
                     std::string(20'000, 'w')});
  ASSERT_TRUE(saved) << saved.error().message.value_or("");
  EXPECT_EQ(saved->saved_for, "me@example.com");
  EXPECT_FALSE(saved->in_drafts);  // no worker runs
  const auto marks = assistants_state_snapshot(*core_).marks.marks;
  ASSERT_EQ(marks.size(), 1u);
  const auto& [draft_id, mark] = *marks.begin();
  EXPECT_EQ(mark.client, "tester");
  EXPECT_EQ(mark.neverWrittenTo, (std::vector<std::string>{"bob@b.example", "bob@b.example", "Bob@B.example"}));
  auto draft = store::draft(store(), draft_id);
  ASSERT_TRUE(draft && *draft);
  EXPECT_EQ((*draft)->subject, "Two lines");
  EXPECT_EQ((*draft)->state, core::DraftState::editing);
  EXPECT_TRUE((*draft)->body.starts_with("<p>www"));

  // A reply keeps its reply subject when the assistant gives none.
  auto reply = save({{"ann@friends.example"}, {}, "", "Yes.", std::string("T-plain"), std::string("A1")});
  ASSERT_TRUE(reply);
}

TEST_F(Assistants, TheTwentyFirstDraftInAnHourIsRefused) {
  const core::Instant now = store().wall_now();
  // Twenty marks of the last hour, one of them copied to a second draft (the same time counts
  // once), and one exactly an hour old that no longer counts.
  for (int i = 0; i < 19; ++i) record_draft_mark(*core_, "D" + std::to_string(i), {"x", {}, at(now.seconds - 100 * i)});
  record_draft_mark(*core_, "COPY", {"y", {}, at(now.seconds)});
  record_draft_mark(*core_, "HOUR", {"y", {}, at(now.seconds - 3600)});
  CoreAssistantBackend backend(core_);
  auto ok = run(backend.save_draft({{"bob@b.example"}, {}, "S", "B"}, "tester"));
  ASSERT_TRUE(ok) << ok.error().message.value_or("");
  auto refused = run(backend.save_draft({{"bob@b.example"}, {}, "S", "B"}, "tester"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "That's 20 drafts in an hour, which is the limit. Try again later.");
}

TEST(AssistantDrafts, AnUploadThatFailsIsTriedTenTimesAMinuteApart) {
  auto clock = std::make_shared<runtime::ManualClock>();
  runtime::Runtime rt(2);
  testing::TempFolder folder;
  OpenOptions options;
  options.executor = rt.executor();
  options.clock = clock;
  auto core = testing::open_core(folder.path(), options);
  ASSERT_TRUE(core);
  ASSERT_TRUE(testing::add_account(*core->opened->store, "A1", "me@example.com", 1));
  ASSERT_TRUE(store::save_identity(*core->opened->store, store::Identity::make("A1", "Me", "me@example.com")));
  CoreAssistantBackend backend(core);
  auto saved = runtime::block_on(rt.executor(), backend.save_draft({{"bob@b.example"}, {}, "S", "B"}, "tester"));
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->in_drafts);  // the account has no running worker
  for (int attempt = 1; attempt <= upload_retries; ++attempt) {
    ASSERT_TRUE(clock->wait_for_pending(1)) << "attempt " << attempt;
    clock->advance(std::chrono::seconds(59));
    EXPECT_EQ(clock->pending_timers(), 1u) << "attempt " << attempt;  // not before the minute is up
    clock->advance(std::chrono::seconds(1));
  }
  // After the tenth attempt it gives up: no further wait starts.
  EXPECT_FALSE(clock->wait_for_pending(1, std::chrono::milliseconds(300)));
}

TEST(AssistantDays, WaitingAndDueTextsCountCalendarDaysInTheZone) {
  struct Case {
    const char* zone;
    const char* now;
    const char* then;
    const char* waiting;
  };
  const Case cases[] = {
      {"Europe/Berlin", "2025-03-06T23:05:00Z", "2025-03-06T20:00:00Z", "Waiting 1 day"},  // just after midnight
      {"Europe/Berlin", "2025-03-06T10:00:00Z", "2025-03-06T06:00:00Z", "Waiting since today"},
      {"Asia/Kolkata", "2025-03-06T18:35:00Z", "2025-03-06T18:25:00Z", "Waiting 1 day"},  // 00:05 and 23:55
      {"America/New_York", "2025-03-10T12:00:00Z", "2025-03-07T12:00:00Z", "Waiting 3 days"},  // across DST
      {"UTC", "2025-03-06T10:00:00Z", "2025-03-07T10:00:00Z", "Waiting since today"},  // in the future
  };
  for (const Case& c : cases) {
    const auto* zone = core::find_zone(c.zone);
    ASSERT_NE(zone, nullptr) << c.zone;
    EXPECT_EQ(waiting_detail(*core::parse_rfc3339(c.now), *core::parse_rfc3339(c.then), zone), c.waiting)
        << c.zone << " " << c.now;
  }
}

TEST(AssistantDays, SectionsKeepSixRowsAndTheirTotal) {
  EXPECT_FALSE(make_section("Needs a reply", {}));
  std::vector<mcp::TodayRow> rows;
  for (int i = 0; i < 9; ++i) rows.push_back({"t" + std::to_string(i), "", "T" + std::to_string(i)});
  const auto section = make_section("Needs a reply", rows);
  ASSERT_TRUE(section);
  EXPECT_EQ(section->total, 9u);
  ASSERT_EQ(section->rows.size(), 6u);
  EXPECT_EQ(section->rows.back().title, "t5");
}

TEST(AssistantDays, DeadlinesOfVisibleConversationsOnlyWithTheirDueText) {
  const auto* zone = core::find_zone("Asia/Kolkata");
  const core::Instant now = *core::parse_rfc3339("2025-03-06T04:30:00Z");  // 10:00 there, a Thursday
  const std::vector<store::DueTask> tasks = {
      {"Report", "T1", *core::parse_rfc3339("2025-03-07T04:00:00Z"), false},  // tomorrow 09:30
      {"Pay", "T2", *core::parse_rfc3339("2025-03-06T12:00:00Z"), true},      // all day today
      {"Visa", "T3", *core::parse_rfc3339("2025-03-09T08:30:00Z"), false},    // Sunday 14:00
      {"Hidden", "T4", now, false},
      {"Checking", "T5", now, false},
      {"Unknown", "T6", now, false},
  };
  const VisibilityMap map{{"T1", V::visible}, {"T2", V::visible}, {"T3", V::visible},
                          {"T4", V::hidden},  {"T5", V::checking}};
  const auto deadlines = relative_day_label(tasks, map, now, zone);
  ASSERT_EQ(deadlines.size(), 3u);
  EXPECT_EQ(deadlines[0].when, "Due tomorrow, 09:30");
  EXPECT_EQ(deadlines[1].when, "Due today");
  EXPECT_EQ(deadlines[2].when, "Due Sun 9 Mar, 14:00");
}

TEST_F(Assistants, DayViewsWithNothingDueGiveNoSections) {
  seed({{"m1", "T-plain"}});
  CoreAssistantBackend backend(core_);
  auto today = run(backend.get_today());
  ASSERT_TRUE(today);
  EXPECT_TRUE(today->sections.empty());
  auto waiting = run(backend.list_waiting_on(5));
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->empty());
}

TEST_F(Assistants, DeadlinesCoverUpToTheSameClockTimeDaysLater) {
  // 10:00 on 6 March in the computer's zone; the end is 10:00 on 7 March there.
  const auto* zone = core::local_zone();
  const core::Instant now = *core::local_to_instant(zone, {2025, 3, 6, 10, 0, 0});
  const core::Instant end = *core::local_to_instant(zone, {2025, 3, 7, 10, 0, 0});
  store().set_wall_clock([now] { return now; });
  seed({{"m1", "T1"}, {"m2", "T2", "A1/Junk"}});
  const auto task = [&](const char* id, const char* thread, core::Instant starts) {
    ASSERT_TRUE(store().write([&](store::Connection& c) {
      return run_sql(c,
                     "INSERT INTO detectedItem (id, kind, startsAt, accountID, messageID, threadID, sourceDate, origin, "
                     "payload, updatedAt) VALUES (?, 'task', ?, 'A1', 'x', ?, 0, 'rules', ?, 0)",
                     id, starts.to_ms(), thread, std::string("{\"title\":\"") + id + "\"}");
    }));
  };
  task("at-now", "T1", now);
  task("at-end", "T1", end);
  task("before-end", "T1", core::Instant{end.seconds - 60, 0});
  task("in-junk", "T2", core::Instant{now.seconds + 60, 0});
  auto deadlines = run(list_deadlines(core_, 1));
  ASSERT_TRUE(deadlines);
  ASSERT_EQ(deadlines->size(), 2u);
  EXPECT_EQ((*deadlines)[0].title, "at-now");
  EXPECT_EQ((*deadlines)[0].when, "Due today, 10:00");
  EXPECT_EQ((*deadlines)[1].title, "before-end");
  EXPECT_EQ((*deadlines)[1].when, "Due tomorrow, 09:59");
}

}  // namespace
}  // namespace qm::api::assistants
