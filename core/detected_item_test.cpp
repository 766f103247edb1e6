/*
 * Pins the JSON form of DetectedItem: which texts deserialize accepts, what serialize writes back
 * and the exact message for a refused text. The tests share one ready-made source object, so a
 * text spells out little more than the keys it is about. Full texts must survive reading and
 * writing unchanged, short ones must get their defaults, and broken ones must fail with the right
 * wording and column.
 */
#include "core/detected_item.hpp"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

// A whole source object of 135 bytes, its own closing brace included, so a text ending with it
// still needs one more brace for the item. The columns expected in the last test count on this
// length: changing it shifts them.
const std::string source_json =
    R"({"accountId":"A1","messageId":"A1/INBOX#7","threadId":"T1","sentAt":"2025-03-01T08:00:00Z",)"
    R"("sender":"Air Example","origin":"schemaOrg"})";

// The texts list their keys in the order serialize writes them, because the comparison is by
// bytes. The second one also pins that an empty organizer name stays empty rather than null, that
// the arrow stays plain UTF-8 and that a tab is written as an escape.
TEST(DetectedItemJson, AllAbsentAndAllPresentRoundTripByteForByte) {
  const std::string texts[] = {
      R"({"id":"task|x|-|T1","kind":"task","title":"x","start":null,"end":null,"isAllDay":false,"timeZone":null,)"
      R"("location":null,"videoLink":null,"organizer":null,"notes":null,"travel":null,"delivery":null,)"
      R"("isCancelled":false,"source":)" +
          source_json + "}",
      R"({"id":"flight|LH123|2025-03-07","kind":"flight","title":"Frankfurt → Lisbon","start":)"
      R"("2025-03-07T09:30:00.25Z","end":"2025-03-07T12:00:00Z","isAllDay":true,"timeZone":"Europe/Berlin",)"
      R"("location":"Terminal 1","videoLink":"https://v.example/j","organizer":{"name":"","address":"o@x"},)"
      R"("notes":"tab\there","travel":{"number":"LH 123","carrier":"Lufthansa","from":{"name":"Frankfurt",)"
      R"("code":"FRA"},"to":{"name":"Lisbon","code":null},"confirmation":"ABC123","seat":"12A"},"delivery":)"
      R"({"carrier":"DHL","trackingNumber":"1Z","trackingUrl":"https://t.example/1Z","orderNumber":"O-1",)"
      R"("status":"outForDelivery","item":"Shoes"},"isCancelled":true,"source":)" +
          source_json + "}",
      R"({"id":"d","kind":"delivery","title":"t","start":null,"end":null,"isAllDay":false,"timeZone":null,)"
      R"("location":null,"videoLink":null,"organizer":null,"notes":null,"travel":{"number":null,"carrier":null,)"
      R"("from":null,"to":null,"confirmation":null,"seat":null},"delivery":{"carrier":null,"trackingNumber":null,)"
      R"("trackingUrl":null,"orderNumber":null,"status":"delivered","item":null},"isCancelled":false,"source":)" +
          source_json + "}",
  };
  for (const std::string& text : texts) {
    auto item = DetectedItem::deserialize(text);
    ASSERT_TRUE(item) << item.error().message;
    EXPECT_EQ(item->serialize(), text);
  }
  auto full = DetectedItem::deserialize(texts[1]);
  ASSERT_TRUE(full);
  // The fraction .25 reads as 250 ms, and the round trip above gave back .25, not .250.
  EXPECT_EQ(full->start->to_ms() % 1000, 250);
  EXPECT_EQ(full->delivery->status, DeliveryStatus::outForDelivery);
  EXPECT_EQ(full->source.origin, DetectionOrigin::schemaOrg);
}

TEST(DetectedItemJson, MinimalItemsReadWithTheirDefaults) {
  // Keys may come in another order than the written one, and an unknown key is skipped together
  // with its nested value.
  auto item = DetectedItem::deserialize(R"({"title":"x","kind":"carRental","id":"i","later":{"a":[1]},"source":)" +
                                        source_json + "}");
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(item->kind, DetectedKind::carRental);
  EXPECT_FALSE(item->start || item->end || item->location || item->organizer || item->travel || item->delivery);
  EXPECT_FALSE(item->isAllDay || item->isCancelled);
  EXPECT_EQ(item->source.sentAt.seconds, 1740816000);
  EXPECT_EQ(item->serialize().find("later"), std::string::npos);  // a newer version's key is not kept

  // Objects may be partial: a place needs just its name, and an empty delivery object still makes
  // a delivery. Its absent status reads as shipped, although a null status is refused in the next
  // test.
  auto parts = DetectedItem::deserialize(
      R"({"id":"i","kind":"reservation","title":"x","travel":{"from":{"name":"Oslo"}},"delivery":{},"start":)"
      R"("2025-03-07T11:30:00+02:00","source":)" +
      source_json + "}");
  ASSERT_TRUE(parts) << parts.error().message;
  EXPECT_EQ(parts->travel->from, (Place{"Oslo", std::nullopt}));
  EXPECT_EQ(parts->delivery->status, DeliveryStatus::shipped);
  // 11:30 at +02:00 is written as 09:30Z, so the offset given in the text is not kept.
  EXPECT_EQ(format_rfc3339(*parts->start), "2025-03-07T09:30:00Z");
}

TEST(DetectedItemJson, BrokenItemsFailWithTheReadersText) {
  // An item left open after its source, 180 bytes long; cases add one more key and the closing
  // brace.
  const std::string with = R"({"id":"i","kind":"task","title":"t","source":)" + source_json;
  struct Case {
    std::string text;
    std::string message;
  };
  // The column is that of the last byte read when the error shows. A missing field shows at the
  // closing brace of its object: 33 bytes, the 135 of the source and the brace give 169 for the
  // missing title. A wrong value shows at its end: after 180 bytes, the null of isCancelled ends
  // at 199. An array given for travel is read as its fields in order, so the 1 stands where a
  // string belongs.
  const Case cases[] = {
      {R"({"id":"i","kind":"task","source":)" + source_json + "}", "missing field `title` at line 1 column 169"},
      {R"({"id":"i","kind":"task","title":"t"})", "missing field `source` at line 1 column 36"},
      {R"({"id":"i","kind":"Meeting","title":"t","source":)" + source_json + "}",
       "unknown variant `Meeting`, expected one of `meeting`, `task`, `flight`, `stay`, `train`, `carRental`, "
       "`reservation`, `delivery` at line 1 column 26"},
      {R"({"id":"i","kind":"task","title":"t","source":{"accountId":"A","messageId":"M","threadId":"T",)"
       R"("sentAt":"2025-03-01T08:00:00Z","sender":"S"}})",
       "missing field `origin` at line 1 column 138"},
      {R"({"id":"i","kind":"task","title":"t","source":{"accountId":"A","messageId":"M","threadId":"T",)"
       R"("sentAt":"2025-03-01T08:00:00Z","sender":"S","origin":"Rules"}})",
       "unknown variant `Rules`, expected one of `invitation`, `schemaOrg`, `rules`, `model` at line 1 column 154"},
      {R"({"id":"i","kind":"task","title":"t","source":{"accountId":"A","messageId":"M","threadId":"T",)"
       R"("sentAt":"2025-03-01 08:00","sender":"S","origin":"rules"}})",
       "invalid value: string \"2025-03-01 08:00\", expected an RFC 3339 date and time at line 1 column 120"},
      {R"({"id":"i","kind":"task","title":"t","source":7})",
       "invalid type: integer `7`, expected struct Source at line 1 column 46"},
      {with + R"(,"isCancelled":null})", "invalid type: null, expected a boolean at line 1 column 199"},
      {with + R"(,"isAllDay":0})", "invalid type: integer `0`, expected a boolean at line 1 column 193"},
      {with + R"(,"travel":{"from":{"code":"FRA"}}})", "missing field `name` at line 1 column 212"},
      {with + R"(,"travel":[1]})", "invalid type: integer `1`, expected a string at line 1 column 192"},
      {with + R"(,"travel":"x"})", "invalid type: string \"x\", expected struct Travel at line 1 column 193"},
      {with + R"(,"delivery":5})", "invalid type: integer `5`, expected struct Delivery at line 1 column 193"},
      {with + R"(,"delivery":{"status":null}})", "invalid type: null, expected string or map at line 1 column 206"},
      {with + R"(,"delivery":{"status":"lost"}})",
       "unknown variant `lost`, expected one of `shipped`, `outForDelivery`, `delivered` at line 1 column 208"},
      {with + R"(,"organizer":{"name":"n"}})", "missing field `address` at line 1 column 205"},
      {with + R"(,"start":"2025-03-07"})",
       "invalid value: string \"2025-03-07\", expected an RFC 3339 date and "
       "time at line 1 column 201"},
      {with + R"(,"end":1741339800})",
       "invalid type: integer `1741339800`, expected an RFC 3339 date and time at line 1 column 197"},
      {with + R"(,"title":"again"})", "duplicate field `title` at line 1 column 188"},
  };
  for (const Case& c : cases) {
    auto item = DetectedItem::deserialize(c.text);
    // Ends the test at the first text that is accepted, because error() below can be read only
    // from a failure.
    ASSERT_FALSE(item) << c.text;
    EXPECT_EQ(item.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace qm::core
