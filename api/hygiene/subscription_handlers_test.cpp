/*
 * Checks the subscription commands from request to stored result: a test stores messages with
 * unsubscribe offers, sends a command through answer() and compares the reply text, the
 * subscriptionState rows and the announced changes. One-click requests end at a fake unsubscriber
 * that the fixture and the core share, so a test can set the next status and read which addresses
 * were asked. The stored rows, pending change events and noted addresses last for a whole test, so
 * table cases use a fresh sender each or depend on their order.
 */
#include "api/hygiene/subscription_handlers.hpp"

#include <gtest/gtest.h>

#include "api/hygiene/hygiene_test_rig.hpp"
#include "api/unsubscribe.hpp"

namespace qm::api {
namespace {

using testing::both_accounts;

// Answers every one-click request with `status` (or the error when none) and notes the address.
class FakeUnsubscriber final : public Unsubscriber {
 public:
  std::string describe() const override { return "fake"; }
  // Taking the address by value gives the coroutine its own copy, which stays valid after the
  // caller's string is gone. It is noted before the status is looked at, so failed requests count
  // as asked too.
  asio::awaitable<std::expected<std::uint16_t, std::string>> one_click(std::string address) override {
    asked.push_back(std::move(address));
    if (!status) co_return std::unexpected(std::string("The server didn't answer in time."));
    co_return *status;
  }
  // Empty plays a request that got no HTTP answer, which the command reports with other words than
  // a refusing status.
  std::optional<std::uint16_t> status = 204;
  std::vector<std::string> asked;
};

core::UnsubscribeInfo offer(std::optional<std::string> https, std::optional<std::string> mailto, bool one_click) {
  return core::UnsubscribeInfo{std::move(https), std::move(mailto), one_click};
}

class Subscriptions : public testing::HygieneRig {
 protected:
  // The rig's SetUp must run first, because the fake is placed into the core it leaves behind.
  void SetUp() override {
    HygieneRig::SetUp();
    fake = std::make_shared<FakeUnsubscriber>();
    core->unsubscriber.unsubscriber = fake;
  }
  // One message of `key`'s list: a List-ID when `list` is given, else keyed by the sender.
  void add_offer(const std::string& id, const std::string& thread, std::int64_t minute, const std::string& from,
                 core::UnsubscribeInfo info, std::optional<std::string> list = std::nullopt) {
    add(id, thread, minute, from, [&](store::Message& m) {
      m.unsubscribe = info;
      m.listID = list;
      m.fromName = "News";
    });
  }
  // Rows come back as comma-joined columns in key order and an empty table as "", so one
  // comparison can show both what was recorded and that nothing was.
  std::string state() { return text("SELECT key, unsubscribedAt, method FROM subscriptionState ORDER BY key"); }
  std::shared_ptr<FakeUnsubscriber> fake;
};

// The first two senders differ in letter case alone and merge under the lower-case address, with
// count 2 and the later time: 1699996400000 + 2 × 60000 = 1699996520000. The third message has the
// same address but a List-ID, so it forms its own entry under that ID.
TEST_F(Subscriptions, SendersDifferingInCaseAreOneAndAListIdWins) {
  add_offer("A1/INBOX#1", "T1", 1, "News@Shop.example", offer("https://shop.example/u", std::nullopt, true));
  add_offer("A1/INBOX#2", "T2", 2, "news@shop.example", offer("https://shop.example/u", std::nullopt, true));
  add_offer("A2/INBOX#3", "T3", 3, "news@shop.example", offer(std::nullopt, "mailto:leave@list.example", false),
            "<list.example>");
  EXPECT_EQ(answer("subscriptions.list"),
            R"([{"accountAddress":"Me@Example.com","accountId":"A1","address":"news@shop.example",)"
            R"("key":"news@shop.example","lastReceivedMs":1699996520000,"messageCount":2,"method":"oneClick",)"
            R"("name":"News","unsubscribedAtMs":null},)"
            R"({"accountAddress":"other@example.com","accountId":"A2","address":"news@shop.example",)"
            R"("key":"<list.example>","lastReceivedMs":1699996580000,"messageCount":1,"method":"email",)"
            R"("name":"News","unsubscribedAtMs":null}])");
  EXPECT_NE(answer("subscriptions.forThread", R"({"id":"T3"})").find(R"("key":"<list.example>")"), std::string::npos);
  // A thread without a list is answered with null, not with an error.
  EXPECT_EQ(answer("subscriptions.forThread", R"({"id":"T-none"})"), "null");
}

TEST_F(Subscriptions, TheMethodFollowsWhatTheListOffers) {
  // One click wins over mail, and mail over the page. One click needs the flag and an https link
  // together: the flag with just a mail address gives email, and with nothing gives none. The mail
  // link must have the mailto scheme, upper case included, and one plain address. Two addresses or
  // a missing scheme fall back to the page; angle brackets or an encoded line break in the address
  // leave none. An encoded line break in the subject doesn't rule the address out.
  const struct {
    core::UnsubscribeInfo info;
    const char* method;
  } cases[] = {
      {offer("https://l.example/u", "mailto:a@l.example", true), "oneClick"},
      {offer(std::nullopt, "mailto:a@l.example", true), "email"},
      {offer(std::nullopt, std::nullopt, true), "none"},
      {offer("https://l.example/u", "MAILTO:a@l.example?subject=x", false), "email"},
      {offer("https://l.example/u", "a@l.example", false), "page"},
      {offer("https://l.example/u", "mailto:a@l.example,b@l.example", false), "page"},
      {offer("https://l.example/u", "mailto:a@l.example?subject=x%0D%0ABcc:%20c@evil.example", false), "email"},
      {offer(std::nullopt, "mailto:<a@l.example>", false), "none"},
      {offer(std::nullopt, "mailto:a@l.example%0D%0ABcc:c@evil.example", false), "none"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string thread = "T" + std::to_string(++n);
    // A sender and thread of its own keep each case's offer from merging with an earlier one.
    add_offer("A1/INBOX#" + std::to_string(n), thread, n, "s" + std::to_string(n) + "@l.example", c.info);
    const std::string view = answer("subscriptions.forThread", R"({"id":")" + thread + "\"}");
    EXPECT_NE(view.find(std::string(R"("method":")") + c.method + "\""), std::string::npos)
        << c.info.mailto.value_or("-") << " -> " << view;
  }
}

TEST_F(Subscriptions, OneClickCountsOnlyATwoHundredAnswerAndRecordsItThen) {
  add_offer("A1/INBOX#1", "T1", 1, "news@shop.example", offer("https://shop.example/u?id=1", std::nullopt, true));
  // The account id names no account here and the command still works, because the key alone finds
  // the list.
  const std::string args = R"({"key":"news@shop.example","accountId":"ignored","archiveAll":false})";
  // 199 and 300 lie just outside the accepted range of 200 to 299. The 204 case has to stay last:
  // its row remains in the table, while the cases before it expect the table to be empty.
  const struct {
    std::optional<std::uint16_t> status;
    const char* answer;
  } cases[] = {
      {199, "error: The list didn't confirm the unsubscribe. Try again later, or block the sender."},
      {300, "error: The list didn't confirm the unsubscribe. Try again later, or block the sender."},
      {500, "error: The list didn't confirm the unsubscribe. Try again later, or block the sender."},
      {std::nullopt, "error: Couldn't unsubscribe. The server didn't answer in time."},
      {204, R"({"archive":null,"outcome":"done"})"},
  };
  for (const auto& c : cases) {
    fake->status = c.status;
    // Drains changes announced earlier, so the check below sees those of this command alone.
    changed();
    EXPECT_EQ(answer("subscriptions.unsubscribe", args), c.answer);
    const bool done = c.status == 204;
    EXPECT_EQ(state(), done ? "news@shop.example," + std::to_string(testing::now_ms) + ",done" : "");
    EXPECT_EQ(changed(), done ? both_accounts : std::vector<std::string>{});
  }
  // Five commands made five requests: refused and failed ones were sent once, without a retry, and
  // the query reached the unsubscriber intact.
  EXPECT_EQ(fake->asked, std::vector<std::string>(5, "https://shop.example/u?id=1"));
  EXPECT_EQ(answer("subscriptions.unsubscribe", R"({"key":"nobody","accountId":""})"),
            "error: This sender doesn't offer an unsubscribe link.");
}

TEST_F(Subscriptions, OnlyHttpsAddressesAreAskedAndInTestModeOnlyThisComputer) {
  open(TestMode{.active = true});
  // SetUp wired its fake before this open(), so the core now in test-only mode is given one again.
  fake = std::make_shared<FakeUnsubscriber>();
  core->unsubscriber.unsubscriber = fake;
  const struct {
    const char* link;
    const char* answer;
    const char* asked;  // the address sent, or nullptr
  } cases[] = {
      {"http://127.0.0.1/u", "error: Only secure unsubscribe links are used.", nullptr},
      {"not a link", "error: Only secure unsubscribe links are used.", nullptr},
      {"https://127.1/", R"({"archive":null,"outcome":"done"})", "https://127.0.0.1/"},
      {"https://a.example\\@127.0.0.1/",
       "error: Test-only mode (an AI agent is running Quillmarch): only local test servers are allowed, not a.example.",
       nullptr},
      {"https://list.example/u",
       "error: Test-only mode (an AI agent is running Quillmarch): only local test servers are allowed, not "
       "list.example.",
       nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = "k" + std::to_string(++n) + "@l.example";
    add_offer("A1/INBOX#" + std::to_string(n), "T" + std::to_string(n), n, key, offer(c.link, std::nullopt, true));
    // Cleared per case, so an empty list afterwards proves that this link was refused before a
    // request was made.
    fake->asked.clear();
    EXPECT_EQ(answer("subscriptions.unsubscribe", R"({"key":")" + key + R"(","accountId":""})"), c.answer) << c.link;
    EXPECT_EQ(fake->asked, c.asked ? std::vector<std::string>{c.asked} : std::vector<std::string>{}) << c.link;
  }
}

TEST_F(Subscriptions, TheMailRouteQueuesAPlainMessageToTheListAndWakesTheOutbox) {
  // Without the one-click flag the mail address is preferred to the https link. Decoding turns %2B
  // into the plus of leave+me and %0A into the line break between "stop" and "please"; the unknown
  // x does no harm, and the missing subject becomes "unsubscribe".
  add_offer("A1/INBOX#1", "T1", 1, "news@shop.example",
            offer("https://shop.example/u", "MAILTO:leave%2Bme@shop.example?body=stop%0Aplease&x=1", false));
  // Subscribed before the command runs, so that the outbox event can't be missed.
  auto outbox = core->subscribe_events();
  EXPECT_EQ(answer("subscriptions.unsubscribe", R"({"key":"news@shop.example","accountId":"A2"})"),
            R"({"archive":null,"outcome":"emailSent"})");
  // The command named A2, yet the draft belongs to A1, the account that received the list's mail.
  EXPECT_EQ(text("SELECT accountID, state FROM draft"), "A1,queued");
  const std::string payload = text("SELECT payload FROM draft");
  for (const char* part : {R"("to":[{"name":"leave+me@shop.example","address":"leave+me@shop.example"}])",
                           R"("subject":"unsubscribe")", R"("body":"<p>stop<br>please</p>")", R"("isPlainText":true)"})
    EXPECT_NE(payload.find(part), std::string::npos) << part << " in " << payload;
  bool told = false;
  // Other events may be waiting as well, so one OutboxChanged anywhere among them is enough.
  for (auto& e : take_ready_events(outbox)) told |= std::holds_alternative<event::OutboxChanged>(e.value);
  EXPECT_TRUE(told);
  EXPECT_EQ(state(), "news@shop.example," + std::to_string(testing::now_ms) + ",emailSent");
  EXPECT_TRUE(fake->asked.empty());
}

TEST_F(Subscriptions, ThePageRouteOpensNothingInTestModeAndArchivingFollows) {
  open(TestMode{.active = true});
  // Two messages of one list, one of them already outside the inbox, so archiving must count 1 and
  // name just A1/INBOX#1. The third list's page is on another host and serves the refusal at the
  // end.
  add_offer("A1/INBOX#1", "T1", 1, "news@shop.example", offer("https://127.0.0.1/page", std::nullopt, false));
  add_offer("A1/Archive#2", "T2", 2, "news@shop.example", offer("https://127.0.0.1/page", std::nullopt, false));
  add_offer("A1/INBOX#3", "T3", 3, "far@away.example", offer("https://away.example/page", std::nullopt, false));
  std::vector<std::string> opened_links;
  core->link_opener = [&](const std::string& url) { opened_links.push_back(url); };
  const std::string outcome =
      answer("subscriptions.unsubscribe", R"({"key":"news@shop.example","accountId":"","archiveAll":true})");
  EXPECT_EQ(outcome, R"({"archive":{"count":1,"description":"Archived 1 conversation","folderName":null,)"
                     R"("kind":"archive","rowIds":["A1/INBOX#1"]},"outcome":"pageOpened"})");
  // Test-only mode skips just the opening of the link: the reply still says pageOpened and the row
  // is still written.
  EXPECT_TRUE(opened_links.empty());
  EXPECT_EQ(state(), "news@shop.example," + std::to_string(testing::now_ms) + ",pageOpened");
  // Nothing left in the inbox: archiving answers null and the change is still announced.
  changed();
  EXPECT_EQ(answer("subscriptions.archiveAll", R"({"id":"news@shop.example"})"), "null");
  // Archiving alone announces nothing when it moved nothing; the repeated unsubscribe below does
  // announce, though its archive is null too.
  EXPECT_TRUE(changed().empty());
  EXPECT_EQ(answer("subscriptions.unsubscribe", R"({"key":"news@shop.example","accountId":"","archiveAll":true})"),
            R"({"archive":null,"outcome":"pageOpened"})");
  EXPECT_EQ(changed(), both_accounts);
  // A page elsewhere is refused before anything is recorded.
  EXPECT_EQ(answer("subscriptions.unsubscribe", R"({"key":"far@away.example","accountId":""})"),
            "error: Test-only mode (an AI agent is running Quillmarch): only local test servers are allowed, not "
            "away.example.");
  // Counted by key, since the first list's row is rightly in the table.
  EXPECT_EQ(text("SELECT COUNT(*) FROM subscriptionState WHERE key = 'far@away.example'"), "0");
}

}  // namespace
}  // namespace qm::api
