/*
 * Gives recent sent mail a yes or no on whether an answer is due, and notices the answers as they
 * come in. Each cycle offers messages to a model if there is one, lets the fixed rules take what
 * the model neither judged nor held back, records replies, and sends events only when the waiting
 * list may have changed. Verdicts are stored before replies are looked up, because that lookup
 * reads rows already marked as expecting one. The two id sets in ReplyExpectationState carry the
 * decisions from one step to the next.
 */
#include "api/detection/reply_expectation.hpp"

#include <array>
#include <map>
#include <mutex>
#include <unordered_set>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "api/command_helpers.hpp"
#include "api/intel/intel.hpp"
#include "api/intelligence/engine_choice.hpp"
#include "core/time.hpp"
#include "core/json_record.hpp"
#include "core/unicode.hpp"
#include "intel/ai/engine.hpp"
#include "intel/ai/json_value.hpp"
#include "intel/ai/prompts.hpp"
#include "intel/own_text.hpp"
#include "intel/reply_cues.hpp"
#include "intel/web_links.hpp"
#include "store/accounts/account_store.hpp"
#include "store/db/statement_steps.hpp"
#include "store/records/own_addresses.hpp"

namespace qm::api {

namespace {

namespace steps = store::steps;
namespace ai = intel::ai;
namespace jv = intel::ai::jv;

// Phrases that ask something of the recipients (first table), then phrases of a request or
// of waiting for an answer (second table); both are searched in the lower-cased text.
constexpr std::array<std::string_view, 22> asking_phrases{
    "could you",      "can you",          "would you",         "please let me know", "let me know",
    "what do you think", "are you available", "please confirm",  "can we",             "could we",
    "do you have",    "any thoughts",     "your thoughts",     "please send",        "please review",
    "would it be possible", "are you free", "when can you",    "need your",          "i need you to",
    "please approve", "can i get"};
// Both tables spell out their size, so adding or removing a phrase means changing the count too. A
// count above the number of phrases would leave empty entries at the end, and since an empty
// string is found at the start of any text, every text would then seem to ask for an answer. The
// phrases must be lower case to match. One that stands in both tables, such as "let me know", does
// no harm, as a single hit is enough.
constexpr std::array<std::string_view, 22> request_phrases{
    "please send",    "please share",      "please advise",     "please reply",       "please get back",
    "get back to me", "kindly",            "let me know",       "look forward to hearing",
    "looking forward to hearing",          "looking forward to your", "awaiting your", "waiting for your",
    "will you",       "are you able",      "is it possible",    "when can",           "please provide",
    "please update",  "please check",      "send me",           "can someone"};

// When the subtraction gives no valid time, the start comes back unchanged, so a range built on
// the result is empty rather than an error.
core::Instant minus_seconds(core::Instant at, std::int64_t seconds) {
  auto earlier = core::add_seconds(at, -seconds);
  return earlier ? *earlier : at;
}

// A body that isn't loaded yields an empty text, for which rule_text_expects_reply answers false.
std::string own_text_of(const store::Message& m) {
  if (!m.isBodyLoaded) return {};
  return intel::extract_own_text(m.bodyHTML, m.bodyText);
}

std::vector<core::Contact> recipients_of(const store::Message& m) {
  std::vector<core::Contact> out = m.to;
  out.insert(out.end(), m.cc.begin(), m.cc.end());
  return out;
}

// True means that the cues don't decide the matter and the words have to. False settles it:
// model_pass skips the message, and judge_by_rules records false whatever the text says.
bool cues_leave_open(const store::Message& m, const std::string& own_text, const std::set<std::string>& own, bool bulk) {
  intel::ReplyCueInput input;
  input.subject = m.subject;
  input.ownText = own_text;
  input.recipients = recipients_of(m);
  input.ownAddresses = std::unordered_set<std::string>(own.begin(), own.end());
  input.threadHasBulk = bulk;
  return intel::reply_cues(input) == intel::ReplyCue::mayExpectReply;
}

// Every message of the batch gets a verdict, a false one included. The phrase search runs only
// when the cues leave the question open.
std::vector<store::ExpectsReplyVerdict> judge_by_rules(const std::vector<std::pair<store::Message, bool>>& batch,
                                                       const std::set<std::string>& own) {
  std::vector<store::ExpectsReplyVerdict> out;
  out.reserve(batch.size());
  for (const auto& [m, bulk] : batch) {
    const std::string text = own_text_of(m);
    const bool expects = cues_leave_open(m, text, own, bulk) && rule_text_expects_reply(text);
    out.push_back({m.id, expects, "rules"});
  }
  return out;
}

std::set<std::string> own_addresses_or_none(store::Store& st) {
  auto own = store::read_own_addresses(st);
  return own ? std::move(*own) : std::set<std::string>{};
}

// Stores the verdicts; those that can't be stored are set aside for the life of the job.
// Answers whether a stored verdict is true.
bool store_verdicts(store::Store& st, const std::vector<store::ExpectsReplyVerdict>& verdicts,
                    ReplyExpectationState& state, ReplyCycleReport& report) {
  if (verdicts.empty()) return false;
  // The verdicts are stored in one call, so a failure sets aside every message in the list. The
  // cycle leaves setAside out when it reads its batches, which keeps these messages from being
  // judged again every minute.
  if (auto stored = store::set_expects_reply(st, verdicts); !stored) {
    for (const auto& v : verdicts) state.setAside.insert(v.messageId);
    return false;
  }
  bool any = false;
  for (const auto& v : verdicts) {
    any = any || v.expectsReply;
    report.judged.push_back(v);
  }
  return any;
}

// Missing or unreadable JSON adds no addresses and raises no error; the message is still watched
// with the recipients its other column gave.
void append_addresses(std::vector<std::string>& out, const std::optional<std::string>& json) {
  if (!json) return;
  auto contacts = core::json::read_json<std::vector<core::Contact>>(*json);
  if (!contacts) return;
  for (auto& c : *contacts) out.push_back(std::move(c.address));
}

// INDEXED BY makes SQLite use the named index or refuse the statement, so renaming or dropping
// that index breaks this query instead of slowing it. record_replies reads the columns by
// position, 0 for the id up to 6 for cc, so the two must change together. Once repliedAt is set, a
// row no longer matches.
constexpr std::string_view waiting_sent_sql =
    "SELECT message.id, message.messageID, message.threadID, message.subject, message.date, message.\"to\",\n"
    "                        message.cc\n"
    "                 FROM message INDEXED BY message_expectsReply JOIN folder ON folder.id = message.folderID\n"
    "                 WHERE message.expectsReply = 1 AND message.repliedAt IS NULL AND folder.role = 'sent'\n"
    "                   AND message.date >= ?";

struct JobsState {
  // Set by the first start that gets past its checks and not cleared when the job ends.
  std::atomic<bool> started{false};
};

std::shared_ptr<JobsState> jobs_state(const std::shared_ptr<ApiCore>& core) {
  // Keyed by the ApiCore's control block: a new ApiCore made where an old one was starts anew.
  static std::mutex mu;
  static std::map<std::weak_ptr<ApiCore>, std::shared_ptr<JobsState>, std::owner_less<>> states;
  std::lock_guard lock(mu);
  // Dropping the entries of cores that are gone keeps the map from growing with each core made. A
  // weak pointer as key doesn't keep a core alive, but it does keep the control block, so a new
  // core can't be mistaken for an old one.
  std::erase_if(states, [](const auto& entry) { return entry.first.expired(); });
  auto& slot = states[std::weak_ptr<ApiCore>(core)];
  if (!slot) slot = std::make_shared<JobsState>();
  return slot;
}

bool wakes_job(const AppEvent& e) {
  return std::holds_alternative<event::MailboxChanged>(e.value) || std::holds_alternative<event::NewMail>(e.value) ||
         std::holds_alternative<event::Sent>(e.value);
}

// With the model server off: the cloud would take this message but is in back-off or has its
// key rejected, so the message waits for a later cycle rather than going to the rules.
bool waits_for_cloud(const Intel& intel, const store::Message& m, core::Instant now) {
  const IntelSettings s = intel.snapshot();
  // Mail the cloud may not take at all, because of its feature, account or date, isn't held:
  // waiting would not help it.
  if (!s.cloud_connected || !s.cloud.allows(ai::AiFeature::waitingOn, m.accountID, m.date)) return false;
  // The wait ends at the retry time itself: with a retry 60 seconds ahead the message waits, and
  // at exactly that moment it no longer does.
  return s.key_rejected || (s.retry_time && now < *s.retry_time);
}

// Each message ends in results, in heldBack, or in neither, which leaves it to the rules later in
// the same cycle. The coroutine holds batch and own by reference, so the caller must keep both
// until it finishes; intel comes by value and lives in the coroutine's frame.
asio::awaitable<ModelPassResult> model_pass(std::shared_ptr<Intel> intel,
                                            const std::vector<std::pair<store::Message, bool>>& batch,
                                            const std::set<std::string>& own, core::Instant now) {
  constexpr ai::AiFeature feature = ai::AiFeature::waitingOn;
  ModelPassResult out;
  for (const auto& entry : batch) {
    const store::Message& m = entry.first;
    const std::string text = own_text_of(m);
    if (!cues_leave_open(m, text, own, entry.second)) continue;
    if (!intel->local_engine_on() && waits_for_cloud(*intel, m, now)) {
      out.heldBack.insert(m.id);
      continue;
    }
    // Tested anew for each message, so a user job that starts during the pass keeps the remaining
    // messages from the model. They aren't held back.
    if (!engine_available(*intel, feature, m.accountID, m.date) || intel->user_jobs() != 0) continue;
    // The engine choice reads the password store and may screen the conversation: blocking work.
    auto choose = [&]() -> std::optional<ai::AiEngine> {
      auto engine = engine_for(intel, feature, m.accountID, m.date);
      if (!engine) return std::nullopt;
      return engine_for_thread(*intel, std::move(*engine), m.threadID);
    };
    std::optional<ai::AiEngine> engine = co_await in_store(choose);
    if (!engine) continue;
    std::string system = reply_expectation_system_text(reply_expectation_sender_name(m));
    std::string user = reply_expectation_user_text(m, text);
    std::string name(reply_expectation_schema_name);
    core::json::Value schema = reply_expectation_schema();
    // An unreadable reply gives no value rather than false, so it can't be stored as a judgement
    // that nothing was asked.
    ai::ReplyReader<bool> reader = [](std::string_view reply) -> std::optional<bool> {
      auto value = ai::extract_json_object(reply);
      if (!value) return std::nullopt;
      return parse_reply_expectation(*value);
    };
    auto request = ai::structured_request<bool>(*engine, std::move(system), std::move(user), std::move(name),
                                                std::move(schema), std::move(reader));
    std::expected<bool, ai::AiError> answer = co_await std::move(request);
    if (answer) {
      out.results.push_back({m.id, *answer, "model"});
      continue;
    }
    // The break leaves the later messages out of both lists. With four messages and a provider
    // error on the third, two have verdicts, the third is held and the fourth goes to the rules.
    // After the other kinds of error the loop goes on with the next message.
    const auto kind = answer.error().kind;
    if (kind == ai::AiError::Kind::provider || kind == ai::AiError::Kind::cancelled) {
      out.heldBack.insert(m.id);
      break;
    }
  }
  co_return out;
}

}  // namespace

// Reads all waiting rows first, then matches them in one find_replies call. ids and watched are
// filled side by side, so index i means the same message in both; a row that is skipped must be
// left out of both.
store::StoreResult<std::vector<std::pair<std::string, std::int64_t>>> record_replies(store::Store& st,
                                                                                     core::Instant since) {
  return st.write([&](store::Connection& c) -> store::StoreResult<std::vector<std::pair<std::string, std::int64_t>>> {
    auto q = steps::cached(c, waiting_sent_sql, since.to_ms());
    if (!q) return std::unexpected(std::move(q.error()));
    std::vector<std::string> ids;
    std::vector<store::WatchedSent> watched;
    for (;;) {
      auto more = steps::step(*q);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto id = q->column_text(0);
      auto message_id = q->column_optional_text(1);
      auto thread = q->column_optional_text(2);
      auto subject = q->column_optional_text(3);
      auto date = q->column_int64(4);
      auto to = q->column_optional_text(5);
      auto cc = q->column_optional_text(6);
      if (!id) return steps::fail(std::move(id.error()));
      if (!message_id) return steps::fail(std::move(message_id.error()));
      if (!thread) return steps::fail(std::move(thread.error()));
      if (!subject) return steps::fail(std::move(subject.error()));
      if (!date) return steps::fail(std::move(date.error()));
      auto at = core::instant_from_ms(*date);
      if (!at) continue;  // a time no date can hold never had an answer in range
      store::WatchedSent w;
      w.subject = subject->value_or("");
      if (to) append_addresses(w.recipients, *to);
      if (cc) append_addresses(w.recipients, *cc);
      w.messageID = std::move(*message_id);
      w.threadID = std::move(*thread);
      w.date = *at;
      ids.push_back(std::move(*id));
      watched.push_back(std::move(w));
    }
    // Ends the read before the same connection updates the rows it came from.
    q->reset();
    std::vector<std::pair<std::string, std::int64_t>> answered;
    if (watched.empty()) return answered;
    auto own = store::own_addresses(c);
    if (!own) return std::unexpected(std::move(own.error()));
    auto replies = store::find_replies(c, watched, *own);
    if (!replies) return std::unexpected(std::move(replies.error()));
    // The answers come in the order of watched, with an empty entry where no reply was found.
    for (std::size_t i = 0; i < ids.size() && i < replies->size(); ++i) {
      if (!(*replies)[i]) continue;
      const std::int64_t at = (*replies)[i]->date.to_ms();
      if (auto r = steps::run_cached(c, "UPDATE message SET repliedAt = ? WHERE id = ?", at, ids[i]); !r)
        return std::unexpected(std::move(r.error()));
      answered.emplace_back(ids[i], at);
    }
    return answered;
  });
}

ReplyExpectationModel reply_expectation_model(std::shared_ptr<Intel> intel) {
  if (!intel) return {};
  // The lambda isn't a coroutine itself. It hands intel by value to model_pass, whose frame then
  // has its own share, so the pass doesn't depend on the lambda living on.
  return [intel = std::move(intel)](const std::vector<std::pair<store::Message, bool>>& batch,
                                    const std::set<std::string>& own, core::Instant now) {
    return model_pass(intel, batch, own, now);
  };
}

bool rule_text_expects_reply(std::string_view own_text) {
  const std::string without_closers = intel::strip_polite_closers(own_text);
  const std::string lower = core::to_lower(without_closers);
  const std::string text = intel::replace_web_links(lower, " ");
  if (text.find('?') != std::string::npos) return true;
  for (const auto phrase : asking_phrases)
    if (text.find(phrase) != std::string::npos) return true;
  for (const auto phrase : request_phrases)
    if (text.find(phrase) != std::string::npos) return true;
  return false;
}

std::string reply_expectation_sender_name(const store::Message& message) {
  if (!message.fromName.empty()) return message.fromName;
  return user_name_from_env().value_or("");
}

std::string reply_expectation_system_text(std::string_view sender_name) {
  return "You read an email " + std::string(sender_name) +
         " sent and say whether its recipients are expected to answer. Judge only what the email asks of them. "
         "When the writer says what they will do themselves, thanks someone, agrees, gives an update or shares "
         "information, nothing is asked of them.";
}

std::string reply_expectation_user_text(const store::Message& message, std::string_view own_text) {
  std::string to;
  for (const auto& r : recipients_of(message)) {
    if (!to.empty()) to += ", ";
    to += r.name.empty() ? r.address : r.name;
  }
  std::string text = intel::strip_polite_closers(own_text);
  // The limit counts characters while resize takes bytes, so the length is converted first; a cut
  // at byte 2000 could split a multi-byte character. Closers are already gone by now and don't use
  // up the limit.
  text.resize(core::byte_len_of_chars(text, reply_model_text_chars));
  return "To: " + to + "\nSubject: " + message.subject + "\n\n" + text;
}

// The two property names are the ones parse_reply_expectation looks up, and both are required
// because it refuses an answer that lacks either.
core::json::Value reply_expectation_schema() {
  auto property = [](std::string_view description) {
    return jv::object({{"description", jv::text(description)}, {"type", jv::text("boolean")}});
  };
  return jv::object(
      {{"additionalProperties", jv::boolean(false)},
       {"properties",
        jv::object({{"asksQuestion", property("The email asks the recipients a question they are expected to answer. "
                                              "Rhetorical questions and offers like 'let me know if you have "
                                              "questions' are not.")},
                    {"requestsSomething",
                     property("The email asks the recipients to do, send, review, confirm or decide something. What "
                              "the writer says they will do themselves, thanks, updates and announcements are not "
                              "requests.")}})},
       {"required", jv::array({jv::text("asksQuestion"), jv::text("requestsSomething")})},
       {"type", jv::text("object")}});
}

std::optional<bool> parse_reply_expectation(const core::json::Value& value) {
  if (value.kind != core::json::Kind::object) return std::nullopt;
  const auto* asks = jv::get(value, "asksQuestion");
  const auto* requests = jv::get(value, "requestsSomething");
  // A value of another type, such as "yes", or a missing member makes the whole answer unreadable,
  // even if the other member is true.
  if (!jv::is(asks, core::json::Kind::boolean) || !jv::is(requests, core::json::Kind::boolean)) return std::nullopt;
  return asks->boolean || requests->boolean;
}

asio::awaitable<ReplyCycleReport> reply_expectation_cycle(const std::shared_ptr<store::Store>& st,
                                                          const std::shared_ptr<ReplyExpectationState>& state,
                                                          const ReplyExpectationModel& model,
                                                          const std::function<void(AppEvent)>& send) {
  ReplyCycleReport report;
  const core::Instant now = st->wall_now();
  const std::int64_t window = static_cast<std::int64_t>(st->waiting_on_days()) * 86'400;
  // Without an earlier cycle the span from last to now is empty, so no message can count as having
  // crossed a limit.
  const core::Instant last = state->lastCycle.value_or(now);
  const core::Instant since = minus_seconds(now, reply_horizon_seconds);

  auto crossing = [&] {
    auto crossed = st->read([&](store::Connection& c) {
      return store::expects_reply_in_windows(c, last, now, std::chrono::seconds(window),
                                             std::chrono::seconds(reply_horizon_seconds));
    });
    return crossed && *crossed;
  };
  report.crossed = co_await in_store(crossing);
  // The time taken at the start is kept, not the time the work ends, so the next span begins where
  // this one stopped and no crossing falls between them.
  state->lastCycle = now;
  // A hold lasts for one cycle: the model gets another try at these messages, or the rules take
  // them if there is no model now.
  state->heldBack.clear();
  bool stored_true = false;

  if (model) {
    auto read_batch = [&] {
      auto batch = store::sent_messages_to_classify(*st, since, state->setAside);
      std::pair<std::vector<std::pair<store::Message, bool>>, std::set<std::string>> out;
      if (batch && !batch->empty()) {
        out.first = std::move(*batch);
        out.second = own_addresses_or_none(*st);
      }
      return out;
    };
    // Both values stay in this coroutine's frame while the model, which takes them by reference,
    // is awaited.
    auto [batch, own] = co_await in_store(read_batch);
    if (!batch.empty()) {
      ModelPassResult judged = co_await model(batch, own, now);
      state->heldBack.insert(judged.heldBack.begin(), judged.heldBack.end());
      auto keep = [&] { return store_verdicts(*st, judged.results, *state, report); };
      stored_true = co_await in_store(keep) || stored_true;
    }
  }

  auto rules = [&] {
    // Built after the model's part, so it also covers messages whose model verdicts have just
    // failed to be stored.
    std::set<std::string> leave_out = state->setAside;
    leave_out.insert(state->heldBack.begin(), state->heldBack.end());
    auto batch = store::sent_messages_to_classify(*st, since, leave_out);
    if (!batch || batch->empty()) return false;
    const auto own = own_addresses_or_none(*st);
    return store_verdicts(*st, judge_by_rules(*batch, own), *state, report);
  };
  // The await stands on the left of || on purpose: the other way round, a true verdict from the
  // model would skip the rules altogether.
  stored_true = co_await in_store(rules) || stored_true;

  // Runs after both rounds of verdicts, so a message judged a moment ago can have its answer
  // recorded in this same cycle.
  auto replies = [&] {
    auto answered = record_replies(*st, since);
    if (answered) report.replied = std::move(*answered);
    return 0;
  };
  co_await in_store(replies);

  // Stored verdicts that are all false don't count here, since they put nothing on the waiting
  // list.
  if (stored_true || !report.replied.empty() || report.crossed) {
    auto accounts = [&] {
      auto all = store::accounts(*st);
      std::vector<std::string> ids;
      if (all)
        for (auto& a : *all) ids.push_back(std::move(a.id));
      return ids;
    };
    const auto ids = co_await in_store(accounts);
    // Every account is announced, not just those whose messages changed.
    for (const auto& id : ids) send(AppEvent{event::MailboxChanged{id}});
    report.announced = true;
  }
  co_return report;
}

asio::awaitable<void> reply_expectation_job(ReplyExpectationParts parts,
                                            std::shared_ptr<runtime::BroadcastReceiver<AppEvent>> receiver) {
  using namespace asio::experimental::awaitable_operators;
  auto state = std::make_shared<ReplyExpectationState>();
  // Set before the first cycle, so time that passed before the job started isn't searched for
  // crossings.
  state->lastCycle = parts.store->wall_now();
  for (;;) {
    (void)co_await reply_expectation_cycle(parts.store, state, parts.model, parts.send);
    // Wait for the minute, or for an event that may change what waits for an answer; other
    // events are dropped while the minute keeps running.
    const runtime::Instant deadline = parts.clock->now() + reply_cycle_wait;
    bool settle = false;
    for (;;) {
      // Events already queued are taken first; the timer is only armed once the queue is empty.
      std::optional<runtime::BroadcastReceiver<AppEvent>::Result> got = receiver->try_receive();
      if (!got) {
        auto waited = co_await (receiver->receive() || runtime::sleep_until(*parts.clock, deadline));
        if (waited.index() == 1) break;  // the minute passed
        got = std::move(std::get<0>(waited));
      }
      if (std::holds_alternative<runtime::Closed>(*got)) co_return;
      // Lagged means that events were lost, and one of them may have been a waking one, so it
      // counts as such. It has to be tested first, because std::get would throw on it.
      if (std::holds_alternative<runtime::Lagged>(*got) || wakes_job(std::get<AppEvent>(*got))) {
        settle = true;
        break;
      }
    }
    // A burst of events thus leads to one cycle. The cycle's own mailboxChanged wakes the job as
    // well; the cycle that follows announces nothing if it finds nothing new, and that ends the
    // chain.
    if (settle) {
      (void)co_await runtime::sleep_for(*parts.clock, reply_settle_delay);
      for (;;) {
        auto queued = receiver->try_receive();
        if (!queued) break;
        if (std::holds_alternative<runtime::Closed>(*queued)) co_return;
      }
    }
  }
}

runtime::TaskHandle start_reply_expectation(const std::shared_ptr<ApiCore>& core, ReplyExpectationModel model) {
  if (!core->opened || !core->opened->store || !core->clock) return {};
  // Comes after the checks above, so a call made before the store is open doesn't use up the one
  // start.
  if (jobs_state(core)->started.exchange(true)) return {};
  // Subscribed before the job is spawned, so events sent before its first wait are queued for it.
  auto receiver = std::make_shared<runtime::BroadcastReceiver<AppEvent>>(core->subscribe_events());
  // The job keeps the store and the clock alive but not the ApiCore; once that is gone, its events
  // are dropped.
  std::weak_ptr<ApiCore> weak = core;
  ReplyExpectationParts parts{core->opened->store,
                              [weak](AppEvent e) {
                                if (auto c = weak.lock()) c->send_event(std::move(e));
                              },
                              core->clock, std::move(model)};
  auto executor = core->opened->engine->core()->executor();
  return runtime::spawn(executor, [parts = std::move(parts), receiver]() {
    return reply_expectation_job(parts, receiver);
  });
}

}  // namespace qm::api
