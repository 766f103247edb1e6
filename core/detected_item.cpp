#include "core/detected_item.hpp"

namespace qm::core {

std::string DetectedItem::serialize() const { return json::write_json(*this); }

json::Result<DetectedItem> DetectedItem::deserialize(std::string_view text) {
  return json::read_json<DetectedItem>(text);
}

std::string_view detected_kind_name(DetectedKind kind) {
  return json::Enum<DetectedKind>::names[static_cast<std::size_t>(kind)];
}

}  // namespace qm::core

// The one compiled copy of the reading and writing of the records declared in detected_item.hpp.
namespace qm::core::json {
QM_JSON_INSTANTIATE(qm::core::Source);
QM_JSON_INSTANTIATE(qm::core::Place);
QM_JSON_INSTANTIATE(qm::core::Travel);
QM_JSON_INSTANTIATE(qm::core::Delivery);
QM_JSON_INSTANTIATE(qm::core::DetectedItem);
}  // namespace qm::core::json
