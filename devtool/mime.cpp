// qm-dev mime ...: message parsing and attachment safety on standard input, as JSON.
#include <iostream>
#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "devtool/registry.hpp"
#include "mime/header.hpp"
#include "mime/message.hpp"
#include "mime/safety.hpp"

namespace qm::dev {
namespace {

using nlohmann::ordered_json;

// A missing value becomes null while its key stays in the output, so absent can be told from an
// empty string, which prints as "".
ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json contact_json(const mime::Contact& contact) {
  return ordered_json{{"name", contact.name}, {"address", contact.address}};
}

ordered_json contacts_json(const std::vector<mime::Contact>& contacts) {
  // Started as an explicit array so that a message with no recipients prints [] and not null.
  ordered_json list = ordered_json::array();
  for (const auto& c : contacts) list.push_back(contact_json(c));
  return list;
}

// ordered_json keeps keys in the order they are first set, so the order of these statements is the
// order of the printed report. Keys are written even when the header lacks the value, which then
// shows as null; two reports can be compared line by line.
ordered_json header_json(const mime::MessageHeader& h) {
  ordered_json out;
  out["uid"] = h.uid;
  out["messageId"] = optional_json(h.message_id);
  out["inReplyTo"] = optional_json(h.in_reply_to);
  out["references"] = h.references;
  out["subject"] = h.subject;
  out["from"] = contact_json(h.from);
  out["to"] = contacts_json(h.to);
  out["cc"] = contacts_json(h.cc);
  out["replyTo"] = h.reply_to ? contact_json(*h.reply_to) : ordered_json(nullptr);
  out["date"] = core::format_rfc3339(h.date);
  out["isBulk"] = h.is_bulk;
  out["listId"] = optional_json(h.list_id);
  // Absence has two levels: null when there is no unsubscribe record at all, otherwise an object
  // whose https and mailto may each be null. With only a mail address given, https prints as null
  // beside it.
  if (h.unsubscribe) {
    out["unsubscribe"] = {{"https", optional_json(h.unsubscribe->https)},
                          {"mailto", optional_json(h.unsubscribe->mailto)},
                          {"oneClick", h.unsubscribe->oneClick}};
  } else {
    out["unsubscribe"] = nullptr;
  }
  // The members are reached through the optional, so they may be read only inside this check;
  // dereferencing an empty one is undefined behaviour.
  if (h.authentication) {
    out["authentication"] = {{"spf", h.authentication->spf},
                             {"dkim", h.authentication->dkim},
                             {"dmarc", h.authentication->dmarc},
                             {"mailedBy", optional_json(h.authentication->mailedBy)},
                             {"signedBy", optional_json(h.authentication->signedBy)}};
  } else {
    out["authentication"] = nullptr;
  }
  out["checkedBy"] = optional_json(h.checked_by);
  out["isAutoReply"] = h.is_auto_reply;
  return out;
}

ordered_json part_json(const mime::BodyPart& p) {
  return ordered_json{{"section", p.section},         {"mimeType", p.mime_type},
                      {"charset", optional_json(p.charset)}, {"disposition", optional_json(p.disposition)},
                      {"filename", optional_json(p.filename)}, {"contentId", optional_json(p.content_id)},
                      {"size", p.size}};
}

// The attachment's bytes are not printed, only whether a.data holds a value. A present but empty
// value still gives true, so hasData says nothing about the size.
ordered_json attachment_json(const mime::FetchedAttachment& a) {
  return ordered_json{{"filename", a.filename},
                      {"mimeType", a.mime_type},
                      {"contentId", optional_json(a.content_id)},
                      {"section", a.section},
                      {"size", a.size},
                      {"isInline", a.is_inline},
                      {"hasData", a.data.has_value()}};
}

int cmd_header(std::span<const std::string>) {
  std::string raw = read_stdin();
  // Standard input brings nothing but the message itself, so the facts about a fetch are passed
  // default-constructed.
  mime::MessageHeader header = mime::parse_message_header(raw, mime::FetchFacts{});
  // The replace handler turns bytes that are not valid UTF-8 into U+FFFD. With the library's
  // default handler dump would throw on them, and mail can carry such bytes. The false before it
  // leaves non-ASCII letters unescaped.
  std::cout << header_json(header).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return 0;
}

int cmd_parse(std::span<const std::string>) {
  std::string raw = read_stdin();
  // The walk gives the list of parts, and the assembled message made from it gives the texts and
  // attachments. The result of the walk is passed on without std::move because its parts and its
  // parsed flag are still read below.
  mime::WalkedMessage walked = mime::walk_raw_message(raw);
  mime::ParsedBody body = mime::to_parsed_body(mime::assemble_walked_message(walked));
  ordered_json out;
  // A message that could not be parsed is reported through this flag and not through the exit
  // status, which is 0 either way.
  out["parsed"] = walked.parsed;
  out["parts"] = ordered_json::array();
  for (const auto& p : walked.parts) out["parts"].push_back(part_json(p));
  out["text"] = optional_json(body.text);
  out["html"] = optional_json(body.html);
  out["calendar"] = optional_json(body.calendar);
  out["textExpected"] = body.text_expected;
  out["attachments"] = ordered_json::array();
  for (const auto& a : body.attachments) out["attachments"].push_back(attachment_json(a));
  std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return 0;
}

int cmd_safety(std::span<const std::string> args) {
  // Checked before standard input is read, so a call with missing words ends at once and does not
  // wait for input.
  if (args.size() != 2) return usage_error("mime safety needs NAME and TYPE");
  std::string bytes = read_stdin();
  mime::AttachmentVerdict verdict = mime::attachment_verdict(bytes, args[0], args[1]);
  // Blocked is the fallback: a kind other than Safe or Caution prints as Blocked, including one
  // added to the enumeration later.
  const char* kind = verdict.kind == mime::AttachmentVerdict::Kind::Safe      ? "Safe"
                     : verdict.kind == mime::AttachmentVerdict::Kind::Caution ? "Caution"
                                                                              : "Blocked";
  ordered_json out{{"verdict", kind}, {"text", verdict.text}};
  std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  // The exit status is 0 for a blocked attachment too; a script has to read "verdict".
  return 0;
}

const Register header{"mime header", "< msg.eml  prints the message header summary as JSON", cmd_header};
const Register parse{"mime parse", "< msg.eml  prints the parts, texts and attachments as JSON", cmd_parse};
const Register safety{"mime safety", "NAME TYPE < bytes  prints the attachment verdict as JSON", cmd_safety};

}  // namespace
}  // namespace qm::dev
