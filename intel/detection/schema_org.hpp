#pragma once
// Schema.org reservations: turning the JSON-LD nodes of a booking or shipping mail
// (FlightReservation, TrainReservation, BusReservation, LodgingReservation,
// RentalCarReservation, EventReservation, FoodEstablishmentReservation, ParcelDelivery) into
// detected items, and reading schema.org date and time values. Pure.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/detected_item.hpp"
#include "core/json_reader.hpp"
#include "intel/detection/detection_input.hpp"

namespace date {
class time_zone;
}

namespace qm::intel::detection {

struct JsonLdTime {
  std::optional<std::int32_t> offset_seconds;  // only when the text carried "Z" or an offset
  core::Instant instant;
  bool date_only = false;
};

// The items of the nodes, in node order; nodes of other types or missing required values
// give nothing.
std::vector<core::DetectedItem> collect_jsonld_items(std::span<const core::json::Value> nodes,
                                                     const DetectionInput& input, const date::time_zone* zone);
std::optional<core::DetectedItem> read_jsonld_reservations(const core::json::Value& node, const DetectionInput& input,
                                                           const date::time_zone* zone);

// "YYYY-MM-DD" (midnight in `zone`), an ISO 8601 date-time with "Z" or a numeric offset
// (kept), or "YYYY-MM-DD[T ]HH:MM[:SS]" local to `zone`.
std::optional<JsonLdTime> parse_jsonld_datetime(const core::json::Value* value, const date::time_zone* zone);

// Value readers; a null pointer is a missing value.
std::optional<std::string> jsonld_text(const core::json::Value* value);
std::optional<std::string> jsonld_text_or_name(const core::json::Value* value);
std::optional<std::string> jsonld_address(const core::json::Value* value);
std::optional<core::Place> jsonld_airport(const core::json::Value* value);
std::optional<std::string> jsonld_seat(const core::json::Value& node);
// "GMT", "GMT+0200", "GMT-0330" for a time with an offset; nothing without one.
std::optional<std::string> offset_zone_label(const JsonLdTime& time);

// The member `key` of an object (its first occurrence), or null.
const core::json::Value* member(const core::json::Value* object, std::string_view key);

}  // namespace qm::intel::detection
