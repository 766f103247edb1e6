// qm-dev jobs detection-scan --data DIR [--now RFC3339]: the detection housekeeping job's start
// deletes and one scan over a data folder's mail store, printed as one JSON object
// {"examined": n, "changedAccounts": [...]} (or {"error": text} when the scan failed).
// qm-dev jobs reply-expectation --data DIR [--now RFC3339]: one cycle of the reply-expectation
// job (rules only: the model's part comes with the intelligence state), printed as one JSON
// object: the messages judged with value and source, the repliedAt times recorded, whether a
// waiting message crossed its threshold and whether the cycle announced mailboxChanged.
#include <iostream>
#include <set>

#include "api/detection/detection_jobs.hpp"
#include "api/detection/reply_expectation.hpp"
#include "core/json_writer.hpp"
#include "core/time.hpp"
#include "devtool/registry.hpp"
#include "devtool/store_support.hpp"
#include "runtime/runtime.hpp"

namespace qm::dev {
namespace {

namespace json = core::json;

constexpr std::string_view scan_usage =
    "jobs detection-scan --data DIR [--now RFC3339]  the start deletes and one detection scan, as JSON";
constexpr std::string_view expectation_usage =
    "jobs reply-expectation --data DIR [--now RFC3339]  one reply-expectation cycle (rules), as JSON";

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

int cmd_expectation(std::span<const std::string> args) {
  int status = 0;
  auto store = open_at(args, expectation_usage, status);
  if (!store) return status;
  runtime::Runtime rt(1);
  auto state = std::make_shared<api::ReplyExpectationState>();
  const api::ReplyExpectationModel rules_only;
  const std::function<void(api::AppEvent)> drop = [](api::AppEvent) {};
  auto report = runtime::block_on(rt.executor(), api::reply_expectation_cycle(store, state, rules_only, drop));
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
