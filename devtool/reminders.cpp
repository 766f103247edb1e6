// qm-dev reminders run --data DIR [--now RFC3339]: one pass of the reply-reminder job over a
// data folder's mail store at the given time (the system's when absent): every due reminder
// is marked fired in one transaction, and the replyReminder event of each unanswered one is
// printed as one JSON line, in the order the job sends them.
#include <iostream>

#include "api/app_event.hpp"
#include "api/compose/reply_reminders.hpp"
#include "devtool/registry.hpp"
#include "devtool/store_support.hpp"

namespace qm::dev {
namespace {

constexpr std::string_view run_usage =
    "reminders run --data DIR [--now RFC3339]  runs one reply-reminder pass and prints its events as JSON lines";

int cmd_run(std::span<const std::string> args) {
  const std::string data = option(args, "--data");
  if (data.empty()) return usage_error(run_usage);
  auto now = now_option(args);
  if (!now) return usage_error("--now: " + now.error());
  auto store = open_existing_store(data);
  if (!store) return 1;
  store->set_wall_clock([at = *now] { return at; });
  api::compose::run_reminder_pass(*store, [](api::AppEvent e) { std::cout << api::to_json(e) << "\n"; });
  std::cout.flush();
  return 0;
}

const Register run_command("reminders run", run_usage, cmd_run);

}  // namespace
}  // namespace qm::dev
