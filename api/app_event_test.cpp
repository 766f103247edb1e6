/*
 * Pins the exact text that to_json writes, comparing whole strings so that a changed key, order,
 * null or number format fails. One test runs a table of events, one feeds broken text through the
 * escaping, and one passes the sync engine's state table through to_app_account_states first. The
 * values are built in place, without a store or a running core.
 */
#include "api/app_event.hpp"

#include <gtest/gtest.h>

#include "api/sync_port.hpp"

namespace qm::api {
namespace {

TEST(AppEvent, EveryKindWritesItsFieldsInOrder) {
  // Rows are picked for the shapes a field can take: ReplyReminder with both optionals absent and
  // both present, a negative time and one too large for 32 bits, quotes that need escaping, a
  // nested state with its own "kind", and events without fields, which write "kind" alone.
  const struct {
    AppEvent event;
    const char* json;
  } cases[] = {
      {{event::Accounts{{{"A1", SyncState{SyncState::Idle{}}}, {"A2", SyncState{SyncState::Syncing{"Inbox"}}}}}},
       R"({"kind":"accounts","states":[{"accountId":"A1","state":{"kind":"idle"}},{"accountId":"A2","state":{"kind":"syncing","step":"Inbox"}}]})"},
      {{event::MailboxChanged{"A"}}, R"({"kind":"mailboxChanged","accountId":"A"})"},
      {{event::NewMail{"A", {"m1", "m2"}}}, R"({"kind":"newMail","accountId":"A","messageIds":["m1","m2"]})"},
      {{event::OutboxChanged{}}, R"({"kind":"outboxChanged"})"},
      {{event::SendWaiting{"D", "Later \"soon\"", true}},
       R"({"kind":"sendWaiting","draftId":"D","message":"Later \"soon\"","announce":true})"},
      {{event::SendFailed{"D", "No"}}, R"({"kind":"sendFailed","draftId":"D","message":"No"})"},
      {{event::ReplyReminder{std::nullopt, "M", "A", "S", std::nullopt, -5, false}},
       R"({"kind":"replyReminder","threadId":null,"messageId":"M","accountId":"A","subject":"S","recipient":null,"sentAtMs":-5,"automatic":false})"},
      {{event::ReplyReminder{"T", "M", "A", "S", Recipient{"", "a@b"}, 1700000000000, true}},
       R"({"kind":"replyReminder","threadId":"T","messageId":"M","accountId":"A","subject":"S","recipient":{"name":"","address":"a@b"},"sentAtMs":1700000000000,"automatic":true})"},
      {{event::UpdateChanged{UpdateState{UpdateState::Failed{UpdateState::FailedStep::verify, "bad signature"}}}},
       R"({"kind":"updateChanged","state":{"kind":"failed","step":"verify","detail":"bad signature"}})"},
      {{event::UpdateChanged{UpdateState{UpdateState::Ready{"1.2.0", std::nullopt}}}},
       R"({"kind":"updateChanged","state":{"kind":"ready","version":"1.2.0","notes":null}})"},
      {{event::UpdateChanged{UpdateState{UpdateState::Unavailable{UpdateState::UnavailableReason::testOnly}}}},
       R"({"kind":"updateChanged","state":{"kind":"unavailable","reason":"testOnly"}})"},
      {{event::AiDraft{"R", "S", "B", false, std::nullopt}},
       R"({"kind":"aiDraft","requestId":"R","subject":"S","body":"B","finished":false,"error":null})"},
      {{event::MorningBrief{"2026-12-14", std::nullopt, {}}},
       R"({"kind":"morningBrief","day":"2026-12-14","written":null,"counts":{"needsReply":0,"meetings":0,"deadlines":0,"waitingOn":0,"parcels":0,"trips":0}})"},
      {{event::ComposeMailto{"mailto:a@b?subject=X"}}, R"({"kind":"composeMailto","url":"mailto:a@b?subject=X"})"},
      {{event::QuitRequested{}}, R"({"kind":"quitRequested"})"},
  };
  // EXPECT rather than ASSERT, so the rows after a mismatch still run.
  for (const auto& c : cases) EXPECT_EQ(to_json(c.event), c.json);
}

TEST(AppEvent, TextThatIsNotValidUtf8OrHoldsControlsStillMakesValidJson) {
  EXPECT_EQ(to_json({event::OpenThread{std::string("a\xff\n\x01", 4)}}),
            "{\"kind\":\"openThread\",\"threadId\":\"a\xef\xbf\xbd\\n\\u0001\"}");
}

TEST(AppEvent, EngineStatesBecomeTheEventsStatesInTheEnginesOrder) {
  using K = sync::SyncState::Kind;
  // Listed b, a, c, d but expected as a, b, c, d: the order written doesn't come from this list.
  const sync::SyncStateTable table{{"b", {K::failed, "No."}},
                                   {"a", {K::syncing, "Checking for new mail"}},
                                   {"c", {K::needsSignIn, "The password was wrong."}},
                                   {"d", {K::idle, ""}}};
  // The engine's one text lands under "step" for syncing and under "message" for failed and
  // needsSignIn; idle writes none.
  EXPECT_EQ(to_json(AppEvent{event::Accounts{to_app_account_states(table)}}),
            R"({"kind":"accounts","states":[)"
            R"({"accountId":"a","state":{"kind":"syncing","step":"Checking for new mail"}},)"
            R"({"accountId":"b","state":{"kind":"failed","message":"No."}},)"
            R"({"accountId":"c","state":{"kind":"needsSignIn","message":"The password was wrong."}},)"
            R"({"accountId":"d","state":{"kind":"idle"}}]})");
}

}  // namespace
}  // namespace qm::api
