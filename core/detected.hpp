#pragma once
// Detected items' identity and description: the duplicate key that lets the same flight,
// parcel or meeting found again in another message be one item, the detail lines shown under
// an item's title, the merging of two records of one item, and the one-event calendar file
// that puts an item (or an invitation) into the user's calendar. Pure routines.
//
// Keys are bound to the account whose mail the item was found in, so that no message of one
// account can change an item of another; and a record of the same item from another sender
// may complete a stored item but never replace it or bring in its links
// (`merge_found_item`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/detected_item.hpp"
#include "core/invite.hpp"
#include "core/time.hpp"

namespace date {
class time_zone;
}

namespace qm::core {

// --- Keys ------------------------------------------------------------------------------

// What an item's key is made of; each detector fills it from what it found.
struct ItemKeyParts {
  DetectedKind kind = DetectedKind::meeting;
  std::optional<Instant> start;
  std::string title;
  std::string scope;  // narrows tasks and deliveries without numbers: the thread id for the task rules
  std::optional<Travel> travel;
  std::optional<Delivery> delivery;
  std::optional<std::string> uid;  // a calendar invitation's UID
  std::string account;             // the account that holds the message; empty only outside any account
};

// Lower-cased (full Unicode), the maximal runs of alphanumeric characters (Unicode Alphabetic
// or Numeric) joined with one blank; everything else dropped.
std::string words_key(std::string_view text);
// Upper-cased (full Unicode), only the alphanumeric characters, nothing between them.
std::string normalize_reference(std::string_view text);
// Appends the ASCII digits of `text` to `out`, in order.
void push_digits(std::string& out, std::string_view text);
// The place's name, then " (", the code and ")" when it has a code other than its name.
std::string place_label(const Place& place);

// The key: the kind's form from the start's date ("%Y-%m-%d") or date and time
// ("%Y-%m-%dT%H:%M") in `zone` ("-" without a start), the words of titles and place names and
// the reference form of numbers; then, for an item of an account, "|@" and the account id with
// every byte but ASCII letters and digits written as "%XX". A number, confirmation or tracking
// number counts only when its reference form is not empty.
std::string detected_item_key(const ItemKeyParts& parts, const date::time_zone* zone);

// `id` without the account part that `detected_item_key` appends, if it has one.
std::string_view item_key_without_account(std::string_view id);

// The short lines shown under an item's title, in a fixed order: the route, seat and booking
// reference of a trip; the location (not for flights and trains); the parcel's carrier and
// tracking number; the notes; "Video call" for a meeting with a link and no location.
std::vector<std::string> detected_item_detail(const DetectedItem& item);

// `base` completed from `other`, two records of one item: what the base has stays, except
// that a delivery whose item only the other names takes the other's title and item; a missing
// end, zone, location, link, organizer, notes and travel or parcel part is taken from the
// other. Identity, times of start, flags and source stay the base's.
DetectedItem merge_detected_items(const DetectedItem& base, const DetectedItem& other);

// Whether two records of an item come from the same sender. The caller decides it from the
// two source messages: the same account and the same sender address (compared lower-cased).
enum class SameSender : bool { no = false, yes = true };

// The record to keep when an item is found (`found`) whose key is already stored (`stored`).
// From the same sender the later message (by `sentAt`; `found` on a tie) is the base and the
// earlier completes it. From another sender, or another account, the stored record stays the
// base: the newcomer may fill gaps, but never with a video or tracking link, so that no
// message can take over the links of someone else's meeting or parcel.
DetectedItem merge_found_item(const DetectedItem& found, const DetectedItem& stored, SameSender same_sender);

// --- Calendar export -------------------------------------------------------------------

struct CalendarEntry {
  std::string id;  // the item's key; an invitation's "meeting|uid:" + UID
  std::string title;
  std::string location;     // empty when none
  std::string description;  // empty when none
  std::string sourceLine;   // where it came from; not written into the file
  std::optional<std::string> timeZone;
  std::optional<std::string> link;  // back to the conversation
  Instant start;
  Instant end;
  bool noEnd = false;  // tasks and deliveries: no end line
  bool isAllDay = false;

  friend bool operator==(const CalendarEntry&, const CalendarEntry&) = default;
};

// The entry of an item; `fallback` (the current time) stands in for a missing start.
CalendarEntry calendar_entry_from_item(const DetectedItem& item, Instant fallback);
// The entry of an invitation that came in the conversation `thread_id`, when known.
CalendarEntry calendar_entry_from_invite(const Invite& invite, std::optional<std::string_view> thread_id);

// "quillmarch://thread?id=" + the id with every byte but ASCII letters and digits as "%XX".
std::string thread_link(std::string_view thread_id);

// The zone in which an entry's dates are written: a zone of the database, or a fixed offset.
struct CalendarZone {
  const date::time_zone* zone = nullptr;  // null: `offset_seconds` from UTC
  std::int64_t offset_seconds = 0;
};

// The zone of a name: the database's zone of that name; else "GMT" or "UTC" alone (UTC) or
// followed by "+" or "-" and one to four digits (other characters between them ignored: one
// or two are hours, three or four end in two of minutes; hours below 19, minutes below 60);
// else, and without a name, the computer's zone.
CalendarZone calendar_zone(const std::optional<std::string>& name);

// The date of `at` in `zone` as "%Y%m%d".
std::string ics_date_value(Instant at, const CalendarZone& zone);

// The calendar text of one event: a PUBLISH calendar with the entry's UID (an invitation's
// own UID, else the key with every character but ASCII letters, digits, "-", "_" and "."
// made "-", "@" and the program's domain), the stamp, the start and end (dates for an
// all-day entry, UTC times otherwise), summary, location, description and link. Lines are
// folded at 75 octets, never inside a character, and end with CR LF.
std::string export_detected_ics(const CalendarEntry& entry, Instant stamp);

}  // namespace qm::core
