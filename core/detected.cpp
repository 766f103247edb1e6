/*
 * Gives detected items keys by which later mail about the same thing can be matched, merges two
 * records of one item, and writes items and invitations as calendar files. Merging starts from one
 * record and fills its blanks from the other; which one is the base depends on sender, account and
 * sending time. For export, calendar_entry_from_item or calendar_entry_from_invite first builds a
 * CalendarEntry, and export_detected_ics writes it as folded lines, with a UID derived from the
 * key. The functions depend on their arguments and the zone data and change no shared state.
 */
#include "core/detected.hpp"

#include <fmt/format.h>

#include "core/ics_lines.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"

namespace qm::core {

namespace {

// Generated UIDs end in "@" and this domain of the program's own.
constexpr std::string_view uid_domain = "quillmarch.app";
// detected_item_key writes this prefix and export_uid cuts it off to get the sender's UID back, so
// both must use the same text.
constexpr std::string_view invitation_key_prefix = "meeting|uid:";
// Separates the account at the end of a key; item_key_without_account searches for it from the
// right.
constexpr std::string_view account_marker = "|@";

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Every byte but ASCII letters and digits as "%XX".
std::string percent_encode_all(std::string_view text) {
  std::string out;
  // Read as unsigned char, so a byte above 127 is formatted as two hexadecimal digits and not as a
  // negative number.
  for (unsigned char c : text) {
    if (is_ascii_alnum(c))
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Returns a reference into its argument, so the result must not be kept longer than the optional
// it came from.
const std::string& text_or_empty(const std::optional<std::string>& text) {
  static const std::string empty;
  return text ? *text : empty;
}

// A booking number counts only when something of it is left in reference form: "-" or a
// blank would otherwise make every such item of the world one item.
std::optional<std::string> reference_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string ref = normalize_reference(*text);
  if (ref.empty()) return std::nullopt;
  return ref;
}

// Writes only to an empty target, so values already in the base record win.
template <class T, class M>
void fill(std::optional<M>& target, const std::optional<T>& source_record, std::optional<M> T::*member) {
  if (!target && source_record) target = (*source_record).*member;
}

Travel merged_travel(const std::optional<Travel>& base, const std::optional<Travel>& other) {
  Travel out = base.value_or(Travel{});
  fill(out.number, other, &Travel::number);
  fill(out.carrier, other, &Travel::carrier);
  fill(out.from, other, &Travel::from);
  fill(out.to, other, &Travel::to);
  fill(out.confirmation, other, &Travel::confirmation);
  fill(out.seat, other, &Travel::seat);
  return out;
}

// Gives back the same instant when add_seconds has no result, so an end computed with it can equal
// the start.
Instant plus_seconds(Instant at, std::int64_t seconds) { return add_seconds(at, seconds).value_or(at); }

// Text for a TEXT value of a calendar file: escaped, and with the control characters that
// calendar text may not hold (a sender's title can carry any) made blanks.
std::string ics_text_value(std::string_view text) { return to_valid_utf8(single_line_text(ics_escape_text(text))); }

// An invitation gives back the UID its sender chose, so calendars can match the export with the
// original event. For other keys, characters outside the listed set become "-": "task|pay
// rent|-|x" starts the UID "task-pay-rent---x". The account is removed first, so the same item has
// one UID in every account.
std::string export_uid(std::string_view id) {
  id = item_key_without_account(id);
  if (id.starts_with(invitation_key_prefix)) return std::string(id.substr(invitation_key_prefix.size()));
  std::string uid;
  uid.reserve(id.size() + uid_domain.size() + 1);
  for (unsigned char c : id) uid += is_ascii_alnum(c) || c == '-' || c == '_' || c == '.' ? static_cast<char>(c) : '-';
  uid += '@';
  uid += uid_domain;
  return uid;
}

}  // namespace

// Reduces text to lowercased words with single blanks between them, so punctuation and spacing
// don't split one item into two: "Lunch,  with Ann!" gives "lunch with ann". Text without letters
// or digits gives an empty string.
std::string words_key(std::string_view text) {
  const std::string lowered = to_lower(text);
  std::string out;
  bool in_word = false;
  std::size_t pos = 0;
  while (pos < lowered.size()) {
    const std::size_t begin = pos;
    const char32_t c = decode_utf8(lowered, pos);
    if (is_alphanumeric(c)) {
      // The blank is written when the next word begins, which leaves none at the end.
      if (!in_word && !out.empty()) out += ' ';
      out.append(lowered, begin, pos - begin);
      in_word = true;
    } else {
      in_word = false;
    }
  }
  return out;
}

// Unlike words_key it keeps no word breaks, so "ab-12 3" and "AB123" are the same reference.
std::string normalize_reference(std::string_view text) {
  const std::string upper = to_upper(text);
  std::string out;
  std::size_t pos = 0;
  while (pos < upper.size()) {
    const std::size_t begin = pos;
    if (is_alphanumeric(decode_utf8(upper, pos))) out.append(upper, begin, pos - begin);
  }
  return out;
}

// Appends to what out already holds; separators are dropped, so "5:30" adds "530".
void push_digits(std::string& out, std::string_view text) {
  for (char c : text)
    if (c >= '0' && c <= '9') out += c;
}

// A code equal to the name isn't repeated; otherwise "Oslo" with code "OSL" gives "Oslo (OSL)".
std::string place_label(const Place& place) {
  if (!place.code || *place.code == place.name) return place.name;
  return place.name + " (" + *place.code + ")";
}

// Two records with equal keys count as one item, so each kind uses what identifies it best and
// falls back to title or places with a time. The date is the local one: 23:30 UTC is already the
// next day in a zone two hours ahead, so calls for the same item must agree on the zone. A null
// zone means UTC.
std::string detected_item_key(const ItemKeyParts& parts, const date::time_zone* zone) {
  // The dash keeps the field's place in the key when the item has no start.
  std::string date = "-";
  std::string date_time = "-";
  if (parts.start) {
    const LocalDateTime local = instant_to_local(zone ? zone : utc_zone(), *parts.start);
    date = fmt::format("{:04}-{:02}-{:02}", local.year, local.month, local.day);
    date_time = fmt::format("{}T{:02}:{:02}", date, local.hour, local.minute);
  }
  const std::optional<Travel>& travel = parts.travel;
  const std::optional<Delivery>& delivery = parts.delivery;
  auto travel_text = [&](std::optional<std::string> Travel::*member) -> std::optional<std::string> {
    return travel ? (*travel).*member : std::nullopt;
  };
  auto delivery_text = [&](std::optional<std::string> Delivery::*member) -> std::optional<std::string> {
    return delivery ? (*delivery).*member : std::nullopt;
  };
  auto place_words = [&](std::optional<Place> Travel::*member) {
    return travel && (*travel).*member ? words_key(((*travel).*member)->name) : std::string();
  };

  std::string key;
  switch (parts.kind) {
    case DetectedKind::meeting:
      // The UID goes in unchanged because export_uid hands it out again; title and time identify
      // the meeting only without one.
      key = parts.uid ? std::string(invitation_key_prefix) + *parts.uid
                      : "meeting|" + words_key(parts.title) + "|" + date_time;
      break;
    case DetectedKind::task:
      key = "task|" + words_key(parts.title) + "|" + date + "|" + parts.scope;
      break;
    case DetectedKind::flight: {
      const std::optional<std::string> number = travel_text(&Travel::number);
      // Holds the day but not the hour, so a flight that is delayed within its day keeps its key.
      key = "flight|" + normalize_reference(number ? *number : parts.title) + "|" + date;
      break;
    }
    case DetectedKind::stay:
      // With a booking reference the date is left out, so a stay whose dates move remains the same
      // item.
      if (auto ref = reference_of(travel_text(&Travel::confirmation)))
        key = "stay|" + *ref;
      else
        key = "stay|" + words_key(parts.title) + "|" + date;
      break;
    case DetectedKind::train:
      // The start time stays in even with a number, since the same train number can run on many
      // days.
      if (auto ref = reference_of(travel_text(&Travel::number)))
        key = "train|" + *ref + "|" + date_time;
      else
        key = "train|" + place_words(&Travel::from) + ">" + place_words(&Travel::to) + "|" + date_time;
      break;
    case DetectedKind::carRental:
    case DetectedKind::reservation: {
      const std::string kind(detected_kind_name(parts.kind));
      // The kind in front keeps a car rental and a reservation with the same reference apart.
      if (auto ref = reference_of(travel_text(&Travel::confirmation)))
        key = kind + "|" + *ref;
      else
        key = kind + "|" + words_key(parts.title) + "|" + date_time;
      break;
    }
    case DetectedKind::delivery:
      // No date appears in any of the three forms, so a new arrival date doesn't make a new
      // delivery. An order number gets the carrier beside it, and without either number the scope
      // and title must do.
      if (auto tracking = reference_of(delivery_text(&Delivery::trackingNumber)))
        key = "delivery|" + *tracking;
      else if (auto order = reference_of(delivery_text(&Delivery::orderNumber)))
        key = "delivery|" + words_key(text_or_empty(delivery_text(&Delivery::carrier))) + "|" + *order;
      else
        key = "delivery|" + parts.scope + "|" + words_key(parts.title);
      break;
  }
  if (!parts.account.empty()) {
    key += account_marker;
    key += percent_encode_all(parts.account);
  }
  return key;
}

std::string_view item_key_without_account(std::string_view id) {
  const std::size_t marker = id.rfind(account_marker);
  if (marker == std::string_view::npos) return id;
  // An account part holds nothing but what percent_encode_all writes; any other character means
  // the marker belongs to the key itself, which is then returned whole.
  for (unsigned char c : id.substr(marker + account_marker.size()))
    if (!is_ascii_alnum(c) && c != '%') return id;
  return id.substr(0, marker);
}

// The order here is the order of the lines in an exported description, and absent values leave no
// blank line.
std::vector<std::string> detected_item_detail(const DetectedItem& item) {
  std::vector<std::string> lines;
  if (const auto& travel = item.travel) {
    if (travel->from && travel->to) lines.push_back(place_label(*travel->from) + " \u2192 " + place_label(*travel->to));
    if (travel->seat) lines.push_back("Seat " + *travel->seat);
    if (travel->confirmation) lines.push_back("Ref " + *travel->confirmation);
  }
  if (item.location && item.kind != DetectedKind::flight && item.kind != DetectedKind::train)
    lines.push_back(*item.location);
  if (const auto& delivery = item.delivery) {
    if (delivery->carrier) lines.push_back(*delivery->carrier);
    if (delivery->trackingNumber) lines.push_back("Tracking " + *delivery->trackingNumber);
  }
  if (item.notes) lines.push_back(*item.notes);
  // Just a label; calendar_entry_from_item adds the link itself.
  if (!item.location && item.videoLink) lines.emplace_back("Video call");
  return lines;
}

// Keeps base's values and takes other's where base has none. The key, start and source are base's,
// so the order of the arguments matters.
DetectedItem merge_detected_items(const DetectedItem& base, const DetectedItem& other) {
  DetectedItem out = base;
  if (!out.end) out.end = other.end;
  if (!out.timeZone) out.timeZone = other.timeZone;
  if (!out.location) out.location = other.location;
  if (!out.videoLink) out.videoLink = other.videoLink;
  if (!out.organizer) out.organizer = other.organizer;
  if (!out.notes) out.notes = other.notes;

  const bool base_lacks_item = !base.delivery || !base.delivery->item;
  // The title follows the name of the delivered goods: when only other has that name, its title
  // replaces base's.
  if (base_lacks_item && other.delivery && other.delivery->item) {
    out.title = other.title;
    if (out.delivery) out.delivery->item = other.delivery->item;
  }
  if (base.travel || other.travel) out.travel = merged_travel(base.travel, other.travel);
  if (base.delivery && other.delivery) {
    fill(out.delivery->carrier, other.delivery, &Delivery::carrier);
    fill(out.delivery->trackingNumber, other.delivery, &Delivery::trackingNumber);
    fill(out.delivery->trackingUrl, other.delivery, &Delivery::trackingUrl);
    fill(out.delivery->orderNumber, other.delivery, &Delivery::orderNumber);
  }
  return out;
}

// With the same sender and account the later mail is the base, so its changes win and the older
// one fills gaps; at equal times the found item counts as later. In all other cases the stored
// item is the base.
DetectedItem merge_found_item(const DetectedItem& found, const DetectedItem& stored, SameSender same_sender) {
  const bool same = same_sender == SameSender::yes && found.source.accountId == stored.source.accountId;
  if (same) {
    if (found.source.sentAt >= stored.source.sentAt) return merge_detected_items(found, stored);
    return merge_detected_items(stored, found);
  }
  // Someone else's mail about the same item: it may complete what is known, never redirect it.
  DetectedItem without_links = found;
  without_links.videoLink.reset();
  if (without_links.delivery) without_links.delivery->trackingUrl.reset();
  return merge_detected_items(stored, without_links);
}

// The fallback is used as the start of an item that has none.
CalendarEntry calendar_entry_from_item(const DetectedItem& item, Instant fallback) {
  CalendarEntry entry;
  entry.id = item.id;
  entry.start = item.start.value_or(fallback);
  // Tasks and deliveries are points in time: their end is set to the start, and noEnd keeps the
  // export from writing one.
  const bool no_end = item.kind == DetectedKind::task || item.kind == DetectedKind::delivery;
  if (no_end)
    entry.end = entry.start;
  else if (item.end)
    entry.end = *item.end;
  else
    entry.end = item.isAllDay ? entry.start : plus_seconds(entry.start, 3600);
  entry.noEnd = no_end;
  entry.isAllDay = item.isAllDay;

  entry.title = item.title;
  if (item.kind == DetectedKind::delivery && item.delivery && item.delivery->item)
    entry.title = *item.delivery->item + " arrives";
  if (item.location)
    entry.location = *item.location;
  else if (item.travel && item.travel->from)
    entry.location = place_label(*item.travel->from);

  entry.sourceLine = "From " + item.source.sender;
  std::vector<std::string> lines = detected_item_detail(item);
  if (item.videoLink) lines.push_back(*item.videoLink);
  lines.push_back(entry.sourceLine);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) entry.description += '\n';
    entry.description += lines[i];
  }
  entry.timeZone = item.timeZone;
  entry.link = thread_link(item.source.threadId);
  return entry;
}

// Sets no account in the key parts, so the id carries no account marker.
CalendarEntry calendar_entry_from_invite(const Invite& invite, std::optional<std::string_view> thread_id) {
  CalendarEntry entry;
  ItemKeyParts parts;
  parts.kind = DetectedKind::meeting;
  parts.uid = invite.uid;
  parts.title = invite.summary;
  parts.start = invite.start;
  entry.id = detected_item_key(parts, utc_zone());
  entry.title = invite.summary;
  entry.location = invite.location.value_or("");
  if (invite.organizer) {
    entry.description = "Invitation from " + invite.organizer->name + " <" + invite.organizer->address + ">";
    entry.sourceLine = "Invitation from " + invite.organizer->name;
  } else {
    entry.sourceLine = "Invitation";
  }
  entry.start = invite.start;
  // Without an end, an all-day invitation lasts 86400 seconds, one day, and a timed one an hour.
  entry.end = invite.end ? *invite.end : plus_seconds(invite.start, invite.all_day ? 86400 : 3600);
  entry.isAllDay = invite.all_day;
  if (thread_id) entry.link = thread_link(*thread_id);
  return entry;
}

std::string thread_link(std::string_view thread_id) {
  // Encoding the whole id keeps characters such as "&" or "#" from ending the query value early.
  return "quillmarch://thread?id=" + percent_encode_all(thread_id);
}

// Returns either a zone with offset 0 or a null zone with a fixed offset in seconds, and
// ics_date_value tells them apart by the null. Names the database knows come first, and a name
// that can't be read gives the local zone.
CalendarZone calendar_zone(const std::optional<std::string>& name) {
  if (name) {
    if (const date::time_zone* zone = find_zone(*name)) return {zone, 0};
    const std::string_view text = *name;
    if (text.starts_with("GMT") || text.starts_with("UTC")) {
      const std::string_view rest = text.substr(3);
      if (rest.empty()) return {utc_zone(), 0};
      if (rest[0] == '+' || rest[0] == '-') {
        std::string digits;
        push_digits(digits, rest.substr(1));
        int hours = -1, minutes = 0;
        // One or two digits are hours; with three or four the last two are minutes. "GMT+5:30"
        // leaves "530", so 5 hours and 30 minutes, 19800 seconds. Other lengths leave hours at -1,
        // which the range check rejects.
        if (digits.size() == 1 || digits.size() == 2) {
          hours = std::stoi(digits);
        } else if (digits.size() == 3 || digits.size() == 4) {
          hours = std::stoi(digits.substr(0, digits.size() - 2));
          minutes = std::stoi(digits.substr(digits.size() - 2));
        }
        if (hours >= 0 && hours < 19 && minutes < 60) {
          const std::int64_t offset = (hours * 3600 + minutes * 60) * (rest[0] == '-' ? -1 : 1);
          return {nullptr, offset};
        }
      }
    }
  }
  return {local_zone(), 0};
}

// A fixed offset is added to the instant and the sum read as UTC: 23:30 UTC with 3600 seconds
// becomes 00:30, so the next day's date.
std::string ics_date_value(Instant at, const CalendarZone& zone) {
  const LocalDateTime local =
      zone.zone ? instant_to_local(zone.zone, at) : instant_to_local(utc_zone(), plus_seconds(at, zone.offset_seconds));
  return fmt::format("{:04}{:02}{:02}", local.year, local.month, local.day);
}

std::string export_detected_ics(const CalendarEntry& entry, Instant stamp) {
  const CalendarZone zone = calendar_zone(entry.timeZone);
  std::string out;
  for (std::string_view line : {"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Quillmarch//Mail//EN",
                                "CALSCALE:GREGORIAN", "METHOD:PUBLISH", "BEGIN:VEVENT"})
    append_folded_ics_line(out, line);
  append_folded_ics_line(out, "UID:" + ics_text_value(export_uid(entry.id)));
  append_folded_ics_line(out, "DTSTAMP:" + ics_utc_stamp(stamp));
  if (entry.isAllDay) {
    const std::string start_date = ics_date_value(entry.start, zone);
    append_folded_ics_line(out, "DTSTART;VALUE=DATE:" + start_date);
    // DTEND is exclusive for dates: an event on 10 May alone ends on 11 May.
    if (!entry.noEnd) {
      std::string end_date = ics_date_value(entry.end, zone);
      // An end date that isn't after the start (a one-day event, or a sender's end before its
      // start) would make an event that calendars refuse: it then lasts the start's day.
      if (entry.end <= entry.start || end_date <= start_date)
        end_date = ics_date_value(plus_seconds(entry.start, 86400), zone);
      append_folded_ics_line(out, "DTEND;VALUE=DATE:" + end_date);
    }
  } else {
    // Timed events are written in UTC, so the file needs no VTIMEZONE; the entry's zone matters
    // only for all-day dates.
    append_folded_ics_line(out, "DTSTART:" + ics_utc_stamp(entry.start));
    // An end at or before the start is left out.
    if (!entry.noEnd && entry.end > entry.start) append_folded_ics_line(out, "DTEND:" + ics_utc_stamp(entry.end));
  }
  append_folded_ics_line(out, "SUMMARY:" + ics_text_value(entry.title));
  if (!entry.location.empty()) append_folded_ics_line(out, "LOCATION:" + ics_text_value(entry.location));
  if (!entry.description.empty()) append_folded_ics_line(out, "DESCRIPTION:" + ics_text_value(entry.description));
  // A URL is no TEXT value, so it goes in without the escaping used above.
  if (entry.link) append_folded_ics_line(out, "URL:" + *entry.link);
  append_folded_ics_line(out, "END:VEVENT");
  append_folded_ics_line(out, "END:VCALENDAR");
  return out;
}

}  // namespace qm::core
