// qm-dev jobs detection-scan --data DIR [--now RFC3339]: the detection housekeeping job's start
// deletes and one scan over a data folder's mail store, printed as one JSON object
// {"examined": n, "changedAccounts": [...]} (or {"error": text} when the scan failed).
// qm-dev jobs reply-expectation --data DIR [--now RFC3339] [--model-server URL]: one cycle of the
// reply-expectation job, printed as one JSON object: the messages judged with value and source,
// the repliedAt times recorded, whether a waiting message crossed its threshold and whether the
// cycle announced mailboxChanged. Without --model-server the rules judge every message; with it
// the cycle runs as the program runs it with its intelligence state: the data folder's
// "intelligence.json" read, the model server at URL (as the test build's "--dev-ai-server" sets
// it) probed first, and mail the rules leave open asked of it through the real model pass.
// Keys live in memory only, so no cloud provider is reached.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>

#include "api/api_core.hpp"
#include "api/detection/detection_jobs.hpp"
#include "api/detection/reply_expectation.hpp"
#include "api/intel/intel.hpp"
#include "api/intelligence/intelligence_view.hpp"
#include "core/json_writer.hpp"
#include "core/test_mode.hpp"
#include "core/time.hpp"
#include "devtool/registry.hpp"
#include "devtool/store_support.hpp"
#include "runtime/runtime.hpp"
#include "sync/secret_store.hpp"

namespace qm::dev {
namespace {

namespace json = core::json;

constexpr std::string_view scan_usage =
    "jobs detection-scan --data DIR [--now RFC3339]  the start deletes and one detection scan, as JSON";
constexpr std::string_view expectation_usage =
    "jobs reply-expectation --data DIR [--now RFC3339] [--model-server URL]  one reply-expectation cycle (the rules, "
    "or the model server at URL first), as JSON";

std::shared_ptr<store::Store> open_at(std::span<const std::string> args, std::string_view usage, int& status) {
  const std::string data = option(args, "--data");
  if (data.empty()) {
    status = usage_error(usage);
    return nullptr;
  }
  auto now = now_option(args);
  if (!now) {
    status = usage_error("--now: " + now.error());
    return nullptr;
  }
  auto store = open_existing_store(data);
  if (!store) {
    status = 1;
    return nullptr;
  }
  store->set_wall_clock([at = *now] { return at; });
  return store;
}

int cmd_scan(std::span<const std::string> args) {
  int status = 0;
  auto store = open_at(args, scan_usage, status);
  if (!store) return status;
  (void)api::delete_old_detections(*store, store->wall_now());
  std::set<std::string> skip;
  auto outcome = api::detection_scan(*store, skip, store->wall_now(), core::local_zone());
  std::string out;
  if (!outcome) {
    out = "{\"error\":";
    json::append_string(out, outcome.error().text());
    out += "}";
    std::cout << out << "\n";
    return 1;
  }
  out = "{\"examined\":" + std::to_string(outcome->examined) + ",\"changedAccounts\":[";
  bool first = true;
  for (const auto& id : outcome->changed) {
    if (!first) out += ",";
    first = false;
    json::append_string(out, id);
  }
  out += "]}";
  std::cout << out << "\n";
  return 0;
}

std::optional<std::string> env(std::string_view name) {
  if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
  return std::nullopt;
}

// One cycle with the model pass of the intelligence state over an ApiCore on `data`, the model
// server at `server`.
std::optional<api::ReplyCycleReport> model_cycle(const std::string& data, const std::string& server,
                                                 std::span<const std::string> args, int& status) {
  auto now = now_option(args);
  if (!now) {
    status = usage_error("--now: " + now.error());
    return std::nullopt;
  }
  const std::filesystem::path folder(data);
  if (!has_store_file(data)) {
    status = 1;
    return std::nullopt;
  }
  // This tool is a test build's: the model server counts as the shell's "--dev-ai-server".
  auto test_mode = core::make_test_only(env, api::app_id, true, std::filesystem::temp_directory_path(), ::getpid());
  api::OpenOptions options;
  options.secrets = std::make_shared<sync::MemorySecrets>();
  runtime::Runtime rt(2);
  options.executor = rt.executor();
  auto core = api::ApiCore::open(std::move(test_mode), folder, folder / "Downloads", nullptr, api::SyncSettings{},
                                 std::move(options));
  if (!core) {
    std::cerr << "qm-dev: " << core.error() << "\n";
    status = 3;
    return std::nullopt;
  }
  auto store = (*core)->opened->store;
  store->set_wall_clock([at = *now] { return at; });
  (*core)->dev_overrides.values.ai_server = server;
  auto intel = runtime::block_on(rt.executor(), (*core)->intel());
  if (!intel) {
    std::cerr << "qm-dev: " << intel.error().message << "\n";
    status = 1;
    return std::nullopt;
  }
  // The job relies on the runner's probe to know the server answers; here the cycle probes once.
  runtime::block_on(rt.executor(), api::probe_local_server(*intel, true));
  auto state = std::make_shared<api::ReplyExpectationState>();
  const api::ReplyExpectationModel model = api::reply_expectation_model(*intel);
  const std::function<void(api::AppEvent)> drop = [](api::AppEvent) {};
  auto report = runtime::block_on(rt.executor(), api::reply_expectation_cycle(store, state, model, drop));
  (*intel)->flush();
  return report;
}

int cmd_expectation(std::span<const std::string> args) {
  int status = 0;
  api::ReplyCycleReport report;
  if (const std::string server = option(args, "--model-server"); !server.empty()) {
    const std::string data = option(args, "--data");
    if (data.empty()) return usage_error(expectation_usage);
    auto done = model_cycle(data, server, args, status);
    if (!done) return status;
    report = std::move(*done);
  } else {
    auto store = open_at(args, expectation_usage, status);
    if (!store) return status;
    runtime::Runtime rt(1);
    auto state = std::make_shared<api::ReplyExpectationState>();
    const api::ReplyExpectationModel rules_only;
    const std::function<void(api::AppEvent)> drop = [](api::AppEvent) {};
    report = runtime::block_on(rt.executor(), api::reply_expectation_cycle(store, state, rules_only, drop));
  }
  std::string out = "{\"judged\":[";
  bool first = true;
  for (const auto& v : report.judged) {
    out += first ? "" : ",";
    first = false;
    out += "{\"id\":";
    json::append_string(out, v.messageId);
    out += ",\"expectsReply\":";
    out += v.expectsReply ? "true" : "false";
    out += ",\"source\":";
    json::append_string(out, v.source);
    out += "}";
  }
  out += "],\"replied\":[";
  first = true;
  for (const auto& [id, at] : report.replied) {
    out += first ? "" : ",";
    first = false;
    out += "{\"id\":";
    json::append_string(out, id);
    out += ",\"repliedAtMs\":" + std::to_string(at) + "}";
  }
  out += "],\"crossed\":";
  out += report.crossed ? "true" : "false";
  out += ",\"announced\":";
  out += report.announced ? "true" : "false";
  out += "}";
  std::cout << out << "\n";
  return 0;
}

const Register scan_command("jobs detection-scan", scan_usage, cmd_scan);
const Register expectation_command("jobs reply-expectation", expectation_usage, cmd_expectation);

}  // namespace
}  // namespace qm::dev
