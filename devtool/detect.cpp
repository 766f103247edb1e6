// qm-dev detect ...: detection from outside. The items of one message file as they would be
// stored, the date phrases of a text, a model's answer checked against a message, and the
// detection pass over a data folder's messages, timed.
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "api/detection/detection_pass.hpp"
#include "core/json_reader.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/time.hpp"
#include "devtool/registry.hpp"
#include "devtool/store_support.hpp"
#include "intel/detection/dates.hpp"
#include "intel/detection/detect_items.hpp"
#include "intel/detection/model_items.hpp"
#include "mime/header.hpp"
#include "mime/message.hpp"
#include "mime/parts.hpp"
#include "store/insights/detections.hpp"
#include "store/records/quoting_text.hpp"

namespace qm::dev {
namespace {

using nlohmann::ordered_json;
namespace detection = intel::detection;

void print_json(const ordered_json& j) {
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8. The default strict
  // handler would throw on them, and subjects or file text can hold such bytes.
  std::cout << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

// An empty optional means the file could not be opened. An empty file gives an empty string
// instead, so callers test the optional and not the length of the text.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// --zone NAME: a zone of the database; the computer's zone without one.
const date::time_zone* zone_option(std::span<const std::string> args, bool& ok) {
  // The flag, not the pointer, carries the failure. Callers test it before they use the zone and
  // exit with 2 when the name was not found, so it has to be set on the good paths too.
  ok = true;
  if (!has_flag(args, "--zone")) return core::local_zone();
  const std::string name = option(args, "--zone");
  const date::time_zone* zone = core::find_zone(name);
  if (!zone) {
    std::cerr << "qm-dev: unknown time zone " << name << "\n";
    ok = false;
  }
  return zone;
}

// The detection input of a message file: its headers, its plain text (or the text of its
// HTML), its HTML and its calendar part. --auth names the checks that passed (spf, dkim,
// dmarc) with --signed-by as the DKIM signer; without --auth the message's own
// Authentication-Results are taken as trusted. --own is the account's address.
std::optional<detection::DetectionInput> input_from_file(std::span<const std::string> args) {
  // The first argument is used unchecked, so a caller must already have made sure that it exists
  // and is a file name rather than an option.
  const auto raw = read_file(args[0]);
  if (!raw) {
    std::cerr << "qm-dev: can't read " << args[0] << "\n";
    return std::nullopt;
  }
  // The raw bytes are parsed twice: here for the header fields, with default fetch facts since the
  // message comes from a file, and below for the body parts.
  const mime::MessageHeader header = mime::parse_message_header(*raw, mime::FetchFacts{});
  const mime::ParsedBody body = mime::to_parsed_body(mime::parse_raw_message(*raw));
  detection::DetectionInput input;
  input.accountId = "dev";
  // Without a message id the path stands in for it. The thread id is the same value, so each file
  // counts as a thread of its own.
  input.messageId = header.message_id.value_or(args[0]);
  input.threadId = input.messageId;
  input.subject = header.subject;
  input.sender = core::Contact{header.from.name, header.from.address};
  // The plain part wins whenever it is present, even if it is empty. HTML is converted only when
  // there is no plain part, and a message with neither gives empty text.
  const std::string text = body.text ? *body.text : (body.html ? core::html_to_text(*body.html) : std::string());
  input.paragraphs = store::split_paragraphs(text);
  // The HTML goes along even when the paragraphs came from the plain part.
  input.bodyHtml = body.html;
  input.calendarIcs = body.calendar;
  input.date = header.date;
  input.isBulk = header.is_bulk;
  input.decision = detection::MessageDecision{};
  // The presence of the flag decides, not its value: with --auth given, the message's own results
  // are not consulted, even if the list names no check.
  if (has_flag(args, "--auth")) {
    core::AuthenticationResult auth;
    const std::string passed = option(args, "--auth");
    std::size_t start = 0;
    // Splits at commas. For "dkim,dmarc" (10 characters) the first piece ends at 4 and start
    // becomes 5; no further comma is found, so the end is capped at 10, and start becomes 11,
    // which ends the loop. With "dkim," the last round has start equal to the size, where substr
    // is still valid and gives an empty piece, which is skipped.
    while (start <= passed.size()) {
      const std::size_t comma = std::min(passed.find(',', start), passed.size());
      const std::string check = passed.substr(start, comma - start);
      if (check == "spf") auth.spf = true;
      else if (check == "dkim") auth.dkim = true;
      else if (check == "dmarc") auth.dmarc = true;
      else if (!check.empty()) {
        // The status usage_error returns is dropped here. Callers see only the empty optional and
        // exit with 1.
        usage_error("--auth takes the checks that passed: spf, dkim, dmarc");
        return std::nullopt;
      }
      start = comma + 1;
    }
    // Read only inside the --auth branch, so --signed-by alone changes nothing.
    if (has_flag(args, "--signed-by")) auth.signedBy = option(args, "--signed-by");
    input.authentication = auth;
  } else if (header.authentication) {
    input.authentication = *header.authentication;
  }
  if (has_flag(args, "--own")) {
    const std::string own = option(args, "--own");
    input.fromSelf = !own.empty() && own.size() == input.sender.address.size() &&
                     core::iequals_ascii(own, input.sender.address);
  }
  return input;
}

// Each item goes through its own serialize and is parsed again, so what is printed is the stored
// form and not a second description of the fields that could drift from it. The ordered type keeps
// the keys in the order serialize wrote them.
ordered_json stored_items(const std::vector<core::DetectedItem>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(ordered_json::parse(item.serialize()));
  return out;
}

int cmd_message(std::span<const std::string> args) {
  // The file has to come first: an option in its place is refused here, before input_from_file
  // would try to open it as a path.
  if (args.empty() || args[0].starts_with("--"))
    return usage_error("usage: qm-dev detect message FILE.eml [--zone Z] [--auth dkim,dmarc] [--signed-by D] [--own ADDR]");
  bool zone_ok = true;
  const date::time_zone* zone = zone_option(args, zone_ok);
  if (!zone_ok) return 2;
  const auto input = input_from_file(args);
  if (!input) return 1;
  const detection::DetectionResult result = detection::detect_items(*input, zone);
  print_json(ordered_json{{"items", stored_items(result.items)}, {"needsModel", result.needsModel}});
  return 0;
}

int cmd_dates(std::span<const std::string> args) {
  if (args.empty() || args[0].starts_with("--")) return usage_error("usage: qm-dev detect dates TEXT --ref T --zone Z");
  bool zone_ok = true;
  const date::time_zone* zone = zone_option(args, zone_ok);
  if (!zone_ok) return 2;
  // There is no fallback to the current time: a missing or malformed --ref ends the command, as
  // relative phrases need a fixed reference to give repeatable results.
  const auto reference = core::parse_rfc3339(option(args, "--ref"));
  if (!reference) return usage_error("--ref takes an RFC 3339 time: " + reference.error());
  const std::string& text = args[0];
  ordered_json out = ordered_json::array();
  // The offsets count bytes of the argument and the end is exclusive: a span from 8 to 14 prints
  // the 6 bytes from 8 to 13.
  for (const auto& found : detection::parse_model_date(text, *reference, zone)) {
    out.push_back(ordered_json{{"at", core::format_rfc3339(found.at)},
                               {"start", found.start},
                               {"end", found.end},
                               {"text", text.substr(found.start, found.end - found.start)},
                               {"dateOnly", found.dateOnly}});
  }
  print_json(out);
  return 0;
}

int cmd_model(std::span<const std::string> args) {
  // Both file names must lead, message first, because input_from_file reads the first argument and
  // the answer is read from the second.
  if (args.size() < 2 || args[0].starts_with("--") || args[1].starts_with("--"))
    return usage_error("usage: qm-dev detect model MESSAGE.eml ANSWER.json [--zone Z]");
  bool zone_ok = true;
  const date::time_zone* zone = zone_option(args, zone_ok);
  if (!zone_ok) return 2;
  // Left non-const because its content is moved into the context further down.
  auto input = input_from_file(args);
  if (!input) return 1;
  const auto answer_text = read_file(args[1]);
  if (!answer_text) {
    std::cerr << "qm-dev: can't read " << args[1] << "\n";
    return 1;
  }
  const auto answer = core::json::parse(*answer_text);
  if (!answer) {
    std::cerr << "qm-dev: " << args[1] << ": " << answer.error().message << "\n";
    return 1;
  }
  const auto model_items = detection::model_items_from_answer(*answer);
  // An answer from which no item list can be taken prints null and still exits with 0. That
  // differs from the empty array printed when there was a list but none of its items survived.
  if (!model_items) {
    print_json(nullptr);
    return 0;
  }
  // The text must be prepared before the next statement moves the input into the context. From
  // there on the input may only be reached as context.input.
  detection::DetectionText text = detection::prepare_detection_text(*input);
  const auto context = detection::ModelItemContext::make(std::move(text), std::move(*input), zone);
  std::vector<core::DetectedItem> items;
  for (const auto& model : *model_items) {
    // An item for which normalisation gives nothing is dropped without a message, so the output
    // can be shorter than the model's answer.
    if (auto item = detection::normalize_model_items(context, model)) items.push_back(std::move(*item));
  }
  // Dates are resolved over the whole list at once, after every item has been normalised.
  print_json(stored_items(detection::resolve_item_dates(std::move(items), context.input, zone)));
  return 0;
}

// The store's side of the pass, timed: what a batch spends outside it is the detection itself
// (the phishing assessment, the rules and the batch's own setup).
class TimedDetectionPort : public api::DetectionPassStore {
 public:
  // The pass command makes a new port for each batch, so store_seconds starts at zero and covers
  // that batch alone.
  explicit TimedDetectionPort(store::Store& store) : inner_(store) {}
  double store_seconds = 0;

  // Runs the call and adds its elapsed time to store_seconds, whether the result is a value or an
  // error. The steady clock keeps changes of the system time out of the sum. The result is held in
  // a variable so that the clock is read again only after the call has finished.
  template <class F>
  auto timed(F call) {
    const auto started = std::chrono::steady_clock::now();
    auto result = call();
    store_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
  }

  // The overrides pass their arguments on unchanged and return the inner port's result as it is.
  // One that skipped timed would have its store time counted as detection.
  store::StoreResult<std::set<std::string>> written_to_domains() override {
    return timed([&] { return inner_.written_to_domains(); });
  }
  store::StoreResult<std::vector<store::Account>> accounts() override {
    return timed([&] { return inner_.accounts(); });
  }
  store::StoreResult<std::optional<std::string>> trusted_checked_by(std::string_view account_id) override {
    return timed([&] { return inner_.trusted_checked_by(account_id); });
  }
  store::StoreResult<void> set_phishing_verdict(
      std::span<const std::pair<std::string, store::PhishingVerdict>> verdicts) override {
    return timed([&] { return inner_.set_phishing_verdict(verdicts); });
  }
  store::StoreResult<void> save_detections(std::span<const store::MessageDetections> detections,
                                           core::Instant now) override {
    return timed([&] { return inner_.save_detections(detections, now); });
  }

 private:
  api::StoreDetectionPort inner_;
};

// The pass as the scan job runs it: batches of 50, newest first, until nothing is left. A batch
// is read as that many stored copies and examines each message once, so copies of one message
// in several folders make it smaller: "batches" can be more than "messages" divided by the
// batch size. With `--batch 1` each message is a batch of its own, so the slowest batch is the
// slowest message.
// A batch's detection time is its time outside the store's reads and writes; its whole time
// also holds the writes and, now and then, the log's checkpoint into the database file.
int cmd_pass(std::span<const std::string> args) {
  const std::string folder = option(args, "--data");
  if (folder.empty()) return usage_error("usage: qm-dev detect pass --data DIR [--zone Z] [--now T] [--batch N]");
  const auto batch_option = number_option(args, "--batch", 50, 1, 500);
  if (!batch_option) return usage_error("--batch must be a number from 1 to 500");
  // The cast can't lose anything, as the option was limited to 1 to 500.
  const auto batch_size = static_cast<std::size_t>(*batch_option);
  bool zone_ok = true;
  const date::time_zone* zone = zone_option(args, zone_ok);
  if (!zone_ok) return 2;
  // Taken once, so every batch is examined as of the same instant however long the run lasts.
  const auto now = now_option(args);
  if (!now) return usage_error(now.error());
  const auto store = open_existing_store(folder);
  if (!store) return 1;
  // The ids handed out so far. Each query receives them, which keeps a message from coming back in
  // a later batch and lets the loop reach an empty one.
  std::set<std::string> examined;
  std::size_t messages = 0, batches = 0, items_changed_accounts = 0;
  double slowest_batch = 0, slowest_detection = 0, writes = 0;
  std::string slowest_batch_first, slowest_detection_first;  // the first message of each
  const auto started = std::chrono::steady_clock::now();
  while (true) {
    auto batch = store::messages_needing_detection(*store, core::Instant{core::Instant::min_seconds, 0},
                                                   store::current_detection_version, batch_size, examined, batch_size);
    if (!batch) return store_failed(batch.error());
    if (batch->empty()) break;
    // Recorded before the pass runs, so progress doesn't depend on what the pass stores for a
    // message.
    for (const auto& [message, role] : *batch) examined.insert(message.id);
    // Starts after the batch has been read, so that query counts towards the total seconds but not
    // towards the batch's own.
    const auto batch_started = std::chrono::steady_clock::now();
    TimedDetectionPort port(*store);
    auto changed = api::run_detection_pass(port, *batch, *now, zone);
    if (!changed) return store_failed(changed.error());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - batch_started).count();
    // The two maxima are kept apart because they can fall on different batches. A batch of 0.9 s
    // with 0.6 s in the store has 0.3 s of detection; one of 0.7 s with 0.1 s in the store has 0.6
    // s. The first is then the slowest batch and the second the slowest detection. On a tie the
    // earlier batch stays.
    if (seconds > slowest_batch) {
      slowest_batch = seconds;
      slowest_batch_first = batch->front().first.id;
    }
    if (seconds - port.store_seconds > slowest_detection) {
      slowest_detection = seconds - port.store_seconds;
      slowest_detection_first = batch->front().first.id;
    }
    writes += seconds;
    items_changed_accounts += changed->size();
    messages += batch->size();
    ++batches;
  }
  // Covers the whole loop with its queries, but not the opening of the store or the count below.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Counts the whole table, so items stored before this run are included. If the count fails the
  // report shows -1 rather than being lost.
  const auto detections = store->read([](store::Connection& c) -> store::StoreResult<std::int64_t> {
    auto n = c.query_int64("SELECT COUNT(*) FROM detectedItem");
    if (!n) return std::unexpected(store::StoreError(n.error()));
    return *n;
  });
  struct rusage usage {};
  // The peak belongs to the whole process since its start, not just to the loop. Linux gives
  // ru_maxrss in KiB, which the key's name relies on.
  getrusage(RUSAGE_SELF, &usage);
  print_json(ordered_json{{"messages", messages},
                          {"batches", batches},
                          {"detectedItems", detections ? *detections : -1},
                          {"seconds", seconds},
                          {"messagesPerSecond", seconds > 0 ? static_cast<double>(messages) / seconds : 0.0},
                          {"slowestBatchSeconds", slowest_batch},
                          {"slowestBatchFirstMessage", slowest_batch_first},
                          {"slowestBatchDetectionSeconds", slowest_detection},
                          {"slowestDetectionFirstMessage", slowest_detection_first},
                          {"peakMemoryKiB", usage.ru_maxrss}});
  return 0;
}

// Built during static initialisation. Nothing else here refers to the command's function, so
// without this object it could not be reached; the same holds for the three below.
const Register message_command{"detect message",
                               "FILE.eml [--zone Z] [--auth dkim,dmarc] [--signed-by D] [--own ADDR]   prints the "
                               "message's detected items as stored, and needsModel",
                               cmd_message};
const Register dates_command{"detect dates", "TEXT --ref T --zone Z   prints the text's dates with their spans",
                             cmd_dates};
const Register model_command{"detect model",
                             "MESSAGE.eml ANSWER.json [--zone Z]   prints the answer's items the message bears out",
                             cmd_model};
const Register pass_command{"detect pass",
                            "--data DIR [--zone Z] [--now T] [--batch N]   runs the detection pass over every message "
                            "needing it, newest first, in batches read as N (50) stored copies, each message examined "
                            "once (its copies in other folders with it: a batch then holds fewer than N); prints the "
                            "messages examined, the batches, seconds, the slowest batch whole and outside the store, and "
                            "peak memory",
                            cmd_pass};

}  // namespace
}  // namespace qm::dev
