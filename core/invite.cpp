#include "core/invite.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/calendar_zone.hpp"
#include "core/ids.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"

namespace qm::core {

namespace {

// A decimal integer with an optional leading "+" or "-" and nothing else.
std::optional<std::int64_t> read_signed(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// A field of a date or time: ASCII digits alone ("+7" and "-1" are malformed, not a month or
// an hour).
std::optional<std::int64_t> read_digits(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return read_signed(text);
}

std::optional<Instant> local_instant(const date::time_zone* zone, std::int64_t year, std::int64_t month,
                                     std::int64_t day, std::int64_t hour, std::int64_t minute, std::int64_t second) {
  if (year < -9999 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59)
    return std::nullopt;
  const LocalDateTime local{static_cast<int>(year), static_cast<unsigned>(month), static_cast<unsigned>(day),
                            static_cast<unsigned>(hour), static_cast<unsigned>(minute), static_cast<unsigned>(second)};
  auto instant = local_to_instant(zone, local);
  if (!instant) return std::nullopt;
  return *instant;
}

std::optional<Instant> parse_ics_date(std::string_view value, const date::time_zone* zone) {
  if (char_count(value) < 8) return std::nullopt;
  const auto cut = [&](std::size_t from, std::size_t count) {
    const std::size_t begin = byte_len_of_chars(value, from);
    return value.substr(begin, byte_len_of_chars(value.substr(begin), count));
  };
  const auto year = read_digits(cut(0, 4)), month = read_digits(cut(4, 2)), day = read_digits(cut(6, 2));
  if (!year || !month || !day) return std::nullopt;
  return local_instant(zone, *year, *month, *day, 0, 0, 0);
}

// A TZID names a zone of the time-zone database, or a Windows zone (Outlook, Exchange), or
// one the calendar defines itself in a VTIMEZONE; only a name none of them knows is read in
// the default zone.
std::optional<Instant> parse_ics_date_time(std::string_view value, std::optional<std::string_view> tzid,
                                           const date::time_zone* default_zone, const CalendarZones* calendar_zones) {
  const auto year = read_digits(value.substr(0, 4)), month = read_digits(value.substr(4, 2)),
             day = read_digits(value.substr(6, 2)), hour = read_digits(value.substr(9, 2)),
             minute = read_digits(value.substr(11, 2)), second = read_digits(value.substr(13, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const std::string_view suffix = value.substr(15);
  const date::time_zone* zone = nullptr;
  if (suffix.empty()) {
    if (tzid) zone = find_zone(*tzid);
    if (tzid && !zone) zone = find_windows_zone(*tzid);
    if (tzid && !zone && calendar_zones != nullptr && *month >= 1 && *month <= 12 && *day >= 1 && *day <= 31 &&
        *hour >= 0 && *hour <= 23 && *minute >= 0 && *minute <= 59 && *second >= 0 && *second <= 59 &&
        *year >= -9999 && *year <= 9999 &&
        is_valid_date(static_cast<int>(*year), static_cast<unsigned>(*month), static_cast<unsigned>(*day))) {
      const LocalDateTime local{static_cast<int>(*year), static_cast<unsigned>(*month), static_cast<unsigned>(*day),
                                static_cast<unsigned>(*hour), static_cast<unsigned>(*minute),
                                static_cast<unsigned>(*second)};
      if (auto instant = calendar_zones->to_instant(*tzid, local)) return instant;
    }
    if (!zone) zone = default_zone;
  } else if (suffix == "Z") {
    zone = utc_zone();
  } else {
    return std::nullopt;  // fractions of a second, numeric offsets, anything else
  }
  return local_instant(zone, *year, *month, *day, *hour, *minute, *second);
}

std::optional<Instant> read_ics_time(std::string_view value, std::optional<std::string_view> value_param,
                                     std::optional<std::string_view> tzid, const date::time_zone* default_zone,
                                     const CalendarZones* calendar_zones) {
  value = trim(value);
  if (value_param == "DATE" || char_count(value) == 8) return parse_ics_date(value, default_zone);
  if (value.size() > 14 && value[8] == 'T') return parse_ics_date_time(value, tzid, default_zone, calendar_zones);
  return std::nullopt;
}

// Every "mailto:" (any ASCII case) removed in one pass from the left.
std::string without_mailto(std::string_view text) {
  std::string out;
  std::size_t from = 0;
  while (auto at = find_ascii_case_insensitive(text, "mailto:", from)) {
    out.append(text.substr(from, *at - from));
    from = *at + 7;
  }
  out.append(text.substr(from));
  return out;
}

// The first line of each name wins; the event's lines reach here in order.
struct EventReader {
  Invite invite;
  std::optional<std::string> uid, sequence, summary, location;
  std::optional<IcsProperty> dtstart, dtend;

  void take(IcsProperty&& p) {
    const std::string& n = p.name;
    if (n == "UID") {
      if (!uid) uid = std::move(p.value);
    } else if (n == "SEQUENCE") {
      if (!sequence) sequence = std::move(p.value);
    } else if (n == "SUMMARY") {
      if (!summary) summary = std::move(p.value);
    } else if (n == "LOCATION") {
      if (!location) location = std::move(p.value);
    } else if (n == "DTSTART") {
      if (!dtstart) dtstart = std::move(p);
    } else if (n == "DTEND") {
      if (!dtend) dtend = std::move(p);
    } else if (n == "ORGANIZER") {
      if (!invite.organizer) invite.organizer = attendee_address(p);
    } else if (n == "ATTENDEE") {
      if (attendee_rsvp_false(p) && invite.no_reply_addresses.size() < max_invite_attendees)
        invite.no_reply_addresses.push_back(to_lower(attendee_address(p).address));
      if (invite.attendees.size() < max_invite_attendees) invite.attendees.push_back(attendee_address(p));
    }
  }

  std::optional<Invite> finish(const date::time_zone* zone, const CalendarZones& zones) && {
    if (!dtstart) return std::nullopt;
    const auto value_param = find_ics_param(dtstart->params, "VALUE");
    const auto start =
        read_ics_time(dtstart->value, value_param, find_ics_param(dtstart->params, "TZID"), zone, &zones);
    if (!start) return std::nullopt;
    invite.start = *start;
    invite.all_day = value_param == "DATE" || char_count(dtstart->value) == 8;
    if (const auto tzid = find_ics_param(dtstart->params, "TZID")) invite.start_zone_id = std::string(*tzid);
    if (dtend)
      invite.end = read_ics_time(dtend->value, find_ics_param(dtend->params, "VALUE"),
                                 find_ics_param(dtend->params, "TZID"), zone, &zones);
    invite.uid = uid ? std::move(*uid) : ascii_lower(new_uuid_string());
    if (sequence) invite.sequence = read_signed(trim(*sequence)).value_or(0);
    if (summary) invite.summary = unescape_ics_text(*summary);
    if (location && !location->empty()) invite.location = unescape_ics_text(*location);
    return std::move(invite);
  }
};

}  // namespace

std::optional<Invite> parse_invite(std::string_view text) { return parse_invite_in_zone(text, local_zone()); }

std::optional<Invite> parse_invite_in_zone(std::string_view text, const date::time_zone* zone) {
  if (text.size() > max_invite_text_bytes) return std::nullopt;
  if (!zone) zone = utc_zone();
  std::string method = "PUBLISH";
  std::optional<EventReader> event;
  bool event_complete = false;
  // How many components begun inside the event are still open: the lines of a nested one (a
  // VALARM has its own SUMMARY, DESCRIPTION and ATTENDEE lines) are kept in the event's text
  // but are not the event's own.
  std::size_t nested = 0;
  CalendarZones zones;
  // The zone components' lines, kept for a reply that names their zones.
  std::string zone_text;
  bool in_zone = false;
  const auto zone_line = [&](std::string_view line) {
    zones.line(line);
    if (!in_zone && !iequals_ascii(line, "BEGIN:VTIMEZONE")) return;
    if (!zone_text.empty()) zone_text += "\r\n";
    zone_text += line;
    in_zone = !iequals_ascii(line, "END:VTIMEZONE");
  };
  // The first complete event is the invitation; the zone definitions it names may come
  // before or after it, so the whole text is read.
  visit_ics_lines(text, [&](std::string_view line) {
    if (event_complete) {
      zone_line(line);
      return true;
    }
    if (iequals_ascii(line, "BEGIN:VEVENT")) {
      // A second BEGIN before the END starts the event over.
      event.emplace();
      event->invite.event_text = line;
      nested = 0;
      return true;
    }
    if (event && iequals_ascii(line, "END:VEVENT")) {
      event->invite.event_text += "\r\n";
      event->invite.event_text += line;
      event_complete = true;
      return true;
    }
    if (!event) zone_line(line);
    auto property = parse_ics_content_line(line);
    if (!property) return true;
    if (!event) {
      if (property->name == "METHOD") method = std::string(trim(property->value));
      return true;
    }
    event->invite.event_text += "\r\n";
    event->invite.event_text += line;
    if (property->name == "BEGIN") {
      ++nested;
    } else if (property->name == "END") {
      if (nested > 0) --nested;  // an END without its BEGIN closes nothing
    } else if (nested == 0) {
      event->take(std::move(*property));
    }
    return true;
  });
  if (!event) return std::nullopt;
  event->invite.method = std::move(method);
  event->invite.zone_text = std::move(zone_text);
  return std::move(*event).finish(zone, zones);
}

bool is_cancel_method(std::string_view method) { return iequals_ascii(method, "CANCEL"); }

bool reply_wanted_from(const std::vector<std::string>& no_reply_addresses, std::string_view user_address) {
  const std::string lower = to_lower(user_address);
  return std::find(no_reply_addresses.begin(), no_reply_addresses.end(), lower) == no_reply_addresses.end();
}

std::optional<Instant> parse_ics_time(std::string_view value, std::optional<std::string_view> value_param,
                                      std::optional<std::string_view> tzid, const date::time_zone* default_zone) {
  return read_ics_time(value, value_param, tzid, default_zone, nullptr);
}

bool attendee_rsvp_false(const IcsProperty& property) {
  if (property.name != "ATTENDEE") return false;
  const auto rsvp = find_ics_param(property.params, "RSVP");
  return rsvp && iequals_ascii(*rsvp, "FALSE");
}

InvitePerson attendee_address(const IcsProperty& property) {
  std::string address = single_line_text(without_mailto(property.value));
  const auto cn = find_ics_param(property.params, "CN");
  std::string name = cn ? single_line_text(*cn) : address;
  return {std::move(name), std::move(address)};
}

std::optional<std::string> invite_person_name(const InvitePerson& person) {
  const std::string_view name = trim(person.name);
  if (name.empty() || name == trim(person.address)) return std::nullopt;
  return person.name;
}

// --- Replies ---------------------------------------------------------------------------

std::string_view invite_partstat(InviteResponse response) {
  switch (response) {
    case InviteResponse::Accepted: return "ACCEPTED";
    case InviteResponse::Tentative: return "TENTATIVE";
    case InviteResponse::Declined: return "DECLINED";
  }
  return "ACCEPTED";
}

namespace {

// The zone a VTIMEZONE component defines (its own TZID), when the component is whole: it
// begins with BEGIN:VTIMEZONE, ends with END:VTIMEZONE, and its BEGIN and END lines pair up.
// A broken one copied into a reply would hold the reply's event inside it.
std::optional<std::string> whole_zone_id(std::string_view component) {
  std::vector<std::string> open;  // the components begun and not yet ended, lower case
  std::optional<std::string> tzid;
  bool closed = false;
  bool whole = true;
  visit_ics_lines(component, [&](std::string_view line) {
    const std::string name = ics_line_name(line);
    const std::size_t colon = line.find(':');
    const std::string kind = colon == std::string_view::npos ? std::string() : ascii_lower(line.substr(colon + 1));
    if (closed || (open.empty() && !(name == "BEGIN" && kind == "vtimezone"))) {
      whole = false;
    } else if (name == "BEGIN") {
      open.push_back(kind);
    } else if (name == "END") {
      if (open.back() != kind) whole = false;
      open.pop_back();
      closed = open.empty();
    } else if (open.size() == 1 && name == "TZID" && !tzid) {
      if (auto property = parse_ics_content_line(line)) tzid = std::move(property->value);
    }
    return whole;
  });
  if (!whole || !closed) return std::nullopt;
  return tzid;
}

// The VTIMEZONE components of `zone_text` (each through its END:VTIMEZONE line) whose zone is
// one of `wanted`, each zone once (its first whole definition), in the order they stand.
std::vector<std::string_view> zone_components(std::string_view zone_text, const std::vector<std::string>& wanted) {
  std::vector<std::string_view> out;
  if (wanted.empty()) return out;
  std::vector<std::string> taken;
  std::size_t begin = 0;
  for (std::size_t at = 0; at < zone_text.size();) {
    std::size_t next = zone_text.find("\r\n", at);
    if (next == std::string_view::npos) next = zone_text.size();
    const bool last_line = iequals_ascii(zone_text.substr(at, next - at), "END:VTIMEZONE");
    at = std::min(next + 2, zone_text.size());
    if (!last_line && at < zone_text.size()) continue;
    const std::string_view component = zone_text.substr(begin, at - begin);
    begin = at;
    const auto tzid = whole_zone_id(component);
    if (!tzid || std::find(wanted.begin(), wanted.end(), *tzid) == wanted.end() ||
        std::find(taken.begin(), taken.end(), *tzid) != taken.end())
      continue;
    taken.push_back(*tzid);
    out.push_back(component);
  }
  return out;
}

}  // namespace

std::string build_invite_reply(std::string_view event_text, InviteResponse response, const InvitePerson& replier,
                               Instant now, std::string_view zone_text) {
  static constexpr std::array<std::string_view, 7> copied_names = {
      "DTSTART", "DTEND", "UID", "SEQUENCE", "SUMMARY", "ORGANIZER", "RECURRENCE-ID"};
  // The event's own lines of those names: the first of each, outside any nested component
  // (a VALARM has a SUMMARY and a DESCRIPTION of its own, which would make the event's twice).
  std::vector<std::string> copied;
  std::array<bool, copied_names.size()> seen{};
  std::vector<std::string> zones_named;
  std::size_t depth = 0;
  visit_ics_lines(event_text, [&](std::string_view line) {
    const std::string name = ics_line_name(line);
    if (name == "BEGIN") {
      ++depth;
      return true;
    }
    if (name == "END") {
      // The event's own END is its last line; an END without its BEGIN closes nothing.
      if (depth > 1) --depth;
      return true;
    }
    if (depth != 1) return true;
    const auto at = std::find(copied_names.begin(), copied_names.end(), name);
    if (at == copied_names.end() || seen[static_cast<std::size_t>(at - copied_names.begin())]) return true;
    seen[static_cast<std::size_t>(at - copied_names.begin())] = true;
    // A lone CR or other control character in a copied line would let a reader see a line of
    // the sender's making in our reply.
    copied.push_back(single_line_text(line));
    if (auto property = parse_ics_content_line(copied.back()))
      if (auto tzid = find_ics_param(property->params, "TZID"))
        if (std::find(zones_named.begin(), zones_named.end(), *tzid) == zones_named.end())
          zones_named.emplace_back(*tzid);
    return true;
  });

  std::string out;
  for (std::string_view line : {"BEGIN:VCALENDAR", "PRODID:-//Quillmarch//Mail//EN", "VERSION:2.0", "METHOD:REPLY"})
    append_folded_ics_line(out, line);
  for (const std::string_view component : zone_components(zone_text, zones_named))
    visit_ics_lines(component, [&](std::string_view line) {
      append_folded_ics_line(out, single_line_text(line));
      return true;
    });
  append_folded_ics_line(out, "BEGIN:VEVENT");
  for (const std::string& line : copied) append_folded_ics_line(out, line);
  append_folded_ics_line(out, "DTSTAMP:" + ics_utc_stamp(now));
  std::string name = replier.name;
  std::erase(name, '"');
  append_folded_ics_line(out, "ATTENDEE;PARTSTAT=" + std::string(invite_partstat(response)) + ";CN=\"" +
                                  single_line_text(name) + "\":mailto:" + single_line_text(replier.address));
  append_folded_ics_line(out, "END:VEVENT");
  append_folded_ics_line(out, "END:VCALENDAR");
  return out;
}

std::string invite_reply_subject(InviteResponse response, std::string_view summary) {
  std::string_view prefix = "Accepted: ";
  if (response == InviteResponse::Tentative) prefix = "Tentatively accepted: ";
  if (response == InviteResponse::Declined) prefix = "Declined: ";
  return std::string(prefix) + single_line_text(summary);
}

std::string invite_reply_body(InviteResponse response, std::string_view name) {
  std::string_view suffix = " accepted this invitation.";
  if (response == InviteResponse::Tentative) suffix = " tentatively accepted this invitation.";
  if (response == InviteResponse::Declined) suffix = " declined this invitation.";
  return std::string(name) + std::string(suffix);
}

}  // namespace qm::core
