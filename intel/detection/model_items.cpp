/*
 * Turns a language model's JSON answer into detected items, keeping what the message itself bears
 * out. ModelItemContext::make prepares the message once: the days it mentions and its text in
 * reference form. model_items_from_answer then reads the answer into plain strings, and
 * normalize_model_items checks each entry against that context. A kind, title or start that fails
 * refuses the whole entry, while an unsupported optional fact, such as a place or carrier, is just
 * left empty.
 */
#include "intel/detection/model_items.hpp"

#include <cctype>

#include <algorithm>
#include <array>

#include "core/detected.hpp"
#include "core/markdown.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "intel/detection/dates.hpp"
#include "intel/detection/detect_items.hpp"
#include "intel/detection/meeting_links.hpp"
#include "intel/detection/rule_helpers.hpp"
#include "intel/detection/schema_org.hpp"
#include "intel/text_scan.hpp"

namespace qm::intel::detection {
namespace {

using core::json::Kind;
using core::json::Value;

// Words that say too little about a message to support a title. They are lower case because titles
// are lowered before the lookup, and words under four letters, such as "may", are absent because
// the title check skips those anyway. The array size must follow the list: a number too large
// would add empty entries.
constexpr std::array<std::string_view, 40> STOP_WORDS{
    "with",     "from",     "your",     "this",      "that",     "about",    "into",    "after",
    "before",   "their",    "there",    "have",      "task",     "tasks",    "meeting", "event",
    "item",     "reminder", "todo",     "today",     "tomorrow", "tonight",  "monday",  "tuesday",
    "wednesday", "thursday", "friday",  "saturday",  "sunday",   "january",  "february", "march",
    "april",    "june",     "july",     "august",    "september", "october", "november", "december"};

// A missing member and one of another type both read as empty, so a number the model writes as
// 1234 without quotes counts as not given.
std::string string_member(const Value& object, std::string_view key) {
  const Value* v = member(&object, key);
  return v && v->kind == Kind::string ? v->string : std::string();
}

// The model's text as shown to the user: tidied, and no control character left to break a
// line of a calendar file or a notification.
std::string tidy(std::string_view text) {
  std::string tidied = core::tidy_text_for_prompt(text);
  std::string out;
  out.reserve(tidied.size());
  // decode_utf8 moves `pos` past one character, so the bytes from `here` to `pos` can be copied
  // unchanged, however many there are.
  for (std::size_t pos = 0; pos < tidied.size();) {
    const std::size_t here = pos;
    const char32_t c = core::decode_utf8(tidied, pos);
    if (core::is_control(c)) {
      out += ' ';
    } else {
      out.append(tidied, here, pos - here);
    }
  }
  // Trimmed again, because a control character at either end has just become a blank.
  return std::string(core::trim(out));
}

// Compares calendar days in the zone, not a span of hours: 23:30 and 00:30 are an hour apart but
// on different days. An instant that can't be placed in the zone matches nothing.
bool on_same_day(core::Instant a, core::Instant b, const date::time_zone* zone) {
  const auto x = timestamp_to_civil(a, zone);
  const auto y = timestamp_to_civil(b, zone);
  return x && y && x->local.year == y->local.year && x->local.month == y->local.month && x->local.day == y->local.day;
}

bool mentioned(const ModelItemContext& context, core::Instant at) {
  return std::any_of(context.foundDates.begin(), context.foundDates.end(),
                     [&](core::Instant found) { return on_same_day(found, at, context.zone); });
}

// At least half of the title's distinct telling words must occur in the text. For "Pay Acme
// hosting invoice" the words are "acme", "hosting" and "invoice": two found pass (4 >= 3), one
// does not (2 < 3). Words match as parts of longer ones, and both arguments must already be in
// lower case.
bool title_is_borne_out(std::string_view lowered_title, std::string_view lowered_text) {
  std::set<std::string> words;
  std::size_t pos = 0;
  while (pos < lowered_title.size()) {
    std::size_t start = pos;
    std::size_t chars = 0;
    std::size_t next = pos;
    while (next < lowered_title.size()) {
      std::size_t after = next;
      if (!core::is_alphanumeric(core::decode_utf8(lowered_title, after))) break;
      next = after;
      ++chars;
    }
    // No word starts here. Decoding one character moves `pos` on by its full length, which keeps
    // it on a character boundary and the loop moving.
    if (next == start) {
      core::decode_utf8(lowered_title, pos);
      continue;
    }
    const std::string word(lowered_title.substr(start, next - start));
    // Counts characters, not bytes, so a word like "züge" with four letters in five bytes is
    // judged by its four.
    if (chars >= 4 && std::find(STOP_WORDS.begin(), STOP_WORDS.end(), word) == STOP_WORDS.end()) words.insert(word);
    pos = next;
  }
  // A title made up of short or common words, such as "Meeting today", gives nothing to check and
  // is refused.
  if (words.empty()) return false;
  std::size_t found = 0;
  for (const std::string& word : words) found += lowered_text.find(word) != std::string_view::npos ? 1 : 0;
  return found * 2 >= words.size();
}

// Blanks and hyphens are skipped, and any other character outside ASCII letters and digits refuses
// the text. "AB 1234-5678" counts as 10 characters with 8 digits and passes, while "AB12345" is
// too short with 7.
bool has_tracking_form(std::string_view text) {
  std::size_t length = 0;
  std::size_t digits = 0;
  for (const char c : text) {
    if (c == ' ' || c == '-') continue;
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!digit && !letter) return false;
    ++length;
    digits += digit ? 1 : 0;
  }
  return length >= 8 && length <= 34 && digits >= 6;
}

std::vector<std::string> texts_mentioning(const ModelItemContext& context, core::Instant at) {
  return sentences_mentioning_date(at, context.text.subject, context.text.body, context.input, context.zone);
}

// An end the message bears out: its day is one the message mentions and, when it has a time of
// day, the message writes that time somewhere. A model steered by text inside the mail would
// otherwise add an end the mail never gave.
bool end_is_borne_out(const ModelItemContext& context, const ModelDate& end) {
  if (!mentioned(context, end.at)) return false;
  if (!end.hasTime) return true;
  const auto civil = timestamp_to_civil(end.at, context.zone);
  if (!civil) return false;
  for (const std::string_view text : {std::string_view(context.text.subject), std::string_view(context.text.body)}) {
    for (const FoundTime& t : find_times_of_day(text)) {
      if (t.hour == civil->local.hour && t.minute == civil->local.minute) return true;
    }
  }
  return false;
}

// A fact written beside the title (a place, a carrier, where a journey starts or ends) stands only
// when the message gives it: its reference form occurs in the message's text.
std::optional<std::string> borne_out_fact(std::string_view text, const ModelItemContext& context) {
  // Returns the model's tidied wording, not the message's spelling. A fact whose reference form
  // has one or two characters is refused by grounded_text even when the message contains it.
  std::string tidied = tidy(text);
  if (tidied.empty() || !grounded_text(tidied, context.referenceText)) return std::nullopt;
  return tidied;
}

// Whether `text` holds `link` whole: an occurrence not followed by more of an address, so the
// start of a longer link ("…/j/81" of "…/j/812") is not taken for it. Sentence punctuation after a
// link ends it.
bool holds_whole_link(std::string_view text, std::string_view link) {
  if (link.empty()) return false;
  // The search goes on after an occurrence that runs into a longer address, since the same link
  // may stand whole further on.
  for (auto at = text.find(link); at != std::string_view::npos; at = text.find(link, at + 1)) {
    const std::size_t end = at + link.size();
    if (end == text.size()) return true;
    // std::isalnum is undefined for negative values, which a plain char can hold for non-ASCII
    // bytes.
    const unsigned char next = static_cast<unsigned char>(text[end]);
    const bool continues = std::isalnum(next) || std::string_view("/-_~%=&+#@").find(static_cast<char>(next)) != std::string_view::npos;
    if (!continues) return true;
  }
  return false;
}

// A meeting link stands only when the message itself holds it, in its plain text or in its HTML
// (the texts the rules read have bare links removed, so the raw body is searched).
bool message_holds_link(const ModelItemContext& context, std::string_view link) {
  if (holds_whole_link(context.input.subject, link)) return true;
  for (const std::string& paragraph : context.input.paragraphs) {
    if (holds_whole_link(paragraph, link)) return true;
  }
  if (context.input.bodyHtml) {
    if (holds_whole_link(*context.input.bodyHtml, link)) return true;
    // HTML usually writes "&" inside an address as "&amp;", so a link with "a=1&b=2" is also
    // looked for as "a=1&amp;b=2".
    if (link.find('&') != std::string_view::npos &&
        holds_whole_link(*context.input.bodyHtml, core::replace_all(link, "&", "&amp;")))
      return true;
  }
  return false;
}

}  // namespace

// The dates and reference text are computed before `text` and `input` are moved away, so this
// order must stay. The zone is kept as a plain pointer and has to outlive the context.
ModelItemContext ModelItemContext::make(DetectionText text, DetectionInput input, const date::time_zone* zone) {
  ModelItemContext context;
  const std::string shown = text.subject + "\n" + text.body;
  for (const FoundDate& found : parse_model_date(shown, input.date, zone)) context.foundDates.push_back(found.at);
  context.referenceText = core::normalize_reference(text.subject + " " + text.body);
  context.text = std::move(text);
  context.input = std::move(input);
  context.zone = zone;
  return context;
}

// Separates two outcomes: no value means the answer has the wrong shape, while an empty list means
// the model reported nothing, by leaving out "items" or setting it to null.
std::optional<std::vector<ModelItem>> model_items_from_answer(const Value& answer) {
  if (answer.kind != Kind::object) return std::nullopt;
  const Value* items = member(&answer, "items");
  if (!items || items->kind == Kind::null) return std::vector<ModelItem>{};
  if (items->kind != Kind::array) return std::nullopt;
  std::vector<ModelItem> out;
  // All elements are checked before any is read, so one that is not an object rejects the whole
  // answer, even if it lies beyond the limit applied below.
  for (const Value& element : items->items) {
    if (element.kind != Kind::object) return std::nullopt;
  }
  for (const Value& element : items->items) {
    if (out.size() >= max_model_items) break;
    // The values are assigned by position and all are strings, so a changed order of fields would
    // still compile and silently swap facts.
    out.push_back(ModelItem{string_member(element, "kind"), string_member(element, "title"),
                            string_member(element, "start"), string_member(element, "end"),
                            string_member(element, "location"), string_member(element, "number"),
                            string_member(element, "confirmation"), string_member(element, "origin"),
                            string_member(element, "destination"), string_member(element, "carrier"),
                            string_member(element, "tracking")});
  }
  return out;
}

// Reads the first date in the model's text, relative to `reference`, and the time only if it
// directly follows. Offsets of dates and times refer to the blanked copy, so every slice must be
// taken from that copy and not from `text`.
std::optional<ModelDate> resolve_model_date(std::string_view text, core::Instant reference,
                                            const date::time_zone* zone) {
  const auto ref = timestamp_to_civil(reference, zone);
  if (!ref) return std::nullopt;
  const std::string blanked = date_regex_captures(text);
  const auto candidates = find_dates(blanked);
  if (candidates.empty()) return std::nullopt;
  const DateCandidate& first = candidates.front();
  const auto placed = resolve_weekday(first, *ref, std::string_view(blanked).substr(0, first.start));
  if (!placed) return std::nullopt;
  const std::string_view after = std::string_view(blanked).substr(first.end);
  const auto times = find_times_of_day(after);
  if (times.empty()) return ModelDate{placed->first, false};
  // Just blanks, commas, "@" or "at" may stand between date and time. "23 Oct 2026 at 10:00" gets
  // its time, while "23 Oct 2026, doors 10:00" gives the day alone.
  const std::string_view between = core::trim_if(after.substr(0, times.front().start),
                                                 [](char32_t c) { return core::is_white_space(c) || c == U','; });
  if (!(between.empty() || between == "@" || core::iequals_ascii(between, "at"))) return ModelDate{placed->first, false};
  const auto at = at_time_of_day(placed->first, times.front().hour, times.front().minute, zone);
  // A time that can't be placed on that day fails the whole text instead of falling back to the
  // day.
  if (!at) return std::nullopt;
  return ModelDate{*at, true};
}

// `reference_text` must already be in reference form, as make prepares it, because only `text` is
// normalized here. Forms of one or two characters are refused, since they would turn up in almost
// any message by chance.
std::optional<std::string> grounded_text(std::string_view text, std::string_view reference_text) {
  const std::string reference = core::normalize_reference(text);
  if (core::char_count(reference) <= 2 || reference_text.find(reference) == std::string_view::npos) return std::nullopt;
  return std::string(core::trim(text));
}

// A receipt yields no meeting, and personal mail needs no more proof. Bulk mail must give the
// start's time of day in a sentence that also mentions its day, so an unrelated time elsewhere
// does not count.
bool meeting_is_plausible(const ModelItemContext& context, const ModelDate& start) {
  if (is_receipt(context.text)) return false;
  if (!context.input.isBulk) return true;
  if (!start.hasTime) return false;
  const auto civil = timestamp_to_civil(start.at, context.zone);
  if (!civil) return false;
  for (const std::string& text : texts_mentioning(context, start.at)) {
    for (const FoundTime& t : find_times_of_day(text)) {
      if (t.hour == civil->local.hour && t.minute == civil->local.minute) return true;
    }
  }
  return false;
}

// The cue must stand in a sentence that mentions the task's day. Receipts need the narrower due or
// pay-by wording, as the general deadline cues are not enough there.
bool task_is_plausible(const ModelItemContext& context, const ModelDate& start) {
  if (context.input.isBulk) return false;
  const core::Regex& cue = is_receipt(context.text) ? due_or_pay_by_pattern() : deadline_cue_pattern();
  for (const std::string& text : texts_mentioning(context, start.at)) {
    if (cue.search(text)) return true;
  }
  return false;
}

// The order ranks the evidence: a tracking number outweighs signs of a money notice, and those
// signs outweigh a carrier's name or parcel words.
bool delivery_is_plausible(const ModelItemContext& context, std::string_view title) {
  const std::string searched = context.text.subject + "\n" + context.text.body;
  if (find_tracking_number(searched)) return true;
  if (is_money_notice(context.text, title)) return false;
  if (find_carrier(searched)) return true;
  return parcel_words_pattern().search(context.text.lowered);
}

std::optional<core::DetectedItem> normalize_model_items(const ModelItemContext& context, const ModelItem& model) {
  static constexpr std::array<std::pair<std::string_view, core::DetectedKind>, 6> kinds{{
      {"meeting", core::DetectedKind::meeting},
      {"task", core::DetectedKind::task},
      {"flight", core::DetectedKind::flight},
      {"stay", core::DetectedKind::stay},
      {"train", core::DetectedKind::train},
      {"delivery", core::DetectedKind::delivery},
  }};
  using K = core::DetectedKind;
  // The kind is matched as a whole word after trimming and lowering, so " Flight" is accepted and
  // "flights" is not.
  const std::string kind_text(core::trim(lower(model.kind)));
  const auto kind = std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == kind_text; });
  if (kind == kinds.end()) return std::nullopt;

  const std::string title = tidy(model.title);
  if (title.empty() || core::char_count(title) > 100) return std::nullopt;
  if (!title_is_borne_out(lower(title), context.text.lowered)) return std::nullopt;

  const auto start = resolve_model_date(model.start, context.input.date, context.zone);
  // The start must be readable, have a local date in the zone, and fall on a day the message
  // mentions.
  if (!start || !timestamp_to_civil(start->at, context.zone) || !mentioned(context, start->at)) return std::nullopt;
  std::optional<ModelDate> end;
  if (!model.end.empty()) end = resolve_model_date(model.end, context.input.date, context.zone);
  // An unsupported end costs just the end at this point. The stay case below then refuses the
  // item, because a stay can't stand without one.
  if (end && !end_is_borne_out(context, *end)) end.reset();
  const auto number = grounded_text(model.number, context.referenceText);

  // What a kind needs beyond title and start. A flight must have a number that occurs in the
  // message, and a train passes without further proof.
  switch (kind->second) {
    case K::stay:
      if (!end) return std::nullopt;
      break;
    case K::meeting:
      if (!meeting_is_plausible(context, *start)) return std::nullopt;
      break;
    case K::task:
      if (!task_is_plausible(context, *start)) return std::nullopt;
      break;
    case K::flight:
      if (!number) return std::nullopt;
      break;
    case K::delivery:
      if (!delivery_is_plausible(context, title)) return std::nullopt;
      break;
    default:
      break;
  }

  core::DetectedItem item;
  item.kind = kind->second;
  item.title = title;
  item.start = start->at;
  if (item.kind == K::flight || item.kind == K::stay || item.kind == K::train) {
    core::Travel travel;
    travel.number = number;
    travel.carrier = borne_out_fact(model.carrier, context);
    if (auto origin = borne_out_fact(model.origin, context)) travel.from = core::Place{*origin, std::nullopt};
    if (auto destination = borne_out_fact(model.destination, context)) travel.to = core::Place{*destination, std::nullopt};
    travel.confirmation = grounded_text(model.confirmation, context.referenceText);
    item.travel = std::move(travel);
  }
  if (item.kind == K::delivery) {
    core::Delivery delivery;
    delivery.carrier = borne_out_fact(model.carrier, context);
    // Two tests are needed: the number occurs in the message, and it looks like a tracking number.
    // An ordinary word from the mail would pass the first alone.
    if (auto tracking = grounded_text(model.tracking, context.referenceText); tracking && has_tracking_form(*tracking))
      delivery.trackingNumber = tracking;
    item.delivery = std::move(delivery);
  }
  // Must be set before the end is checked, because the meeting length limit and the one-minute
  // rule both depend on it.
  item.isAllDay = item.kind == K::delivery || !start->hasTime;
  if (item.kind != K::task && item.kind != K::delivery && end) item.end = end->at;
  // An end that doesn't fit the item (before its start, or too long for its kind) is the
  // model's mistake about the end, not the item: a meeting, flight or train stands without it.
  // A stay needs its end and goes with it. A timed meeting's end must come at least a minute
  // after its start: one at the start itself is the model's start written again.
  const auto minute_in = core::add_seconds(start->at, 60);
  const bool ends_too_soon = item.kind == K::meeting && !item.isAllDay && item.end && minute_in && *item.end < *minute_in;
  if (ends_too_soon || !end_fits_item(item, context.zone)) {
    if (item.kind == K::stay) return std::nullopt;
    item.end.reset();
  }
  // Runs after the unfit end was removed, so a meeting given as 10:00 to 10:00 becomes 10:00 to
  // 11:00. If adding the hour fails, the meeting stays without an end.
  if (item.kind == K::meeting && !item.end && start->hasTime) {
    if (auto plus = core::add_seconds(start->at, 3600)) item.end = *plus;
  }
  if (std::string location = tidy(model.location); !location.empty()) {
    // A web address is not a place. For a meeting it can become the video link, provided it
    // belongs to a known service and the message holds it whole; for other kinds it is ignored.
    if (web_address_start_pattern().search(location)) {
      if (item.kind == K::meeting) {
        const std::string_view texts[] = {location};
        item.videoLink = find_meeting_link(texts);
        if (item.videoLink && !message_holds_link(context, *item.videoLink)) item.videoLink.reset();
      }
    } else {
      item.location = borne_out_fact(location, context);
    }
  }
  // The organizer is taken from the message's sender, so the model has no say in it.
  if (item.kind == K::meeting) item.organizer = core::Contact{context.input.sender.name, context.input.sender.address};
  item.source = source_from_message(context.input, core::DetectionOrigin::model);
  core::ItemKeyParts parts;
  parts.kind = item.kind;
  parts.start = item.start;
  parts.title = item.title;
  // The thread is part of the key's input for tasks and deliveries and stays empty for the other
  // kinds. The key is built last because it reads the final start, travel and delivery data.
  parts.scope = item.kind == K::task || item.kind == K::delivery ? context.input.threadId : std::string();
  parts.travel = item.travel;
  parts.delivery = item.delivery;
  parts.account = context.input.accountId;
  item.id = core::detected_item_key(parts, context.zone);
  return item;
}

}  // namespace qm::intel::detection
