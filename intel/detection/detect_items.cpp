/*
 * Turns one mail message into dated items and says whether a model should read the message as
 * well. Messages sent by the user, kept in certain folders or judged unwanted are turned away
 * first. The rest is tried against three sources in a fixed order, calendar attachment, JSON-LD in
 * the HTML, then text rules, and a later source runs only while the earlier ones gave nothing.
 * What was found is merged by id and then filtered by dates measured from the message's own date.
 * The model is asked only when no item survives that filter.
 */
#include "intel/detection/detect_items.hpp"

#include <unordered_map>

#include "core/detected.hpp"
#include "core/invite.hpp"
#include "core/regex.hpp"
#include "core/sender_trust.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "intel/detection/dates.hpp"
#include "intel/detection/meeting_links.hpp"
#include "intel/detection/rules.hpp"
#include "intel/detection/schema_org.hpp"
#include "intel/own_text.hpp"
#include "intel/text_scan.hpp"

namespace qm::intel::detection {
namespace {

using core::json::Kind;
using core::json::Value;

// Compiled on the first call and shared afterwards. The words are lower case, so the pattern has
// to be run on lowered text. The word boundaries keep "due" from matching inside "residue", and
// the optional "s" accepts "flights".
const core::Regex& model_hint_pattern() {
  static const core::Regex re([] {
    static constexpr std::string_view words[] = {
        "flight",   "boarding", "itinerary", "e-ticket", "check-in", "check in", "checkout", "check-out",
        "reservation", "booking", "hotel",  "train",     "shipped",  "delivery", "tracking", "parcel",
        "package",  "arriving", "deadline", "due",       "meeting",  "invite",   "appointment"};
    std::string pattern = "\\b(?:";
    for (std::size_t i = 0; i < std::size(words); ++i) {
      if (i) pattern += '|';
      pattern += core::Regex::escape(words[i]);
    }
    return pattern + ")s?\\b";
  }());
  return re;
}

// The whole calendar text unfolded and unescaped, for the link search.
std::string unfold_calendar(std::string_view ics) {
  // One pass from left to right: replacement text goes to a separate buffer and is not scanned
  // again, so the work stays linear in the text.
  auto replace_all = [](std::string text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
      const std::size_t hit = text.find(from, pos);
      if (hit == std::string::npos) break;
      out.append(text, pos, hit - pos);
      out += to;
      pos = hit + from.size();
    }
    out.append(text, pos);
    return out;
  };
  std::string text(ics);
  // Line ends are unified first so that the two fold patterns below also match folds written with
  // CRLF.
  text = replace_all(std::move(text), "\r\n", "\n");
  text = replace_all(std::move(text), "\n ", "");
  text = replace_all(std::move(text), "\n\t", "");
  // Unescaping has to follow unfolding. A fold may split a backslash from its "n", and a newline
  // made here before a space would otherwise be taken for a fold and removed.
  text = replace_all(std::move(text), "\\n", "\n");
  text = replace_all(std::move(text), "\\,", ",");
  text = replace_all(std::move(text), "\\;", ";");
  return text;
}

// Needs `calendarIcs` to be set, as it is read without a check. Gives nothing when the calendar
// text does not parse or when a default end cannot be represented.
std::optional<core::DetectedItem> item_from_invitation(const DetectionInput& input, const date::time_zone* zone) {
  auto invite = core::parse_invite_in_zone(*input.calendarIcs, zone);
  if (!invite) return std::nullopt;
  core::Instant end;
  if (invite->end) {
    end = *invite->end;
  } else {
    // An invitation without an end lasts one day (86400 s) if it is all-day, otherwise one hour.
    auto default_end = core::add_seconds(invite->start, invite->all_day ? 86400 : 3600);
    if (!default_end) return std::nullopt;
    end = *default_end;
  }
  core::DetectedItem item;
  item.kind = core::DetectedKind::meeting;
  item.title = invite->summary;
  item.start = invite->start;
  item.end = end;
  item.isAllDay = invite->all_day;
  // A zone id that `find_zone` does not know is left out of the item; the start instant is kept
  // either way.
  if (invite->start_zone_id && core::find_zone(*invite->start_zone_id)) item.timeZone = invite->start_zone_id;
  item.location = invite->location;
  const std::string unfolded = unfold_calendar(*input.calendarIcs);
  const std::string_view texts[] = {invite->location ? std::string_view(*invite->location) : std::string_view(),
                                    unfolded};
  item.videoLink = find_meeting_link(texts);
  if (invite->organizer) item.organizer = core::Contact{invite->organizer->name, invite->organizer->address};
  // This flag changes the later steps: a cancelled item replaces an earlier one with the same id
  // in the merge and skips the date checks.
  item.isCancelled = core::is_cancel_method(invite->method);
  item.source = source_from_message(input, core::DetectionOrigin::invitation);
  core::ItemKeyParts parts;
  parts.kind = item.kind;
  parts.start = item.start;
  parts.title = item.title;
  if (!invite->uid.empty()) parts.uid = invite->uid;
  parts.account = input.accountId;
  item.id = core::detected_item_key(parts, zone);
  return item;
}

// Without stored authentication results the answer is false, and detection goes on to the text
// rules.
bool schema_org_trusted(const DetectionInput& input) {
  // A passing signature by any domain is not enough: the signer must be the shown sender's
  // organisation, or DMARC must have passed for the shown From.
  return input.authentication &&
         core::stored_authentication_vouches_for_sender(*input.authentication, input.sender.address);
}

// Needs `bodyHtml` to be set. The node list is shared by the blocks, so its limit applies to the
// whole message; a block that fails to parse is skipped and the next one is still read.
std::vector<core::DetectedItem> items_from_schema_org(const DetectionInput& input, const date::time_zone* zone) {
  std::vector<Value> nodes;
  for (std::string& block : jsonld_blocks(*input.bodyHtml)) {
    if (nodes.size() >= max_jsonld_nodes) break;
    auto value = core::json::parse(block, core::json::ParseLimits{max_jsonld_depth});
    if (!value) continue;
    walk_jsonld(*value, nodes);
  }
  return collect_jsonld_items(nodes, input, zone);
}

// Finds "<script" openers, the first ">" after a point, the first "</script>" after a point
// and the first type attribute naming JSON-LD after a point, each remembered so that the
// scan over the HTML never goes back.
class ScriptScanner {
 public:
  // Keeps a view, so the HTML must outlive the scanner.
  explicit ScriptScanner(std::string_view html) : html_(html) {}

  std::size_t next_close_bracket(std::size_t from) { return cached(gt_, from, [&](std::size_t f) { return html_.find('>', f); }); }
  std::size_t next_end_tag(std::size_t from) {
    return cached(end_tag_, from, [&](std::size_t f) { return find_ascii_ci(html_, "</script>", f); });
  }
  std::size_t next_type(std::size_t from) {
    return cached(type_, from, [&](std::size_t f) { return find_type(f); });
  }
  // Length of the match last found by `next_type`, meaningful only after that call returned a
  // position. A cached answer leaves it unchanged, so the two still belong together.
  std::size_t type_length() const { return type_length_; }

 private:
  // Records that nothing matches between `searched_from` and `found`, or up to the end of the text
  // when `found` is npos.
  struct Cache {
    std::size_t searched_from = 0;
    std::size_t found = std::string_view::npos;
    bool valid = false;
  };
  // Reuses the last hit while it still answers the question. After a search from 10 that found 50,
  // a request from 30 returns 50 at once, while one from 60 or from 5 searches again. A remembered
  // npos covers every later start.
  template <class Find>
  std::size_t cached(Cache& cache, std::size_t from, Find find) {
    if (cache.valid && from >= cache.searched_from && (cache.found == std::string_view::npos || cache.found >= from)) {
      return cache.found;
    }
    cache.searched_from = from;
    cache.found = find(from);
    cache.valid = true;
    return cache.found;
  }

  // type\s*=\s*["']application/ld\+json["'], any ASCII case.
  std::size_t find_type(std::size_t from) {
    for (std::size_t at = find_ascii_ci(html_, "type", from); at != std::string_view::npos;
         at = find_ascii_ci(html_, "type", at + 1)) {
      std::size_t pos = at + 4;
      skip_space(pos);
      if (pos >= html_.size() || html_[pos] != '=') continue;
      ++pos;
      skip_space(pos);
      if (pos >= html_.size() || (html_[pos] != '"' && html_[pos] != '\'')) continue;
      ++pos;
      if (!starts_with_ascii_ci(html_.substr(pos), "application/ld+json")) continue;
      pos += 19;
      if (pos >= html_.size() || (html_[pos] != '"' && html_[pos] != '\'')) continue;
      // Counts from the "t" through the closing quote: 4 + 1 + 1 + 19 + 1 = 26 for
      // type="application/ld+json" written without spaces.
      type_length_ = pos + 1 - at;
      return at;
    }
    return std::string_view::npos;
  }
  // Decodes whole code points, so a multi-byte space is stepped over as a unit; `pos` stops at the
  // first character that is not a space.
  void skip_space(std::size_t& pos) const {
    while (pos < html_.size()) {
      std::size_t next = pos;
      if (!is_regex_space(core::decode_utf8(html_, next))) break;
      pos = next;
    }
  }

  std::string_view html_;
  Cache gt_, end_tag_, type_;
  std::size_t type_length_ = 0;
};

}  // namespace

core::Source source_from_message(const DetectionInput& input, core::DetectionOrigin origin) {
  core::Source source;
  source.accountId = input.accountId;
  source.messageId = input.messageId;
  source.threadId = input.threadId;
  source.sentAt = input.date;
  source.sender = input.sender.name.empty() ? input.sender.address : input.sender.name;
  source.origin = origin;
  return source;
}

// Returns the contents of the JSON-LD scripts in document order, with &quot; turned back into a
// quote and other entities left as they are.
std::vector<std::string> jsonld_blocks(std::string_view html) {
  std::vector<std::string> out;
  ScriptScanner scan(html);
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = find_ascii_ci(html, "<script", pos);
    if (open == std::string_view::npos) break;
    const std::size_t after_name = open + 7;
    const std::size_t gt = scan.next_close_bracket(after_name);
    // Without a ">" or a closing tag after this opener, no later opener has one either.
    if (gt == std::string_view::npos) break;
    const std::size_t close = scan.next_end_tag(gt + 1);
    if (close == std::string_view::npos) break;
    const std::size_t type = scan.next_type(after_name);
    // The attribute must end before this opener's ">", or it belongs to something further on. In
    // <script type="application/ld+json"> it starts at 8 and ends at 34, exactly where the ">"
    // stands, so it is accepted.
    if (type == std::string_view::npos || type + scan.type_length() > gt) {
      // Moves on by one byte rather than past the closing tag, so an opener inside the skipped
      // stretch is still seen. The scanner's remembered hits keep these restarts cheap.
      pos = open + 1;
      continue;
    }
    std::string block(html.substr(gt + 1, close - gt - 1));
    std::string decoded;
    decoded.reserve(block.size());
    for (std::size_t i = 0; i < block.size();) {
      if (block.compare(i, 6, "&quot;") == 0) {
        decoded += '"';
        i += 6;
      } else {
        decoded += block[i++];
      }
    }
    out.push_back(std::move(decoded));
    pos = close + 9;
  }
  return out;
}

// Descends through arrays and "@graph" but not through other properties. Nodes are copied, and
// those of a "@graph" come before the object that holds it. Recursion follows the nesting of the
// value, which the caller bounds with its parse depth limit.
void walk_jsonld(const Value& value, std::vector<Value>& nodes, std::size_t limit) {
  if (nodes.size() >= limit) return;
  if (value.kind == Kind::object) {
    if (const Value* graph = member(&value, "@graph")) walk_jsonld(*graph, nodes, limit);
    // The limit is tested again because the "@graph" walk may just have filled the list.
    if (member(&value, "@type") && nodes.size() < limit) nodes.push_back(value);
  } else if (value.kind == Kind::array) {
    for (const Value& item : value.items) {
      if (nodes.size() >= limit) return;
      walk_jsonld(item, nodes, limit);
    }
  }
}

// Keeps the first item of each id in its place and drops later ones, except that a cancelled one
// takes over the slot: A, B, cancelled A becomes cancelled A, B. A cancellation that comes first
// is not undone by a later active copy.
std::vector<core::DetectedItem> merge_detected_items(std::vector<core::DetectedItem> items) {
  std::vector<core::DetectedItem> out;
  std::unordered_map<std::string, std::size_t> position;
  for (core::DetectedItem& item : items) {
    const auto found = position.find(item.id);
    if (found == position.end()) {
      // The id is copied into the map before the item is moved away along with it.
      position.emplace(item.id, out.size());
      out.push_back(std::move(item));
    } else if (item.isCancelled) {
      out[found->second] = std::move(item);
    }
  }
  return out;
}

// An item lacking a start or an end passes. An end equal to the start is accepted here, though a
// stay then fails its own day count.
bool end_fits_item(const core::DetectedItem& item, const date::time_zone* zone) {
  if (!item.start || !item.end) return true;
  if (*item.end < *item.start) return false;
  const double hours = (static_cast<double>(item.end->seconds - item.start->seconds) +
                        static_cast<double>(item.end->nanos - item.start->nanos) / 1e9) /
                       3600.0;
  switch (item.kind) {
    case core::DetectedKind::meeting:
      return hours <= 12 || item.isAllDay;
    case core::DetectedKind::flight:
      return hours <= 20;
    case core::DetectedKind::train:
      return hours <= 24;
    // Stays are counted in calendar days of the zone, not in hours: arriving at 15:00 and leaving
    // at 11:00 the next day is 20 hours but one day. Leaving on the day of arrival counts 0 and is
    // refused.
    case core::DetectedKind::stay: {
      const auto in = timestamp_to_civil(*item.start, zone);
      const auto out_day = timestamp_to_civil(*item.end, zone);
      if (!in || !out_day) return false;
      const std::int64_t days = core::days_from_civil(out_day->local.year, out_day->local.month, out_day->local.day) -
                                core::days_from_civil(in->local.year, in->local.month, in->local.day);
      return days >= 1 && days <= 60;
    }
    default:
      return true;
  }
}

// Returns nothing at all, cancelled items included, when the message date has no civil form in the
// zone.
std::vector<core::DetectedItem> resolve_item_dates(std::vector<core::DetectedItem> items, const DetectionInput& input,
                                                   const date::time_zone* zone) {
  std::vector<core::DetectedItem> out;
  const auto message = timestamp_to_civil(input.date, zone);
  if (!message) return out;
  const bool promotions = input.decision && input.decision->categoryID == "promotions";
  // For a message of 20 October 2026, 09:15, starts are accepted from 19 October 09:15 inclusive
  // up to, but not including, 20 December 2026 09:15 for deliveries and 25 November 2027 09:15 for
  // other kinds.
  const auto lower_bound = add_calendar_days(*message, -1);
  const auto delivery_bound = add_calendar_days(*message, 61);
  const auto other_bound = add_calendar_days(*message, 401);
  for (core::DetectedItem& item : items) {
    // Passed on before the checks below, so a cancellation survives even with no start, an empty
    // title or a date outside the window.
    if (item.isCancelled) {
      out.push_back(std::move(item));
      continue;
    }
    if (!item.start) continue;
    if (core::trim(item.title).empty()) continue;
    if (item.kind == core::DetectedKind::task && promotions) continue;
    const auto& upper_bound = item.kind == core::DetectedKind::delivery ? delivery_bound : other_bound;
    // A bound that could not be computed rejects the item instead of leaving that side open.
    if (!lower_bound || !upper_bound || *item.start < *lower_bound || *item.start >= *upper_bound) continue;
    if (!item.end) {
      // A stay is dropped without an end; other kinds are kept with the end left unset.
      if (item.kind != core::DetectedKind::stay) out.push_back(std::move(item));
      continue;
    }
    if (end_fits_item(item, zone)) out.push_back(std::move(item));
  }
  return out;
}

DetectionText prepare_detection_text(const DetectionInput& input) {
  DetectionText text;
  text.subject = input.subject;
  const std::vector<std::string> own = strip_quoted_text(input.paragraphs);
  std::string joined;
  for (std::size_t i = 0; i < own.size(); ++i) {
    if (i) joined += "\n\n";
    joined += own[i];
  }
  text.body = core::strip_link_placeholders(joined);
  // `linkedBody` is filled only if stripping changed something, so the text with its placeholders
  // stays available without storing the same body twice.
  if (text.body != joined) text.linkedBody = std::move(joined);
  const std::string_view body = text.body;
  std::size_t line_start = 0;
  auto take_line = [&](std::size_t end) {
    const std::string_view line = core::trim(body.substr(line_start, end - line_start));
    if (!line.empty()) text.lines.emplace_back(line);
  };
  for (std::size_t pos = 0; pos < body.size();) {
    // `decode_utf8` moves `pos` past the character, so the break's own start is saved first; the
    // line ends there and the next begins at `pos`.
    const std::size_t here = pos;
    if (is_line_break(core::decode_utf8(body, pos))) {
      take_line(here);
      line_start = pos;
    }
  }
  // The last line has no break after it and must be taken separately.
  take_line(body.size());
  // The newline keeps the subject's last word from running into the body's first.
  text.lowered = lower(input.subject + "\n" + text.body);
  return text;
}

DetectionResult detect_items(const DetectionInput& input, const date::time_zone* zone) {
  DetectionResult result;
  if (input.fromSelf) return result;
  if (input.folderRole) {
    using store::FolderRole;
    const FolderRole role = *input.folderRole;
    if (role == FolderRole::sent || role == FolderRole::drafts || role == FolderRole::trash || role == FolderRole::junk)
      return result;
  }
  if (input.decision && (input.decision->isPhishing || input.decision->isSpam || input.decision->isColdOutreach))
    return result;

  const DetectionText text = prepare_detection_text(input);
  std::vector<core::DetectedItem> items;
  if (input.calendarIcs) {
    if (auto meeting = item_from_invitation(input, zone)) items.push_back(std::move(*meeting));
  }
  if (items.empty() && schema_org_trusted(input) && input.bodyHtml &&
      contains_ascii_ci(*input.bodyHtml, "application/ld+json")) {
    items = items_from_schema_org(input, zone);
  }
  // The fallback looks at items before the date filter: an invitation whose date is later refused
  // still keeps the rules from running.
  if (items.empty()) items = detect_with_rules(text, input, zone);
  // Merging comes first, so a duplicate cannot step in for a first copy that the date checks then
  // remove.
  result.items = resolve_item_dates(merge_detected_items(std::move(items)), input, zone);

  if (!result.items.empty()) {
    result.needsModel = false;
  } else if (input.decision && (input.decision->hasDeadline || input.decision->isMeeting)) {
    result.needsModel = true;
  } else {
    // With no item and neither flag set by the decision, a hint word in the subject or body
    // decides.
    result.needsModel = model_hint_pattern().search(text.lowered);
  }
  return result;
}

}  // namespace qm::intel::detection
