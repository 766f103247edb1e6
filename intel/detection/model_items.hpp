#pragma once
// A language model's answer of detected items, checked against the message it read: only
// known kinds, and only items whose title, dates, numbers and codes the message itself bears
// out, so that an invented meeting, flight or parcel never reaches the user. Pure.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/detected_item.hpp"
#include "core/json_reader.hpp"
#include "intel/detection/detection_input.hpp"

namespace date {
class time_zone;
}

namespace qm::intel::detection {

// One item of an answer; a missing key or a value that is not a string reads as "".
struct ModelItem {
  std::string kind, title, start, end, location, number, confirmation, origin, destination, carrier, tracking;

  friend bool operator==(const ModelItem&, const ModelItem&) = default;
};

// What every item of one answer is checked against.
struct ModelItemContext {
  DetectionText text;
  DetectionInput input;
  const date::time_zone* zone = nullptr;
  std::vector<core::Instant> foundDates;  // the dates the subject and body mention
  std::string referenceText;              // normalize_reference of subject + " " + body

  static ModelItemContext make(DetectionText text, DetectionInput input, const date::time_zone* zone);
};

struct ModelDate {
  core::Instant at;
  bool hasTime = false;
};

// The items of {"items": [...]}; nothing when the answer has another shape. At most
// `max_model_items` are read; the rest of a longer list is ignored.
inline constexpr std::size_t max_model_items = 200;
std::optional<std::vector<ModelItem>> model_items_from_answer(const core::json::Value& answer);

std::optional<core::DetectedItem> normalize_model_items(const ModelItemContext& context, const ModelItem& item);

// "Fri 23 Oct 2026 15:00", "... at 3pm", "... @ 15:00": the first date phrase, with the time
// right after it when only blanks, commas, "at" or "@" stand between.
std::optional<ModelDate> resolve_model_date(std::string_view text, core::Instant reference,
                                            const date::time_zone* zone);

// The text trimmed, when its reference form (more than 2 characters) occurs in the message.
std::optional<std::string> grounded_text(std::string_view text, std::string_view reference_text);

bool meeting_is_plausible(const ModelItemContext& context, const ModelDate& start);
bool task_is_plausible(const ModelItemContext& context, const ModelDate& start);
bool delivery_is_plausible(const ModelItemContext& context, std::string_view title);

}  // namespace qm::intel::detection
