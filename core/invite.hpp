#pragma once
// Calendar invitations: reading the first event of iCalendar text into an `Invite`, and
// writing the METHOD:REPLY calendar text, subject and body that answer it.
//
// The reader never reports an error: text it can't use yields no invitation (no usable
// start) or a field's default. Zones come from the time-zone database, the Windows zone names
// and the text's own VTIMEZONE definitions. All routines are pure and linear in their input.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ics_lines.hpp"
#include "core/time.hpp"

namespace qm::core {

struct InvitePerson {
  std::string name;     // the CN parameter, or the address when there is none
  std::string address;  // the value without any "mailto:" (any ASCII case); case kept
  friend bool operator==(const InvitePerson&, const InvitePerson&) = default;
};

struct Invite {
  std::string method = "PUBLISH";  // the last METHOD before the event, trimmed
  std::string uid;                 // the event's UID, or a new lower-case UUID
  std::int64_t sequence = 0;
  std::string summary = "Event";   // unescaped; may hold line feeds
  std::optional<std::string> location;
  Instant start;
  std::optional<std::string> start_zone_id;  // the TZID of the event's own DTSTART, when it has one
  std::optional<Instant> end;
  bool all_day = false;
  std::optional<InvitePerson> organizer;
  std::vector<InvitePerson> attendees;
  std::vector<std::string> no_reply_addresses;  // lower case
  std::string event_text;  // the kept lines of the event, joined by CR LF, none at the end
  // The lines of the calendar's VTIMEZONE components (outside the event), joined by CR LF,
  // none at the end; empty when it has none. A reply carries the ones its lines name.
  std::string zone_text;
};

// Calendar text longer than this is not read at all: it yields no invitation.
inline constexpr std::size_t max_invite_text_bytes = 4 * 1024 * 1024;
// At most this many attendees (and as many addresses that asked for no reply) are kept.
inline constexpr std::size_t max_invite_attendees = 10'000;

// The first event of `text`, its local times read in the computer's zone (UTC when that
// can't be determined). Its fields come from the event's own lines only, never from those of
// a component nested in it (a VALARM has its own SUMMARY, DESCRIPTION and ATTENDEE lines).
std::optional<Invite> parse_invite(std::string_view text);
// The same with local times read in `zone` (UTC when null). Nothing when the event has no
// DTSTART or its time can't be read, and for a text without an event.
std::optional<Invite> parse_invite_in_zone(std::string_view text, const date::time_zone* zone);

// True when `method` is "CANCEL" in any ASCII case.
bool is_cancel_method(std::string_view method);

// True when `user_address`, lower-cased, is not among `no_reply_addresses`.
bool reply_wanted_from(const std::vector<std::string>& no_reply_addresses, std::string_view user_address);

// The instant of a DATE or DATE-TIME value. `value_param` and `tzid` are the line's VALUE
// and TZID parameters. A date is midnight in `default_zone`; a date-time ending in "Z" is
// UTC, one without a suffix is local in the TZID's zone when the database knows it or it is
// a Windows zone name, else in `default_zone`. (Reading a whole invitation also uses the
// calendar's own VTIMEZONE definitions for other names.) A local time in a daylight-saving gap or overlap takes the offset in force
// before the transition. Nothing for any other form or a field out of range.
std::optional<Instant> parse_ics_time(std::string_view value, std::optional<std::string_view> value_param,
                                      std::optional<std::string_view> tzid, const date::time_zone* default_zone);

// True for an ATTENDEE whose RSVP parameter is "FALSE" in any ASCII case.
bool attendee_rsvp_false(const IcsProperty& property);

// The person of an ATTENDEE or ORGANIZER line. Control characters in the name and address
// become blanks, so that neither can break a header line it is later written into.
InvitePerson attendee_address(const IcsProperty& property);

// The name a person of an invitation was given (its CN), or nothing when it has none: the
// reader names a person without a CN by its address, and a blank or address-only CN names
// nobody either. Every view of an organiser reads the name through this.
std::optional<std::string> invite_person_name(const InvitePerson& person);

// --- Replies ---------------------------------------------------------------------------

enum class InviteResponse { Accepted = 0, Tentative = 1, Declined = 2 };

// "ACCEPTED", "TENTATIVE" or "DECLINED".
std::string_view invite_partstat(InviteResponse response);

// The METHOD:REPLY calendar text answering the event of `event_text` (an `Invite`'s kept
// lines) as `replier` at `now`: the event's own DTSTART, DTEND, UID, SEQUENCE, SUMMARY,
// ORGANIZER and RECURRENCE-ID lines as they stand (the first of each name; none of a nested
// component such as a VALARM), a DTSTAMP and the replier's ATTENDEE line. Before the event
// come the VTIMEZONE components of `zone_text` (an `Invite`'s zone lines) that a copied
// line's TZID names, each once. Lines are folded at 75 octets, never inside a character, and
// end with CR LF. Control characters in copied lines and in the replier's name and address
// become blanks, so no line of the reply can be split in two.
std::string build_invite_reply(std::string_view event_text, InviteResponse response, const InvitePerson& replier,
                               Instant now, std::string_view zone_text = {});

// "Accepted: ", "Tentatively accepted: " or "Declined: " followed by the summary on one
// line (control characters and line breaks become blanks).
std::string invite_reply_subject(InviteResponse response, std::string_view summary);

// The name followed by " accepted this invitation.", " tentatively accepted this
// invitation." or " declined this invitation.".
std::string invite_reply_body(InviteResponse response, std::string_view name);

}  // namespace qm::core
