#pragma once
// The detection commands' test fixture: the hygiene fixture (accounts A1 me@example.com and
// A2, every folder role of A1, a store clock at now_ms) plus invitations, stored detected
// items and answers read back as records.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/hygiene/hygiene_test_rig.hpp"
#include "core/detected_item.hpp"
#include "core/json_record.hpp"
#include "store/insights/detections.hpp"

namespace qm::api::testing {

// An invitation from olga@x.test to me@example.com, on the day after now_ms.
inline std::string invitation_ics(std::string_view extra_attendee_params = "", std::string_view method = "REQUEST",
                                  std::string_view organizer = "ORGANIZER;CN=Olga:mailto:olga@x.test") {
  return "BEGIN:VCALENDAR\r\nMETHOD:" + std::string(method) +
         "\r\nBEGIN:VEVENT\r\nUID:u1@x.test\r\nSEQUENCE:2\r\nDTSTART:20231115T100000Z\r\n"
         "DTEND:20231115T110000Z\r\nSUMMARY:Budget\r\n" +
         std::string(organizer) + "\r\nATTENDEE;CN=Me" + std::string(extra_attendee_params) +
         ":mailto:Me@Example.com\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

class DetectionRig : public HygieneRig {
 public:
  // A received message with a loaded body in A1's inbox (or `folder`).
  void add_loaded(const std::string& id, const std::string& thread, std::int64_t minute,
                  const std::function<void(store::Message&)>& change = {}) {
    add(id, thread, minute, "ann@example.com", [&](store::Message& m) {
      m.isBodyLoaded = true;
      m.bodyText = "Hello there.";
      m.messageID = "<" + id + "@x.test>";
      if (change) change(m);
    });
  }
  // A detection row of `version` for the message key.
  void examined(const std::string& key, int version = 2) {
    exec("INSERT OR REPLACE INTO detection (accountID, messageID, version, needsModel, detectedAt) VALUES ('A1', '" +
         key + "', " + std::to_string(version) + ", 0, " + std::to_string(now_ms) + ")");
  }
  // A detected item linked to the message key.
  void item(const std::string& key, const std::string& id, std::optional<std::int64_t> start_ms,
            std::optional<std::int64_t> end_ms, core::DetectionOrigin origin = core::DetectionOrigin::rules,
            const std::string& thread = "t1") {
    core::DetectedItem it;
    it.id = id;
    it.kind = core::DetectedKind::meeting;
    it.title = "Item " + id;
    if (start_ms) it.start = *core::instant_from_ms(*start_ms);
    if (end_ms) it.end = *core::instant_from_ms(*end_ms);
    it.source = {"A1", key, thread, *core::instant_from_ms(now_ms - 86'400'000), "Ann", origin};
    const std::int64_t last = end_ms.value_or(start_ms.value_or(now_ms - 86'400'000));
    // A second link to an item already stored keeps the item (a replace would drop its links).
    exec("INSERT OR IGNORE INTO detectedItem (id, kind, startsAt, endsAt, accountID, messageID, threadID, sourceDate, "
         "origin, payload, updatedAt) VALUES ('" + id + "', 'meeting', " + (start_ms ? std::to_string(*start_ms) : "NULL") +
         ", " + (end_ms ? std::to_string(*end_ms) : "NULL") + ", 'A1', '" + key + "', '" + thread + "', " +
         std::to_string(last) + ", 'rules', '" + escape(it.serialize()) + "', " + std::to_string(now_ms) + ")");
    exec("INSERT OR IGNORE INTO detectedItemSource (itemID, accountID, messageID) VALUES ('" + id + "', 'A1', '" + key +
         "')");
  }
  static std::string escape(std::string text) {
    for (std::size_t at = text.find('\''); at != std::string::npos; at = text.find('\'', at + 2)) text.insert(at, "'");
    return text;
  }
  template <class R>
  R read_answer(std::string_view name, std::string_view args) {
    auto a = run(name, args);
    EXPECT_TRUE(a) << name << " " << args << ": " << (a ? "" : a.error().message);
    if (!a) return R{};
    auto r = core::json::read_json<R>(*a);
    EXPECT_TRUE(r) << *a;
    return r ? std::move(*r) : R{};
  }
};

}  // namespace qm::api::testing
