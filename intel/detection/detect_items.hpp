#pragma once
// The detected items of one message: eligibility, then exactly one family of sources (its
// calendar invitation; else the schema.org data of a sender whose authentication vouches for
// the shown From; else the text rules), duplicates merged, implausible dates dropped, and
// whether a model should look at a message the rules found nothing in. Pure.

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

// JSON-LD nodes read from one message, at most; the rest are ignored.
inline constexpr std::size_t max_jsonld_nodes = 20;
// Nesting depth of one JSON-LD block; a deeper block is unreadable and skipped.
inline constexpr std::size_t max_jsonld_depth = 64;

DetectionResult detect_items(const DetectionInput& input, const date::time_zone* zone);

DetectionText prepare_detection_text(const DetectionInput& input);

// Appends the typed objects of `value` to `nodes`: a "@graph"'s nodes before the object
// holding it, array elements in order. Stops once `nodes` holds `limit` objects.
void walk_jsonld(const core::json::Value& value, std::vector<core::json::Value>& nodes,
                 std::size_t limit = max_jsonld_nodes);

// The texts inside the <script type="application/ld+json"> blocks of `html`, in order, with
// "&quot;" read as a double quote. One forward pass: an unclosed block costs no more than
// the text after it.
std::vector<std::string> jsonld_blocks(std::string_view html);

// The items without duplicate ids: the first copy's place, a later cancelled copy wins.
std::vector<core::DetectedItem> merge_detected_items(std::vector<core::DetectedItem> items);

// Whether an item's end fits its start: not before it, and a plausible length for its kind (a
// meeting of at most 12 hours unless it is all day, a flight of at most 20, a train of at most
// 24, a stay of 1 to 60 nights). An item without a start or an end passes.
bool end_fits_item(const core::DetectedItem& item, const date::time_zone* zone);

// The items whose dates fit the message: a start from a day before the message to 61 days
// after it (deliveries) or 401 days (the rest), plausible lengths per kind; cancelled items
// always pass; every item is dropped when the message date can't be placed in `zone`.
std::vector<core::DetectedItem> resolve_item_dates(std::vector<core::DetectedItem> items, const DetectionInput& input,
                                                   const date::time_zone* zone);

}  // namespace qm::intel::detection
