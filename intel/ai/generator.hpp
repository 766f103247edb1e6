#pragma once
// The model jobs: detected items of one email, a conversation's insights, the streamed reply
// draft, questions over the mailbox and the morning brief's lines. Each job builds its texts,
// asks its engine (which counts the use and reports the outcome) and reads the answer as
// untrusted text: every member is read defensively and every list is cut to its maximum.
// Nothing here touches the store or the ApiCore; the callers in api/ do.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.hpp"
#include "core/time.hpp"
#include "intel/ai/engine.hpp"
#include "intel/ai/prompts.hpp"
#include "intel/detection/detection_input.hpp"
#include "runtime/task.hpp"

namespace qm::intel::ai {

// The system and user texts of one job, as they are sent.
struct JobTexts {
  std::string system;
  std::string user;
};

// ---------------------------------------------------------------------------------------
// Detected items

// Model items converted per email, at most.
inline constexpr std::size_t max_detection_items = 5;
// Characters of the email's own text in the prompt, at most.
inline constexpr std::size_t detection_body_chars = 6000;

core::json::Value detections_schema();
// "Fri, 23 Oct 2026 at 09:05" in `zone`.
std::string detection_sent_date(core::Instant sent, const date::time_zone* zone);
JobTexts detection_texts(const detection::DetectionInput& input, const detection::DetectionText& text,
                         const PromptContext& context);

// The rule pass, then (only when it asks for a model) the model with the email's evidence.
// Nothing when the provider failed or the job was cancelled, so the message waits for a
// later pass; an outcome (possibly without items, needs-model cleared) when it was examined.
// A local model server that could not be reached counts as a failure too: an outage must not
// mark the message examined for good.
asio::awaitable<std::optional<detection::DetectionResult>> extract_detected_items(detection::DetectionInput input,
                                                                                   AiEngine engine);

// Whether `error` is one of the three failures of an unreachable local model server (no
// answer, too slow, unreachable): a failure of the moment, never a verdict on the mail.
bool is_local_outage(const AiEngine& engine, const AiError& error);

// ---------------------------------------------------------------------------------------
// Thread insights

struct InsightsReply {
  std::string oneLine;
  std::vector<std::string> bullets;
  std::string askOfMe;
  std::vector<std::string> replies;
  friend bool operator==(const InsightsReply&, const InsightsReply&) = default;
};

struct ThreadInsights {
  std::string oneLine;
  std::vector<std::string> bullets;  // at most 3
  std::vector<std::string> replies;  // none, 2 or 3
  friend bool operator==(const ThreadInsights&, const ThreadInsights&) = default;
};

core::json::Value thread_insights_schema();
JobTexts thread_insights_texts(const AiEngine& engine, const PromptThread& thread, std::string_view writer);
std::optional<InsightsReply> parse_thread_insights(const core::json::Value& value);
// The cleaning of an answer: replies dropped when the newest message is the user's, list
// markers, quotation pairs, distinct replies, the ask as a bullet, near-duplicate bullets.
// Each text of the insights (the one line, each bullet, each reply) is cut to this many
// characters: the schema asks for a sentence, and a model that writes pages would fill the
// store and the window with them.
inline constexpr std::size_t max_insight_text_chars = 400;
// The most bullets the near-duplicate removal keeps while it walks an answer (the ask
// included); the insights show the first three of them.
inline constexpr std::size_t max_kept_insight_entries = 32;
ThreadInsights clean_thread_insights(InsightsReply reply, const PromptThread& thread);

asio::awaitable<std::expected<ThreadInsights, AiError>> write_thread_insights(AiEngine engine, PromptThread thread,
                                                                              std::string writer);

// The insights job as a task of its own: `handle` cancels it or waits for its end; `result`
// holds the outcome once it ended by itself (nothing after a cancel).
struct GenerationTask {
  runtime::TaskHandle handle;
  std::shared_ptr<std::optional<std::expected<ThreadInsights, AiError>>> result;
  // Waits for the end and answers the outcome; nothing when the task was cancelled.
  asio::awaitable<std::optional<std::expected<ThreadInsights, AiError>>> join() const;
};
GenerationTask spawn_generation_task(asio::any_io_executor executor, AiEngine engine, PromptThread thread,
                                     std::string writer);

// ---------------------------------------------------------------------------------------
// Streamed reply drafts

struct ReplyDraftRequest {
  std::string instruction;
  std::string writer;
  std::optional<PromptThread> conversation;
  bool signsOff = false;
};

// One aiDraft event, as the api side sends it on the event channel.
struct DraftEvent {
  std::string requestId;
  std::string subject;
  std::string body;
  bool finished = false;
  std::optional<std::string> error;
  friend bool operator==(const DraftEvent&, const DraftEvent&) = default;
};
using DraftEventSink = std::function<void(DraftEvent)>;
// Called once when the job ends, after its last event, also when it was cancelled or
// aborted: the caller removes its own running-draft entry (by the token it stored) and, when
// it removed it, ends the user job.
using DraftJobEnd = std::function<void()>;

// Draft text read from one stream, at most; a model that never stops is cut off there.
inline constexpr std::size_t max_draft_bytes = 128 * 1024;
// The error of a draft cut off at that bound.
inline constexpr std::string_view draft_too_long_message =
    "The model's reply grew too long, so Quillmarch stopped it. Try a shorter request.";

std::string draft_first_name(std::string_view writer);
JobTexts reply_draft_texts(const AiEngine& engine, const ReplyDraftRequest& request);
// The body of the local server's streamed request.
core::json::Value local_draft_body(std::string_view system, std::string_view user, std::string_view model);

// The line handlers' result for one data line.
struct StreamStep {
  enum class Kind : std::uint8_t { pass, piece, stop, error };
  Kind kind = Kind::pass;
  std::string piece;             // piece: the text to append
  std::optional<AiError> error;  // error: the error or refusal
};
StreamStep parse_stream_chunk(std::string_view line, CloudProvider provider);
// A local line. An empty content ends the stream only once text has arrived (`has_text`) or
// when the chunk carries a finish reason; an opening chunk with empty content is passed over.
StreamStep on_local_stream_chunk(std::string_view line, bool has_text);

asio::awaitable<void> run_reply_draft(std::string request_id, AiEngine engine, ReplyDraftRequest request,
                                      DraftEventSink sink, DraftJobEnd on_end);

// ---------------------------------------------------------------------------------------
// Questions and the morning brief

struct AskEmail {
  std::string id;
  std::string subject;
  std::string sender;
  std::string text;
  std::uint64_t number = 0;
  core::Instant date;
  friend bool operator==(const AskEmail&, const AskEmail&) = default;
};

struct BriefLine {
  std::string text;
  std::vector<std::string> threadIDs;
  friend bool operator==(const BriefLine&, const BriefLine&) = default;
};

struct BriefItem {
  std::string id;
  std::string subject;
  std::string category;
  std::string snippet;
  std::string sender;
  std::optional<std::string> insight;
  core::Instant date;
  std::int64_t baseScore = 0;
  std::uint8_t kind = 0;
  std::array<bool, 4> excluded{};
  bool strong = false;
  bool weak = false;
};

inline constexpr std::size_t max_brief_lines = 5;
inline constexpr std::size_t max_brief_emails = 8;

std::string ask_system_prompt(std::string_view language);
std::string ask_prompt_text(std::string_view question, const std::vector<AskEmail>& emails,
                            const date::time_zone* zone, DateStyle style);
core::json::Value ask_answer_schema();
std::optional<CitedAnswer> parse_ask_answer(const core::json::Value& value);
asio::awaitable<std::expected<CitedAnswer, AiError>> run_ask(AiEngine engine, std::string question,
                                                             std::vector<AskEmail> emails);

// Removes every "[n]" / "[n, m]" citation with the white space before it, in one pass.
std::string remove_citations(std::string_view text);
std::vector<BriefLine> brief_lines_from_answer(const CitedAnswer& answer, const std::vector<AskEmail>& emails);
std::vector<AskEmail> select_upcoming_items(const std::vector<BriefItem>& items, core::Instant now,
                                            const date::time_zone* zone);

}  // namespace qm::intel::ai
