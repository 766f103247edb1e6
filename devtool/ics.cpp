// qm-dev ics: calendar invitations read from standard input.
#include <iostream>
#include <nlohmann/json.hpp>

#include "core/detected.hpp"
#include "core/invite.hpp"
#include "core/time.hpp"
#include "devtool/registry.hpp"

namespace qm::dev {
namespace {

using nlohmann::ordered_json;

ordered_json person_json(const core::InvitePerson& p) { return {{"name", p.name}, {"address", p.address}}; }

// Absent optional fields are written as null instead of being left out, so the set of keys is the
// same for every invitation.
ordered_json invite_json(const core::Invite& invite) {
  ordered_json attendees = ordered_json::array();
  for (const auto& a : invite.attendees) attendees.push_back(person_json(a));
  return {
      {"method", invite.method},
      {"uid", invite.uid},
      {"sequence", invite.sequence},
      {"summary", invite.summary},
      {"location", invite.location ? ordered_json(*invite.location) : ordered_json(nullptr)},
      {"start", core::format_rfc3339(invite.start)},
      {"end", invite.end ? ordered_json(core::format_rfc3339(*invite.end)) : ordered_json(nullptr)},
      {"all_day", invite.all_day},
      {"organizer", invite.organizer ? person_json(*invite.organizer) : ordered_json(nullptr)},
      {"attendees", attendees},
      {"no_reply_addresses", invite.no_reply_addresses},
      {"event_text", invite.event_text},
  };
}

// --zone NAME reads local times in that zone instead of the computer's.
std::optional<core::Invite> read_invite(std::span<const std::string> args) {
  // Takes all of standard input, so a command can call this only once.
  const std::string text = read_stdin();
  const std::string zone_name = option(args, "--zone");
  if (zone_name.empty()) return core::parse_invite(text);
  const auto* zone = core::find_zone(zone_name);
  if (!zone) {
    std::cerr << "qm-dev: unknown zone '" << zone_name << "'\n";
    return std::nullopt;
  }
  return core::parse_invite_in_zone(text, zone);
}

int cmd_read(std::span<const std::string> args) {
  const auto invite = read_invite(args);
  if (!invite) {
    std::cerr << "This message has no invitation.\n";
    return 1;
  }
  // Invalid UTF-8 from the sender is shown replaced rather than failing the dump.
  std::cout << invite_json(*invite).dump(2, ' ', false, ordered_json::error_handler_t::replace) << "\n";
  return 0;
}

int cmd_reply(std::span<const std::string> args) {
  // Counts the answers given: none makes 0 and --accept with --decline makes 2, and both are
  // refused before any input is read.
  const int answers = has_flag(args, "--accept") + has_flag(args, "--tentative") + has_flag(args, "--decline");
  const std::string address = option(args, "--as");
  if (answers != 1 || address.empty()) return usage_error("ics reply needs one of --accept, --tentative, --decline and --as ADDRESS");
  // Relies on the count being exactly one, so the last case can only mean --decline.
  const auto response = has_flag(args, "--accept")      ? core::InviteResponse::Accepted
                        : has_flag(args, "--tentative") ? core::InviteResponse::Tentative
                                                        : core::InviteResponse::Declined;
  core::Instant at = core::now();
  // Parsed before the invitation is read, so a malformed time fails without waiting for standard
  // input.
  if (const std::string text = option(args, "--now"); !text.empty()) {
    const auto parsed = core::parse_rfc3339(text);
    if (!parsed) return usage_error(parsed.error());
    at = *parsed;
  }
  const auto invite = read_invite(args);
  if (!invite) {
    std::cerr << "This message has no invitation.\n";
    return 1;
  }
  // This note and the next one don't stop the command: the reply is still built. Notes and subject
  // go to stderr so that stdout holds nothing but the calendar text and can be piped to a file.
  if (!core::reply_wanted_from(invite->no_reply_addresses, address))
    std::cerr << "note: " << address << " was asked for no reply\n";
  if (!invite->organizer) std::cerr << "note: This invitation has no organiser to reply to.\n";
  // Without --name the address doubles as the replier's name.
  const core::InvitePerson replier{option(args, "--name", address), address};
  std::cerr << "Subject: " << core::invite_reply_subject(response, invite->summary) << "\n";
  // The reply is built from the event and zone text kept with the invitation, not from the parsed
  // start and end. It is written as returned, with no newline added.
  std::cout << core::build_invite_reply(invite->event_text, response, replier, at, invite->zone_text);
  return 0;
}

// A detected item (its stored JSON) as the calendar file that "calendar.add" writes; --now
// stands in for the current time (the stamp, and the start of an item without one).
int cmd_export(std::span<const std::string> args) {
  core::Instant at = core::now();
  // An empty or absent --now keeps the clock's time; a malformed one is refused rather than
  // replaced by it.
  if (const std::string text = option(args, "--now"); !text.empty()) {
    const auto parsed = core::parse_rfc3339(text);
    if (!parsed) return usage_error(parsed.error());
    at = *parsed;
  }
  // Standard input must hold a single item, not the array or object the detect commands print.
  const auto item = core::DetectedItem::deserialize(read_stdin());
  if (!item) {
    std::cerr << item.error().message << "\n";
    return 1;
  }
  // One instant goes to both calls, so the stamp and a start filled in from it agree.
  std::cout << core::export_detected_ics(core::calendar_entry_from_item(*item, at), at);
  return 0;
}

// These objects tie the names to the functions above. The text after each name is its help line,
// so it has to change together with the options the function reads.
const Register ics_read{"ics read", "[--zone IANA] < invite.ics   prints the invitation as JSON", cmd_read};
const Register ics_reply{"ics reply",
                     "--accept|--tentative|--decline --as ADDRESS [--name NAME] [--now RFC3339] [--zone IANA]"
                     " < invite.ics   prints the reply calendar text (subject on stderr)",
                     cmd_reply};
const Register ics_export{"ics export", "[--now RFC3339] < item.json   prints the calendar file of a detected item",
                          cmd_export};

}  // namespace
}  // namespace qm::dev
