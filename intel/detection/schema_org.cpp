/*
 * Turns the schema.org JSON-LD nodes of one message into detected items for flights, trains and
 * buses, stays, car hire, events and parcels. Each node is sent by its type to one reader, which
 * pulls fields through lookups that accept null and therefore nest freely. Times go through one
 * parser that yields an instant, the written offset if there was one, and whether only a date was
 * given. A reader that lacks a required field returns nothing, and the node is skipped. The item
 * key is computed last, since it is built from the kind, start, title, travel and delivery already
 * set.
 */
#include "intel/detection/schema_org.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "core/detected.hpp"
#include "core/regex.hpp"
#include "core/unicode.hpp"
#include "intel/text_scan.hpp"

namespace qm::intel::detection {
namespace {

using core::json::Kind;
using core::json::Value;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `count` ASCII digits at `pos` as a number; advances `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
  // A failed read returns before `pos` moves, so the caller's position stays where the number
  // should have begun.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!is_digit(text[pos + i])) return std::nullopt;
    value = value * 10 + (text[pos + i] - '0');
  }
  pos += count;
  return value;
}

// Consumes `c` only when it is next and otherwise leaves `pos` alone, which lets callers chain
// alternatives with || or ignore the result for an optional character.
bool eat(std::string_view text, std::size_t& pos, char c) {
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// The UTC instant of a civil date and time at a fixed offset east of UTC.
std::optional<core::Instant> instant_at_offset(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                               unsigned second, std::int32_t nanos, std::int64_t offset) {
  // The ranges are checked before any arithmetic, so hour 24 and a leap second written as 60 are
  // both refused.
  if (!core::is_valid_date(year, month, day) || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // Seconds since the epoch as if the civil time were UTC. Subtracting the offset then gives the
  // true instant: 12:00 at +02:00 is 43200 - 7200 = 36000 seconds into the day, or 10:00 UTC.
  const std::int64_t local =
      core::days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + static_cast<std::int64_t>(second);
  auto at = core::instant_from_seconds(local - offset, nanos);
  if (!at) return std::nullopt;
  return *at;
}

// An ISO 8601 date-time that ends in "Z" or a numeric offset: extended or basic date, "T",
// "t" or a blank, hours and minutes with optional seconds and fraction (extended or basic).
std::optional<core::Instant> read_iso_timestamp(std::string_view text) {
  std::size_t pos = 0;
  const auto year = digits(text, pos, 4);
  if (!year) return std::nullopt;
  // The first dash fixes the form of the date: once it is seen the second one is required, and
  // without it the month must follow directly, as in 20240305.
  const bool extended = eat(text, pos, '-');
  const auto month = digits(text, pos, 2);
  if (!month || (extended && !eat(text, pos, '-'))) return std::nullopt;
  const auto day = digits(text, pos, 2);
  if (!day) return std::nullopt;
  if (!(eat(text, pos, 'T') || eat(text, pos, 't') || eat(text, pos, ' '))) return std::nullopt;
  const auto hour = digits(text, pos, 2);
  if (!hour) return std::nullopt;
  // The time picks its form independently of the date, so 2024-03-05T0930Z is read as well.
  const bool time_extended = eat(text, pos, ':');
  const auto minute = digits(text, pos, 2);
  if (!minute) return std::nullopt;
  int second = 0;
  std::int32_t nanos = 0;
  // In the extended form a second colon announces the seconds. In the basic form there is no
  // separator, so a digit straight after the minutes does.
  if (time_extended ? eat(text, pos, ':') : (pos < text.size() && is_digit(text[pos]))) {
    const auto s = digits(text, pos, 2);
    if (!s) return std::nullopt;
    second = *s;
    if (eat(text, pos, '.') || eat(text, pos, ',')) {
      std::size_t count = 0;
      while (pos < text.size() && is_digit(text[pos])) {
        // Digits past the ninth are consumed but not added, which keeps `nanos` below one billion
        // and within 32 bits.
        if (count < 9) nanos = nanos * 10 + (text[pos] - '0');
        ++count;
        ++pos;
      }
      if (count == 0) return std::nullopt;
      // Scales a short fraction up to nanoseconds: ".25" leaves 25 with a count of 2, and seven
      // multiplications make it 250000000.
      for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    }
  }
  std::int64_t offset = 0;
  if (eat(text, pos, 'Z')) {
    offset = 0;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    ++pos;
    const auto oh = digits(text, pos, 2);
    // The colon is optional, so +05:30 and +0530 both give 5 * 3600 + 30 * 60 = 19800 seconds.
    eat(text, pos, ':');
    const auto om = digits(text, pos, 2);
    if (!oh || !om || *om > 59) return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (negative ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // Anything left after the offset rejects the whole text.
  if (pos != text.size()) return std::nullopt;
  return instant_at_offset(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day),
                           static_cast<unsigned>(*hour), static_cast<unsigned>(*minute), static_cast<unsigned>(second),
                           nanos, offset);
}

// Finds a sign and four digits, with or without a colon, at the very end of a text. The expression
// is built on first use and then shared.
const core::Regex& offset_suffix_pattern() {
  static const core::Regex re("[+-]\\d{2}:?\\d{2}$");
  return re;
}

// A date and time without an offset or a fraction. Groups 1 to 5 run from year to minute; group 6,
// the second, may be absent.
const core::Regex& local_time_pattern() {
  static const core::Regex re("^(\\d{4})-(\\d{2})-(\\d{2})[T ](\\d{2}):(\\d{2})(?::(\\d{2}))?$");
  return re;
}

// There is no overflow check; the callers pass groups of two or four digits, which fit easily.
// Empty text reads as 0.
std::optional<unsigned> number_of(std::string_view digits_text) {
  unsigned value = 0;
  for (const char c : digits_text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// The type's last path segment: "http://schema.org/LodgingReservation" reads as
// "LodgingReservation".
std::string type_of(const Value& node) {
  const Value* type = member(&node, "@type");
  if (!type) return {};
  // When a node lists several types, the first one alone decides how it is read.
  if (type->kind == Kind::array && !type->items.empty()) type = &type->items.front();
  // The empty result matches none of the type names compared later, so such a node yields no item.
  if (type->kind != Kind::string) return {};
  const std::string_view text = type->string;
  const std::size_t slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

// The first present of two properties: the first when it exists, whatever it holds.
const Value* first_present(const Value* object, std::string_view a, std::string_view b) {
  if (const Value* v = member(object, a)) return v;
  return member(object, b);
}

// Treats a property of any other kind as missing. Since `member` accepts null, the result can be
// passed straight on to another lookup.
const Value* object_member(const Value* object, std::string_view key) {
  const Value* v = member(object, key);
  return v && v->kind == Kind::object ? v : nullptr;
}

// Picks the leftmost argument that holds a value, so the order of arguments at a call is the order
// of preference. All arguments are evaluated first, even when the first one already has a value.
template <class... T>
std::optional<std::string> first_of(std::optional<T>... values) {
  std::optional<std::string> out;
  ((out = out ? out : values), ...);
  return out;
}

bool starts_with_letter(std::string_view text) {
  if (text.empty()) return false;
  std::size_t pos = 0;
  const char32_t c = core::decode_utf8(text, pos);
  if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z')) return true;
  // U+00AA is the first alphabetic character beyond ASCII, so the table lookup is skipped for
  // anything below it.
  return c >= 0xAA && core::is_alphabetic(c);
}

std::string sender_name(const DetectionInput& input) { return input.sender.name; }

// Sets only the source. Kind, title, start and the rest are left to the reader, which must fill
// them before calling `set_key`.
core::DetectedItem base_item(const DetectionInput& input) {
  core::DetectedItem item;
  item.source = source_from_message(input, core::DetectionOrigin::schemaOrg);
  return item;
}

// The key; a flight's date is taken at its departure's own offset when it carried one.
void set_key(core::DetectedItem& item, const DetectionInput& input, const date::time_zone* zone,
             std::optional<std::int32_t> flight_offset) {
  core::ItemKeyParts parts;
  parts.kind = item.kind;
  parts.start = item.start;
  parts.title = item.title;
  // Only a delivery's key takes in the thread; for the other kinds the scope is empty.
  parts.scope = item.kind == core::DetectedKind::delivery ? input.threadId : std::string();
  parts.travel = item.travel;
  parts.delivery = item.delivery;
  parts.account = input.accountId;
  // A departure at 2024-03-05T01:00+09:00 is 16:00 UTC on 4 March. Adding 32400 seconds and
  // reading the result in UTC gives 5 March again, the date the traveller sees. If the shift
  // fails, the key falls back to the given zone.
  if (flight_offset && item.start) {
    // A fixed offset: the civil time at that offset is the UTC time shifted by it.
    if (auto shifted = core::add_seconds(*item.start, *flight_offset)) {
      parts.start = *shifted;
      item.id = core::detected_item_key(parts, core::utc_zone());
      return;
    }
  }
  item.id = core::detected_item_key(parts, zone);
}

// A flight needs both a flight number and a readable departure time; everything else is optional.
std::optional<core::DetectedItem> read_flight(const Value& node, const Value* booked, const DetectionInput& input,
                                              const date::time_zone* zone) {
  const auto flight_number = jsonld_text(member(booked, "flightNumber"));
  if (!flight_number) return std::nullopt;
  std::string number;
  // A number that starts with a letter is taken to carry its airline code already and only loses
  // its blanks: "BA 123" becomes "BA123". Otherwise the airline's code is put in front, so "123"
  // with code "BA" gives the same result, and a missing code leaves the number as it is.
  if (starts_with_letter(*flight_number)) {
    for (const char c : *flight_number) {
      if (c != ' ') number += c;
    }
  } else {
    number = jsonld_text(member(object_member(booked, "airline"), "iataCode")).value_or("") + *flight_number;
  }
  const auto departure = parse_jsonld_datetime(member(booked, "departureTime"), zone);
  if (!departure) return std::nullopt;

  core::DetectedItem item = base_item(input);
  item.kind = core::DetectedKind::flight;
  core::Travel travel;
  travel.number = number;
  travel.carrier = first_of(jsonld_text_or_name(member(booked, "airline")), jsonld_text_or_name(member(booked, "provider")));
  travel.from = jsonld_airport(member(booked, "departureAirport"));
  travel.to = jsonld_airport(member(booked, "arrivalAirport"));
  travel.confirmation = first_of(jsonld_text(member(&node, "reservationNumber")),
                                 jsonld_text(member(&node, "confirmationNumber")));
  travel.seat = jsonld_seat(node);
  // Built while `travel` is still intact, because it is moved into the item below. The destination
  // name may itself be the airport code when no name was given.
  item.title = travel.to ? "Flight to " + travel.to->name + " (" + number + ")" : "Flight " + number;
  item.start = departure->instant;
  if (auto arrival = parse_jsonld_datetime(member(booked, "arrivalTime"), zone)) item.end = arrival->instant;
  item.timeZone = offset_zone_label(*departure);
  // The move has to come before `set_key`, which reads the travel details from the item.
  item.travel = std::move(travel);
  set_key(item, input, zone, departure->offset_seconds);
  return item;
}

// Serves trains and buses alike, and both come out as the train kind. Only the departure time is
// required.
std::optional<core::DetectedItem> read_train(const Value& node, const Value* booked, const DetectionInput& input,
                                             const date::time_zone* zone) {
  const auto departure = parse_jsonld_datetime(member(booked, "departureTime"), zone);
  if (!departure) return std::nullopt;
  // The station property wins over the bus stop property whenever it is present, even if no name
  // can be read from it.
  const auto arrival_name = jsonld_text_or_name(first_present(booked, "arrivalStation", "arrivalBusStop"));
  const auto departure_name = jsonld_text_or_name(first_present(booked, "departureStation", "departureBusStop"));
  core::Travel travel;
  travel.number = first_of(jsonld_text(member(booked, "trainNumber")), jsonld_text(member(booked, "busNumber")));
  travel.carrier = first_of(jsonld_text_or_name(member(booked, "provider")), jsonld_text(member(booked, "trainName")));
  if (departure_name) travel.from = core::Place{*departure_name, std::nullopt};
  if (arrival_name) travel.to = core::Place{*arrival_name, std::nullopt};
  travel.confirmation = first_of(jsonld_text(member(&node, "reservationNumber")),
                                 jsonld_text(member(&node, "confirmationNumber")));
  travel.seat = jsonld_seat(node);

  core::DetectedItem item = base_item(input);
  item.kind = core::DetectedKind::train;
  item.title = "Train to " + arrival_name.value_or("");
  if (travel.number) item.title += " (" + *travel.number + ")";
  item.start = departure->instant;
  if (auto arrival = parse_jsonld_datetime(member(booked, "arrivalTime"), zone)) item.end = arrival->instant;
  item.timeZone = offset_zone_label(*departure);
  item.travel = std::move(travel);
  // Unlike a flight, the key here uses the given zone even when the departure time carried an
  // offset.
  set_key(item, input, zone, std::nullopt);
  return item;
}

// Both check-in and check-out must be readable, or there is no stay.
std::optional<core::DetectedItem> read_stay(const Value& node, const Value* booked, const DetectionInput& input,
                                            const date::time_zone* zone) {
  const auto check_in = parse_jsonld_datetime(first_present(&node, "checkinTime", "checkinDate"), zone);
  const auto check_out = parse_jsonld_datetime(first_present(&node, "checkoutTime", "checkoutDate"), zone);
  if (!check_in || !check_out) return std::nullopt;
  core::DetectedItem item = base_item(input);
  item.kind = core::DetectedKind::stay;
  item.title = "Stay at " + jsonld_text(member(booked, "name")).value_or(sender_name(input));
  item.start = check_in->instant;
  item.end = check_out->instant;
  // The check-in alone decides this: a bare check-in date makes the stay all-day even if the
  // check-out has a time.
  item.isAllDay = check_in->date_only;
  item.timeZone = offset_zone_label(*check_in);
  item.location = jsonld_address(member(booked, "address"));
  core::Travel travel;
  travel.confirmation = first_of(jsonld_text(member(&node, "reservationNumber")),
                                 jsonld_text(member(&node, "confirmationNumber")));
  item.travel = std::move(travel);
  set_key(item, input, zone, std::nullopt);
  return item;
}

// Only the pickup time is required. A missing or unreadable drop-off leaves the end unset.
std::optional<core::DetectedItem> read_car_hire(const Value& node, const Value* booked, const DetectionInput& input,
                                                const date::time_zone* zone) {
  const auto pickup = parse_jsonld_datetime(member(&node, "pickupTime"), zone);
  if (!pickup) return std::nullopt;
  core::DetectedItem item = base_item(input);
  item.kind = core::DetectedKind::carRental;
  // The title prefers the vehicle's name, then its brand, then the provider, and last the sender's
  // name.
  item.title = "Car hire: " + first_of(jsonld_text(member(booked, "name")), jsonld_text_or_name(member(booked, "brand")),
                                       jsonld_text_or_name(member(&node, "provider")))
                                  .value_or(sender_name(input));
  core::Travel travel;
  travel.carrier =
      first_of(jsonld_text_or_name(member(&node, "provider")), jsonld_text_or_name(member(booked, "rentalCompany")));
  travel.confirmation = first_of(jsonld_text(member(&node, "reservationNumber")),
                                 jsonld_text(member(&node, "confirmationNumber")));
  item.start = pickup->instant;
  if (auto dropoff = parse_jsonld_datetime(member(&node, "dropoffTime"), zone)) item.end = dropoff->instant;
  item.timeZone = offset_zone_label(*pickup);
  const Value* pickup_location = member(&node, "pickupLocation");
  item.location = jsonld_text_or_name(pickup_location);
  // The location is first sought as plain text or a place name; the address is used only when
  // neither is found.
  if (!item.location && pickup_location && pickup_location->kind == Kind::object) {
    item.location = jsonld_address(member(pickup_location, "address"));
  }
  item.travel = std::move(travel);
  set_key(item, input, zone, std::nullopt);
  return item;
}

std::optional<core::DetectedItem> read_event(const Value& node, const Value* booked, const DetectionInput& input,
                                             const date::time_zone* zone) {
  // The reservation's own time goes before the event's, so a booked slot wins over the general
  // start. The end is chosen in the same order.
  auto start = parse_jsonld_datetime(member(&node, "startTime"), zone);
  if (!start) start = parse_jsonld_datetime(member(booked, "startDate"), zone);
  if (!start) return std::nullopt;
  const auto name = jsonld_text(member(booked, "name"));
  if (!name) return std::nullopt;
  core::DetectedItem item = base_item(input);
  item.kind = core::DetectedKind::reservation;
  item.title = *name;
  item.start = start->instant;
  auto end = parse_jsonld_datetime(member(&node, "endTime"), zone);
  if (!end) end = parse_jsonld_datetime(member(booked, "endDate"), zone);
  if (end) item.end = end->instant;
  item.isAllDay = start->date_only;
  item.timeZone = offset_zone_label(*start);
  const Value* place = object_member(booked, "location");
  // Without a location object the booked thing serves as the place, which suits a restaurant that
  // carries its own address.
  if (!place) place = booked;
  const auto place_name = jsonld_text_or_name(member(place, "name"));
  // A place name equal to the title would add nothing, so the address is used instead. A
  // restaurant standing in as its own place takes this path, since its name is already the title.
  item.location = place_name && *place_name != item.title ? place_name : jsonld_address(member(place, "address"));
  core::Travel travel;
  travel.confirmation = first_of(jsonld_text(member(&node, "reservationNumber")),
                                 jsonld_text(member(&node, "confirmationNumber")));
  item.travel = std::move(travel);
  set_key(item, input, zone, std::nullopt);
  return item;
}

std::optional<core::DetectedItem> read_parcel(const Value& node, const DetectionInput& input,
                                              const date::time_zone* zone) {
  // Lowercased so that a status written as a URL ending in "OutForDelivery" and plain words such
  // as "Out for delivery" both match the searches below.
  const std::string status_text = lower(jsonld_text(member(&node, "deliveryStatus")).value_or(""));
  core::DeliveryStatus status = core::DeliveryStatus::shipped;
  // Tells a status that was matched from the default of shipped, which matters below when no
  // arrival date is given.
  bool recognised = true;
  if (status_text.find("delivered") != std::string::npos) {
    status = core::DeliveryStatus::delivered;
  } else if (status_text.find("outfordelivery") != std::string::npos ||
             status_text.find("out for delivery") != std::string::npos) {
    status = core::DeliveryStatus::outForDelivery;
  } else {
    recognised = false;
  }
  core::Instant arrival;
  // An expected date is used whatever the status. Without one, a recognised status falls back to
  // the message date, while an unrecognised one leaves nothing to place the parcel on and ends the
  // reading.
  if (auto when = parse_jsonld_datetime(first_present(&node, "expectedArrivalUntil", "expectedArrivalFrom"), zone)) {
    arrival = when->instant;
  } else if (recognised) {
    arrival = input.date;
  } else {
    return std::nullopt;
  }
  // The start of the local day the parcel arrives on.
  if (arrival.seconds < core::Instant::min_seconds || arrival.seconds > core::Instant::max_seconds) return std::nullopt;
  core::LocalDateTime day = core::instant_to_local(zone ? zone : core::utc_zone(), arrival);
  day.hour = day.minute = day.second = 0;
  const auto start = core::local_to_instant(zone, day);
  if (!start) return std::nullopt;

  // Only the item's name falls back to the order; the order number is taken from the order itself
  // in either case.
  const Value* item_object = object_member(&node, "itemShipped");
  if (!item_object) item_object = object_member(&node, "partOfOrder");
  core::Delivery delivery;
  delivery.carrier =
      first_of(jsonld_text_or_name(member(&node, "carrier")), jsonld_text_or_name(member(&node, "provider")));
  delivery.trackingNumber = jsonld_text(member(&node, "trackingNumber"));
  delivery.trackingUrl = jsonld_text(member(&node, "trackingUrl"));
  delivery.orderNumber = jsonld_text(member(object_member(&node, "partOfOrder"), "orderNumber"));
  delivery.item = jsonld_text(member(item_object, "name"));
  delivery.status = status;

  core::DetectedItem item = base_item(input);
  item.kind = core::DetectedKind::delivery;
  item.title = delivery.item ? *delivery.item
                             : "Parcel from " + jsonld_text_or_name(member(&node, "provider")).value_or(sender_name(input));
  item.start = *start;
  item.isAllDay = true;
  item.delivery = std::move(delivery);
  set_key(item, input, zone, std::nullopt);
  return item;
}

// Stands in for a missing "reservationFor", so that readers can pass `booked` on without a check.
// Each lookup in it finds nothing, and the fields on the node itself still count.
const Value empty_object{Kind::object};

}  // namespace

// Accepts null and non-objects by returning null, which is what lets lookups nest. Keys and items
// are parallel arrays, and with duplicate keys the first wins. The result points into the object,
// so it is valid only while that object lives unchanged.
const Value* member(const Value* object, std::string_view key) {
  if (!object || object->kind != Kind::object) return nullptr;
  for (std::size_t i = 0; i < object->keys.size() && i < object->items.size(); ++i) {
    if (object->keys[i] == key) return &object->items[i];
  }
  return nullptr;
}

// Reads a scalar as text. A blank string counts as absent, so a caller's fallback takes over;
// numbers are written out, and true and false become "1" and "0". Arrays and objects give nothing.
std::optional<std::string> jsonld_text(const Value* value) {
  if (!value) return std::nullopt;
  switch (value->kind) {
    case Kind::string: {
      const std::string_view trimmed = core::trim(value->string);
      if (trimmed.empty()) return std::nullopt;
      return std::string(trimmed);
    }
    case Kind::unsigned_integer:
      return std::to_string(value->unsigned_integer);
    case Kind::negative_integer:
      return std::to_string(value->negative_integer);
    case Kind::floating:
      return core::json::format_float(value->floating);
    case Kind::boolean:
      return value->boolean ? "1" : "0";
    default:
      return std::nullopt;
  }
}

// Lets a property be written either as plain text or as an object with a name, such as "provider":
// "Acme" or "provider": {"name": "Acme"}.
std::optional<std::string> jsonld_text_or_name(const Value* value) {
  if (auto text = jsonld_text(value)) return text;
  if (value && value->kind == Kind::object) return jsonld_text(member(value, "name"));
  return std::nullopt;
}

std::optional<std::string> jsonld_address(const Value* value) {
  if (auto text = jsonld_text(value)) return text;
  if (!value || value->kind != Kind::object) return std::nullopt;
  std::string out;
  // The order of this list is the order of the output. Missing parts leave no stray comma: a
  // street and a country alone give "1 High Street, France". The country may also be an object
  // with a name.
  for (const std::string_view key : {"streetAddress", "addressLocality", "addressCountry"}) {
    if (auto part = jsonld_text_or_name(member(value, key))) {
      if (!out.empty()) out += ", ";
      out += *part;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<core::Place> jsonld_airport(const Value* value) {
  if (value && value->kind == Kind::object) {
    const auto code = jsonld_text(member(value, "iataCode"));
    const auto name = jsonld_text(member(value, "name"));
    if (!code && !name) return std::nullopt;
    // The name is preferred for display, and the code doubles as the name when it is all there is.
    // Plain text, handled below, gives a place without a code.
    return core::Place{name ? *name : *code, code};
  }
  if (auto text = jsonld_text(value)) return core::Place{*text, std::nullopt};
  return std::nullopt;
}

std::optional<std::string> jsonld_seat(const Value& node) {
  const Value* ticket = object_member(&node, "reservedTicket");
  // `ticket` may be null here; the lookup passes that through, and the check on `seat` covers both
  // levels.
  const Value* seat = object_member(ticket, "ticketedSeat");
  if (!seat) return std::nullopt;
  return jsonld_text(member(seat, "seatNumber"));
}

std::optional<std::string> offset_zone_label(const JsonLdTime& time) {
  if (!time.offset_seconds) return std::nullopt;
  const std::int64_t offset = *time.offset_seconds;
  if (offset == 0) return "GMT";
  // The sign is split off first so that division and remainder work on a positive number: -12600
  // gives 3 hours and 1800 / 60 = 30 minutes, hence "GMT-0330".
  const std::int64_t magnitude = offset < 0 ? -offset : offset;
  return fmt::format("GMT{}{:02}{:02}", offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
}

// Tries a bare date, then a time with "Z" or an offset, then a local time. Only the middle form
// fixes the instant by itself and reports an offset; the other two are placed in `zone` and leave
// the offset empty, so they get no zone label.
std::optional<JsonLdTime> parse_jsonld_datetime(const Value* value, const date::time_zone* zone) {
  const auto text_value = jsonld_text(value);
  if (!text_value) return std::nullopt;
  const std::string_view text = *text_value;
  // A text of ten characters is either a date, taken as midnight in `zone`, or nothing; it never
  // reaches the later forms.
  if (core::char_count(text) == 10) {
    std::size_t pos = 0;
    const auto year = digits(text, pos, 4);
    const bool dash1 = eat(text, pos, '-');
    const auto month = digits(text, pos, 2);
    const bool dash2 = eat(text, pos, '-');
    const auto day = digits(text, pos, 2);
    if (!year || !dash1 || !month || !dash2 || !day || pos != text.size()) return std::nullopt;
    const auto at = core::local_to_instant(
        zone, core::LocalDateTime{*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day), 0, 0, 0});
    if (!at) return std::nullopt;
    return JsonLdTime{std::nullopt, *at, true};
  }
  if (text.ends_with('Z')) {
    if (auto at = read_iso_timestamp(text)) return JsonLdTime{0, *at, false};
  } else if (const auto m = offset_suffix_pattern().find(text)) {
    const std::string_view suffix = m->str();
    // Keeps just the digits, so "+05:30" and "+0530" both become "0530". The indexing below relies
    // on the pattern having matched four digits.
    std::string four;
    for (const char c : suffix) {
      if (is_digit(c)) four += c;
    }
    const std::int64_t hours = (four[0] - '0') * 10 + (four[1] - '0');
    const std::int64_t minutes = (four[2] - '0') * 10 + (four[3] - '0');
    std::int64_t offset = hours * 3600 + minutes * 60;
    if (suffix.front() == '-') offset = -offset;
    // Limits the offset to under 26 hours either way. A text that fails here or in the timestamp
    // reader goes on to the local pattern, which has no room for an offset and so refuses it.
    if (offset <= 25 * 3600 + 59 * 60 + 59 && offset >= -(25 * 3600 + 59 * 60 + 59)) {
      if (auto at = read_iso_timestamp(text)) return JsonLdTime{static_cast<std::int32_t>(offset), *at, false};
    }
  }
  const auto m = local_time_pattern().find(text);
  if (!m) return std::nullopt;
  const auto year = number_of(m->group(1));
  const auto month = number_of(m->group(2));
  const auto day = number_of(m->group(3));
  const auto hour = number_of(m->group(4));
  const auto minute = number_of(m->group(5));
  // Absent seconds count as zero, while a group that is present must be a readable number.
  const auto second = m->has_group(6) ? number_of(m->group(6)) : std::optional<unsigned>(0);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The pattern only counts digits, so 24:00 or 12:75 gets this far and is turned away here.
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const auto at = core::local_to_instant(
      zone, core::LocalDateTime{static_cast<int>(*year), *month, *day, *hour, *minute, *second});
  if (!at) return std::nullopt;
  return JsonLdTime{std::nullopt, *at, false};
}

std::optional<core::DetectedItem> read_jsonld_reservations(const Value& node, const DetectionInput& input,
                                                           const date::time_zone* zone) {
  const std::string type = type_of(node);
  // Parcels are handled first because their fields sit on the node itself and not under
  // "reservationFor".
  if (type == "ParcelDelivery") return read_parcel(node, input, zone);
  const Value* booked = object_member(&node, "reservationFor");
  if (!booked) booked = &empty_object;
  if (type == "FlightReservation") return read_flight(node, booked, input, zone);
  if (type == "TrainReservation" || type == "BusReservation") return read_train(node, booked, input, zone);
  if (type == "LodgingReservation") return read_stay(node, booked, input, zone);
  if (type == "RentalCarReservation") return read_car_hire(node, booked, input, zone);
  if (type == "EventReservation" || type == "FoodEstablishmentReservation") return read_event(node, booked, input, zone);
  // Names are compared exactly, including case, and any other type gives no item.
  return std::nullopt;
}

// Items keep the order of their nodes. Nothing is merged here, so two nodes describing the same
// booking give two items.
std::vector<core::DetectedItem> collect_jsonld_items(std::span<const Value> nodes, const DetectionInput& input,
                                                     const date::time_zone* zone) {
  std::vector<core::DetectedItem> out;
  for (const Value& node : nodes) {
    if (auto item = read_jsonld_reservations(node, input, zone)) out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace qm::intel::detection
