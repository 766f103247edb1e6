// qm-dev intel ...: the detection checks on files and standard input (phishing verdicts,
// pre-send checks, own words, reply cues, rule conditions from a model's words).
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/text.hpp"
#include "devtool/registry.hpp"
#include "intel/checks/send_checks.hpp"
#include "intel/own_text.hpp"
#include "intel/phishing.hpp"
#include "intel/reply_cues.hpp"
#include "intel/rule_conditions.hpp"
#include "mime/header.hpp"
#include "mime/message.hpp"
#include "mime/parts.hpp"

namespace qm::dev {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Text from mail can hold bytes that aren't valid UTF-8, on which dump would throw by default;
// with replace they become the replacement character. The ordered type keeps the keys in the order
// they were added. A null pointer prints as null.
void print_json(const ordered_json& j) {
  std::cout << j.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
}

// An empty file gives an empty string; nothing is returned when the file can't be opened. Binary
// mode keeps the line ends of a message as they are.
std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Empty pieces are dropped, so "spf,,dkim" gives two entries and empty text gives none. Spaces are
// kept: "a, b" gives "a" and " b".
std::vector<std::string> comma_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without a further comma the piece ends at the end of the text. For "a,b" the first round
    // takes "a" and sets start to 2; the second takes "b" and sets start to 4, past the size of 3,
    // which ends the loop.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    if (comma > start) out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// A JSON document read from a file; nothing (after a message) when it can't be read.
std::optional<json> read_json_file(const std::string& path) {
  const auto text = read_whole_file(path);
  if (!text) {
    std::cerr << "qm-dev: can't read " << path << "\n";
    return std::nullopt;
  }
  // parse reports bad input by throwing; catching it here lets the callers test for a missing
  // value alone.
  try {
    return json::parse(*text);
  } catch (const json::exception& e) {
    std::cerr << "qm-dev: " << path << " isn't JSON: " << e.what() << "\n";
    return std::nullopt;
  }
}

// An entry is either a bare address or an object with name and address; a missing key gives an
// empty list. An entry of another type makes value() throw, so callers run this inside their try
// block.
std::vector<core::Contact> contacts(const json& j, const char* key) {
  std::vector<core::Contact> out;
  if (!j.contains(key)) return out;
  for (const auto& c : j.at(key)) {
    if (c.is_string()) out.push_back(core::Contact::make("", c.get<std::string>()));
    else out.push_back(core::Contact::make(c.value("name", ""), c.value("address", "")));
  }
  return out;
}

// Names that match no check are skipped without a message. An entry that isn't a string throws,
// and the caller's try block turns that into an error.
std::set<intel::SendCheckKind> kinds(const json& names) {
  std::set<intel::SendCheckKind> out;
  for (const auto& n : names) {
    if (auto kind = intel::send_check_kind_from_name(n.get<std::string>())) out.insert(*kind);
  }
  return out;
}

int cmd_phishing(std::span<const std::string> args) {
  // The file must come before the options, since only the first argument is taken as the path.
  if (args.empty() || args[0].starts_with("--"))
    return usage_error("usage: qm-dev intel phishing FILE.eml [--auth spf,dkim,dmarc] [--written-to d1,d2]");
  const auto raw = read_whole_file(args[0]);
  if (!raw) {
    std::cerr << "qm-dev: can't read " << args[0] << "\n";
    return 1;
  }
  const mime::MessageHeader header = mime::parse_message_header(*raw, mime::FetchFacts{});
  const mime::ParsedBody body = mime::to_parsed_body(mime::parse_raw_message(*raw));
  store::Message message;
  message.id = args[0];
  message.subject = header.subject;
  message.fromName = header.from.name;
  message.fromAddress = header.from.address;
  message.isBulk = header.is_bulk;
  message.bodyHTML = body.html;
  // A message with HTML alone gets its text from the HTML, so the assessment has text to read in
  // both cases. With neither part the text stays unset.
  message.bodyText = body.text ? body.text : (body.html ? std::optional(core::html_to_text(*body.html)) : std::nullopt);

  // Unset means that nothing is known about authentication, which differs from a result in which
  // no check passed. "--auth dkim" sets dkim and leaves the other two at their defaults.
  std::optional<core::AuthenticationResult> auth;
  if (has_flag(args, "--auth")) {
    auth.emplace();
    // The list owns copies of its pieces, so the loop may outlive the temporary string that option
    // returns.
    for (const auto& passed : comma_list(option(args, "--auth"))) {
      if (passed == "spf") auth->spf = true;
      else if (passed == "dkim") auth->dkim = true;
      else if (passed == "dmarc") auth->dmarc = true;
      else return usage_error("--auth takes the checks that passed: spf, dkim, dmarc");
    }
  }
  std::set<std::string> written_to;
  for (auto& d : comma_list(option(args, "--written-to"))) written_to.insert(std::move(d));

  const auto verdict = intel::assess_phishing(message, auth, written_to);
  if (!verdict) {
    // No verdict is a valid answer, printed as null with status 0, and is distinct from a verdict
    // whose isPhishing is false.
    print_json(nullptr);
    return 0;
  }
  ordered_json reasons = ordered_json::array();
  for (const auto& item : verdict->reasons) {
    // The raw item is kept in each entry; kind and arguments are added when it can be decoded, so
    // a reader of the output must expect entries without them.
    ordered_json r{{"item", item}};
    if (const auto decoded = intel::parse_phishing_reason(item)) {
      r["kind"] = decoded->kind;
      r["arguments"] = decoded->arguments;
    }
    reasons.push_back(std::move(r));
  }
  print_json(ordered_json{{"isPhishing", verdict->isPhishing},
                          {"impersonating", verdict->impersonating ? ordered_json(*verdict->impersonating) : nullptr},
                          {"reasons", std::move(reasons)}});
  return 0;
}

int cmd_checks(std::span<const std::string> args) {
  if (args.size() != 1) return usage_error("usage: qm-dev intel checks INPUT.json");
  const auto j = read_json_file(args[0]);
  if (!j) return 1;
  intel::SendCheckInput in;
  // value() falls back to its default when a key is missing but throws when the key holds the
  // wrong type. One try block around all the reading turns such a mistake into a message and
  // status 1 before any check runs.
  try {
    in.subject = j->value("subject", "");
    in.ownWords = j->value("ownWords", "");
    in.to = contacts(*j, "to");
    in.cc = contacts(*j, "cc");
    in.bcc = contacts(*j, "bcc");
    in.answeredPeople = contacts(*j, "answeredPeople");
    for (const auto& r : j->value("recentReplies", json::array()))
      in.recentReplies.push_back({r.value("ownWords", ""), r.value("inOutbox", false)});
    for (const auto& a : j->value("ownAddresses", json::array())) in.ownAddresses.insert(a.get<std::string>());
    // Held in a variable because items() refers to the object it was called on; called on a
    // temporary in the loop header, it could be left pointing at a destroyed object. The quiet
    // object below is held for the same reason.
    const json written_to = j->value("writtenTo", json::object());
    for (const auto& [address, count] : written_to.items()) in.writtenTo[address] = count.get<std::uint32_t>();
    // A given grouping is taken as it is, even when it doesn't agree with writtenTo.
    if (j->contains("writtenToByDomain")) {
      for (const auto& [domain, list] : j->at("writtenToByDomain").items())
        in.writtenToByDomain[domain] = list.get<std::vector<std::string>>();
    } else {
      // Grouped as the compose command groups them: by the text after the last "@".
      for (const auto& [address, count] : in.writtenTo) {
        if (const auto d = intel::domain_of(address)) in.writtenToByDomain[*d].push_back(address);
      }
      // Makes the lists independent of the order in which writtenTo is walked.
      for (auto& [domain, list] : in.writtenToByDomain) std::sort(list.begin(), list.end());
    }
    // The type of the default decides the type that is read, so the defaults are spelled with the
    // width of their fields; a plain 0 would read an int.
    in.attachmentCount = j->value("attachmentCount", std::size_t{0});
    in.checksOff = kinds(j->value("checksOff", json::array()));
    in.replyAllLimit = j->value("replyAllLimit", std::int64_t{10});
    const json quiet = j->value("quiet", json::object());
    for (const auto& [address, names] : quiet.items()) in.quiet[address] = kinds(names);
    in.isReply = j->value("isReply", false);
  } catch (const json::exception& e) {
    std::cerr << "qm-dev: " << args[0] << " doesn't hold a SendCheckInput: " << e.what() << "\n";
    return 1;
  }
  ordered_json out = ordered_json::array();
  // Findings don't change the exit status: the command ends with 0 whether the array is empty or
  // not, so a script has to look at the output.
  for (const auto& issue : intel::check_before_send(in)) {
    out.push_back({{"check", intel::send_check_kind_name(issue.check)},
                   {"title", issue.title},
                   {"detail", issue.detail},
                   {"recipients", issue.recipients}});
  }
  print_json(out);
  return 0;
}

int cmd_own_text(std::span<const std::string> args) {
  // Exactly one of the two receives standard input, read to its end, and the other stays unset,
  // which tells the extraction which form the body has.
  std::optional<std::string> html, text;
  (has_flag(args, "--html") ? html : text) = read_stdin();
  std::cout << intel::extract_own_text(html, text) << "\n";
  return 0;
}

int cmd_reply_cues(std::span<const std::string> args) {
  if (args.size() != 1) return usage_error("usage: qm-dev intel reply-cues INPUT.json");
  const auto j = read_json_file(args[0]);
  if (!j) return 1;
  intel::ReplyCueInput in;
  // The same reading rules as for the pre-send checks: missing keys take defaults, and wrong types
  // end with status 1.
  try {
    in.subject = j->value("subject", "");
    in.ownText = j->value("ownText", "");
    in.recipients = contacts(*j, "recipients");
    for (const auto& a : j->value("ownAddresses", json::array())) in.ownAddresses.insert(a.get<std::string>());
    in.threadHasBulk = j->value("threadHasBulk", false);
  } catch (const json::exception& e) {
    std::cerr << "qm-dev: " << args[0] << " doesn't hold a ReplyCueInput: " << e.what() << "\n";
    return 1;
  }
  std::cout << intel::reply_cue_name(intel::reply_cues(in)) << "\n";
  return 0;
}

int cmd_rule_condition(std::span<const std::string> args) {
  // The three arguments are taken by position, so a value with spaces must be quoted into one.
  if (args.size() != 3) return usage_error("usage: qm-dev intel rule-condition FIELD MATCH VALUE");
  const auto condition = intel::rule_condition_from_suggestion(args[0], args[1], args[2]);
  // Words that give no condition are an answer, not a failure: null is printed and the status is
  // 0.
  if (!condition) {
    print_json(nullptr);
    return 0;
  }
  // Both tables are indexed by the number of the enum value, so a field with value 1 prints "to".
  // They must follow the order of the enumerators and grow with them; otherwise a wrong name is
  // printed or the read goes past the end.
  static constexpr const char* fields[] = {"from", "to", "subject", "listID"};
  static constexpr const char* matches[] = {"contains", "equals", "endsWith"};
  print_json(ordered_json{{"field", fields[static_cast<int>(condition->field)]},
                          {"match", matches[static_cast<int>(condition->match)]},
                          {"value", condition->value}});
  return 0;
}

const Register phishing{"intel phishing",
                        "FILE.eml [--auth spf,dkim,dmarc] [--written-to d1,d2]   prints the phishing verdict",
                        cmd_phishing};
const Register checks{"intel checks", "INPUT.json   prints the pre-send findings of a SendCheckInput", cmd_checks};
const Register own_text{"intel own-text", "[--html] < body   prints the writer's own words", cmd_own_text};
const Register reply_cues{"intel reply-cues", "INPUT.json   prints the reply cue of a sent message", cmd_reply_cues};
const Register rule_condition{"intel rule-condition", "FIELD MATCH VALUE   prints the rule condition, or null",
                              cmd_rule_condition};

}  // namespace
}  // namespace qm::dev
