/*
 * Checks how a single schema.org node turns into a detected item and how the value readers beneath
 * it treat dates, text, addresses and airports. Most cases are JSON literals sent through `read`,
 * which parses the node, pairs it with a fixed message and reads it in the Berlin zone. The
 * message fills gaps in a node: its sender name stands in for an unnamed hotel or shop, its date
 * for the missing arrival of a delivered parcel. Expected times are Berlin wall-clock text, two
 * hours ahead of UTC on these dates.
 */
#include "intel/detection/schema_org.hpp"

#include <gtest/gtest.h>

#include "core/detected.hpp"
#include "intel/detection/test_support.hpp"

namespace qm::intel::detection {
namespace {

using testing::local;
using testing::local_text;

// Text that does not parse marks the test as failed but lets it run on with a default value, so an
// empty result is not dereferenced here.
core::json::Value json(std::string_view text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : core::json::Value{};
}

DetectionInput input_from(const char* sender_name) {
  DetectionInput input;
  input.accountId = "acct";
  input.messageId = "<m1@airline.example>";
  input.threadId = "thread-1";
  input.sender = core::Contact{sender_name, "news@airline.example"};
  input.date = local("Europe/Berlin", "2024-05-20 09:00");
  return input;
}

// The parsed node and the input are temporaries that end with this statement, so the item returned
// has to own its strings. The default sender shows up in expected titles such as "Stay at Acme".
std::optional<core::DetectedItem> read(std::string_view node, const char* sender = "Acme") {
  return read_jsonld_reservations(json(node), input_from(sender), testing::zone("Europe/Berlin"));
}

TEST(SchemaOrgTimes, ReadsDatesLocalTimesAndOffsets) {
  struct Case {
    const char* value;  // a JSON value
    std::optional<std::string> berlin;  // the local time in Berlin
    std::optional<std::string> label;
    bool date_only = false;
  };
  // The instant is the written time less its offset: 10:00 at -03:30 is 13:30 UTC, so 15:30 in
  // Berlin, and 10:00 at +0545 is 04:15 UTC, so 06:15. Text without an offset is read as Berlin
  // time and has no label. Impossible dates, an hour of 25, an offset of 26 hours and JSON values
  // other than strings give nothing.
  const std::vector<Case> cases{
      {R"("2024-06-01")", "2024-06-01 00:00", std::nullopt, true},
      {R"("2024-06-01T10:00:00+02:00")", "2024-06-01 10:00", "GMT+0200"},
      {R"("2024-06-01T08:00:00Z")", "2024-06-01 10:00", "GMT"},
      {R"("20240601T080000Z")", "2024-06-01 10:00", "GMT"},
      {R"("2024-06-01t08:00Z")", "2024-06-01 10:00", "GMT"},
      {R"("2024-06-01T10:00:00.250-03:30")", "2024-06-01 15:30", "GMT-0330"},
      {R"("2024-06-01T10:00+0545")", "2024-06-01 06:15", "GMT+0545"},
      {R"("2024-06-01T10:00")", "2024-06-01 10:00", std::nullopt},
      {R"("2024-06-01 10:00:30")", "2024-06-01 10:00", std::nullopt},
      {R"("  2024-06-01  ")", "2024-06-01 00:00", std::nullopt, true},
      {R"("2024-06-01T10:00:00+26:00")", std::nullopt, std::nullopt},
      {R"("01/06/2024")", std::nullopt, std::nullopt},
      {R"("2024-02-30")", std::nullopt, std::nullopt},
      {R"("2024-06-01T25:00")", std::nullopt, std::nullopt},
      {R"(1717228800)", std::nullopt, std::nullopt},
      {R"("")", std::nullopt, std::nullopt},
      {R"({"@value":"2024-06-01"})", std::nullopt, std::nullopt},
      {R"("-9999-06-01T10:00Z")", std::nullopt, std::nullopt},
      {R"("9999-12-31T23:00Z")", std::nullopt, std::nullopt},  // past the last representable instant
  };
  for (const Case& c : cases) {
    const core::json::Value value = json(c.value);
    const auto got = parse_jsonld_datetime(&value, testing::zone("Europe/Berlin"));
    // Stops the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.berlin.has_value()) << c.value;
    if (!got) continue;
    EXPECT_EQ(local_text("Europe/Berlin", got->instant), *c.berlin) << c.value;
    EXPECT_EQ(offset_zone_label(*got), c.label) << c.value;
    EXPECT_EQ(got->date_only, c.date_only) << c.value;
  }
  EXPECT_FALSE(parse_jsonld_datetime(nullptr, testing::zone("UTC")));
}

TEST(SchemaOrgValues, Readers) {
  const core::json::Value node = json(R"({
    "t": "  text  ", "n": 42, "neg": -3, "yes": true, "no": false, "blank": " ", "obj": {"name": "Named"},
    "addr": {"streetAddress": "Rua Augusta 1", "addressLocality": {"name": "Lisboa"}, "addressCountry": "PT"},
    "airport": {"iataCode": "CDG"}, "airport2": {"name": "Heathrow", "iataCode": "LHR"}, "airport3": "Gatwick",
    "reservedTicket": {"ticketedSeat": {"seatNumber": "14C"}}})");
  EXPECT_EQ(jsonld_text(member(&node, "t")), "text");
  EXPECT_EQ(jsonld_text(member(&node, "n")), "42");
  EXPECT_EQ(jsonld_text(member(&node, "neg")), "-3");
  // Booleans become "1" and "0" instead of being refused, which is how `true` can turn up as a
  // confirmation number further down.
  EXPECT_EQ(jsonld_text(member(&node, "yes")), "1");
  EXPECT_EQ(jsonld_text(member(&node, "no")), "0");
  EXPECT_EQ(jsonld_text(member(&node, "blank")), std::nullopt);
  EXPECT_EQ(jsonld_text(member(&node, "obj")), std::nullopt);
  EXPECT_EQ(jsonld_text_or_name(member(&node, "obj")), "Named");
  // The parts are joined with a comma in the order street, locality, country, and a part may
  // itself be an object with a `name`.
  EXPECT_EQ(jsonld_address(member(&node, "addr")), "Rua Augusta 1, Lisboa, PT");
  // With a code and no name, the code serves as both; a name without a code, or a plain string,
  // leaves the code empty.
  EXPECT_EQ(jsonld_airport(member(&node, "airport")), (core::Place{"CDG", "CDG"}));
  EXPECT_EQ(jsonld_airport(member(&node, "airport2")), (core::Place{"Heathrow", "LHR"}));
  EXPECT_EQ(jsonld_airport(member(&node, "airport3")), (core::Place{"Gatwick", std::nullopt}));
  EXPECT_EQ(jsonld_airport(member(&node, "obj")), (core::Place{"Named", std::nullopt}));
  EXPECT_EQ(jsonld_airport(member(&node, "missing")), std::nullopt);
  EXPECT_EQ(jsonld_seat(node), "14C");
}

TEST(SchemaOrgTypes, OnlyTheLastSegmentOfTheFirstTypeCounts) {
  const char* stay_body =
      R"("reservationFor":{"name":"Hotel Aurora"},"checkinDate":"2024-06-01","checkoutDate":"2024-06-03")";
  // The body is a complete stay, so the type decides the result. It is matched with its case,
  // after the last "/" of a URL, and an array is judged by its first entry even when a later one
  // would fit.
  const std::vector<std::pair<std::string, bool>> cases{
      {R"("LodgingReservation")", true},
      {R"("http://schema.org/LodgingReservation")", true},
      {R"(["LodgingReservation","Thing"])", true},
      {R"(["Thing","LodgingReservation"])", false},
      {R"("lodgingreservation")", false},
      {R"(7)", false},
  };
  for (const auto& [type, is_stay] : cases) {
    const auto item = read(std::string("{\"@type\":") + type + "," + stay_body + "}");
    EXPECT_EQ(item.has_value(), is_stay) << type;
    if (item) {
      EXPECT_EQ(item->kind, core::DetectedKind::stay);
    }
  }
}

TEST(SchemaOrgFlights, NumbersTitlesAndKeys) {
  struct Case {
    const char* booked;
    const char* title;
    const char* number;
  };
  // "LH 123" loses its space and a bare "123" takes the airline's code in front, while "12 3"
  // stays as written and the JSON number 123 becomes text. The title names the destination when
  // there is one, by its name before its code, and otherwise shows the number by itself.
  const std::vector<Case> cases{
      {R"("flightNumber":"LH 123","arrivalAirport":{"name":"Paris","iataCode":"CDG"})", "Flight to Paris (LH123)",
       "LH123"},
      {R"("flightNumber":"123","airline":{"iataCode":"LH"})", "Flight LH123", "LH123"},
      {R"("flightNumber":123)", "Flight 123", "123"},
      {R"("flightNumber":"12 3")", "Flight 12 3", "12 3"},
      {R"("flightNumber":"LH123","arrivalAirport":{"iataCode":"CDG"})", "Flight to CDG (LH123)", "LH123"},
  };
  for (const Case& c : cases) {
    // 23:30 at -05:00 is 04:30 UTC on 2 June, or 06:30 in Berlin, so a key built from the Berlin
    // date would differ from the one expected below.
    const auto item = read(std::string(R"({"@type":"FlightReservation","reservationFor":{"departureTime":)"
                                       R"("2024-06-01T23:30:00-05:00",)") +
                           c.booked + "}}");
    ASSERT_TRUE(item) << c.booked;
    EXPECT_EQ(item->title, c.title);
    EXPECT_EQ(item->travel->number, c.number);
    EXPECT_EQ(item->timeZone, "GMT-0500");
    // The key's date is the departure's own (local 1 June), not Berlin's (2 June).
    EXPECT_TRUE(item->id.starts_with(std::string("flight|") + core::normalize_reference(c.number) + "|2024-06-01"))
        << item->id;
    EXPECT_EQ(item->source.origin, core::DetectionOrigin::schemaOrg);
  }
  // A flight needs both a departure time and a number; each of these two nodes lacks one of them.
  EXPECT_FALSE(read(R"({"@type":"FlightReservation","reservationFor":{"flightNumber":"LH1"}})"));
  EXPECT_FALSE(read(R"({"@type":"FlightReservation","reservationFor":{"departureTime":"2024-06-01T10:00Z"}})"));
}

TEST(SchemaOrgKinds, EachTypeReadsItsFields) {
  struct Case {
    const char* name;
    const char* node;
    core::DetectedKind kind;
    const char* title;
    std::optional<std::string> location;
  };
  // Some results are not obvious from the type: a bus gives the train kind, a stay without a name
  // uses the sender's, and an event shows the name of its place unless that equals the title, in
  // which case the address is shown.
  const std::vector<Case> cases{
      {"bus", R"({"@type":"BusReservation","reservationFor":{"departureTime":"2024-06-01T10:00","busNumber":"42",
          "arrivalBusStop":{"name":"Central"}}})", core::DetectedKind::train, "Train to Central (42)", std::nullopt},
      {"bus without stop", R"({"@type":"BusReservation","reservationFor":{"departureTime":"2024-06-01T10:00"}})",
       core::DetectedKind::train, "Train to ", std::nullopt},
      {"stay without a name", R"({"@type":"LodgingReservation","checkinDate":"2024-06-01","checkoutDate":"2024-06-03"})",
       core::DetectedKind::stay, "Stay at Acme", std::nullopt},
      {"car hire", R"({"@type":"RentalCarReservation","pickupTime":"2024-06-01T10:00","provider":{"name":"Hertz"},
          "pickupLocation":{"address":{"streetAddress":"Airport Rd 1"}}})", core::DetectedKind::carRental,
       "Car hire: Hertz", "Airport Rd 1"},
      {"event at a named place", R"({"@type":"EventReservation","reservationFor":{"name":"Concert",
          "startDate":"2024-06-01T20:00","location":{"name":"Arena","address":"Main St 2"}}})",
       core::DetectedKind::reservation, "Concert", "Arena"},
      {"event whose place has its name", R"({"@type":"EventReservation","reservationFor":{"name":"Arena",
          "startDate":"2024-06-01T20:00","location":{"name":"Arena","address":"Main St 2"}}})",
       core::DetectedKind::reservation, "Arena", "Main St 2"},
      {"restaurant", R"({"@type":"FoodEstablishmentReservation","startTime":"2024-06-01T19:30",
          "reservationFor":{"name":"Casa Nova","address":{"streetAddress":"Rua 5","addressLocality":"Porto"}}})",
       core::DetectedKind::reservation, "Casa Nova", "Rua 5, Porto"},
  };
  for (const Case& c : cases) {
    const auto item = read(c.node);
    ASSERT_TRUE(item) << c.name;
    EXPECT_EQ(item->kind, c.kind) << c.name;
    EXPECT_EQ(item->title, c.title) << c.name;
    EXPECT_EQ(item->location, c.location) << c.name;
  }
  // Two dates without times make an all-day item with no zone label, starting at midnight in
  // Berlin.
  const auto truthy = read(R"({"@type":"LodgingReservation","reservationNumber":true,"checkinDate":"2024-06-01",
      "checkoutDate":"2024-06-03","reservationFor":{"name":"Aurora"}})");
  ASSERT_TRUE(truthy);
  EXPECT_EQ(truthy->travel->confirmation, "1");
  EXPECT_TRUE(truthy->isAllDay);
  EXPECT_EQ(truthy->timeZone, std::nullopt);
  EXPECT_EQ(local_text("Europe/Berlin", *truthy->start), "2024-06-01 00:00");
}

TEST(SchemaOrgParcels, StatusAndArrival) {
  // The status is matched without regard to case and after the URL prefix, unlike the reservation
  // type. With no arrival given, a delivered parcel is placed on the day of the message, 20 May,
  // with its 09:00 reduced to midnight.
  const auto delivered = read(R"({"@type":"ParcelDelivery","deliveryStatus":"http://schema.org/ORDERDELIVERED"})");
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->delivery->status, core::DeliveryStatus::delivered);
  EXPECT_EQ(local_text("Europe/Berlin", *delivered->start), "2024-05-20 00:00");
  EXPECT_EQ(delivered->title, "Parcel from Acme");
  EXPECT_TRUE(delivered->isAllDay);

  // A parcel in transit gives nothing without an expected arrival; the same status with one gives
  // an item below.
  EXPECT_FALSE(read(R"({"@type":"ParcelDelivery","deliveryStatus":"OrderInTransit"})"));

  const auto shipped = read(R"J({"@type":"ParcelDelivery","deliveryStatus":"OrderInTransit",
      "expectedArrivalUntil":"2024-05-23T18:00:00+02:00","provider":{"name":"Parcel Co"},"carrier":{"name":"DHL"},
      "trackingNumber":"JD0146","trackingUrl":"javascript:alert(1)","partOfOrder":{"orderNumber":"A-77"}})J");
  ASSERT_TRUE(shipped);
  EXPECT_EQ(shipped->delivery->status, core::DeliveryStatus::shipped);
  EXPECT_EQ(shipped->title, "Parcel from Parcel Co");
  EXPECT_EQ(shipped->delivery->carrier, "DHL");
  EXPECT_EQ(shipped->delivery->orderNumber, "A-77");
  // Only stored text; opening it is the link command's decision.
  EXPECT_EQ(shipped->delivery->trackingUrl, "javascript:alert(1)");
  EXPECT_EQ(local_text("Europe/Berlin", *shipped->start), "2024-05-23 00:00");
  EXPECT_TRUE(shipped->id.ends_with("|@acct")) << shipped->id;

  // Out for delivery needs no expected arrival, and the name of the shipped item replaces the
  // "Parcel from" title.
  const auto named = read(R"({"@type":"ParcelDelivery","deliveryStatus":"OutForDelivery",
      "itemShipped":{"name":"Headphones"}})");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->title, "Headphones");
  EXPECT_EQ(named->delivery->item, "Headphones");
  EXPECT_EQ(named->delivery->status, core::DeliveryStatus::outForDelivery);
}

}  // namespace
}  // namespace qm::intel::detection
