// qm-dev ai today|draft: the model jobs from outside. `today` prints the Today sections and
// trips that build_trips makes from a data folder's store at a given time; `draft` streams a
// reply draft from a model server on this computer and prints each aiDraft event as one JSON
// line (with --cancel-after N the job is cancelled after its N-th event, as "ai.cancelDraft"
// would, and the user-job count left over is printed last). `prompt` prints the insights job's
// texts for a stored conversation, and `run` runs that job against a model server on this
// computer and prints its insights or its error.
#include <atomic>
#include <iostream>
#include <mutex>

#include "api/intelligence/engine_choice.hpp"
#include "records/app_views.hpp"
#include "api/today_sections.hpp"
#include "core/json_record.hpp"
#include "core/json_writer.hpp"
#include "devtool/registry.hpp"
#include "devtool/store_support.hpp"
#include "intel/ai/generator.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "store/mail/thread_view.hpp"

namespace qm::dev {
namespace {

namespace ai = intel::ai;

// Both options are required. The time comes from the caller and not from the clock, so the same
// store and the same --now ask for the same moment on every run. Bad usage returns through
// usage_error, and a failure to open or read the store returns 1.
int today(std::span<const std::string> args) {
  const std::string data = option(args, "--data");
  const std::string ms = option(args, "--now");
  if (data.empty() || ms.empty()) return usage_error("ai today needs --data DIR and --now MS");
  std::int64_t now_ms = 0;
  try {
    // stoll throws both for text with no leading number and for one too large for 64 bits, so the
    // one catch-all turns either into the same usage message.
    now_ms = std::stoll(ms);
  } catch (...) {
    return usage_error("--now takes milliseconds since 1970");
  }
  // A number that parsed can still be refused as an instant, which is why there is a second check
  // with its own message.
  auto now = core::instant_from_ms(now_ms);
  if (!now) return usage_error(now.error());
  auto store = open_existing_store(data);
  if (!store) return 1;
  auto parts = api::build_trips(*store, *now, std::nullopt);
  if (!parts) {
    std::cerr << parts.error() << "\n";
    return 1;
  }
  // The pair goes out as two lines of JSON, the first member before the second, so a reader can
  // split the output at the newline.
  std::cout << core::json::write_json(parts->first) << "\n" << core::json::write_json(parts->second) << "\n";
  return 0;
}

// The object is put together by hand with a fixed key order. No quotes are added around the values
// here, so append_string has to supply them along with the escaping.
std::string event_json(const ai::DraftEvent& e) {
  std::string out = "{\"requestId\":";
  core::json::append_string(out, e.requestId);
  out += ",\"subject\":";
  core::json::append_string(out, e.subject);
  out += ",\"body\":";
  core::json::append_string(out, e.body);
  // Either literal also opens the "error" key, so exactly one value, the text or null, must follow
  // it.
  out += e.finished ? ",\"finished\":true,\"error\":" : ",\"finished\":false,\"error\":";
  if (e.error)
    core::json::append_string(out, *e.error);
  else
    out += "null";
  return out + "}";
}

int draft(std::span<const std::string> args) {
  const std::string address = option(args, "--local");
  const std::string instruction = option(args, "--instruction");
  if (address.empty() || instruction.empty())
    return usage_error("ai draft needs --local ADDRESS and --instruction TEXT");
  // Zero means the job is never cancelled from here.
  std::size_t cancel_after = 0;
  if (const auto n = option(args, "--cancel-after"); !n.empty()) cancel_after = std::stoul(n);
  auto client = ai::make_local_server_client(address, option(args, "--model"), ai::shared_http_transport());
  if (!client) {
    std::cerr << client.error().user_message() << "\n";
    return 1;
  }
  ai::PromptContext context;
  context.now = core::now();
  context.zone = core::local_zone();
  ai::AiEngine engine{option(args, "--instructions"), context, ai::LocalEngine{*client}};
  ai::ReplyDraftRequest request{instruction, option(args, "--writer"), std::nullopt, !has_flag(args, "--no-sign-off")};

  runtime::Runtime rt(2);
  // Guards the output, the event count and the handle, which the sink uses from the job's side
  // while this function is still setting up.
  std::mutex mu;
  std::size_t sent = 0;
  // Starts at one for this single draft, so the closing line shows 0 when the job was given back
  // properly.
  std::atomic<int> user_jobs{1};
  std::atomic<bool> ended{false};
  // Both the cancelling sink and run_reply_draft hold this function. exchange returns the earlier
  // value, so only the first call lowers the count and a second cannot take it to -1.
  auto end_once = [&] {
    if (!ended.exchange(true)) --user_jobs;
  };
  runtime::TaskHandle handle;
  ai::DraftEventSink sink = [&](ai::DraftEvent e) {
    std::lock_guard lock(mu);
    std::cout << event_json(e) << "\n" << std::flush;
    // Events are counted only when a limit was given. With --cancel-after 2 the first event makes
    // sent 1, the second makes it 2 and cancels, and a later one makes it 3, which no longer
    // matches, so cancel is called once.
    if (cancel_after && ++sent == cancel_after) {
      end_once();
      handle.cancel();
    }
  };
  {
    // The job may send its first event before spawn has returned. Holding the lock over the
    // assignment makes the sink wait until handle is set, so it cannot cancel an empty one. The
    // block ends before the wait below, or the sink would stay blocked during it.
    std::lock_guard lock(mu);
    handle = runtime::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
      co_await ai::run_reply_draft("dev", engine, request, sink, end_once);
    });
  }
  // The count is read only after this wait, because a job still running may not have called
  // end_once yet.
  handle.wait_finished(std::chrono::minutes(10));
  std::cout << "{\"userJobs\":" << user_jobs.load() << "}\n";
  return 0;
}

// The conversation's insights job: its local engine (the address given, or the default) and
// the conversation as the job takes it; nothing after printing why.
struct InsightsJob {
  ai::AiEngine engine;
  ai::PromptThread thread;
  std::string writer;
};
// Shared by prompt and run; name only fills in the usage message. The checks go from cheap to
// costly: options, then the client, then the store.
std::optional<InsightsJob> insights_job(std::span<const std::string> args, std::string_view name) {
  const std::string data = option(args, "--data");
  const std::string thread_id = option(args, "--thread");
  if (data.empty() || thread_id.empty()) {
    usage_error(std::string(name) + " needs --data DIR and --thread ID");
    return std::nullopt;
  }
  std::string address = option(args, "--local");
  if (address.empty()) address = "http://127.0.0.1:11434/v1";
  auto client = ai::make_local_server_client(address, option(args, "--model"), ai::shared_http_transport());
  if (!client) {
    std::cerr << client.error().user_message() << "\n";
    return std::nullopt;
  }
  auto store = open_existing_store(data);
  if (!store) return std::nullopt;
  // The result has two layers: the outer one fails when the read fails, the inner one is empty
  // when no conversation has this ID. Both must be checked before the double dereference below.
  auto thread = store::thread_messages(*store, thread_id);
  if (!thread) {
    std::cerr << thread.error().text() << "\n";
    return std::nullopt;
  }
  if (!*thread) {
    std::cerr << "no such conversation\n";
    return std::nullopt;
  }
  ai::PromptContext context;
  // Unlike today, this takes the computer's clock and zone, so the job's context differs from run
  // to run.
  context.now = core::now();
  context.zone = core::local_zone();
  return InsightsJob{ai::AiEngine{option(args, "--instructions"), context, ai::LocalEngine{*client}},
                     ai::PromptThread{(*thread)->subject, api::prompt_messages_from((*thread)->messages)},
                     option(args, "--writer")};
}

int prompt(std::span<const std::string> args) {
  auto job = insights_job(args, "ai prompt");
  if (!job) return 1;
  // Only builds the texts, so no runtime is started here.
  const ai::JobTexts texts = ai::thread_insights_texts(job->engine, job->thread, job->writer);
  std::string out = "{\"system\":";
  core::json::append_string(out, texts.system);
  out += ",\"user\":";
  core::json::append_string(out, texts.user);
  std::cout << out << "}\n";
  return 0;
}

int run(std::span<const std::string> args) {
  auto job = insights_job(args, "ai run");
  if (!job) return 1;
  runtime::Runtime rt(2);
  // block_on returns once the job has finished, so job outlives the coroutine that was given its
  // parts.
  auto result = runtime::block_on(rt.executor(), ai::write_thread_insights(job->engine, job->thread, job->writer));
  if (!result) {
    std::cerr << result.error().user_message() << "\n";
    return 1;
  }
  std::string out = "{\"bullets\":[";
  for (std::size_t i = 0; i < result->bullets.size(); ++i) {
    // The comma goes before every item but the first: two bullets a and b give ["a","b"], and an
    // empty list gives [].
    if (i) out += ",";
    core::json::append_string(out, result->bullets[i]);
  }
  out += "],\"oneLine\":";
  core::json::append_string(out, result->oneLine);
  out += ",\"replies\":[";
  for (std::size_t i = 0; i < result->replies.size(); ++i) {
    if (i) out += ",";
    core::json::append_string(out, result->replies[i]);
  }
  // Nothing reaches standard output until the whole object is built, so a failed job leaves only
  // its message on standard error.
  std::cout << out << "]}\n";
  return 0;
}

// Ties the command's words and help text to its function. The help text is written by hand, so a
// new option has to be added here as well.
const Register today_command{"ai today", "ai today --data DIR --now MS", today};
const Register draft_command{
    "ai draft",
    "ai draft --local ADDRESS [--model M] --instruction TEXT [--writer NAME] [--instructions TEXT] [--no-sign-off] "
    "[--cancel-after N]",
    draft};
const Register prompt_command{"ai prompt",
                              "ai prompt --data DIR --thread ID [--writer NAME] [--instructions TEXT]   prints the "
                              "insights job's texts",
                              prompt};
const Register run_command{"ai run",
                           "ai run --data DIR --thread ID [--local ADDRESS] [--model M] [--writer NAME]   runs the "
                           "insights job and prints its insights",
                           run};

}  // namespace
}  // namespace qm::dev
