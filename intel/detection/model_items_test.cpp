/*
 * Checks how a language model's answer becomes detected items: the JSON shape is read first, then
 * a date phrase is resolved, then an item is held against the message it came from. The tests
 * build a message and its context through context_of and a bare item through model, and pass both
 * to normalize_model_items. Results are flattened to short strings in the larger tables, so one
 * comparison covers several fields. Reference time and zone are fixed, which keeps relative
 * phrases and local days stable.
 */
#include "intel/detection/model_items.hpp"

#include <gtest/gtest.h>

#include "intel/detection/test_support.hpp"

namespace qm::intel::detection {
namespace {

using testing::local;
using testing::local_text;
using testing::message;

constexpr const char* kZone = "Europe/Berlin";

// The message is dated Tuesday 20 October 2026, 09:15 in Berlin, and that is what "tomorrow" and
// dates without a year are read from. The bulk flag is set before the text is prepared, and the
// text is prepared before input is moved away, so this order must stay. The sender given here is
// the one expected later as organizer.
ModelItemContext context_of(const char* subject, const char* body, bool bulk = false) {
  DetectionInput input = message(kZone, "2026-10-20 09:15", subject, body, "Dana Smith", "dana@example.com");
  input.isBulk = bulk;
  DetectionText text = prepare_detection_text(input);
  return ModelItemContext::make(std::move(text), std::move(input), testing::zone(kZone));
}

// An absent or null "items" gives an empty list, while a wrong shape gives nullopt, so callers can
// tell "no items" from "no usable answer". One element that isn't an object, such as the 1 after a
// good task, rejects the whole answer and not just that element.
TEST(ModelAnswers, AnswerShapes) {
  // The parse result is dereferenced unchecked, so each text passed here has to be valid JSON;
  // only its shape may be wrong.
  auto read = [](const char* text) { return model_items_from_answer(*core::json::parse(text)); };
  EXPECT_EQ(read(R"({"items":null})"), std::vector<ModelItem>{});
  EXPECT_EQ(read(R"({})"), std::vector<ModelItem>{});
  EXPECT_EQ(read(R"({"items":[{"kind":"task"},1]})"), std::nullopt);
  EXPECT_EQ(read(R"([{"kind":"task"}])"), std::nullopt);
  EXPECT_EQ(read(R"({"items":"x"})"), std::nullopt);
  // A number where a string belongs doesn't reject the item: title 7 reads as "", just like the
  // tracking key that isn't there at all.
  const auto items = read(R"({"items":[{"kind":"task","title":7,"start":"Fri 23 Oct 2026"}]})");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].kind, "task");
  EXPECT_EQ((*items)[0].title, "");
  EXPECT_EQ((*items)[0].tracking, "");

  // A list far over the limit is cut, not refused: 100,000 entries go in and the first 200 count.
  // The comma is put before each entry but the first, which keeps the text valid JSON.
  std::string many = R"({"items":[)";
  for (int i = 0; i < 100'000; ++i) many += std::string(i ? "," : "") + R"({"kind":"task"})";
  many += "]}";
  EXPECT_EQ(model_items_from_answer(*core::json::parse(many))->size(), max_model_items);
}

// The suffix " t" or " d" records hasTime, since a day without a time also resolves to an instant,
// its local midnight. "from" isn't one of the joining words, so "Fri 23 Oct 2026 from 15:00" keeps
// the day and loses the time: 00:00 with " d".
TEST(ModelAnswers, Dates) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases{
      {"Fri 23 Oct 2026 15:00", "2026-10-23 15:00 t"},
      {"Fri 23 Oct 2026, 15:00", "2026-10-23 15:00 t"},
      {"Fri 23 Oct 2026 at 3pm", "2026-10-23 15:00 t"},
      {"Fri 23 Oct 2026 @ 15:00", "2026-10-23 15:00 t"},
      {"Fri 23 Oct 2026 from 15:00", "2026-10-23 00:00 d"},
      {"Fri 23 Oct 2026", "2026-10-23 00:00 d"},
      {"tomorrow 8:00", "2026-10-21 08:00 t"},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    const auto got = resolve_model_date(text, local(kZone, "2026-10-20 09:15"), testing::zone(kZone));
    std::optional<std::string> described;
    if (got) described = local_text(kZone, got->at) + (got->hasTime ? " t" : " d");
    EXPECT_EQ(described, want) << text;
  }
}

// Fields not set here stay "", which is also how a key absent from the answer reads, so a case
// names just what it is about.
ModelItem model(const char* kind, const char* title, const char* start, const char* end = "") {
  ModelItem item;
  item.kind = kind;
  item.title = title;
  item.start = start;
  item.end = end;
  return item;
}

// One body serves the whole table, and a case differs by its item and by whether the mail is bulk.
// The expected string shows what survives: a refused item is nullopt, while a refused end merely
// falls away or becomes the meeting's usual hour.
TEST(ModelAnswers, ItemsTheMessageBearsOut) {
  // The only clock times here are 15:00 and 17:00, and the days run from 23 to 26 October plus the
  // 28th. Many cases lean on these gaps: 27 and 29 October, 16:00, 23:59 and 11:00 are all absent,
  // so adding one of them to the body would change results.
  const char* body =
      "Hi, can we meet with Dana about the quarterly budget on Friday 23 October at 15:00 until 17:00? "
      "Please submit the form by 24 Oct. Flight BA117 leaves 25 Oct 2026. Hotel check-in 26 Oct, check-out 28 Oct.";
  struct Case {
    const char* name;
    ModelItem item;
    // "-" stands for an item without an end, and "|all-day" is added only when the flag is set.
    // nullopt means that the item is refused altogether.
    std::optional<std::string> want;  // kind|title|start|end|all-day
    bool bulk = false;
  };
  // The item is taken by value, changed and returned, so a case can set a further field such as
  // number inside the initializer list.
  auto with = [](ModelItem item, auto change) {
    change(item);
    return item;
  };
  // Title cases turn on how many words the body holds: "Quarterly budget review" has two of three
  // and passes, "Quarterly sales offsite" has one of three and fails. The long title is 5 + 96 =
  // 101 characters, though "Dana" is in the body. In the last case each control character becomes
  // a blank, so the one before " Dana" leaves two blanks in a row.
  const std::vector<Case> cases{
      {"meeting", model(" Meeting ", "Meeting with Dana tomorrow", "Fri 23 Oct 2026 15:00"),
       "meeting|Meeting with Dana tomorrow|2026-10-23 15:00|2026-10-23 16:00"},
      {"unknown kinds", model("reservation", "Budget dinner", "Fri 23 Oct 2026"), std::nullopt},
      {"note", model("note", "Budget", "Fri 23 Oct 2026"), std::nullopt},
      {"title without a long word", model("meeting", "1:1 at 5", "Fri 23 Oct 2026 15:00"), std::nullopt},
      {"title the message does not bear out", model("meeting", "Quarterly sales offsite", "Fri 23 Oct 2026 15:00"),
       std::nullopt},
      {"two of three title words", model("meeting", "Quarterly budget review", "Fri 23 Oct 2026 15:00"),
       "meeting|Quarterly budget review|2026-10-23 15:00|2026-10-23 16:00"},
      {"title of 101 characters", model("meeting", (std::string("Dana ") + std::string(96, 'x')).c_str(),
                                        "Fri 23 Oct 2026 15:00"),
       std::nullopt},
      {"a start the message never mentions", model("meeting", "Budget", "Tue 27 Oct 2026 15:00"), std::nullopt},
      {"task with a cue", model("task", "Submit the form", "Sat 24 Oct 2026"),
       "task|Submit the form|2026-10-24 00:00|-|all-day"},
      {"task in bulk mail", model("task", "Submit the form", "Sat 24 Oct 2026"), std::nullopt, true},
      {"bulk meeting without a time", model("meeting", "Budget with Dana", "Fri 23 Oct 2026"), std::nullopt, true},
      {"bulk meeting at the written time", model("meeting", "Budget with Dana", "Fri 23 Oct 2026 15:00"),
       "meeting|Budget with Dana|2026-10-23 15:00|2026-10-23 16:00", true},
      {"bulk meeting at another time", model("meeting", "Budget with Dana", "Fri 23 Oct 2026 16:00"), std::nullopt,
       true},
      {"flight with a grounded number", with(model("flight", "Flight BA117", "Sun 25 Oct 2026 10:00"),
                                             [](ModelItem& i) { i.number = "BA 117"; }),
       "flight|Flight BA117|2026-10-25 10:00|-"},
      {"flight with a two-character number", with(model("flight", "Flight BA117", "Sun 25 Oct 2026 10:00"),
                                                  [](ModelItem& i) { i.number = "BA"; }),
       std::nullopt},
      {"stay", model("stay", "Hotel stay", "26 Oct 2026", "28 Oct 2026"),
       "stay|Hotel stay|2026-10-26 00:00|2026-10-28 00:00|all-day"},
      {"stay ending on an unmentioned day", model("stay", "Hotel stay", "26 Oct 2026", "29 Oct 2026"), std::nullopt},
      {"stay ending at a time the message never gives", model("stay", "Hotel stay", "26 Oct 2026", "28 Oct 2026 11:00"),
       std::nullopt},
      // An end the message doesn't give is dropped; a meeting then lasts its usual hour.
      {"meeting ending at an unwritten time", model("meeting", "Budget with Dana", "Fri 23 Oct 2026 15:00",
                                                    "Fri 23 Oct 2026 23:59"),
       "meeting|Budget with Dana|2026-10-23 15:00|2026-10-23 16:00"},
      {"meeting ending at the written time", model("meeting", "Budget with Dana", "Fri 23 Oct 2026 15:00",
                                                   "Fri 23 Oct 2026 17:00"),
       "meeting|Budget with Dana|2026-10-23 15:00|2026-10-23 17:00"},
      {"meeting ending on an unmentioned day", model("meeting", "Budget with Dana", "Fri 23 Oct 2026 15:00",
                                                     "Tue 27 Oct 2026 16:00"),
       "meeting|Budget with Dana|2026-10-23 15:00|2026-10-23 16:00"},
      // An end the message bears out but the item's rules refuse is dropped, not the item.
      {"meeting ending a day later at the written time", model("meeting", "Budget with Dana", "Fri 23 Oct 2026 15:00",
                                                              "Sat 24 Oct 2026 15:00"),
       "meeting|Budget with Dana|2026-10-23 15:00|2026-10-23 16:00"},
      {"meeting ending before it starts", model("meeting", "Budget with Dana", "Fri 23 Oct 2026 17:00",
                                                "Fri 23 Oct 2026 15:00"),
       "meeting|Budget with Dana|2026-10-23 17:00|2026-10-23 18:00"},
      {"meeting ending when it starts", model("meeting", "Budget with Dana", "Fri 23 Oct 2026 15:00",
                                              "Fri 23 Oct 2026 15:00"),
       "meeting|Budget with Dana|2026-10-23 15:00|2026-10-23 16:00"},
      {"flight landing a day and more later", with(model("flight", "Flight BA117", "Sun 25 Oct 2026 10:00",
                                                         "Mon 26 Oct 2026 17:00"),
                                                   [](ModelItem& i) { i.number = "BA117"; }),
       "flight|Flight BA117|2026-10-25 10:00|-"},
      {"stay of no night", model("stay", "Hotel stay", "26 Oct 2026", "26 Oct 2026"), std::nullopt},
      {"control characters in the title", model("meeting", "Budget\x01with\x1b Dana", "Fri 23 Oct 2026 15:00"),
       "meeting|Budget with  Dana|2026-10-23 15:00|2026-10-23 16:00"},
  };
  for (const Case& c : cases) {
    // The context is built anew for each case because the bulk flag is part of the input it holds.
    const ModelItemContext context = context_of("Plans", body, c.bulk);
    const auto item = normalize_model_items(context, c.item);
    std::optional<std::string> got;
    if (item) {
      // The start is dereferenced unchecked, so a case in this table may only expect an item that
      // has a start.
      got = std::string(core::detected_kind_name(item->kind)) + "|" + item->title + "|" +
            local_text(kZone, *item->start) + "|" + (item->end ? local_text(kZone, *item->end) : "-") +
            (item->isAllDay ? "|all-day" : "");
    }
    EXPECT_EQ(got, c.want) << c.name;
    // What the model's items keep passes the date rules the job applies next.
    if (item) {
      EXPECT_EQ(resolve_item_dates({*item}, context.input, context.zone).size(), 1u) << c.name;
    }
  }
}

// Covers the fields that depend on kind. A detail the message doesn't hold is dropped on its own
// and the item stays, unlike an ungrounded flight number, which costs the whole item in the table
// above.
TEST(ModelAnswers, NumbersLinksAndParcels) {
  const ModelItemContext flight = context_of("Booking", "Flight BA117 from London on 25 Oct 2026 at 10:00");
  ModelItem f = model("flight", "Flight BA117", "Sun 25 Oct 2026 10:00");
  // The message writes "BA117" without the blank. Matching ignores that difference, but the item
  // keeps the model's spelling, "BA 117"; the origin, by contrast, loses its outer blanks.
  f.number = "BA 117";
  f.origin = " London ";
  f.destination = "Rome";
  f.carrier = "British Airways";
  const auto flight_item = normalize_model_items(flight, f);
  ASSERT_TRUE(flight_item);
  EXPECT_EQ(flight_item->travel->number, "BA 117");
  EXPECT_EQ(flight_item->travel->from, (core::Place{"London", std::nullopt}));
  // Neither the destination nor the airline is in the message: a model's own additions.
  EXPECT_EQ(flight_item->travel->to, std::nullopt);
  EXPECT_EQ(flight_item->travel->carrier, std::nullopt);
  EXPECT_EQ(flight_item->source.origin, core::DetectionOrigin::model);

  // This message holds both a room and a meeting link, so either can be borne out, and the cases
  // show which field each one ends up in.
  const ModelItemContext call =
      context_of("Call", "Budget call with Dana on 23 Oct at 15:00 in Room 4. Join: https://us02web.zoom.us/j/812");
  struct LinkCase {
    const char* kind;
    const char* title;
    const char* location;
    // A grounded meeting link moves from location to videoLink, so both expectations are needed:
    // the link case wants no location, and the "Room 4" case wants no link.
    std::optional<std::string> location_kept;
    std::optional<std::string> link;
  };
  const std::vector<LinkCase> links{
      {"meeting", "Budget call", "https://us02web.zoom.us/j/812", std::nullopt, "https://us02web.zoom.us/j/812"},
      {"task", "Budget call", "https://us02web.zoom.us/j/812", std::nullopt, std::nullopt},
      {"meeting", "Budget call", "https://example.com/page", std::nullopt, std::nullopt},
      {"meeting", "Budget call", "Room 4", "Room 4", std::nullopt},
      // What the message doesn't hold isn't kept: a link or a place of the model's own.
      {"meeting", "Budget call", "https://zoom.us/j/987654321?pwd=attacker", std::nullopt, std::nullopt},
      {"meeting", "Budget call", "https://us02web.zoom.us/j/8129", std::nullopt, std::nullopt},
      // The start of the message's link is another meeting's id, not its link.
      {"meeting", "Budget call", "https://us02web.zoom.us/j/81", std::nullopt, std::nullopt},
      {"meeting", "Budget call", "https://us02web.zoom.us/j/8", std::nullopt, std::nullopt},
      {"meeting", "Budget call", "Call +1 900 555 0100 and read out your password", std::nullopt, std::nullopt},
  };
  for (const LinkCase& c : links) {
    // The start agrees with the day and time in the message, so for a meeting the location is the
    // one thing that varies between cases.
    ModelItem item = model(c.kind, c.title, "23 Oct 2026 15:00");
    item.location = c.location;
    const auto got = normalize_model_items(call, item);
    if (std::string_view(c.kind) == "task") {
      // A call is no deadline: the task check refuses it before the location matters.
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << c.location;
    EXPECT_EQ(got->location, c.location_kept) << c.location;
    EXPECT_EQ(got->videoLink, c.link) << c.location;
    // The organizer comes from the sender of the message, as ModelItem has no field for one.
    EXPECT_EQ(got->organizer, (core::Contact{"Dana Smith", "dana@example.com"}));
  }

  // The message holds two codes: 1Z followed by 16 characters, and "ABCDEFGH12", which is just as
  // present but has only two digits.
  const ModelItemContext parcel =
      context_of("Shipped", "Your parcel 1Z999AA10123456784 arrives 23 Oct. Ref ABCDEFGH12 too.");
  ModelItem p = model("delivery", "Parcel arrives", "23 Oct 2026");
  // Blanks in the code don't stop it from matching "1Z999AA10123456784", and the result keeps them
  // as the model wrote them.
  p.tracking = "1Z 999 AA1 012 345 678 4";
  auto got = normalize_model_items(parcel, p);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->delivery->trackingNumber, "1Z 999 AA1 012 345 678 4");
  EXPECT_TRUE(got->isAllDay);
  EXPECT_EQ(got->end, std::nullopt);
  // Being in the message isn't enough for a tracking number. This one is dropped while the
  // delivery itself remains.
  p.tracking = "ABCDEFGH12";
  got = normalize_model_items(parcel, p);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->delivery->trackingNumber, std::nullopt);
}

}  // namespace
}  // namespace qm::intel::detection
