// Parcels from the text of shipping and delivery mails.
#include <array>

#include "intel/detection/dates.hpp"
#include "intel/detection/rules.hpp"
#include "intel/text_scan.hpp"

namespace qm::intel::detection {
namespace {

using core::Regex;

// Matched as substrings of the lowered text, so entries must be lower case.
constexpr std::array<std::string_view, 11> DELIVERY_WORDS{
    "shipped",     "on its way",   "on the way",  "out for delivery", "dispatched", "has been delivered",
    "was delivered", "tracking number", "track your", "track package", "arriving"};

// Has no case flag because it runs on the lowered text.
const Regex& delivered_pattern() {
  static const Regex re("\\b(has been|was|been) delivered\\b|\\bdelivered today\\b|\\bdelivered at\\b|\\bparcel was left\\b");
  return re;
}
// The label may be in either case, but the value must be capitals, digits or hyphens, 6 to 25
// characters long. Lower-case words after "order" therefore do not match.
const Regex& order_number_pattern() {
  static const Regex re("(?i:\\border)\\s*(?i:number|no\\.?)?\\s*[:#]?\\s*#?\\s*([0-9A-Z][0-9A-Z-]{5,24})\\b");
  return re;
}
const Regex& arrival_pattern() {
  static const Regex re(
      "(?i)\\b(arriv\\w*|expected|estimated delivery|delivery date|will be delivered|deliver(?:ed)? (?:by|on)|get it "
      "by|due to arrive|delivery (?:by|on))\\b");
  return re;
}
const Regex& item_name_pattern() {
  static const Regex re("(?i:\\b(?:order of|your order|item|items)\\s*:?)\\s*[\u201c\"]([^\u201d\"\\n]{2,80})[\u201d\"]");
  return re;
}

std::size_t ascii_digits(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (c >= '0' && c <= '9') ? 1 : 0;
  return n;
}

// A date counts only when the same piece also has an arrival phrase, which keeps an order or
// invoice date from being taken as the arrival. The first date wins.
std::optional<core::Instant> arrival_in(std::string_view piece, const DetectionInput& input,
                                        const date::time_zone* zone) {
  if (!arrival_pattern().search(piece)) return std::nullopt;
  const auto dates = parse_model_date(piece, input.date, zone);
  if (dates.empty()) return std::nullopt;
  return dates.front().at;
}

}  // namespace

std::vector<core::DetectedItem> delivery_rule(const DetectionText& text, const DetectionInput& input,
                                              const date::time_zone* zone) {
  if (!any_word_in(text.lowered, DELIVERY_WORDS)) return {};
  const std::string combined = combined_text(text);
  core::DeliveryStatus status = core::DeliveryStatus::shipped;
  // Tested before the delivered pattern, so a mail with both phrases is out for delivery.
  if (text.lowered.find("out for delivery") != std::string::npos) {
    status = core::DeliveryStatus::outForDelivery;
  } else if (delivered_pattern().search(text.lowered)) {
    status = core::DeliveryStatus::delivered;
  }
  const auto tracking = find_tracking_number(combined);
  auto order = first_group(order_number_pattern(), combined);
  // Drops capital words the pattern lets through: "ORDER CONFIRMED" yields CONFIRMED, which has no
  // digits.
  if (order && ascii_digits(*order) < 5) order.reset();
  const auto carrier = find_carrier(combined);
  // A tracking number is enough by itself. Without one, an order number or a carrier is needed,
  // and money notices are refused because a refund mail can name an order too.
  if (!tracking) {
    if (!order && !carrier) return {};
    if (is_money_notice(text, "")) return {};
  }
  if (!timestamp_to_civil(input.date, zone)) return {};
  std::optional<core::Instant> arrival;
  for (const std::string& sentence : split_sentences(text.body)) {
    arrival = arrival_in(sentence, input, zone);
    if (arrival) break;
  }
  // The subject is read only when no body sentence gave an arrival.
  if (!arrival) arrival = arrival_in(text.subject, input, zone);
  // A shipped parcel needs an arrival date to be placed on a day. The other two statuses go on
  // without one and use the message date as their start.
  if (!arrival && status == core::DeliveryStatus::shipped) return {};

  const auto item_name = first_group(item_name_pattern(), combined);
  core::DetectedItem item = new_rule_item(core::DetectedKind::delivery, input);
  if (item_name) {
    item.title = *item_name;
  } else {
    item.title = "Parcel from " + (!input.sender.name.empty() ? input.sender.name : carrier.value_or("a sender"));
  }
  item.start = arrival.value_or(input.date);
  item.isAllDay = true;
  core::Delivery delivery;
  delivery.item = item_name;
  delivery.trackingNumber = tracking;
  delivery.status = status;
  delivery.carrier = carrier;
  delivery.orderNumber = order;
  item.delivery = std::move(delivery);
  // Comes last because the key is built from the title, start and delivery set above.
  finish_rule_item(item, input, zone);
  return {std::move(item)};
}

}  // namespace qm::intel::detection
