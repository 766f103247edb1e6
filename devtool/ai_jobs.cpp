// qm-dev ai today|draft: the model jobs from outside. `today` prints the Today sections and
// trips that build_trips makes from a data folder's store at a given time; `draft` streams a
// reply draft from a model server on this computer and prints each aiDraft event as one JSON
// line (with --cancel-after N the job is cancelled after its N-th event, as "ai.cancelDraft"
// would, and the user-job count left over is printed last).
#include <atomic>
#include <iostream>
#include <mutex>

#include "api/records/app_views.hpp"
#include "api/today_sections.hpp"
#include "core/json_record.hpp"
#include "core/json_writer.hpp"
#include "devtool/registry.hpp"
#include "devtool/store_support.hpp"
#include "intel/ai/generator.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace qm::dev {
namespace {

namespace ai = intel::ai;

int today(std::span<const std::string> args) {
  const std::string data = option(args, "--data");
  const std::string ms = option(args, "--now");
  if (data.empty() || ms.empty()) return usage_error("ai today needs --data DIR and --now MS");
  std::int64_t now_ms = 0;
  try {
    now_ms = std::stoll(ms);
  } catch (...) {
    return usage_error("--now takes milliseconds since 1970");
  }
  auto now = core::instant_from_ms(now_ms);
  if (!now) return usage_error(now.error());
  auto store = open_existing_store(data);
  if (!store) return 1;
  auto parts = api::build_trips(*store, *now, std::nullopt);
  if (!parts) {
    std::cerr << parts.error() << "\n";
    return 1;
  }
  std::cout << core::json::write_json(parts->first) << "\n" << core::json::write_json(parts->second) << "\n";
  return 0;
}

std::string event_json(const ai::DraftEvent& e) {
  std::string out = "{\"requestId\":";
  core::json::append_string(out, e.requestId);
  out += ",\"subject\":";
  core::json::append_string(out, e.subject);
  out += ",\"body\":";
  core::json::append_string(out, e.body);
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
  std::mutex mu;
  std::size_t sent = 0;
  std::atomic<int> user_jobs{1};
  std::atomic<bool> ended{false};
  auto end_once = [&] {
    if (!ended.exchange(true)) --user_jobs;
  };
  runtime::TaskHandle handle;
  ai::DraftEventSink sink = [&](ai::DraftEvent e) {
    std::lock_guard lock(mu);
    std::cout << event_json(e) << "\n" << std::flush;
    if (cancel_after && ++sent == cancel_after) {
      end_once();
      handle.cancel();
    }
  };
  {
    std::lock_guard lock(mu);
    handle = runtime::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
      co_await ai::run_reply_draft("dev", engine, request, sink, end_once);
    });
  }
  handle.wait_finished(std::chrono::minutes(10));
  std::cout << "{\"userJobs\":" << user_jobs.load() << "}\n";
  return 0;
}

const Register today_command{"ai today", "ai today --data DIR --now MS", today};
const Register draft_command{
    "ai draft",
    "ai draft --local ADDRESS [--model M] --instruction TEXT [--writer NAME] [--instructions TEXT] [--no-sign-off] "
    "[--cancel-after N]",
    draft};

}  // namespace
}  // namespace qm::dev
