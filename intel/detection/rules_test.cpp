/*
 * Feeds hand-written mails through the text rules and compares what comes out with the expected
 * items. Most checks take one path: a message is built at a fixed local time,
 * prepare_detection_text turns it into the text the rules read, and detect_with_rules gets both
 * that text and the original input. The table flattens each item to one string, so it covers kind,
 * title, times and the all-day mark; later tests look at the fields the string leaves out. Others
 * call the parsing helpers directly with small strings.
 */
#include "intel/detection/rules.hpp"

#include <gtest/gtest.h>

#include "intel/detection/test_support.hpp"

namespace qm::intel::detection {
namespace {

using testing::local;
using testing::local_text;
using testing::message;

// Message dates and expected times are wall-clock times in this zone. It has summer time, which
// ends on 25 October 2026, so a row such as 20 Oct 09:15 to 26 Oct 09:15 also shows that days are
// counted on the calendar: six times 24 hours would land on 08:15.
constexpr const char* kZone = "Europe/Berlin";

// Flattens an item to "kind|title|start|end", with "-" for a time that is not set and "|all-day"
// added at the end. An all-day item still prints its clock time, so "2026-10-20 09:15|-|all-day"
// is an item whose start carries the time of the message.
std::string describe(const core::DetectedItem& item) {
  std::string out = std::string(core::detected_kind_name(item.kind)) + "|" + item.title + "|" +
                    (item.start ? local_text(kZone, *item.start) : "-") + "|" +
                    (item.end ? local_text(kZone, *item.end) : "-");
  if (item.isAllDay) out += "|all-day";
  return out;
}

// The result keeps the order in which the rules return their items, and the table compares whole
// vectors, so an extra item, a missing one or a swapped pair fails the row.
std::vector<std::string> run(const DetectionInput& input) {
  std::vector<std::string> out;
  for (const auto& item : detect_with_rules(prepare_detection_text(input), input, testing::zone(kZone)))
    out.push_back(describe(item));
  return out;
}

// One mail and the items it must give. `when` is the local time of the message, from which words
// such as "Friday" are resolved, and an empty `want` says that nothing may be found. The two
// members with defaults stand last so that a row can leave them out; a null category leaves the
// input without a decision.
struct RuleCase {
  const char* name;
  const char* when;
  const char* subject;
  const char* body;
  const char* sender;
  std::vector<std::string> want;
  bool bulk = false;
  const char* category = nullptr;
};

// Rows that expect nothing matter as much as the others: they hold the limits of a rule, such as a
// stay of zero nights or a flight without a time. A changed word list or pattern can break a row
// of another kind, because each mail goes through the whole detection and not through one rule.
TEST(TextRules, Table) {
  // In "stay by nights" the end is 14 May plus 3 nights, so 17 May at 00:00, and the row is not
  // all-day because the check-in line has a time. In "Q3 is no airline" the text "Q3 2026" has the
  // shape of a flight number and is refused by its first two characters.
  const std::vector<RuleCase> cases{
      // Flights.
      {"flight with a night landing", "2026-03-01 10:00", "Your trip",
       "Flight BA 117, 12 March 2026, 21:40 London Heathrow (LHR) \u2192 New York (JFK) 00:55", "British Airways",
       {"flight|Flight to New York (BA117)|2026-03-12 21:40|2026-03-13 00:55"}},
      {"two legs", "2026-03-01 10:00", "Itinerary",
       "Outbound: LHR to JFK BA 117 12 March 2026 09:00 - 12:00\nReturn: JFK to LHR BA 118 20 March 2026 18:00 - 23:00",
       "",
       {"flight|Flight to JFK (BA117)|2026-03-12 09:00|2026-03-12 12:00",
        "flight|Flight to LHR (BA118)|2026-03-20 18:00|2026-03-20 23:00"}},
      {"Q3 is no airline", "2026-03-01 10:00", "Flight results", "Results for Q3 2026 on 12 March 2026 at 10:00", "",
       {}},
      {"no time of day", "2026-03-01 10:00", "Flight", "Flight BA 117 on 12 March 2026", "", {}},
      {"flight only in the subject", "2026-03-01 10:00", "Flight BA 117 12 March 2026 10:00", "See you", "", {}},
      {"a flight silences trains", "2026-03-01 10:00", "Flight and train",
       "Flight BA 117 12 March 2026 10:00 LHR to JFK\nTrain 9012 13 March 2026 08:00 Paris \u2192 London", "",
       {"flight|Flight to JFK (BA117)|2026-03-12 10:00|-"}},
      // Trains.
      {"train without a number", "2026-10-20 09:15", "Your rail booking",
       "Departure 23 Oct 2026 08:10 Paris \u2192 London 09:40", "",
       {"train|Train to London|2026-10-23 08:10|2026-10-23 09:40"}},
      {"train with a number", "2026-10-20 09:15", "Eurostar", "Eurostar 9012 23 Oct 2026 08:10 Paris \u2192 London",
       "", {"train|Train to London (9012)|2026-10-23 08:10|-"}},
      {"train without a route", "2026-10-20 09:15", "Train", "Train 23 Oct 2026 08:10 Paris London", "", {}},
      // Stays.
      {"stay by nights", "2027-05-01 10:00", "Hotel booking", "Check-in: Fri 14 May 2027 15:00\n3 nights", "Aurora",
       {"stay|Stay at Aurora|2027-05-14 15:00|2027-05-17 00:00"}},
      {"stay with both lines", "2026-10-20 09:15", "Your reservation: Hotel Aurora, Lisbon",
       "Check-in 23 Oct 2026\nCheck-out 25 Oct 2026", "",
       {"stay|Stay at Hotel Aurora|2026-10-23 00:00|2026-10-25 00:00|all-day"}},
      {"check-out before check-in", "2026-10-20 09:15", "Hotel", "Check-in 25 Oct 2026\nCheck-out 23 Oct 2026", "",
       {}},
      {"zero nights", "2026-10-20 09:15", "Hotel", "Check-in 25 Oct 2026\n0 nights", "", {}},
      {"stay of a sender without a name", "2026-10-20 09:15", "Hotel",
       "Check-in 23 Oct 2026\nCheck-out 25 Oct 2026", "",
       {"stay|Stay at your booking|2026-10-23 00:00|2026-10-25 00:00|all-day"}},
      {"quoted stay name", "2026-10-20 09:15", "Booking confirmed: Lisbon",
       "Your stay at \u201cCasa do Rio\u201d is booked.\nCheck-in 23 Oct 2026\nCheck-out 25 Oct 2026", "",
       {"stay|Stay at Casa do Rio|2026-10-23 00:00|2026-10-25 00:00|all-day"}},
      // Parcels.
      {"shipped with an arrival", "2026-10-20 09:15", "Your order has shipped",
       "Your order has shipped. Tracking number: 1Z999AA10123456784\n\nArriving Tuesday", "Acme Store",
       {"delivery|Parcel from Acme Store|2026-10-20 09:15|-|all-day"}},
      {"shipped without an arrival", "2026-10-20 09:15", "Shipped",
       "Your order has shipped. Tracking number: 1Z999AA10123456784", "Acme Store", {}},
      {"out for delivery", "2026-10-20 09:15", "On its way", "Your DHL parcel is out for delivery", "",
       {"delivery|Parcel from DHL|2026-10-20 09:15|-|all-day"}},
      {"out for delivery without carrier", "2026-10-20 09:15", "On its way", "Your parcel is out for delivery", "",
       {}},
      {"a refund on its way", "2026-10-20 09:15", "Your refund", "Your Amazon refund is on its way", "", {}},
      {"quoted item", "2026-10-20 09:15", "Dispatched",
       "Your order: \u201cBlue wool scarf\u201d has been dispatched. Order number: 1234567. Expected 23 Oct 2026.", "Shop",
       {"delivery|Blue wool scarf|2026-10-23 00:00|-|all-day"}},
      {"promotions keep deliveries", "2026-10-20 09:15", "Sale", "Your DHL parcel is out for delivery", "Shop",
       {"delivery|Parcel from Shop|2026-10-20 09:15|-|all-day"}, false, "promotions"},
      // Tasks.
      {"timed ask-by", "2026-10-20 09:15", "Report", "Could you send me the report by Friday 5pm?", "Dana Smith",
       {"task|Send Dana the report|2026-10-23 17:00|-"}},
      {"short action", "2026-10-20 09:15", "Re: Q3 deck", "Please review by Monday.", "Dana Smith",
       {"task|Review: Q3 deck|2026-10-26 09:15|-|all-day"}},
      {"let me know", "2026-10-20 09:15", "Plans", "Please let me know by Friday", "Dana", {}},
      {"reply", "2026-10-20 09:15", "Plans", "Please reply by Friday", "Dana", {}},
      {"eleven words", "2026-10-20 09:15", "Plans",
       "Please ask one two three four five six seven eight nine ten by Friday", "Dana", {}},
      {"due cleaned off", "2026-10-20 09:15", "Balance", "Please pay the balance, due by 30 June", "Dana",
       {"task|Pay the balance|2027-06-30 00:00|-|all-day"}},
      {"bulk mail gives no task, bill or meeting", "2026-10-20 09:15", "Invoice",
       "Please sign the form by Friday. Payment due 30 Oct 2026. Call on Thursday at 15:00.", "Dana", {}, true},
      {"promotions give no task", "2026-10-20 09:15", "Offer", "Please sign the form by Friday", "Dana", {}, false,
       "promotions"},
      // Bills.
      {"invoice", "2026-06-01 09:00", "Invoice INV-2041", "Invoice INV-2041\n\nPayment due 30 June 2026. Total \u20ac1,250.00",
       "Acme", {"task|Pay invoice INV-2041|2026-06-30 00:00|-|all-day"}},
      {"bill without a number", "2026-02-20 09:00", "Hello", "Your bill is due on 3 March", "",
       {"task|Pay the invoice|2026-03-03 00:00|-|all-day"}},
      {"an ask-by task silences the bill", "2026-06-01 09:00", "Invoice",
       "Please sign the form by Friday. Payment due 30 June 2026.", "Acme",
       {"task|Sign the form|2026-06-05 09:00|-|all-day"}},
      {"a receipt still gives a bill", "2026-06-01 09:00", "Payment received, thank you",
       "Your invoice INV-77. Next payment due 30 June 2026. Call us on Friday at 10:00.", "",
       {"task|Pay invoice INV-77|2026-06-30 00:00|-|all-day"}},
      // Meetings.
      {"call", "2026-10-20 09:15", "Quick one", "Can we have a quick call on Thursday at 15:00?", "Dana Smith",
       {"meeting|Call with Dana|2026-10-22 15:00|2026-10-22 16:00"}},
      {"moved 1:1", "2026-10-20 09:15", "1:1", "Let's move our 1:1 to Friday 10:00-10:30", "Dana Smith",
       {"meeting|1:1 with Dana|2026-10-23 10:30|2026-10-23 11:30"}},
      {"standup with a range", "2026-10-20 09:15", "Team", "STANDUP on 23 Oct 09:00 - 09:30 in room 4", "",
       {"meeting|Standup|2026-10-23 09:00|2026-10-23 09:30"}},
      {"past tense", "2026-10-20 09:15", "Update", "The meeting was moved yesterday to 3pm", "Dana", {}},
      {"a request is a task", "2026-10-20 09:15", "Prep", "Could you join the meeting before Tuesday 9am", "Dana",
       {"task|Join the meeting|2026-10-20 09:00|-"}},
      {"one meeting only", "2026-10-20 09:15", "Plans",
       "Meeting on Thursday at 15:00. Another meeting on Friday at 11:00.", "Dana",
       {"meeting|Meeting with Dana|2026-10-22 15:00|2026-10-22 16:00"}},
  };
  for (const RuleCase& c : cases) {
    // The input is built anew for each row, so the bulk mark and the decision of one row cannot
    // reach the next.
    DetectionInput input = message(kZone, c.when, c.subject, c.body, c.sender);
    input.isBulk = c.bulk;
    if (c.category) input.decision = MessageDecision{c.category};
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the streamed name
    // tells which row it was.
    EXPECT_EQ(run(input), c.want) << c.name;
  }
}

// Checks the travel fields that the flattened string does not show. The booking reference stands
// in the subject and the flight in the body, so this also holds that the two are joined into one
// item.
TEST(TextRules, TravelDetails) {
  const auto input = message(kZone, "2026-03-01 10:00", "Booking reference: ABC123",
                             "Flight BA 117, 12 March 2026, 21:40 London Heathrow (LHR) \u2192 New York (JFK) 00:55",
                             "British Airways");
  const auto items = detect_with_rules(prepare_detection_text(input), input, testing::zone(kZone));
  // Must stop the test on failure, since the next line indexes the first item.
  ASSERT_EQ(items.size(), 1u);
  const core::Travel& travel = *items[0].travel;
  EXPECT_EQ(travel.number, "BA117");
  EXPECT_EQ(travel.carrier, "British Airways");
  // The code in parentheses is taken out of the name, so "London Heathrow (LHR)" becomes a name
  // and a code and not one string.
  EXPECT_EQ(travel.from, (core::Place{"London Heathrow", "LHR"}));
  EXPECT_EQ(travel.to, (core::Place{"New York", "JFK"}));
  EXPECT_EQ(travel.confirmation, "ABC123");
  EXPECT_EQ(items[0].source.origin, core::DetectionOrigin::rules);
  // Kind, number and local day of departure are part of the id, so the same flight number on
  // another day gets a different one.
  EXPECT_EQ(items[0].id, "flight|BA117|2026-03-12|@acct");
}

// The route of a travel line is read from the line with its date, its times and its number
// cut out: a span that reaches past the start of a later cut-out stays, and a line of
// thousands of times (one line of a flattened table) reads as a short one does. What lies
// past the bound of a line's bytes is not read.
TEST(TextRules, TravelLineCutOuts) {
  const auto place = [](const std::optional<core::Place>& p) { return p ? p->name : std::string("-"); };
  std::string many_times;
  // 4,000 copies of 7 bytes make 28,000 bytes. The case with the route after them needs that much,
  // plus the text around it, to fit within max_travel_line_bytes; a lower bound or a higher count
  // would cut the route off.
  for (int i = 0; i < 4'000; ++i) many_times += "09:15, ";
  // As long as the bound itself, so whatever follows it on a line lies past the bound for any
  // value of the constant.
  const std::string filler(max_travel_line_bytes, ' ');
  // `number` is a half-open range of byte offsets in `line`, as a regex match gives it: "BA 117"
  // in "Flight BA 117" is 7 to 13. The expected string is "none" when the line gives no leg at
  // all, while "-" marks a single missing part of a leg.
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::pair<std::size_t, std::size_t>> number;
    std::string want;  // start|end|from|to
  };
  const Case cases[] = {
      {"night landing", "Flight BA 117, 12 March 2026, 21:40 London Heathrow (LHR) \u2192 New York (JFK) 00:55",
       std::pair{7, 13}, "2026-03-12 21:40|2026-03-13 00:55|London Heathrow|New York"},
      {"a number over the date stays", "LH 12 March 2026 10:00 Frankfurt to Lisbon", std::pair{0, 5},
       "2026-03-12 10:00|-|Frankfurt|Lisbon"},
      {"times before and after the route",
       "Flight LH400 12 March 2026 10:00 11:30 " + many_times + "Frankfurt to Lisbon, " + many_times, std::pair{7, 12},
       "2026-03-12 10:00|2026-03-12 11:30|Frankfurt|Lisbon"},
      {"the route past the bound", "Flight LH400 12 March 2026 10:00 11:30" + filler + "Frankfurt to Lisbon",
       std::pair{7, 12}, "2026-03-12 10:00|2026-03-12 11:30|-|-"},
      {"the times past the bound", "Flight LH400 12 March 2026" + filler + "10:00 Frankfurt to Lisbon",
       std::pair{7, 12}, "none"},
  };
  for (const Case& c : cases) {
    // The number range is passed in by hand, which allows ranges that overlap the date and lets
    // the function be tested apart from the patterns that find numbers.
    const auto leg = parse_travel_line(c.line, testing::local(kZone, "2026-03-01 10:00"), testing::zone(kZone), c.number);
    EXPECT_EQ(leg ? local_text(kZone, leg->start) + "|" + (leg->end ? local_text(kZone, *leg->end) : "-") + "|" +
                        place(leg->from) + "|" + place(leg->to)
                  : "none",
              c.want)
        << c.name;
  }

  // One line of 256 KiB of meetings and flights: one flight and one meeting, as from one copy.
  std::string line;
  while (line.size() < 256 * 1024) line += "Meeting tomorrow 10:00-11:00 flight LH400 on 3/4, ";
  // Compares two runs instead of naming the items: repeating the sentence thousands of times must
  // change nothing against reading it once.
  EXPECT_EQ(run(message(kZone, "2026-03-01 10:00", "Plans", line, "Dana Smith")),
            run(message(kZone, "2026-03-01 10:00", "Plans", "Meeting tomorrow 10:00-11:00 flight LH400 on 3/4, ",
                        "Dana Smith")));
}

TEST(TextRules, BookingReferencesAndPlaces) {
  // A candidate without a digit must have exactly six letters: "ABCDEF" passes and the seven
  // letters of "ABCDEFG" do not. "NUMBER" has six as well and is refused by the list of excluded
  // words. Digits in groups are kept with their spaces.
  const std::vector<std::pair<const char*, std::optional<std::string>>> references{
      {"Booking reference: ABC123", "ABC123"},
      {"Booking ref: ABCDEF", "ABCDEF"},
      {"Booking number: NUMBER", std::nullopt},
      {"Confirmation: ABCDEFG", std::nullopt},
      {"Confirmation number 1234 567 890", "1234 567 890"},
      {"PNR is X7Y8Z9", "X7Y8Z9"},
  };
  for (const auto& [text, want] : references) EXPECT_EQ(find_booking_reference(text), want) << text;

  // A bare code serves as both name and code. "Outbound: Flight " shows two labels removed in one
  // go, and the dash left over after the code is trimmed. Text without a letter is no place, and
  // the 53 characters of the long name exceed the limit of 40, which refuses it instead of
  // shortening it.
  const std::vector<std::pair<const char*, std::optional<core::Place>>> places{
      {"Outbound: LHR", core::Place{"LHR", "LHR"}},
      {"Outbound: Flight London Heathrow (LHR) - ", core::Place{"London Heathrow", "LHR"}},
      {"12:30 - 14", std::nullopt},
      {"A place name that is far longer than forty characters", std::nullopt},
      {"S\u00e3o Paulo (GRU)", core::Place{"S\u00e3o Paulo", "GRU"}},
  };
  for (const auto& [text, want] : places) EXPECT_EQ(parse_place(text), want) << text;

  // Stacked reply and forward prefixes go in whatever case, with or without a space after the
  // colon. "Reservation:" begins with the same two letters as "Re:" and must stay, since the stay
  // rule reads the text after a colon.
  EXPECT_EQ(clean_subject("Re: RE: Fwd:Hotel booking"), "Hotel booking");
  EXPECT_EQ(clean_subject("Reservation: Hotel"), "Reservation: Hotel");
  EXPECT_EQ(clean_subject("AW: TR: SV: Buchung"), "Buchung");
}

TEST(TextRules, ParcelAndBillDetails) {
  // The body names both "Amazon Logistics" and plain "Amazon", so the carrier check below holds
  // that the longer name wins.
  const auto parcel = message(kZone, "2026-10-20 09:15", "Shipped",
                              "Shipped with Amazon Logistics, not Amazon. Tracking number: 12345678. Order #AB-1234X. "
                              "Arriving 22 Oct 2026.",
                              "Shop");
  const auto items = detect_with_rules(prepare_detection_text(parcel), parcel, testing::zone(kZone));
  ASSERT_EQ(items.size(), 1u);
  const core::Delivery& d = *items[0].delivery;
  EXPECT_EQ(d.carrier, "Amazon Logistics");
  EXPECT_EQ(d.trackingNumber, "12345678");
  EXPECT_EQ(d.orderNumber, std::nullopt);  // four digits are not an order number
  EXPECT_EQ(d.status, core::DeliveryStatus::shipped);
  // The tracking number stands in the id and the arrival date does not, so a parcel keeps its id
  // when a later mail gives another day.
  EXPECT_EQ(items[0].id, "delivery|12345678|@acct");

  // The amount is expected as written, with its own spacing, grouping and decimal mark, and with
  // the symbol in front or the currency code behind. The word "euros" is not read as a currency.
  const std::vector<std::pair<const char*, std::optional<std::string>>> amounts{
      {"Total \u20ac1,250.00 due 30 June 2026", "\u20ac1,250.00"},
      {"Amount: $ 99.50, due 30 June 2026", "$ 99.50"},
      {"Balance \u00a312.00 due 30 June 2026", "\u00a312.00"},
      {"Pay \u20b91,20,000 due 30 June 2026", "\u20b91,20,000"},
      {"Pay 1.250,00 EUR due 30 June 2026", "1.250,00 EUR"},
      {"Pay 12 euros due 30 June 2026", std::nullopt},
  };
  for (const auto& [body, want] : amounts) {
    const auto bill = message(kZone, "2026-06-01 09:00", "Your bill", body, "");
    const auto found = detect_with_rules(prepare_detection_text(bill), bill, testing::zone(kZone));
    // Holds for the last row too: a bill whose amount cannot be read is still found, with its
    // notes left unset.
    ASSERT_EQ(found.size(), 1u) << body;
    EXPECT_EQ(found[0].notes, want) << body;
  }
}

// The body the rules read has its web addresses removed; a meeting found in the text takes
// its video link from the text as written.
TEST(TextRules, MeetingDetails) {
  // The link must come out without the full stop that ends the sentence or the angle brackets
  // around it, but with its query string. An address that is no video meeting gives no link, and
  // the meeting is found all the same.
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> link;
  } cases[] = {
      {"a bare link after the sentence",
       "Can we have a quick call on Thursday at 15:00? Join at https://meet.google.com/abc-defg-hij.",
       "https://meet.google.com/abc-defg-hij"},
      {"a link in angle brackets on its own paragraph",
       "Can we have a quick call on Thursday at 15:00?\n\nZoom: <https://us02web.zoom.us/j/81234567890?pwd=x1>",
       "https://us02web.zoom.us/j/81234567890?pwd=x1"},
      {"another web address only", "Can we have a quick call on Thursday at 15:00? Agenda: https://example.com/a",
       std::nullopt},
      {"no link", "Can we have a quick call on Thursday at 15:00?", std::nullopt},
  };
  for (const auto& c : cases) {
    // Adds the case name to the failures below, including those of the ASSERT, which ends the
    // whole test and not just this round of the loop.
    SCOPED_TRACE(c.name);
    const auto input = message(kZone, "2026-10-20 09:15", "Sync", c.body, "Dana Smith", "dana@example.com");
    const auto text = prepare_detection_text(input);
    // The prepared body no longer has the address, so a link found below can only come from
    // `input`, which is why detect_with_rules takes both.
    EXPECT_EQ(text.body.find("https://"), std::string::npos);
    const auto items = detect_with_rules(text, input, testing::zone(kZone));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].videoLink, c.link);
    EXPECT_EQ(items[0].organizer, (core::Contact{"Dana Smith", "dana@example.com"}));
  }
}

TEST(TextRules, Helpers) {
  EXPECT_EQ(first_word("  Dana Smith"), "Dana");
  // A text of blanks has no first word and comes back unchanged, not empty.
  EXPECT_EQ(first_word("   "), "   ");
  // Nested marks are peeled from both ends while the comma inside stays. "$" and "+" are symbols
  // in Unicode and not punctuation, so the "+" at the end of the next example is kept.
  EXPECT_EQ(trim_punctuation("\u201c(pay the balance, due)\u201d"), "pay the balance, due");
  EXPECT_EQ(trim_punctuation("(pay $5 +"), "pay $5 +");
  EXPECT_EQ(trim_punctuation("...send it!"), "send it");
  // The upper case of this one letter is two letters, so capitalising cannot be done by replacing
  // a single character in place.
  EXPECT_EQ(capitalize_first("\u00dfend"), "SSend");
  EXPECT_EQ(capitalize_first("catch up"), "Catch up");
}

// A single line of about 42,000 requests without any deadline must give no task. The assertion
// covers the result; the cost of matching such a body shows in how long the test runs.
TEST(TextRules, LongHostileBodiesStayBounded) {
  std::string body;
  while (body.size() < 1024 * 1024) body += "please do this thing now ";
  const auto input = message(kZone, "2026-10-20 09:15", "x", body, "Dana");
  EXPECT_TRUE(detect_with_rules(prepare_detection_text(input), input, testing::zone(kZone)).empty());
}

}  // namespace
}  // namespace qm::intel::detection
