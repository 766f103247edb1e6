/*
 * Runs detect_items and the steps behind it on messages built in memory and compares the items
 * with expected values. Most cases start from a fixture that already yields items and change one
 * thing, so a different outcome points at that change. describe flattens an item into one line,
 * which lets kind, title, times and flags be compared together. The helper steps, such as script
 * extraction, the graph walk, merging and the date window, are also called directly where
 * detect_items would hide their order or limits.
 */
#include "intel/detection/detect_items.hpp"

#include <gtest/gtest.h>

#include "intel/detection/test_support.hpp"

namespace qm::intel::detection {
namespace {

using testing::local;
using testing::local_text;
using testing::message;

// Expected local times are Berlin times. Summer time there ends on 25 October 2026, so 08:00Z on
// the 23rd reads 10:00, while 18:00+01:00 on the 30th stays 18:00.
constexpr const char* kZone = "Europe/Berlin";
const date::time_zone* berlin() { return testing::zone(kZone); }

// A missing start or end prints as "-", and a flag is printed just when it is set. An expected
// line without "|all-day" or "|cancelled" therefore also asserts that the flag is off.
std::string describe(const core::DetectedItem& item) {
  std::string out = std::string(core::detected_kind_name(item.kind)) + "|" + item.title + "|" +
                    (item.start ? local_text(kZone, *item.start) : "-") + "|" +
                    (item.end ? local_text(kZone, *item.end) : "-");
  if (item.isAllDay) out += "|all-day";
  if (item.isCancelled) out += "|cancelled";
  return out;
}

// Keeps the order of the result, so comparing the vectors checks the order of the items as well as
// their content.
std::vector<std::string> describe(const DetectionResult& result) {
  std::vector<std::string> out;
  for (const auto& item : result.items) out.push_back(describe(item));
  return out;
}

// The extra lines land inside the VEVENT between SUMMARY and ORGANIZER. Each must bring its own
// CRLF, or it would run into the ORGANIZER line. The UID and organizer are fixed, which lets the
// invitation cases share one expected id and contact.
std::string invitation(const std::string& method, const std::string& extra_lines) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Calendar//EN\r\nMETHOD:" + method +
         "\r\nBEGIN:VEVENT\r\nUID:abc-123@example.com\r\nSUMMARY:Planning\r\n" + extra_lines +
         "ORGANIZER;CN=Dana Smith:mailto:dana@example.com\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Two flights as an airline writes them: one in a @graph, one with its quotes written as
// entities, beside the usual HTML.
const char* kAirlineHtml = R"HTML(<html><head>
<script type="application/ld+json">
{"@context":"http://schema.org","@graph":[{"@type":"FlightReservation","reservationNumber":"XK7P2Q",
 "reservationFor":{"@type":"Flight","flightNumber":"LH 1234","airline":{"@type":"Airline","name":"Lufthansa","iataCode":"LH"},
 "departureAirport":{"@type":"Airport","name":"Munich","iataCode":"MUC"},"departureTime":"2026-10-23T07:05:00+02:00",
 "arrivalAirport":{"@type":"Airport","name":"Lisbon","iataCode":"LIS"},"arrivalTime":"2026-10-23T09:20:00+01:00"},
 "reservedTicket":{"ticketedSeat":{"seatNumber":"14C"}}}]}
</script>
<SCRIPT TYPE='application/ld+json'>
{&quot;@context&quot;:&quot;http://schema.org&quot;,&quot;@type&quot;:&quot;FlightReservation&quot;,
 &quot;reservationNumber&quot;:&quot;XK7P2Q&quot;,&quot;reservationFor&quot;:{&quot;@type&quot;:&quot;Flight&quot;,
 &quot;flightNumber&quot;:&quot;1235&quot;,&quot;airline&quot;:{&quot;iataCode&quot;:&quot;LH&quot;},
 &quot;departureTime&quot;:&quot;2026-10-30T18:00:00+01:00&quot;,&quot;arrivalAirport&quot;:{&quot;iataCode&quot;:&quot;MUC&quot;}}}
</SCRIPT>
<script>var tracking = true;</script>
</head><body><p>Thank you for booking with us.</p></body></html>)HTML";

// The base for the schema.org tests: a short body with no flight details in it, so both flights
// come from the script blocks of the HTML.
DetectionInput airline_mail() {
  DetectionInput input = message(kZone, "2026-10-20 09:15", "Your booking XK7P2Q", "Flight booking confirmed.",
                                 "Lufthansa", "booking@lufthansa.example");
  input.bodyHtml = kAirlineHtml;
  // SPF and DKIM pass and DMARC does not. The schema.org data is accepted here through the DKIM
  // signer, "mail.lufthansa.example", which is a subdomain of the shown From's domain.
  input.authentication = core::AuthenticationResult{true, true, false, std::nullopt, "mail.lufthansa.example"};
  return input;
}

// Each case takes a message that yields one invitation item and changes a single property that
// must exclude it, even though the invitation itself stays readable.
TEST(DetectItems, Eligibility) {
  DetectionInput base = message(kZone, "2026-10-20 09:15", "Planning", "Hello");
  base.calendarIcs = invitation("REQUEST", "DTSTART:20261023T100000Z\r\n");
  // An assertion that stops the test: if the unchanged message gave no item, the empty results
  // expected below would prove nothing.
  ASSERT_EQ(detect_items(base, berlin()).items.size(), 1u);

  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing, and it keeps Case a
    // simple aggregate.
    void (*change)(DetectionInput&);
  };
  // The decisions are filled by position: category, meeting, phishing, spam, cold outreach. The
  // meeting flag is true in all three, so the cases also show that a meeting mark doesn't outweigh
  // the exclusion.
  const Case cases[] = {
      {"own mail", [](DetectionInput& i) { i.fromSelf = true; }},
      {"sent", [](DetectionInput& i) { i.folderRole = store::FolderRole::sent; }},
      {"drafts", [](DetectionInput& i) { i.folderRole = store::FolderRole::drafts; }},
      {"trash", [](DetectionInput& i) { i.folderRole = store::FolderRole::trash; }},
      {"junk", [](DetectionInput& i) { i.folderRole = store::FolderRole::junk; }},
      {"phishing", [](DetectionInput& i) { i.decision = MessageDecision{"", true, true}; }},
      {"spam", [](DetectionInput& i) { i.decision = MessageDecision{"", true, false, true}; }},
      {"cold outreach", [](DetectionInput& i) { i.decision = MessageDecision{"", true, false, false, true}; }},
  };
  for (const Case& c : cases) {
    DetectionInput input = base;
    c.change(input);
    const DetectionResult result = detect_items(input, berlin());
    EXPECT_TRUE(result.items.empty()) << c.name;
    // An excluded message must not be passed on to a model either, so an empty list alone is not
    // enough.
    EXPECT_FALSE(result.needsModel) << c.name;
  }
  // The counterpart of the exclusions: an archived message or one in an ordinary folder keeps its
  // item just as one in the inbox does.
  for (const auto role : {store::FolderRole::inbox, store::FolderRole::archive, store::FolderRole::other}) {
    DetectionInput input = base;
    input.folderRole = role;
    EXPECT_EQ(detect_items(input, berlin()).items.size(), 1u);
  }
}

// Reads one invitation per case and compares its times, zone and video link. The message text is
// just "Hello", so whatever is found comes from the calendar data.
TEST(DetectItems, Invitations) {
  struct Case {
    const char* name;
    std::string method;
    std::string lines;
    std::vector<std::string> want;
    // Left out of a case, this means the item must carry no zone. That holds for starts given in
    // UTC or as a bare date, and for a Windows zone name, whose time is still read correctly as
    // 10:00 in Berlin.
    std::optional<std::string> zone;
    std::optional<std::string> link;
  };
  // A timed event without an end gets one hour, and an all-day one ends at the next midnight.
  // Folded lines are joined by dropping the line break and one blank or tab, so "81234" and
  // "56789" become "8123456789". An escaped comma is unescaped and then trimmed from the end of
  // the link, as is the closing bracket after the Teams address.
  const std::vector<Case> cases{
      {"no end", "REQUEST", "DTSTART:20261023T080000Z\r\n", {"meeting|Planning|2026-10-23 10:00|2026-10-23 11:00"}},
      {"all day", "REQUEST", "DTSTART;VALUE=DATE:20261023\r\n",
       {"meeting|Planning|2026-10-23 00:00|2026-10-24 00:00|all-day"}},
      {"cancelled in the past", "CANCEL", "DTSTART:20250101T080000Z\r\nDTEND:20250101T090000Z\r\n",
       {"meeting|Planning|2025-01-01 09:00|2025-01-01 10:00|cancelled"}},
      {"quoted zone", "REQUEST",
       "DTSTART;TZID=\"Europe/Berlin\":20261023T100000\r\nDTEND;TZID=\"Europe/Berlin\":20261023T110000\r\n",
       {"meeting|Planning|2026-10-23 10:00|2026-10-23 11:00"}, "Europe/Berlin"},
      {"zone", "REQUEST", "DTSTART;TZID=Europe/Berlin:20261023T100000\r\n",
       {"meeting|Planning|2026-10-23 10:00|2026-10-23 11:00"}, "Europe/Berlin"},
      {"a nested component's zone is not the event's", "REQUEST",
       "BEGIN:X-ITEM\r\nDTSTART;TZID=America/New_York:20261023T100000\r\nEND:X-ITEM\r\n"
       "DTSTART;TZID=Europe/Berlin:20261023T100000\r\n",
       {"meeting|Planning|2026-10-23 10:00|2026-10-23 11:00"}, "Europe/Berlin"},
      {"Windows zone", "REQUEST", "DTSTART;TZID=W. Europe Standard Time:20261023T100000\r\n",
       {"meeting|Planning|2026-10-23 10:00|2026-10-23 11:00"}, std::nullopt},
      {"folded link in the description", "REQUEST",
       "DTSTART:20261023T080000Z\r\nDESCRIPTION:Join:\\, https://us02web.zoom.us/j/81234\r\n 56789?pwd=x\\, thanks\r\n",
       {"meeting|Planning|2026-10-23 10:00|2026-10-23 11:00"}, std::nullopt,
       "https://us02web.zoom.us/j/8123456789?pwd=x"},
      {"link in the location", "REQUEST",
       "DTSTART:20261023T080000Z\r\nLOCATION:Microsoft Teams Meeting (https://teams.microsoft.com/l/meetup-join/19%3a\r\n\tx)\r\n",
       {"meeting|Planning|2026-10-23 10:00|2026-10-23 11:00"}, std::nullopt,
       "https://teams.microsoft.com/l/meetup-join/19%3ax"},
  };
  for (const Case& c : cases) {
    DetectionInput input = message(kZone, "2026-10-20 09:15", "Invitation", "Hello");
    input.calendarIcs = invitation(c.method, c.lines);
    const DetectionResult result = detect_items(input, berlin());
    EXPECT_EQ(describe(result), c.want) << c.name;
    // Guards the access to items[0]. No case expects an empty list, so the comparison above has
    // already reported it.
    if (result.items.empty()) continue;
    const auto& item = result.items[0];
    EXPECT_EQ(item.timeZone, c.zone) << c.name;
    EXPECT_EQ(item.videoLink, c.link) << c.name;
    // The id is built from the UID and the account and holds no date. It is the same for the
    // timed, all-day and cancelled cases, which is what lets a later cancellation match the
    // meeting it cancels.
    EXPECT_EQ(item.id, "meeting|uid:abc-123@example.com|@acct") << c.name;
    EXPECT_EQ(item.organizer, (core::Contact{"Dana Smith", "dana@example.com"})) << c.name;
    EXPECT_EQ(item.source.origin, core::DetectionOrigin::invitation) << c.name;
  }
}

// Gives one message several sources at once and checks that just the first usable family supplies
// items. Mixed families would show up as extra lines in the described result.
TEST(DetectItems, OneFamilyOfSources) {
  // An invitation silences the schema.org data and the rules.
  DetectionInput with_invite = airline_mail();
  // The text names a day and a time, so the message offers the rules something to read beside the
  // two flights and the invitation.
  with_invite.paragraphs = {"Can we have a quick call on Thursday at 15:00?"};
  with_invite.calendarIcs = invitation("REQUEST", "DTSTART:20261023T080000Z\r\n");
  EXPECT_EQ(describe(detect_items(with_invite, berlin())),
            (std::vector<std::string>{"meeting|Planning|2026-10-23 10:00|2026-10-23 11:00"}));

  // An unreadable one does not.
  with_invite.calendarIcs = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:No start\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  // An event without DTSTART yields no item, so detection moves on to the next family and returns
  // the two flights. The call in the text still adds nothing.
  EXPECT_EQ(detect_items(with_invite, berlin()).items.size(), 2u);

  // Schema.org data silences the rules.
  DetectionInput airline = airline_mail();
  airline.paragraphs = {"Can we have a quick call on Thursday at 15:00?"};
  const DetectionResult flights = detect_items(airline, berlin());
  // The arrival at 09:20+01:00 is 08:20Z and so 10:20 in Berlin. The second flight gives its
  // number as a bare "1235", which takes the airline code "LH" in front. Its airport has no name,
  // so the title falls back to the code, and with no arrival time the end stays empty.
  EXPECT_EQ(describe(flights), (std::vector<std::string>{"flight|Flight to Lisbon (LH1234)|2026-10-23 07:05|2026-10-23 10:20",
                                                         "flight|Flight to MUC (LH1235)|2026-10-30 18:00|-"}));
  ASSERT_EQ(flights.items.size(), 2u);
  // The key uses the flight number and the day of departure, not the reservation number, which
  // both flights share.
  EXPECT_EQ(flights.items[0].id, "flight|LH1234|2026-10-23|@acct");
  // The zone is taken from the offset written in the departure time, +02:00, as the data names no
  // region.
  EXPECT_EQ(flights.items[0].timeZone, "GMT+0200");
  EXPECT_EQ(flights.items[0].travel->seat, "14C");
  EXPECT_EQ(flights.items[0].travel->carrier, "Lufthansa");
  EXPECT_EQ(flights.items[0].travel->from, (core::Place{"Munich", "MUC"}));
  EXPECT_EQ(flights.items[1].source.origin, core::DetectionOrigin::schemaOrg);
  EXPECT_FALSE(flights.needsModel);
}

// The HTML stays the same in all cases and just the authentication results vary. The origin of the
// first item tells whether the structured data or the text rules were used.
TEST(DetectItems, SchemaOrgNeedsASenderTheResultsVouchFor) {
  struct Case {
    const char* name;
    std::optional<core::AuthenticationResult> auth;
    bool trusted;
  };
  // An SPF pass does not count, even for the From's own domain. A DKIM pass counts when the
  // signing domain belongs to the sender's organisation, so a foreign or missing signer is
  // refused. A DMARC pass is enough without naming any domain.
  const std::vector<Case> cases{
      {"no results", std::nullopt, false},
      {"nothing passed", core::AuthenticationResult{}, false},
      {"spf only", core::AuthenticationResult{true, false, false, "lufthansa.example", std::nullopt}, false},
      {"dkim by a throwaway domain", core::AuthenticationResult{false, true, false, std::nullopt, "cheap-mail.example"},
       false},
      {"dkim without a signer", core::AuthenticationResult{false, true, false, std::nullopt, std::nullopt}, false},
      {"dkim by the sender's organisation",
       core::AuthenticationResult{false, true, false, std::nullopt, "lufthansa.example"}, true},
      {"dmarc for the shown From", core::AuthenticationResult{false, false, true, std::nullopt, std::nullopt}, true},
  };
  for (const Case& c : cases) {
    DetectionInput input = airline_mail();
    input.authentication = c.auth;
    // A flight the text rules can read. It makes the refused cases return a rules item instead of
    // an empty list, so every case has an origin to compare.
    input.paragraphs = {"Flight LH 99 on 24 Oct 2026 at 10:00 Munich to Rome"};
    const DetectionResult result = detect_items(input, berlin());
    ASSERT_FALSE(result.items.empty()) << c.name;
    EXPECT_EQ(result.items[0].source.origin,
              c.trusted ? core::DetectionOrigin::schemaOrg : core::DetectionOrigin::rules)
        << c.name;
  }
}

// The same booking as microdata only: not read as structured data; the text rules decide.
TEST(DetectItems, MicrodataIsLeftToTheTextRules) {
  DetectionInput input = airline_mail();
  input.bodyHtml =
      R"(<div itemscope itemtype="http://schema.org/FlightReservation"><meta itemprop="reservationNumber" )"
      R"(content="XK7P2Q"><div itemprop="reservationFor" itemscope itemtype="http://schema.org/Flight">)"
      R"(<meta itemprop="flightNumber" content="1234"><meta itemprop="departureTime" content="2026-10-23T07:05:00+02:00">)"
      R"(</div></div>)";
  // With no flight in the text the result is empty, which shows that the microdata contributed
  // nothing. The second half then changes just the text.
  input.paragraphs = {"Thank you for flying with us."};
  EXPECT_TRUE(detect_items(input, berlin()).items.empty());
  // The start now comes from the sentence. It names no arrival time, so the item has no end.
  input.paragraphs = {"Flight LH 1234 on 23 Oct 2026 at 07:05 Munich to Lisbon"};
  EXPECT_EQ(describe(detect_items(input, berlin())),
            (std::vector<std::string>{"flight|Flight to Lisbon (LH1234)|2026-10-23 07:05|-"}));
}

// Checks which script elements count as JSON-LD and what text is returned for them, first on the
// extractor alone and then through detect_items.
TEST(DetectItems, ScriptBlocks) {
  EXPECT_EQ(jsonld_blocks(R"(<script type="application/ld+json">{"a":1}</script>)"),
            (std::vector<std::string>{R"({"a":1})"}));
  // Tag, attribute value and closing tag match in any letter case. Single quotes, blanks around
  // "=" and other attributes are accepted too, and "&quot;" is decoded before the text is
  // returned.
  EXPECT_EQ(jsonld_blocks(R"(<script data-x="1" type = 'application/LD+JSON' id=x>[&quot;q&quot;]</Script>)"),
            (std::vector<std::string>{R"(["q"])"}));
  // Both conditions are needed: a script without the type and another element with the type give
  // nothing. The next check adds that a block without its closing tag is left out.
  EXPECT_TRUE(jsonld_blocks(R"(<script>{"a":1}</script><p type="application/ld+json">x</p>)").empty());
  EXPECT_TRUE(jsonld_blocks(R"(<script type="application/ld+json">{"a":1})").empty());
  // A plain script before a JSON-LD one: the JSON-LD block is found after it.
  EXPECT_EQ(jsonld_blocks(R"(<script>x</script><script type="application/ld+json">{}</script>)"),
            (std::vector<std::string>{"{}"}));
  // A block with trailing text is unreadable and skipped; the other is read.
  DetectionInput input = airline_mail();
  // The object itself is complete, but the word after it makes the whole block unreadable. Just
  // that block is lost, and the two flights that follow it are still found.
  input.bodyHtml = std::string(R"(<script type="application/ld+json">{"@type":"FlightReservation"} extra</script>)") +
                   kAirlineHtml;
  EXPECT_EQ(detect_items(input, berlin()).items.size(), 2u);
}

TEST(DetectItems, GraphOrderAndTheNodeLimit) {
  // The outer object is written first yet must come last, after the nodes of its graph. The inner
  // array is flattened. The object holding "x" has no type, and the typed object under "x" is not
  // reached, which leaves three nodes.
  const auto value = core::json::parse(
      R"({"@type":"Outer","@graph":[{"@type":"A"},[{"@type":"B"}],{"x":{"@type":"Nested"}}]})");
  ASSERT_TRUE(value);
  std::vector<core::json::Value> nodes;
  walk_jsonld(*value, nodes);
  ASSERT_EQ(nodes.size(), 3u);
  // An object keeps its keys and values in parallel lists, so items[0] is the value of keys[0],
  // here "@type".
  EXPECT_EQ(nodes[0].items[0].string, "A");
  EXPECT_EQ(nodes[1].items[0].string, "B");
  EXPECT_EQ(nodes[2].keys[0], "@type");

  // 21 stays: the 21st is ignored.
  std::string html = R"(<script type="application/ld+json">[)";
  // The reservation numbers run from R100 to R120 so that no two stays are duplicates. The drop
  // from 21 to 20 then comes from the node limit and not from merging.
  for (int i = 0; i < 21; ++i) {
    if (i) html += ",";
    html += R"({"@type":"LodgingReservation","reservationNumber":"R)" + std::to_string(100 + i) +
            R"(","checkinDate":"2026-10-23","checkoutDate":"2026-10-25"})";
  }
  html += "]</script>";
  DetectionInput input = airline_mail();
  input.bodyHtml = html;
  EXPECT_EQ(detect_items(input, berlin()).items.size(), 20u);
}

// Builds an item whose id is just kind and title. Two items with the same kind and title are
// therefore duplicates to the merge, whatever their dates, location or cancelled flag. An absent
// start or end stays unset.
core::DetectedItem item(core::DetectedKind kind, const char* title, std::optional<const char*> start,
                        std::optional<const char*> end, bool cancelled = false, bool all_day = false) {
  core::DetectedItem out;
  out.kind = kind;
  out.title = title;
  out.id = std::string(core::detected_kind_name(kind)) + "|" + title;
  if (start) out.start = local(kZone, *start);
  if (end) out.end = local(kZone, *end);
  out.isCancelled = cancelled;
  out.isAllDay = all_day;
  return out;
}

TEST(DetectItems, MergeKeepsTheFirstPlaceAndALaterCancellation) {
  using K = core::DetectedKind;
  auto first = item(K::meeting, "A", "2026-10-23 10:00", std::nullopt);
  first.location = "first";
  auto later = item(K::meeting, "A", "2026-10-23 10:00", std::nullopt);
  later.location = "later";
  auto cancelled = item(K::meeting, "A", "2026-10-23 10:00", std::nullopt, true);
  // Three of the four share the id of "A". The plain later copy is dropped, while the cancelled
  // one, though last in the input, takes the first place ahead of "B".
  const auto merged =
      merge_detected_items({first, item(K::task, "B", "2026-10-23 10:00", std::nullopt), later, cancelled});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_TRUE(merged[0].isCancelled);
  EXPECT_EQ(merged[1].title, "B");
  // Without a cancellation the first copy stays whole, and no field is taken over from the later
  // one.
  const auto kept = merge_detected_items({first, later});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].location, "first");
}

// Passes one item at a time through resolve_item_dates, mostly in pairs that sit on either side of
// a limit.
TEST(DetectItems, DateRules) {
  using K = core::DetectedKind;
  struct Case {
    const char* name;
    core::DetectedItem item;
    bool kept;
    // Empty means that the message has no category decision at all, not a decision with an empty
    // category.
    const char* category = "";
  };
  // The message is dated 2026-10-20 09:15 in Berlin.
  const std::vector<Case> cases{
      {"a day before", item(K::meeting, "M", "2026-10-19 09:15", std::nullopt), true},
      {"more than a day before", item(K::meeting, "M", "2026-10-19 09:14", std::nullopt), false},
      {"delivery at 60 days", item(K::delivery, "D", "2026-12-20 09:14", std::nullopt), true},
      {"delivery at 61 days", item(K::delivery, "D", "2026-12-20 09:15", std::nullopt), false},
      {"flight at 400 days", item(K::flight, "F", "2027-11-24 09:14", std::nullopt), true},
      {"flight at 401 days", item(K::flight, "F", "2027-11-25 09:15", std::nullopt), false},
      {"meeting of 12 hours", item(K::meeting, "M", "2026-10-21 08:00", "2026-10-21 20:00"), true},
      {"meeting over 12 hours", item(K::meeting, "M", "2026-10-21 08:00", "2026-10-21 20:01"), false},
      {"all-day meeting over 12 hours", item(K::meeting, "M", "2026-10-21 00:00", "2026-10-23 00:00", false, true),
       true},
      {"flight of 20 hours", item(K::flight, "F", "2026-10-21 08:00", "2026-10-22 04:00"), true},
      {"flight of 21 hours", item(K::flight, "F", "2026-10-21 08:00", "2026-10-22 05:00"), false},
      {"train of 24 hours", item(K::train, "T", "2026-10-21 08:00", "2026-10-22 08:00"), true},
      {"end before start", item(K::train, "T", "2026-10-21 08:00", "2026-10-21 07:00"), false},
      {"stay out the same day", item(K::stay, "S", "2026-10-21 15:00", "2026-10-21 23:00"), false},
      {"stay of one night", item(K::stay, "S", "2026-10-21 15:00", "2026-10-22 11:00"), true},
      {"stay of 60 nights", item(K::stay, "S", "2026-10-21 15:00", "2026-12-20 11:00"), true},
      {"stay of 61 nights", item(K::stay, "S", "2026-10-21 15:00", "2026-12-21 11:00"), false},
      {"stay without an end", item(K::stay, "S", "2026-10-21 15:00", std::nullopt), false},
      {"task in promotions", item(K::task, "T", "2026-10-21 15:00", std::nullopt), false, "promotions"},
      {"delivery in promotions", item(K::delivery, "D", "2026-10-21 15:00", std::nullopt), true, "promotions"},
      {"no start", item(K::task, "T", std::nullopt, std::nullopt), false},
      {"blank title", item(K::task, " \u00a0", "2026-10-21 15:00", std::nullopt), false},
      {"cancelled without a start", item(K::meeting, "M", std::nullopt, std::nullopt, true), true},
      {"cancelled long ago", item(K::meeting, "M", "2020-01-01 10:00", std::nullopt, true), true},
  };
  // The window opens at 09:15 on 19 October, inclusive, and closes for deliveries at 09:15 on 20
  // December, exclusive. It counts calendar days in the zone: 61 times 24 hours would end at
  // 08:15, because the clocks go back in between, and the delivery at 09:14 would be lost. Nights
  // are calendar days too, so 15:00 to 11:00 the next day is one night although it lasts 20 hours.
  for (const Case& c : cases) {
    DetectionInput input = message(kZone, "2026-10-20 09:15", "s", "b");
    if (*c.category) input.decision = MessageDecision{c.category};
    EXPECT_EQ(resolve_item_dates({c.item}, input, berlin()).size(), c.kept ? 1u : 0u) << c.name;
  }
  // A message date that can't be placed drops everything.
  DetectionInput far = message(kZone, "2026-10-20 09:15", "s", "b");
  // One second past the largest instant the type allows, so the message has no local date to
  // measure a window from.
  far.date = core::Instant{core::Instant::max_seconds + 1, 0};
  // The item is cancelled, a kind that otherwise passes without any date check. An empty result
  // therefore shows that the message date is checked first.
  EXPECT_TRUE(resolve_item_dates({item(K::meeting, "M", std::nullopt, std::nullopt, true)}, far, berlin()).empty());
}

// The rules find nothing in these messages, so the outcome depends on whether certain words occur
// in the subject or body.
TEST(DetectItems, NeedsModel) {
  // Words match whole and in any letter case: "Trains" and "DUE" count, while "training" does not
  // count as "train".
  const std::vector<std::tuple<const char*, const char*, bool>> cases{
      {"Your parcel", "Hello", true},
      {"Hello", "Trains to Lisbon", true},
      {"Hello", "The training is fun", false},
      {"Hello", "Nothing here", false},
      {"Hello", "DUE soon", true},
  };
  for (const auto& [subject, body, want] : cases) {
    const DetectionInput input = message(kZone, "2026-10-20 09:15", subject, body);
    const DetectionResult result = detect_items(input, berlin());
    EXPECT_TRUE(result.items.empty()) << subject << body;
    EXPECT_EQ(result.needsModel, want) << subject << " / " << body;
  }
  DetectionInput flagged = message(kZone, "2026-10-20 09:15", "Hello", "Nothing here");
  // The last flag is hasDeadline. It asks for a model on its own, with the same words that gave
  // false in the table above.
  flagged.decision = MessageDecision{"", false, false, false, false, true};
  EXPECT_TRUE(detect_items(flagged, berlin()).needsModel);
}

// Feeds large or malformed input through the extractor and the full detection. Returning at all in
// reasonable time is part of what is tested, beside the results.
TEST(DetectItems, HostileInputGivesFewerItemsNeverAHang) {
  // 1 MiB of unclosed JSON-LD openers.
  std::string openers;
  while (openers.size() < 1024 * 1024) openers += "<script type=\"application/ld+json\">{";
  // The text holds about 29,000 openers of 36 characters and no closing tag. Searching to the end
  // again from each opener would make the work grow with the square of the length.
  EXPECT_TRUE(jsonld_blocks(openers).empty());
  std::string no_brackets;
  while (no_brackets.size() < 1024 * 1024) no_brackets += "<script type='application/ld+json' ";
  // Here the opening tags themselves are unfinished: the single ">" at the very end is the first
  // one in the whole text.
  EXPECT_TRUE(jsonld_blocks(no_brackets + ">").empty());

  DetectionInput input = airline_mail();
  // Nesting past the bound, 10,000 nodes, and invalid UTF-8 in the text and the HTML.
  std::string deep = "<script type=\"application/ld+json\">" + std::string(5000, '[') + std::string(5000, ']') +
                     "</script>";
  // These 10,000 nodes are valid JSON, unlike the block before them, whose 5,000 levels exceed the
  // depth limit and which is skipped as a whole.
  std::string many = "<script type=\"application/ld+json\">[";
  for (int i = 0; i < 10'000; ++i) many += std::string(i ? "," : "") + R"({"@type":"Thing","n":1})";
  many += "]</script>";
  input.bodyHtml = deep + many + "\xff\xfe" + kAirlineHtml;
  // The first bad sequence is a lead byte without its continuation, the second an encoded
  // surrogate. Both sit inside or beside a sentence the rules try to read.
  input.paragraphs = {"Flight LH 99 on 24 Oct 2026 at 10:00 \xc3\x28 Munich to Rome \xed\xa0\x80"};
  const DetectionResult result = detect_items(input, berlin());
  // The Thing nodes fill the first 20 places, so the flights after them are not read.
  EXPECT_TRUE(result.items.empty() || result.items[0].source.origin == core::DetectionOrigin::rules);

  // Years at the edges of the range.
  DetectionInput edge = message(kZone, "9999-12-30 12:00", "Meeting", "Call on 31 Dec 9999 at 10:00 or tomorrow at 9am");
  // No result is asserted, since the date window after this message reaches beyond year 9999. The
  // call just has to return.
  EXPECT_NO_FATAL_FAILURE(detect_items(edge, berlin()));
  DetectionInput early = message("UTC", "2026-10-20 09:15", "Meeting", "Call tomorrow at 9am");
  // Set after the message is built, because message() takes its date as text. Around the earliest
  // instant "tomorrow at 9am" must give no item.
  early.date = core::Instant{core::Instant::min_seconds, 0};
  EXPECT_TRUE(detect_items(early, berlin()).items.empty());
}

}  // namespace
}  // namespace qm::intel::detection
