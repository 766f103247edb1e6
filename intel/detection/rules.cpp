/*
 * Decides which rules run on a message and gives them the helpers they share for subjects, word
 * checks and item set-up. A rule starts an item with `new_rule_item`, fills it in and ends with
 * `finish_rule_item`, which derives the key from the finished fields. `detect_with_rules` collects
 * the results, and some rules run only when an earlier one found nothing.
 */
#include "intel/detection/rules.hpp"

#include "core/detected.hpp"
#include "core/unicode.hpp"

namespace qm::intel::detection {
namespace {

// The repeat takes stacked markers in one match: "Re: Fwd: Lunch" becomes "Lunch".
const core::Regex& reply_markers_pattern() {
  static const core::Regex re("^(?i:(re|fwd?|aw|tr|sv):\\s*)+");
  return re;
}

}  // namespace

std::string clean_subject(std::string_view subject) {
  std::string out(subject);
  if (const auto m = reply_markers_pattern().find(out)) out.erase(m->start(), m->end() - m->start());
  return std::string(core::trim(out));
}

std::string combined_text(const DetectionText& text) {
  std::string out = text.subject;
  out += '\n';
  out += text.body;
  return out;
}

bool any_word_in(std::string_view lowered, std::span<const std::string_view> words) {
  for (const std::string_view word : words) {
    if (lowered.find(word) != std::string_view::npos) return true;
  }
  return false;
}

core::DetectedItem new_rule_item(core::DetectedKind kind, const DetectionInput& input) {
  core::DetectedItem item;
  item.kind = kind;
  item.source = source_from_message(input, core::DetectionOrigin::rules);
  return item;
}

// Call this after kind, start, title, travel and delivery are set; a later change to one of them
// would leave the key out of step.
void finish_rule_item(core::DetectedItem& item, const DetectionInput& input, const date::time_zone* zone) {
  core::ItemKeyParts parts;
  parts.kind = item.kind;
  parts.start = item.start;
  parts.title = item.title;
  // Tasks and deliveries are keyed within their thread; other kinds get an empty scope.
  const bool scoped = item.kind == core::DetectedKind::task || item.kind == core::DetectedKind::delivery;
  parts.scope = scoped ? input.threadId : std::string();
  parts.travel = item.travel;
  parts.delivery = item.delivery;
  parts.account = input.accountId;
  item.id = core::detected_item_key(parts, zone);
}

std::vector<core::DetectedItem> detect_with_rules(const DetectionText& text, const DetectionInput& input,
                                                  const date::time_zone* zone) {
  std::vector<core::DetectedItem> out;
  auto append = [&](std::vector<core::DetectedItem> items) {
    for (auto& item : items) out.push_back(std::move(item));
  };
  const bool promotions = input.decision && input.decision->categoryID == "promotions";
  auto flights = flight_rule(text, input, zone);
  // Read before the move below, which may leave the vector empty.
  const bool had_flight = !flights.empty();
  append(std::move(flights));
  if (!had_flight) append(train_rule(text, input, zone));
  append(stay_rule(text, input, zone));
  append(delivery_rule(text, input, zone));
  if (promotions) return out;
  auto tasks = ask_by_rule(text, input, zone);
  const bool had_task = !tasks.empty();
  append(std::move(tasks));
  if (!had_task && !input.isBulk) append(bill_rule(text, input, zone));
  if (input.isBulk) return out;
  append(meeting_rule(text, input, zone));
  return out;
}

}  // namespace qm::intel::detection
