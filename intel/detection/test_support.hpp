#pragma once
// Helpers of the detection tests: instants from local times and back, in a named zone.

#include <cstdio>
#include <string>

#include "core/time.hpp"

namespace qm::intel::detection::testing {

inline const date::time_zone* zone(const char* name) { return core::find_zone(name); }

// The instant of "YYYY-MM-DD HH:MM" in `zone_name`.
inline core::Instant local(const char* zone_name, const char* text) {
  core::LocalDateTime l;
  std::sscanf(text, "%d-%u-%u %u:%u", &l.year, &l.month, &l.day, &l.hour, &l.minute);
  return *core::local_to_instant(zone(zone_name), l);
}

// "YYYY-MM-DD HH:MM" of `at` in `zone_name`.
inline std::string local_text(const char* zone_name, core::Instant at) {
  const core::LocalDateTime l = core::instant_to_local(zone(zone_name), at);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u", l.year, l.month, l.day, l.hour, l.minute);
  return buf;
}

}  // namespace qm::intel::detection::testing

#include <vector>

#include "intel/detection/detect_items.hpp"
#include "intel/detection/detection_input.hpp"

namespace qm::intel::detection::testing {

// Paragraphs of a plain body, split at blank lines as the detection pass splits them.
inline std::vector<std::string> paragraphs_of(std::string_view body) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= body.size()) {
    const std::size_t blank = body.find("\n\n", pos);
    const std::string_view piece = body.substr(pos, blank == std::string_view::npos ? body.npos : blank - pos);
    if (!piece.empty()) out.emplace_back(piece);
    if (blank == std::string_view::npos) break;
    pos = blank + 2;
  }
  return out;
}

// A message from `name` <`address`> dated `when` (local in `zone_name`).
inline DetectionInput message(const char* zone_name, const char* when, std::string subject, std::string_view body,
                              std::string name = "", std::string address = "sender@example.com") {
  DetectionInput input;
  input.accountId = "acct";
  input.messageId = "<m@example.com>";
  input.threadId = "thread-1";
  input.subject = std::move(subject);
  input.sender = core::Contact{std::move(name), std::move(address)};
  input.paragraphs = paragraphs_of(body);
  input.date = local(zone_name, when);
  return input;
}

}  // namespace qm::intel::detection::testing
