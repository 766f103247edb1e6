#pragma once
// The reply-expectation job: decides for recently sent mail whether its recipients are
// expected to answer ("expectsReply", with the source "model" or "rules"), notices the
// answers ("repliedAt"), and tells the views to reload when a message enters or leaves the
// waiting-on list.
//
// A cycle runs at start, then a minute after the previous one, or 2 seconds after
// mailboxChanged, newMail or sent (events queued meanwhile are dropped). The model's part
// of a cycle is one function the job is given (`reply_expectation_model` when the back end has
// an intelligence state); without one every message is judged by the fixed rules.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api_core.hpp"
#include "api/app_event.hpp"
#include "core/json_reader.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "store/accounts/replies.hpp"
#include "store/db/store.hpp"
#include "store/records/message.hpp"

namespace qm::api {

inline constexpr std::int64_t reply_horizon_seconds = 2'592'000;  // 30 days
inline constexpr std::size_t reply_model_text_chars = 2000;
inline constexpr std::chrono::seconds reply_cycle_wait{60};
inline constexpr std::chrono::seconds reply_settle_delay{2};

// The rule test for a message whose cues leave the question open: its own words, without
// polite closers, lower-cased and with web addresses blanked, ask a question ("?") or use
// one of the phrases of a request.
bool rule_text_expects_reply(std::string_view own_text);

// The model request: the system text naming the sender, the user text (recipients, subject,
// the own words without polite closers, cut to 2000 characters), the "reply_expectation"
// schema, and the reader of its answer (asksQuestion or requestsSomething).
std::string reply_expectation_system_text(std::string_view sender_name);
std::string reply_expectation_user_text(const store::Message& message, std::string_view own_text);
inline constexpr std::string_view reply_expectation_schema_name = "reply_expectation";
core::json::Value reply_expectation_schema();
std::optional<bool> parse_reply_expectation(const core::json::Value& value);
// The sender named in the system text: the message's fromName, else the user's name from the
// environment, else empty.
std::string reply_expectation_sender_name(const store::Message& message);

// What the model's part of a cycle gives back: the messages it judged (source "model") and
// those it holds back for its next chance (not judged by the rules this cycle).
struct ModelPassResult {
  std::vector<store::ExpectsReplyVerdict> results;
  std::set<std::string> heldBack;
};
// The model's part of a cycle over one batch (each sent message with whether its
// conversation holds bulk mail), given the own addresses and the cycle's time.
using ReplyExpectationModel = std::function<asio::awaitable<ModelPassResult>(
    const std::vector<std::pair<store::Message, bool>>& batch, const std::set<std::string>& own_addresses,
    core::Instant now)>;

// The job's memory between cycles.
struct ReplyExpectationState {
  std::optional<core::Instant> lastCycle;  // when the previous cycle started
  std::set<std::string> setAside;          // judgements that couldn't be stored: not tried again
  std::set<std::string> heldBack;          // left for the model's next chance (this cycle)
};

// What one cycle did.
struct ReplyCycleReport {
  std::vector<store::ExpectsReplyVerdict> judged;                  // stored, model first
  std::vector<std::pair<std::string, std::int64_t>> replied;       // sent message id, repliedAt ms
  bool crossed = false;    // a waiting message passed the waiting time or the horizon
  bool announced = false;  // mailboxChanged went out
};

// Finds the answers to sent mail that waits for one (sent since `since`) and records when each
// came, in one write transaction: the sent messages answered, with the reply's time in ms.
store::StoreResult<std::vector<std::pair<std::string, std::int64_t>>> record_replies(store::Store& store,
                                                                                     core::Instant since);

// One whole cycle at the store's current time. `model` may be empty (rules only).
// The arguments are references: the caller keeps them until the cycle ends.
asio::awaitable<ReplyCycleReport> reply_expectation_cycle(const std::shared_ptr<store::Store>& store,
                                                          const std::shared_ptr<ReplyExpectationState>& state,
                                                          const ReplyExpectationModel& model,
                                                          const std::function<void(AppEvent)>& send);

struct ReplyExpectationParts {
  std::shared_ptr<store::Store> store;
  std::function<void(AppEvent)> send;
  std::shared_ptr<runtime::Clock> clock;
  ReplyExpectationModel model;  // empty: rules only
};

// The job: cycles until the event channel closes.
asio::awaitable<void> reply_expectation_job(ReplyExpectationParts parts,
                                            std::shared_ptr<runtime::BroadcastReceiver<AppEvent>> receiver);

// The model's part of a cycle over the intelligence state's engines, for the feature
// "waitingOn": each message whose cues leave the question open, in batch order, one request
// at a time, while no user-asked model job runs. A provider in back-off or with a rejected key
// holds back the mail it would get; a provider error or a cancelled request holds back that
// message and ends the pass; any other failure leaves the message to the rules.
ReplyExpectationModel reply_expectation_model(std::shared_ptr<Intel> intel);

// Starts the job once per ApiCore (later calls answer an empty handle) on its clock.
runtime::TaskHandle start_reply_expectation(const std::shared_ptr<ApiCore>& core, ReplyExpectationModel model = {});

}  // namespace qm::api
