/*
 * Checks how found items are keyed, shown and combined. detected_item_key builds a text from the
 * parts that tell items of one kind apart, using word and reference forms like those tested first;
 * detected_item_detail turns an item into display lines; merge_detected_items and merge_found_item
 * join two records into one. Small helpers fill in the common fields, so a case shows little more
 * than what it changes.
 */
#include "core/detected.hpp"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

// Half an hour before midnight UTC, but already 2025-03-08T00:30 in Berlin, which is one hour
// ahead at this date. A key dated in the wrong zone therefore shows the wrong day.
const Instant march7 = *parse_rfc3339("2025-03-07T23:30:00Z");

// words_key lower-cases the text and turns each run of spaces, punctuation and the like into one
// space, with none at the ends. normalize_reference upper-cases and drops separators instead, so
// "lh 123" and "LH-123" both become LH123, and ß grows to SS.
TEST(DetectedKeys, WordAndReferenceForms) {
  EXPECT_EQ(words_key("  Team-Sync: Q1 «Plan»!! \u2014 ÉTÉ 2025 "), "team sync q1 plan été 2025");
  EXPECT_EQ(words_key("--- ... !!!"), "");
  EXPECT_EQ(words_key("STRASSE\u00A0Ölberg\u3000N\u00BA5"), "strasse ölberg nº5");
  // The literal is split because the b would otherwise be read as part of the hex escape. The lone
  // byte is not valid UTF-8 and separates words as a space does.
  EXPECT_EQ(words_key("a\xff"
                      "b"),
            "a b");
  EXPECT_EQ(normalize_reference("lh 123"), "LH123");
  EXPECT_EQ(normalize_reference("LH-123"), "LH123");
  EXPECT_EQ(normalize_reference("straße-1"), "STRASSE1");
  EXPECT_EQ(normalize_reference(" -/ "), "");
  std::string digits = "0";
  push_digits(digits, "+05:30 h\u0663");  // only ASCII digits
  EXPECT_EQ(digits, "00530");
  EXPECT_EQ(place_label({"Frankfurt", "FRA"}), "Frankfurt (FRA)");
  EXPECT_EQ(place_label({"FRA", "FRA"}), "FRA");
  EXPECT_EQ(place_label({"Oslo", std::nullopt}), "Oslo");
}

// Leaving out the start gives march7; an item without a time needs std::nullopt passed explicitly.
ItemKeyParts parts(DetectedKind kind, std::string title, std::optional<Instant> start = march7) {
  ItemKeyParts p;
  p.kind = kind;
  p.title = std::move(title);
  p.start = start;
  return p;
}

TEST(DetectedKeys, EachKindTakesItsTellingParts) {
  const auto* berlin = find_zone("Europe/Berlin");
  ASSERT_NE(berlin, nullptr);
  struct Case {
    const char* name;
    ItemKeyParts parts;
    std::string key;
  };
  std::vector<Case> cases;
  // Takes the parts by value, so p can be altered for the next case without touching those already
  // stored.
  auto add = [&](const char* name, ItemKeyParts p, std::string key) { cases.push_back({name, std::move(p), key}); };

  ItemKeyParts p = parts(DetectedKind::meeting, "Weekly sync");
  // A uid settles a meeting's key alone. Without one the title words and the local minute are
  // used, and a dash stands for a missing start.
  p.uid = "uid-1@x";
  add("meeting with uid", p, "meeting|uid:uid-1@x");
  p.title = "Something else entirely";
  add("same uid, other title", p, "meeting|uid:uid-1@x");
  add("meeting without uid", parts(DetectedKind::meeting, "Weekly  SYNC!"), "meeting|weekly sync|2025-03-08T00:30");
  add("meeting without uid or start", parts(DetectedKind::meeting, "Sync", std::nullopt), "meeting|sync|-");

  p = parts(DetectedKind::task, "Send the report!");
  // A task is keyed by title words, local day and scope, so the same wording in two threads gives
  // two keys.
  p.scope = "T1";
  add("task", p, "task|send the report|2025-03-08|T1");
  p.title = "send   the REPORT";
  add("task, other punctuation", p, "task|send the report|2025-03-08|T1");
  p.scope = "T2";
  add("task in another thread", p, "task|send the report|2025-03-08|T2");

  p = parts(DetectedKind::flight, "Flight lh 123");
  p.travel = Travel{"lh 123", "Lufthansa"};
  add("flight", p, "flight|LH123|2025-03-08");
  // An empty number still counts as a number and leaves its part blank, while an absent one makes
  // the title stand in, in reference form.
  p.travel->number = "";
  add("flight with an empty number", p, "flight||2025-03-08");
  p.travel->number.reset();
  add("flight without a number", p, "flight|FLIGHTLH123|2025-03-08");
  p.travel.reset();
  add("flight without travel parts", p, "flight|FLIGHTLH123|2025-03-08");

  p = parts(DetectedKind::stay, "Hotel Adlon");
  p.travel = Travel{};
  p.travel->confirmation = "abc-123";
  add("stay", p, "stay|ABC123");
  // This reference normalises to nothing, so the key falls back to title words and day.
  p.travel->confirmation = " - ";
  add("stay with a blank reference", p, "stay|hotel adlon|2025-03-08");

  p = parts(DetectedKind::train, "ICE");
  p.travel = Travel{"ice 598"};
  add("train", p, "train|ICE598|2025-03-08T00:30");
  p.travel = Travel{};
  // Without a number the route tells trains apart: the two place names in word form, their codes
  // left out, and then the local minute.
  p.travel->from = Place{"Frankfurt (Main) Hbf", "FF"};
  p.travel->to = Place{"MÜNCHEN, Hbf."};
  add("train without number", p, "train|frankfurt main hbf>münchen hbf|2025-03-08T00:30");

  p = parts(DetectedKind::carRental, "Car at LIS");
  add("car rental without confirmation", p, "carRental|car at lis|2025-03-08T00:30");
  p.kind = DetectedKind::reservation;
  p.travel = Travel{};
  p.travel->confirmation = "r-9";
  add("reservation", p, "reservation|R9");

  p = parts(DetectedKind::delivery, "Your parcel: Shoes", std::nullopt);
  p.scope = "T9";
  p.delivery = Delivery{"DHL Express", "1z 999", std::nullopt, "O-1"};
  add("delivery by tracking number", p, "delivery|1Z999");
  // Unlike a flight's number, an empty tracking number is passed over. Carrier and order number
  // come next, then scope and title words.
  p.delivery->trackingNumber = "";
  add("delivery by order number", p, "delivery|dhl express|O1");
  p.delivery->orderNumber.reset();
  add("delivery without numbers", p, "delivery|T9|your parcel shoes");

  p = parts(DetectedKind::flight, "LH1");
  // The account becomes a last part after @, percent-encoded byte by byte: ü is two bytes in UTF-8
  // and gives %C3%BC.
  p.account = "acct/1 ü";
  add("an account's item", p, "flight|LH1|2025-03-08|@acct%2F1%20%C3%BC");

  for (const Case& c : cases) EXPECT_EQ(detected_item_key(c.parts, berlin), c.key) << c.name;
  // In UTC the same instant is still the 7th, and the empty scope leaves its separator at the end
  // of the key.
  EXPECT_EQ(detected_item_key(parts(DetectedKind::task, "x"), utc_zone()), "task|x|2025-03-07|");
}

// At most the last part comes off, so a uid that itself contains the account marker stays whole.
TEST(DetectedKeys, TheAccountPartComesOffAgain) {
  EXPECT_EQ(item_key_without_account("flight|LH1|2025-03-08|@acct%2F1"), "flight|LH1|2025-03-08");
  EXPECT_EQ(item_key_without_account("meeting|uid:a|@b@c|@A1"), "meeting|uid:a|@b@c");
  EXPECT_EQ(item_key_without_account("meeting|uid:x|@y.z"), "meeting|uid:x|@y.z");  // not an account part
  EXPECT_EQ(item_key_without_account("task|x|-|"), "task|x|-|");
}

// Two calls with one kind give equal records, so a test has to set whatever should differ, the
// message id and sentAt included.
DetectedItem item(DetectedKind kind) {
  DetectedItem i;
  i.id = "k";
  i.kind = kind;
  i.title = "Title";
  i.source = Source{"A1", "M1", "T-1", Instant{1740816000, 0}, "Sender", DetectionOrigin::rules};
  return i;
}

// A route needs both ends and then replaces the location, which is why Terminal 1 is not shown for
// the flight but the stay shows its address. Notes that are present but empty still give a line,
// and delivery lines appear for a stay too.
TEST(DetectedDetail, LinesInTheirOrder) {
  DetectedItem flight = item(DetectedKind::flight);
  flight.travel = Travel{"LH1", "LH", Place{"Frankfurt", "FRA"}, Place{"Lisbon", "Lisbon"}, "ABC", "12A"};
  flight.location = "Terminal 1";
  flight.notes = "";
  EXPECT_EQ(detected_item_detail(flight),
            (std::vector<std::string>{"Frankfurt (FRA) \u2192 Lisbon", "Seat 12A", "Ref ABC", ""}));

  DetectedItem stay = item(DetectedKind::stay);
  stay.travel = Travel{};
  stay.travel->from = Place{"Only from"};
  stay.location = "Unter den Linden 77";
  stay.delivery = Delivery{"DHL", "1Z"};
  EXPECT_EQ(detected_item_detail(stay), (std::vector<std::string>{"Unter den Linden 77", "DHL", "Tracking 1Z"}));

  DetectedItem meeting = item(DetectedKind::meeting);
  meeting.videoLink = "https://v.example/j";
  EXPECT_EQ(detected_item_detail(meeting), std::vector<std::string>{"Video call"});
  meeting.location = "Room 4";
  EXPECT_EQ(detected_item_detail(meeting), std::vector<std::string>{"Room 4"});
  EXPECT_TRUE(detected_item_detail(item(DetectedKind::task)).empty());
}

// The other item differs in nearly every field, so each expectation tells whether a value was kept
// or filled in. The two flags are never filled: false is a value of the base, not a gap. Travel is
// merged field by field, so LH1 stays while TAP comes in.
TEST(DetectedMerge, TheBaseKeepsWhatItHasAndTakesWhatItLacks) {
  DetectedItem base = item(DetectedKind::flight);
  base.start = march7;
  base.travel = Travel{"LH1", std::nullopt, Place{"Frankfurt", "FRA"}};
  DetectedItem other = item(DetectedKind::flight);
  other.id = "other";
  other.title = "Other title";
  other.start = Instant{0, 0};
  other.end = march7;
  other.isAllDay = true;
  other.location = "Gate B";
  other.videoLink = "v";
  other.organizer = Contact{"O", "o@x"};
  other.notes = "n";
  other.timeZone = "Europe/Lisbon";
  other.isCancelled = true;
  other.travel = Travel{"XX9", "TAP", Place{"Elsewhere"}, Place{"Lisbon", "LIS"}, "REF", "3C"};
  other.source.messageId = "M2";

  const DetectedItem merged = merge_detected_items(base, other);
  EXPECT_EQ(merged.id, "k");
  EXPECT_EQ(merged.title, "Title");
  EXPECT_EQ(merged.start, march7);
  EXPECT_FALSE(merged.isAllDay || merged.isCancelled);
  EXPECT_EQ(merged.source, base.source);
  EXPECT_EQ(merged.end, march7);
  EXPECT_EQ(merged.location, "Gate B");
  EXPECT_EQ(merged.videoLink, "v");
  EXPECT_EQ(merged.organizer, other.organizer);
  EXPECT_EQ(merged.notes, "n");
  EXPECT_EQ(merged.timeZone, "Europe/Lisbon");
  EXPECT_EQ(merged.travel, (Travel{"LH1", "TAP", Place{"Frankfurt", "FRA"}, Place{"Lisbon", "LIS"}, "REF", "3C"}));

  DetectedItem bare = item(DetectedKind::flight);
  // A base with no travel takes the other's whole; with none on either side it stays absent.
  EXPECT_EQ(merge_detected_items(bare, other).travel, other.travel);
  EXPECT_FALSE(merge_detected_items(bare, item(DetectedKind::flight)).travel);
}

// Where both have a value the base wins here too: O-1 stays, and delivered is not set back to the
// carrier's shipped.
TEST(DetectedMerge, DeliveriesCompleteEachOtherOnlyWhenBothHaveOne) {
  DetectedItem shop = item(DetectedKind::delivery);
  shop.title = "Your order";
  shop.delivery = Delivery{std::nullopt, std::nullopt, std::nullopt, "O-1", DeliveryStatus::delivered};
  DetectedItem carrier = item(DetectedKind::delivery);
  carrier.title = "Shoes are on their way";
  carrier.delivery = Delivery{"DHL", "1Z", "https://t.example/1Z", "O-2", DeliveryStatus::shipped, "Shoes"};

  const DetectedItem merged = merge_detected_items(shop, carrier);
  EXPECT_EQ(merged.title, "Shoes are on their way");  // only the other knows what is coming
  EXPECT_EQ(merged.delivery,
            (Delivery{"DHL", "1Z", "https://t.example/1Z", "O-1", DeliveryStatus::delivered, "Shoes"}));

  // A base without delivery parts takes the title but not the parts, unlike travel, which is
  // copied whole.
  DetectedItem no_delivery = item(DetectedKind::delivery);
  const DetectedItem taken = merge_detected_items(no_delivery, carrier);
  EXPECT_EQ(taken.title, "Shoes are on their way");
  EXPECT_FALSE(taken.delivery);

  shop.delivery->item = "Boots";
  EXPECT_EQ(merge_detected_items(shop, carrier).title, "Your order");
  EXPECT_EQ(merge_detected_items(shop, carrier).delivery->item, "Boots");
}

// merge_found_item takes the newcomer first and the stored record second, and chooses which of
// them is the base of the merge. Here the stored record was sent at 1000 and the newcomer at 2000.
TEST(DetectedMerge, AnotherSendersMailCanNotTakeOverAnItemsLinks) {
  DetectedItem real = item(DetectedKind::meeting);
  real.title = "Board meeting";
  real.videoLink = "https://meet.example/real";
  real.source.sentAt = Instant{1000, 0};
  DetectedItem later = item(DetectedKind::meeting);
  later.title = "Board meeting (moved)";
  later.videoLink = "https://evil.example/join";
  later.location = "https://evil.example/room";
  later.notes = "Join here";
  later.source.sentAt = Instant{2000, 0};
  later.source.messageId = "M-evil";

  // From the same sender the later message is the news.
  const DetectedItem update = merge_found_item(later, real, SameSender::yes);
  EXPECT_EQ(update.title, "Board meeting (moved)");
  EXPECT_EQ(update.videoLink, "https://evil.example/join");
  EXPECT_EQ(merge_found_item(real, later, SameSender::yes).title, "Board meeting (moved)");  // by date, not by order

  // From another sender the stored record stays; the newcomer only fills gaps.
  const DetectedItem kept = merge_found_item(later, real, SameSender::no);
  EXPECT_EQ(kept.title, "Board meeting");
  EXPECT_EQ(kept.videoLink, "https://meet.example/real");
  EXPECT_EQ(kept.source, real.source);
  EXPECT_EQ(kept.notes, "Join here");

  // ...and never with a link where the stored record has none.
  DetectedItem in_person = real;
  in_person.videoLink.reset();
  EXPECT_FALSE(merge_found_item(later, in_person, SameSender::no).videoLink);

  DetectedItem parcel = item(DetectedKind::delivery);
  parcel.delivery = Delivery{"DHL", "1Z"};
  DetectedItem phish = item(DetectedKind::delivery);
  phish.delivery = Delivery{"DHL", "1Z", "https://evil.example/track"};
  // item() dates the parcel 1740816000, so this message at 5000 is the earlier one. Its link can
  // arrive just by filling a gap, which SameSender::yes allows and SameSender::no does not.
  phish.source.sentAt = Instant{5000, 0};
  EXPECT_FALSE(merge_found_item(phish, parcel, SameSender::no).delivery->trackingUrl);
  EXPECT_EQ(merge_found_item(phish, parcel, SameSender::yes).delivery->trackingUrl, "https://evil.example/track");

  // The same sender in another account counts as another sender.
  phish.source.accountId = "A2";
  EXPECT_FALSE(merge_found_item(phish, parcel, SameSender::yes).delivery->trackingUrl);
}

}  // namespace
}  // namespace qm::core
