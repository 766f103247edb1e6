/*
 * Runs the AI jobs on email: it builds the prompts and reply schemas, sends them through an engine
 * that is either a local model server or a cloud provider, and turns the answers into checked
 * results. Detected items, thread insights and questions share one path: texts and a schema go to
 * structured_request with a reader that takes JSON out of the reply, and a last step checks or
 * tidies what was read. Reply drafts are streamed instead: each line becomes a StreamStep, and the
 * sink gets the whole draft so far after each piece. The jobs take their inputs by value, so the
 * inputs live in the coroutine frame across waits. The morning brief has two plain functions here,
 * one choosing and numbering emails and one mapping the numbers cited in an answer back to email
 * ids.
 */
#include "intel/ai/generator.hpp"

#include <date/date.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_set>

#include "core/markdown.hpp"
#include "core/regex.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "intel/ai/json_value.hpp"
#include "intel/detection/detect_items.hpp"
#include "intel/detection/model_items.hpp"

namespace qm::intel::ai {

using core::json::Kind;
using core::json::Value;

namespace {

// Indexed by the weekday's C encoding, in which Sunday is 0, so "Sun" has to stay first.
constexpr std::array<std::string_view, 7> weekday_abbreviations{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

Value described_string(std::string_view description) {
  return jv::object({{"type", jv::text("string")}, {"description", jv::text(description)}});
}

const core::Regex& list_marker_pattern() {
  // Built once, on the first call. A marker counts only with white space after it: "- Pay rent"
  // and "2) Pay rent" match, while "-5 degrees" and "3.5 hours" don't.
  static const core::Regex re(R"(^(?:[•\-*+]|\d+[.)])\s+)");
  return re;
}

// The text without one list marker at its start.
std::string without_list_marker(std::string text) {
  const core::Regex& re = list_marker_pattern();
  // With a pattern that didn't compile the text goes back as it came. Only one marker is taken
  // off, so "- 1. Pay" becomes "1. Pay".
  if (!re.ok()) return text;
  if (auto m = re.find(text); m && m->start() == 0) text.erase(0, m->end());
  return text;
}

std::string lower(std::string_view text) { return core::to_lower(text); }

bool is_cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

}  // namespace

// The three texts an outage of the local server gives (no answer, too slow, unreachable).
bool is_local_outage(const AiEngine& engine, const AiError& error) {
  // The texts are compared by their beginnings, which have to match the outage sentences word for
  // word. If one is reworded elsewhere, extract_detected_items no longer sees an outage and
  // returns the rules' result instead of nothing.
  if (!engine.local() || error.kind != AiError::Kind::message) return false;
  const std::string& t = error.text;
  return t.starts_with("No model server is answering at ") ||
         t.starts_with("The model server took too long to answer.") ||
         t.starts_with("The model server couldn't be reached: ");
}

// ---------------------------------------------------------------------------------------
// Detected items

Value detections_schema() {
  Value kind = jv::object({{"type", jv::text("string")},
                           {"enum", jv::array({jv::text("meeting"), jv::text("task"), jv::text("flight"),
                                               jv::text("stay"), jv::text("train"), jv::text("delivery")})}});
  // Each property is also listed as required and no others are allowed, so the model can't leave a
  // field out. A value the email doesn't give comes back as an empty string, which is why the
  // descriptions say "or empty".
  Value item = jv::object(
      {{"type", jv::text("object")},
       {"additionalProperties", jv::boolean(false)},
       {"required", jv::array({jv::text("kind"), jv::text("title"), jv::text("start"), jv::text("end"),
                               jv::text("location"), jv::text("number"), jv::text("confirmation"),
                               jv::text("origin"), jv::text("destination"), jv::text("carrier"),
                               jv::text("tracking")})},
       {"properties",
        jv::object({{"kind", kind},
                    {"title", described_string("A short title in the email's own words: what the meeting, task, "
                                               "journey, stay or parcel is")},
                    {"start", described_string("When it starts, is due, checks in or arrives, in full with the year: "
                                               "'Fri 23 Oct 2026 15:00' or 'Fri 23 Oct 2026'")},
                    {"end", described_string("When it ends or checks out, in the same form, or empty")},
                    {"location", described_string("Where, as the email gives it, or empty")},
                    {"number", described_string("The flight or train number exactly as written, or empty")},
                    {"confirmation",
                     described_string("The booking reference or confirmation number exactly as written, or empty")},
                    {"origin", described_string("Where a flight or train leaves from, or empty")},
                    {"destination", described_string("Where a flight or train goes to, or empty")},
                    {"carrier", described_string("The airline, rail company, hotel or parcel carrier, or empty")},
                    {"tracking", described_string("The parcel's tracking number exactly as written, or empty")}})}});
  // The limit of 4 only asks the model to be brief. extract_detected_items cuts the list again to
  // max_detection_items, because a reply may ignore the schema.
  return jv::object(
      {{"type", jv::text("object")},
       {"additionalProperties", jv::boolean(false)},
       {"required", jv::array({jv::text("items")})},
       {"properties",
        jv::object({{"items", jv::object({{"type", jv::text("array")},
                                          {"maxItems", jv::integer(4)},
                                          {"description", jv::text("What the email says is happening; none when "
                                                                   "there's nothing to add")},
                                          {"items", item}})}})}});
}

std::string detection_sent_date(core::Instant sent, const date::time_zone* zone) {
  // A null zone means UTC.
  if (!zone) zone = core::utc_zone();
  const auto local = core::instant_to_local(zone, sent);
  const date::sys_days day{date::year{local.year} / date::month{local.month} / date::day{local.day}};
  // Pads hours and minutes to two digits, so 9:05 is written "09:05". The day of the month is left
  // unpadded.
  auto two = [](unsigned n) { return (n < 10 ? "0" : "") + std::to_string(n); };
  return std::string(weekday_abbreviations[date::weekday{day}.c_encoding()]) + ", " + std::to_string(local.day) + " " +
         month_abbreviation(local.month) + " " + std::to_string(local.year) + " at " + two(local.hour) + ":" +
         two(local.minute);
}

JobTexts detection_texts(const detection::DetectionInput& input, const detection::DetectionText& text,
                         const PromptContext& context) {
  JobTexts t;
  // The prompt holds two dates with different uses: today's, for leaving out what is already past,
  // and the date the email was sent, from which "tomorrow" or "Friday" is to be worked out. The
  // second stands at the top of the user text.
  t.system =
      "You read one email and list what it says is happening, for the reader's calendar: a meeting the reader is "
      "invited to, a task asked of the reader with a day to do it by, a flight, a hotel or holiday-let stay, a train "
      "journey, or a parcel on its way with the day it arrives. Today is " +
      prompt_date_text(context.now, context.zone) +
      ".\nUse only what the email says. Never make up a date, a time, a number or a code. Write each date in full "
      "with the year and times in 24-hour form, like 'Fri 23 Oct 2026 15:00', or 'Fri 23 Oct 2026' for a day "
      "without a time, working out words such as 'tomorrow' or 'Friday' from the date the email was sent. Copy "
      "flight numbers, booking references and tracking numbers exactly as written. Leave a field empty when the "
      "email doesn't give it.\nLeave out anything without a day, anything already past, offers, newsletters and "
      "general advice such as 'contact us with any questions'. A stay needs its check-in as start and its check-out "
      "as end. Return no items when there is nothing to add.";
  const std::string& sender = input.sender.name.empty() ? input.sender.address : input.sender.name;
  // The body is cut by characters, not bytes, so the cut can't fall inside a multi-byte character.
  t.user = "Sent " + detection_sent_date(input.date, context.zone) + " by " + sender + "\nSubject: " + text.subject +
           "\n\n" + first_chars(text.body, detection_body_chars);
  return t;
}

asio::awaitable<std::optional<detection::DetectionResult>> extract_detected_items(detection::DetectionInput input,
                                                                                   AiEngine engine) {
  const date::time_zone* zone = core::local_zone();
  // The rules run first and the model is asked only when they set needsModel. Their result is also
  // kept as the answer for a model reply that can't be used.
  detection::DetectionResult rules = detection::detect_items(input, zone);
  if (!rules.needsModel) co_return rules;
  // Cleared before the request because this same object may be returned after a failed one, and it
  // must not ask for the model again.
  rules.needsModel = false;

  detection::DetectionText text = detection::prepare_detection_text(input);
  JobTexts texts = detection_texts(input, text, engine.context);
  Value schema = detections_schema();
  // The reader tells "not readable" from "nothing found": a reply without a JSON object gives
  // nullopt, while an object goes to model_items_from_answer, whose result is passed on as it is.
  ReplyReader<std::vector<detection::ModelItem>> reader =
      [](std::string_view reply) -> std::optional<std::vector<detection::ModelItem>> {
    auto v = extract_json_object(reply);
    if (!v) return std::nullopt;
    return detection::model_items_from_answer(*v);
  };
  std::string name = "detections";
  auto answer = co_await structured_request<std::vector<detection::ModelItem>>(
      engine, std::move(texts.system), std::move(texts.user), std::move(name), std::move(schema), std::move(reader));
  if (!answer) {
    const AiError& e = answer.error();
    // Returning nothing means the model couldn't be asked: a provider failure, a cancel, or a
    // local outage on the next line. Any other error, such as an unreadable reply, ends the job
    // with the rules' items.
    if (e.kind == AiError::Kind::provider || e.kind == AiError::Kind::cancelled) co_return std::nullopt;
    if (is_local_outage(engine, e)) co_return std::nullopt;
    co_return rules;
  }

  std::vector<detection::ModelItem> items = std::move(*answer);
  if (items.size() > max_detection_items) items.resize(max_detection_items);
  // Each text field is tidied in place before normalizing, so normalize_model_items and the merge
  // compare and store the same cleaned text.
  for (detection::ModelItem& m : items) {
    for (std::string* f : {&m.kind, &m.title, &m.start, &m.end, &m.location, &m.number, &m.confirmation, &m.origin,
                           &m.destination, &m.carrier, &m.tracking})
      *f = core::tidy_text_for_prompt(*f);
  }
  // This moves the prepared text away, so it has to come after detection_texts, which reads its
  // subject and body.
  const detection::ModelItemContext context = detection::ModelItemContext::make(std::move(text), input, zone);
  std::vector<core::DetectedItem> converted;
  // An item that normalize_model_items gives nothing for is dropped by itself; the others go on.
  for (const detection::ModelItem& m : items)
    if (auto item = detection::normalize_model_items(context, m)) converted.push_back(std::move(*item));
  detection::DetectionResult out;
  // Items are merged before their dates are resolved. The result is built from the model's items
  // alone: those the rules found are not added to it here.
  out.items = detection::resolve_item_dates(detection::merge_detected_items(std::move(converted)), input, zone);
  out.needsModel = false;
  co_return out;
}

// ---------------------------------------------------------------------------------------
// Thread insights

Value thread_insights_schema() {
  // Without a minimum the schema has no "minItems", so the bullets may be an empty list. The
  // replies pass 3 for both limits and so ask for exactly three.
  auto string_array = [](std::string_view item, std::string_view description, std::optional<std::uint64_t> min,
                         std::uint64_t max) {
    std::vector<std::pair<std::string, Value>> m{{"type", jv::text("array")}};
    if (min) m.emplace_back("minItems", jv::integer(*min));
    m.emplace_back("maxItems", jv::integer(max));
    m.emplace_back("items", described_string(item));
    m.emplace_back("description", jv::text(description));
    return jv::object(std::move(m));
  };
  return jv::object(
      {{"type", jv::text("object")},
       {"additionalProperties", jv::boolean(false)},
       {"required", jv::array({jv::text("oneLine"), jv::text("bullets"), jv::text("askOfMe"), jv::text("replies")})},
       {"properties",
        jv::object(
            {{"oneLine",
              described_string("One sentence, under 20 words, saying what the thread is about and what it needs")},
             {"bullets", string_array("A key fact",
                                      "Up to three key facts, each a short plain sentence without a bullet symbol or "
                                      "Markdown",
                                      std::nullopt, 3)},
             {"askOfMe", described_string("What is asked of the reader, in under 15 words, or 'nothing'")},
             {"replies", string_array("A reply",
                                      "Three different replies the reader could send, each one full sentence in the "
                                      "reader's own voice using this thread's details: one that agrees, one that "
                                      "proposes a change, one that asks a question",
                                      3, 3)}})}});
}

JobTexts thread_insights_texts(const AiEngine& engine, const PromptThread& thread, std::string_view writer) {
  const PromptContext& c = engine.context;
  const std::string name(writer);
  JobTexts t;
  t.system = "You help " + name +
             " read email quickly. Be brief and concrete; never invent facts that are not in the thread.\nSuggested "
             "replies are written as " +
             name +
             ", short (under 12 words each), and different from one another. They answer the message marked NEWEST "
             "and fit what it says: thank the sender for good news or quick help, confirm or accept, or ask the one "
             "obvious next question. Don't bring back earlier topics unless the newest message asks about them.\n"
             "Today is " +
             prompt_date_text(c.now, c.zone) +
             ".\nWrite plain text: no Markdown, no bullet symbols and no quotation marks around a reply.";
  // The two parts of the answer follow different language rules. The summary takes the reader's
  // language from the context, while the replies are to follow the conversation, and that extra
  // sentence is added only when the language has a display name.
  t.system += language_instruction("the summary, its bullets and what's asked of the reader", c.language);
  if (language_display_name(c.language)) t.system += " Write each suggested reply in the language of the conversation.";
  // The style guide is tied to the replies by its last argument, so the reader's writing
  // instructions don't change how the summary is worded.
  t.system += style_guide_text(engine.writing_instructions, name, "the suggested replies only, not the summary");
  t.user = thread_prompt_text(thread, c.zone, c.date_style);
  return t;
}

std::optional<InsightsReply> parse_thread_insights(const Value& value) {
  if (value.kind != Kind::object) return std::nullopt;
  // A missing or null field is accepted and leaves the default in place; a field of another type
  // rejects the whole answer. So {"oneLine": null} passes and {"oneLine": 5} doesn't.
  auto text = [&](std::string_view key, std::string& out) {
    const Value* v = jv::get(value, key);
    if (!v || v->kind == Kind::null) return true;
    if (v->kind != Kind::string) return false;
    out = v->string;
    return true;
  };
  auto list = [&](std::string_view key, std::vector<std::string>& out) {
    const Value* v = jv::get(value, key);
    if (!v || v->kind == Kind::null) return true;
    if (v->kind != Kind::array) return false;
    // Each element is checked before the first is copied, so a mixed list such as ["a", 1] is
    // refused with nothing written to the output.
    for (const Value& e : v->items)
      if (e.kind != Kind::string) return false;
    for (const Value& e : v->items) out.push_back(e.string);
    return true;
  };
  InsightsReply r;
  if (!text("oneLine", r.oneLine) || !list("bullets", r.bullets) || !text("askOfMe", r.askOfMe) ||
      !list("replies", r.replies))
    return std::nullopt;
  return r;
}

namespace {

bool is_reply_punctuation(char32_t c) {
  // The ASCII signs left out of these ranges, among them "$", "+", "<", "=", ">" and "~", carry
  // meaning at the edge of a reply. "$5" and "5" therefore keep different keys in reply_key.
  return (c >= 0x21 && c <= 0x23) || (c >= 0x25 && c <= 0x2A) || (c >= 0x2C && c <= 0x2F) || c == 0x3A ||
         c == 0x3B || c == 0x3F || c == 0x40 || (c >= 0x5B && c <= 0x5D) || c == 0x5F || c == 0x7B || c == 0x7D ||
         c == 0xA1 || c == 0xA7 || c == 0xAB || c == 0xB6 || c == 0xB7 || c == 0xBB || c == 0xBF || c == 0x3001 ||
         c == 0x3002 || c == 0x300C || c == 0x300D || (c >= 0x2010 && c <= 0x2027) || (c >= 0x2030 && c <= 0x205E);
}

std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  // decode_utf8 moves pos itself, and the loop ends only because each call moves it forward.
  for (std::size_t pos = 0; pos < s.size();) out.push_back(core::decode_utf8(s, pos));
  return out;
}

std::string encode(const std::vector<char32_t>& cs, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) core::append_utf8(out, cs[i]);
  return out;
}

// A reply wrapped in one pair of quotation marks, without them (when none is inside).
std::string without_quotation_pair(std::string reply) {
  const std::vector<char32_t> cs = decode(reply);
  // A lone quotation mark would otherwise be taken as both the opening and the closing one.
  if (cs.size() < 2) return reply;
  static constexpr std::pair<char32_t, char32_t> pairs[] = {{0x22, 0x22}, {0x201C, 0x201D}, {0x2018, 0x2019}};
  for (const auto& [open, close] : pairs) {
    if (cs.front() != open || cs.back() != close) continue;
    // A mark inside shows that the outer two may not belong together: "Yes" or "no" begins and
    // ends with a quotation mark but isn't one quoted reply. A curly apostrophe counts as well, so
    // a reply in curly single quotes that contains "it’s" keeps its marks.
    for (std::size_t i = 1; i + 1 < cs.size(); ++i)
      if (cs[i] == open || cs[i] == close) return reply;
    return std::string(core::trim(encode(cs, 1, cs.size() - 1)));
  }
  return reply;
}

std::string reply_key(std::string_view trimmed) {
  // Replies that differ only in case or in punctuation at the ends get one key: "Sounds good!" and
  // "sounds good." both give "sounds good". Text made only of punctuation gives an empty key,
  // which clean_thread_insights drops.
  const std::vector<char32_t> cs = decode(lower(trimmed));
  std::size_t a = 0, b = cs.size();
  while (a < b && is_reply_punctuation(cs[a])) ++a;
  while (b > a && is_reply_punctuation(cs[b - 1])) --b;
  return encode(cs, a, b);
}

bool is_word_char(char32_t c) {
  // There are no letters or digits between the ASCII range and 0xAA, so the Unicode lookups are
  // needed only from there on. An apostrophe or underscore splits words: "it's" becomes "it" and
  // "s".
  if (c < 0xAA) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return core::is_alphabetic(c) || core::is_numeric(c);
}

std::set<std::string> entry_words(std::string_view entry) {
  std::set<std::string> words;
  const std::string lowered = lower(entry);
  std::string word;
  for (std::size_t pos = 0; pos < lowered.size();) {
    const char32_t c = core::decode_utf8(lowered, pos);
    if (is_word_char(c)) {
      core::append_utf8(word, c);
    } else if (!word.empty()) {
      words.insert(std::move(word));
      // A moved-from string is valid but its content is unspecified, so it is cleared before the
      // next word is collected.
      word.clear();
    }
  }
  // The last word has no separator after it to trigger the insert in the loop.
  if (!word.empty()) words.insert(std::move(word));
  return words;
}

bool subset(const std::set<std::string>& a, const std::set<std::string>& b) {
  // std::includes needs both ranges sorted in the same order, which std::set gives. An empty set
  // is a subset of any other, so an entry without words counts as covered by whatever else is
  // kept.
  return std::includes(b.begin(), b.end(), a.begin(), a.end());
}

// Drops entries whose words all stand in another entry, keeping the fuller one in the place
// of the first it covers. Each entry is compared with every kept one, so at most
// max_kept_insight_entries are kept: an entry that would be kept beyond them is dropped, and
// an answer of thousands of distinct bullets costs their number, not its square.
std::vector<std::string> without_near_duplicates(std::vector<std::string> entries) {
  if (entries.size() < 2) return entries;
  std::vector<std::pair<std::string, std::set<std::string>>> kept;
  for (std::string& entry : entries) {
    std::set<std::string> words = entry_words(entry);
    // Entries with the same words in another order cover each other, and the earlier one stays.
    // After "Invoice due Friday", the entry "Due Friday" is dropped here.
    if (std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return subset(words, k.second); })) continue;
    std::size_t first = kept.size();
    for (std::size_t i = 0; i < kept.size(); ++i)
      if (subset(kept[i].second, words)) {
        first = i;
        break;
      }
    if (first == kept.size()) {
      // The limit applies only to an entry that needs a new place. One that covers a kept entry
      // can still replace it when the list is full, since that never makes the list longer.
      if (kept.size() < max_kept_insight_entries) kept.emplace_back(std::move(entry), std::move(words));
      continue;
    }
    std::vector<std::pair<std::string, std::set<std::string>>> next;
    // The new entry takes the place of the first it covers, and the others it covers go. With
    // "Meet Friday", "Budget open" and "Meet Anna" kept, "Meet Anna Friday" leaves "Meet Anna
    // Friday" and "Budget open". The entry and its words are copied rather than moved, which is
    // harmless because the branch is taken for one index only.
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (i == first)
        next.emplace_back(entry, words);
      else if (!subset(kept[i].second, words))
        next.push_back(std::move(kept[i]));
    }
    kept = std::move(next);
  }
  std::vector<std::string> out;
  for (auto& k : kept) out.push_back(std::move(k.first));
  return out;
}

}  // namespace

ThreadInsights clean_thread_insights(InsightsReply reply, const PromptThread& thread) {
  const auto tidy = [](std::string_view text) {
    // Trimmed after the cut, since cutting at max_insight_text_chars can leave a space at the end.
    return std::string(core::trim(first_chars(core::tidy_text_for_prompt(text), max_insight_text_chars)));
  };
  // The last message is taken as the newest. When the reader wrote it there is nothing to answer,
  // so suggested replies are left out however good they are. An empty thread counts as not written
  // by the reader.
  const bool from_me = !thread.messages.empty() && thread.messages.back().isFromMe;
  const std::string ask = tidy(reply.askOfMe);
  std::vector<std::string> entries;
  for (const std::string& b : reply.bullets) {
    std::string bullet = without_list_marker(tidy(b));
    if (!bullet.empty()) entries.push_back(std::move(bullet));
  }
  // What is asked of the reader becomes one more entry after the bullets. With three distinct
  // bullets the cut to three below leaves it out, unless its words cover one of them, in which
  // case it takes that bullet's place.
  if (!ask.empty() && lower(ask) != "nothing") entries.push_back(ask);

  ThreadInsights out;
  if (!from_me) {
    std::vector<std::string> replies;
    std::unordered_set<std::string> keys;
    for (const std::string& r : reply.replies) {
      const std::string unquoted = without_quotation_pair(tidy(r));
      const std::string trimmed(core::trim(unquoted));
      std::string key = reply_key(trimmed);
      // A reply whose key was seen before is skipped, so the first wording wins.
      if (key.empty() || !keys.insert(std::move(key)).second) continue;
      replies.push_back(trimmed);
    }
    // Suggestions are a choice, so a single one left after removing duplicates is not shown at
    // all. Two or three are kept, and more are cut to three.
    if (replies.size() >= 2) {
      if (replies.size() > 3) replies.resize(3);
      out.replies = std::move(replies);
    }
  }
  out.bullets = without_near_duplicates(std::move(entries));
  // Cut only after near duplicates are gone, so that a repeated bullet doesn't use up a place: of
  // A, A again, B and the ask, all of A, B and the ask remain.
  if (out.bullets.size() > 3) out.bullets.resize(3);
  out.oneLine = tidy(reply.oneLine);
  return out;
}

asio::awaitable<std::expected<ThreadInsights, AiError>> write_thread_insights(AiEngine engine, PromptThread thread,
                                                                              std::string writer) {
  // The thread is only read here, not moved, because clean_thread_insights needs it after the
  // reply to see who wrote the newest message.
  JobTexts texts = thread_insights_texts(engine, thread, writer);
  Value schema = thread_insights_schema();
  ReplyReader<InsightsReply> reader = [](std::string_view reply) -> std::optional<InsightsReply> {
    auto v = extract_json_object(reply);
    if (!v) return std::nullopt;
    return parse_thread_insights(*v);
  };
  std::string name = "thread_insights";
  auto answer = co_await structured_request<InsightsReply>(engine, std::move(texts.system), std::move(texts.user),
                                                           std::move(name), std::move(schema), std::move(reader));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return clean_thread_insights(std::move(*answer), thread);
}

asio::awaitable<std::optional<std::expected<ThreadInsights, AiError>>> GenerationTask::join() const {
  co_await handle.join();
  // This tests the shared pointer. The slot it points to can be empty too, when the job ended
  // without storing an outcome, and the copy returned below is then nullopt as well. The slot is
  // copied, not moved, so the outcome stays there for a later call.
  if (!result) co_return std::nullopt;
  co_return *result;
}

GenerationTask spawn_generation_task(asio::any_io_executor executor, AiEngine engine, PromptThread thread,
                                     std::string writer) {
  GenerationTask task;
  task.result = std::make_shared<std::optional<std::expected<ThreadInsights, AiError>>>();
  // Held by both the task and the job, so the slot stays alive whichever of them ends first.
  auto slot = task.result;
  auto inputs = std::make_shared<std::tuple<AiEngine, PromptThread, std::string>>(std::move(engine), std::move(thread),
                                                                                  std::move(writer));
  // Captures of a coroutine lambda live in the lambda object and not in the coroutine frame, so
  // the callable has to outlive the job. The job moves the engine, thread and writer out of the
  // shared tuple and can therefore run only once.
  task.handle = runtime::spawn(executor, [slot, inputs]() -> asio::awaitable<void> {
    auto& [e, t, w] = *inputs;
    auto outcome = co_await write_thread_insights(std::move(e), std::move(t), std::move(w));
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    // An outcome that arrives after a cancel is thrown away; the slot stays empty and join gives
    // nothing.
    if (is_cancelled(cs)) co_return;
    *slot = std::move(outcome);
  });
  return task;
}

// ---------------------------------------------------------------------------------------
// Streamed reply drafts

std::string draft_first_name(std::string_view writer) {
  std::string_view rest = writer;
  // Takes the first non-empty piece between spaces: "  Ana Ruiz" passes two empty pieces and gives
  // "Ana". A name that is empty or made only of spaces has no such piece and is returned as it is.
  for (;;) {
    const auto space = rest.find(' ');
    const std::string_view piece = rest.substr(0, space);
    if (!piece.empty()) return std::string(piece);
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return std::string(writer);
}

JobTexts reply_draft_texts(const AiEngine& engine, const ReplyDraftRequest& request) {
  const std::string& writer = request.writer;
  // Exactly one closing is wanted. When the signature follows, the model is told to stop at the
  // last sentence, and run_reply_draft also removes a sign-off it writes all the same.
  const std::string sign_off =
      request.signsOff ? "end with a short sign-off and the name " + draft_first_name(writer) + " on its own line"
                       : "end with the last sentence, with no sign-off and no name: " + writer + "'s signature follows";
  JobTexts t;
  t.system = "You write email as " + writer +
             ". Sound like a person: clear, friendly and to the point, with no filler such as \"I hope you're "
             "well\". Use only facts from the request and the conversation. Only when the email needs a detail the "
             "request doesn't give (a time, an amount, a link), write a short placeholder in square brackets, like "
             "[time]; never add one beside a detail that is given, like a weekday. Put the greeting on its own line, "
             "separate paragraphs with a blank line, and " +
             sign_off +
             ". Write plain email text: no headings, bold or tables. When you list several items, put each on its "
             "own line starting with \"- \".";
  t.system += style_guide_text(engine.writing_instructions, writer, "this email");
  // The subject and body arrive in one stream of text, so the subject needs a fixed place at its
  // start to be told apart from the body.
  t.system +=
      "\n\nWrite the subject on the first line as \"Subject: \u2026\", then a blank line, then the email. Nothing "
      "else.";
  if (request.conversation) {
    t.user = "The conversation so far:\n" +
             thread_prompt_text(*request.conversation, engine.context.zone, engine.context.date_style) + "\n\nWrite " +
             writer + "'s reply. What it should say: " + request.instruction;
  } else {
    t.user = "Write this email: " + request.instruction;
  }
  return t;
}

Value local_draft_body(std::string_view system, std::string_view user, std::string_view model) {
  return jv::object({{"model", jv::text(model)},
                     {"messages", jv::array({jv::object({{"role", jv::text("system")}, {"content", jv::text(system)}}),
                                             jv::object({{"role", jv::text("user")}, {"content", jv::text(user)}})})},
                     {"stream", jv::boolean(true)},
                     {"temperature", jv::number(0.5)}});
}

namespace {

std::optional<std::string_view> data_payload(std::string_view line) {
  if (!line.starts_with("data:")) return std::nullopt;
  // White space after the colon is optional in server-sent events, so "data:{}" and "data: {}"
  // give the same payload. Other lines, such as "event:" lines and the blank ones between events,
  // have none.
  return core::trim(line.substr(5));
}

StreamStep error_step(AiError e) { return StreamStep{StreamStep::Kind::error, {}, std::move(e)}; }

AiError stream_provider_error(CloudProvider p, ProviderErrorKind kind, std::string detail = {}) {
  return AiError::from_provider(ProviderError{std::nullopt, kind, std::move(detail), p});
}

AiError refusal(CloudProvider p) { return AiError::unreadable(reply_declined_message(p)); }

StreamStep anthropic_line(const Value& v, CloudProvider p) {
  const std::string* type = jv::get_text(v, "type");
  if (!type) return {};
  if (*type == "content_block_delta") {
    const Value* delta = jv::get(v, "delta");
    if (!jv::is(delta, Kind::object)) return {};
    const std::string* dtype = jv::get_text(*delta, "type");
    const std::string* text = jv::get_text(*delta, "text");
    // Only text deltas reach the draft. A delta of another type is passed over even if it has
    // text.
    if (dtype && *dtype == "text_delta" && text) return StreamStep{StreamStep::Kind::piece, *text, std::nullopt};
    return {};
  }
  if (*type == "message_delta") {
    const Value* delta = jv::get(v, "delta");
    const std::string* stop = delta ? jv::get_text(*delta, "stop_reason") : nullptr;
    // A refusal comes as the stop reason near the end of the stream, when text may already have
    // been shown. It is turned into an error so the job doesn't end as a finished draft.
    if (stop && *stop == "refusal") return error_step(refusal(p));
    return {};
  }
  if (*type == "error") {
    const Value* error = jv::get(v, "error");
    const std::string* etype = error ? jv::get_text(*error, "type") : nullptr;
    const std::string* message = error ? jv::get_text(*error, "message") : nullptr;
    const std::string kind = etype ? *etype : std::string();
    if (kind == "authentication_error" || kind == "permission_error")
      return error_step(stream_provider_error(p, ProviderErrorKind::key_rejected));
    if (kind == "rate_limit_error") return error_step(stream_provider_error(p, ProviderErrorKind::rate_limited));
    // The error doesn't carry the model's name in a field of its own, so "?" stands in its place,
    // as ProviderError allows.
    if (kind == "not_found_error") return error_step(stream_provider_error(p, ProviderErrorKind::no_such_model, "?"));
    if (kind == "invalid_request_error")
      return error_step(
          stream_provider_error(p, ProviderErrorKind::refused, first_chars(message ? *message : std::string(), 300)));
    // Any other type, and an error without one, counts as the provider not answering. An
    // overloaded server ends up here.
    return error_step(stream_provider_error(p, ProviderErrorKind::not_answering));
  }
  return {};
}

StreamStep openai_line(const Value& v, CloudProvider p) {
  const Value* choices = jv::get(v, "choices");
  // A chunk with no choices is normal, for example one that only reports token usage, and is
  // passed over.
  if (!jv::is(choices, Kind::array) || choices->items.empty()) return {};
  const Value& c = choices->items.front();
  const Value* delta = c.kind == Kind::object ? jv::get(c, "delta") : nullptr;
  const std::string* finish = c.kind == Kind::object ? jv::get_text(c, "finish_reason") : nullptr;
  if (c.kind == Kind::object) {
    if (jv::is(delta, Kind::object)) {
      // Both signs of a refusal are looked at before the content, so text in the same chunk is not
      // added to the draft. An empty "refusal" string is not a refusal.
      const std::string* refused = jv::get_text(*delta, "refusal");
      if (refused && !refused->empty()) return error_step(refusal(p));
    }
    if (finish && *finish == "content_filter") return error_step(refusal(p));
  }
  std::string piece;
  if (jv::is(delta, Kind::object)) {
    if (const Value* content = jv::get(*delta, "content")) {
      if (content->kind == Kind::string) {
        piece = content->string;
      } else if (content->kind == Kind::array) {
        // Content may also be a list of parts. Those marked "text" or without a type are joined in
        // order, and others, such as a model's reasoning, are left out.
        for (const Value& part : content->items) {
          if (part.kind != Kind::object) continue;
          const Value* type = jv::get(part, "type");
          if (type && type->kind == Kind::string && type->string != "text") continue;
          if (const std::string* text = jv::get_text(part, "text")) piece += *text;
        }
      }
    }
  }
  if (!piece.empty()) return StreamStep{StreamStep::Kind::piece, std::move(piece), std::nullopt};
  // These finish reasons mean the provider broke off. Ordinary ones such as "stop" and "length"
  // are not errors here, and reading goes on to the "[DONE]" line.
  if (finish && (*finish == "insufficient_system_resource" || *finish == "aborted" || *finish == "error"))
    return error_step(stream_provider_error(p, ProviderErrorKind::not_answering));
  return {};
}

}  // namespace

StreamStep parse_stream_chunk(std::string_view line, CloudProvider provider) {
  const auto payload = data_payload(line);
  if (!payload) return {};
  // Checked before parsing because "[DONE]" isn't valid JSON: it would be skipped below like any
  // unreadable line and the stream wouldn't be stopped. Anthropic's stream has no such line.
  if (provider != CloudProvider::anthropic && *payload == "[DONE]") return StreamStep{StreamStep::Kind::stop, {}, {}};
  auto v = core::json::parse(*payload);
  // A line that can't be read is skipped, so one bad chunk doesn't cost the user the draft.
  if (!v || v->kind != Kind::object) return {};
  return provider == CloudProvider::anthropic ? anthropic_line(*v, provider) : openai_line(*v, provider);
}

StreamStep on_local_stream_chunk(std::string_view line, bool has_text) {
  const auto payload = data_payload(line);
  if (!payload) return {};
  if (*payload == "[DONE]") return StreamStep{StreamStep::Kind::stop, {}, {}};
  auto v = core::json::parse(*payload);
  if (!v || v->kind != Kind::object) return {};
  const Value* choices = jv::get(*v, "choices");
  if (!jv::is(choices, Kind::array) || choices->items.empty()) return {};
  const Value& c = choices->items.front();
  const Value* delta = jv::get(c, "delta");
  // A chunk without a delta object never stops the stream, even when it names a finish reason;
  // that test comes only after an empty content string.
  if (!jv::is(delta, Kind::object)) return {};
  const std::string* content = jv::get_text(*delta, "content");
  if (!content) return {};
  if (!content->empty()) return StreamStep{StreamStep::Kind::piece, *content, std::nullopt};
  // Many servers open with an empty chunk: it ends the stream only once text has come, or
  // when the chunk says the reply is finished.
  if (has_text || jv::get_text(c, "finish_reason")) return StreamStep{StreamStep::Kind::stop, {}, {}};
  return {};
}

asio::awaitable<void> run_reply_draft(std::string request_id, AiEngine engine, ReplyDraftRequest request,
                                      DraftEventSink sink, DraftJobEnd on_end) {
  // The end step runs exactly once however the job ends: by itself, on an error, or when a
  // cancel destroys it at a wait.
  struct EndGuard {
    DraftJobEnd fn;
    ~EndGuard() {
      if (fn) fn();
    }
  } guard{std::move(on_end)};
  // Looked at again after each wait. A cancelled job returns without a last event, so the sink
  // hears nothing more and only the end step marks its end.
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;

  const JobTexts texts = reply_draft_texts(engine, request);
  WrittenDraft draft;
  // The writer's signature follows the draft: a sign-off the model wrote anyway would be a
  // second one above it.
  auto written = [signs_off = request.signsOff](WrittenDraft& d) {
    WrittenEmail w = d.email();
    if (!signs_off) w.body = without_sign_off(std::move(w.body));
    return w;
  };
  bool has_text = false;
  bool too_long = false;
  std::optional<AiError> slot;

  auto add_piece = [&](std::string_view piece) -> LineStep {
    if (is_cancelled(cs)) return LineStep::stop;
    // Tested before appending, so the draft never grows past max_draft_bytes. With a limit of 100
    // and 95 bytes held, a piece of 5 is taken and one of 6 stops the stream. The flag is needed
    // because the transport can't tell this stop from a normal end.
    if (draft.text().size() + piece.size() > max_draft_bytes) {
      too_long = true;
      return LineStep::stop;
    }
    draft.append(piece);
    has_text = has_text || !piece.empty();
    // Each event carries the whole subject and body so far, not just the new piece. The email is
    // worked out afresh because a later piece can change how earlier text is read, for instance
    // when it completes a sign-off.
    WrittenEmail w = written(draft);
    sink(DraftEvent{request_id, std::move(w.subject), std::move(w.body), false, std::nullopt});
    return LineStep::proceed;
  };

  std::expected<void, AiError> outcome;
  if (const LocalEngine* local = engine.local()) {
    const LocalServerClient& client = local->client;
    std::string model = client.model;
    // With no model chosen, the server is asked for one first. If that fails, the outcome already
    // holds the error and the request below is skipped.
    if (model.empty()) {
      auto listed = co_await local_list_models_or_explain(client);
      if (is_cancelled(cs)) co_return;
      if (!listed)
        outcome = std::unexpected(std::move(listed.error()));
      else
        model = std::move(*listed);
    }
    if (outcome) {
      HttpRequest http;
      http.url = join_url_path(client.address, "chat/completions");
      http.body = jv::sorted_text(local_draft_body(texts.system, texts.user, model));
      http.timeout = std::chrono::seconds(180);
      http.method = "POST";
      http.loopback = true;
      LineHandler handler = [&](std::string_view line) -> LineStep {
        StreamStep step = on_local_stream_chunk(line, has_text);
        if (step.kind == StreamStep::Kind::stop) return LineStep::stop;
        if (step.kind == StreamStep::Kind::piece) return add_piece(step.piece);
        return LineStep::proceed;
      };
      auto got = co_await client.transport->send_lines(std::move(http), std::move(handler));
      if (is_cancelled(cs)) co_return;
      // The order matters: without a response there is no status to read, and a bad status
      // explains more than the draft's length does.
      if (!got) {
        outcome = std::unexpected(local_transport_error(client, got.error()));
      } else if (got->status < 200 || got->status > 299) {
        // The body is passed as empty because its lines went to the handler. Reading the error
        // below relies on check_local_reply_status failing for each status outside 200 to 299.
        auto judged = check_local_reply_status(got->status, std::string());
        outcome = std::unexpected(std::move(judged.error()));
      } else if (too_long) {
        outcome = std::unexpected(AiError::message(std::string(draft_too_long_message)));
      }
    }
  } else {
    // An engine that isn't local has to be a cloud one, as the pointer is used without a test.
    const CloudEngine& cloud = *engine.cloud();
    const CloudClient& client = cloud.client;
    const CloudProvider p = client.provider;
    // Counted once per draft and before the loop, so a second try without the fallback isn't
    // counted again.
    engine.count_use();
    LineHandler handler = [&](std::string_view line) -> LineStep {
      StreamStep step = parse_stream_chunk(line, p);
      switch (step.kind) {
        case StreamStep::Kind::pass: return LineStep::proceed;
        case StreamStep::Kind::stop: return LineStep::stop;
        case StreamStep::Kind::piece: return add_piece(step.piece);
        // The handler can only answer proceed or stop, so the error is kept in the slot and read
        // once the request has ended.
        case StreamStep::Kind::error: slot = std::move(step.error); return LineStep::stop;
      }
      return LineStep::proceed;
    };
    bool fallback = p == CloudProvider::anthropic && cloud.model.starts_with("claude-opus-5");
    // Runs at most twice. The only way round again is a refusal that mentions the fallback, which
    // clears the flag first, so the second request has neither the fallback body nor its headers
    // and can't come back here.
    for (;;) {
      std::optional<Value> body;
      std::string path;
      if (p == CloudProvider::anthropic) {
        path = "v1/messages";
        body = anthropic_messages_body(texts.system, texts.user, ResponseFormat::text(), cloud.model, true, fallback);
      } else {
        path = openai_base_path(p, "chat/completions");
        body = openai_chat_body(p, texts.system, texts.user, ResponseFormat::text(), cloud.model, true);
      }
      const std::vector<Header> headers = provider_headers(p, fallback);
      auto http = build_provider_request(client, path, "POST", "", headers, body);
      if (!http) {
        outcome = std::unexpected(std::move(http.error()));
        break;
      }
      // The handler is copied, not moved, because a second round needs it again.
      auto got = co_await client.transport->send_lines(std::move(*http), handler);
      if (is_cancelled(cs)) co_return;
      if (!got) {
        outcome = std::unexpected(stream_provider_error(p, ProviderErrorKind::unreachable));
        break;
      }
      if (auto judged = provider_error_from_response(p, *got, cloud.model); !judged) {
        ProviderError e = std::move(judged.error());
        // The provider's words can quote the key, so it is replaced before the detail becomes a
        // sentence for the user. A key under 4 characters is left alone, since so short a text
        // would also match inside ordinary words.
        if (client.key.size() >= 4) e.detail = core::replace_all(e.detail, client.key, "[key]");
        AiError error = AiError::from_provider(std::move(e));
        if (fallback && refusal_mentions_fallback(error)) {
          fallback = false;
          continue;
        }
        outcome = std::unexpected(std::move(error));
        break;
      }
      // Reached only with an accepted status. An error reported inside the stream comes before the
      // length limit, and with neither the outcome stays a success.
      if (slot)
        outcome = std::unexpected(std::move(*slot));
      else if (too_long)
        outcome = std::unexpected(AiError::message(std::string(draft_too_long_message)));
      break;
    }
    // Only cloud outcomes are reported to the engine, and what it returns replaces the outcome. A
    // cancelled job has returned before this and isn't reported.
    outcome = engine.report_outcome(std::move(outcome));
  }

  if (is_cancelled(cs)) co_return;
  // The last event has its final flag set in both cases. A success repeats the full draft; a
  // failure sends an empty subject and body with the sentence for the user.
  if (outcome) {
    WrittenEmail w = written(draft);
    sink(DraftEvent{request_id, std::move(w.subject), std::move(w.body), true, std::nullopt});
  } else {
    sink(DraftEvent{request_id, {}, {}, true, outcome.error().user_message()});
  }
}

// ---------------------------------------------------------------------------------------
// Questions and the morning brief

std::string ask_system_prompt(std::string_view language) {
  return "You answer questions about the user's own email using only the numbered emails given. Cite every claim "
         "with the email numbers in square brackets, like [2]. If the emails don't contain the answer, set answered "
         "to false and say plainly that you couldn't find it. Never guess. Write plain text, no Markdown." +
         language_instruction("the answer", language);
}

std::string ask_prompt_text(std::string_view question, const std::vector<AskEmail>& emails,
                            const date::time_zone* zone, DateStyle style) {
  std::string out = "Emails:\n";
  for (std::size_t i = 0; i < emails.size(); ++i) {
    const AskEmail& e = emails[i];
    if (i) out += "\n\n";
    // The number comes from the email itself and not from its place in the list, since the model's
    // citations are later matched against that same number.
    out += "[" + std::to_string(e.number) + "] " + e.subject + " \u2014 from " + e.sender + ", " +
           short_date_text(e.date, zone, style) + "\n" + e.text;
  }
  out += "\n\nQuestion: ";
  out += question;
  return out;
}

Value ask_answer_schema() {
  return jv::object(
      {{"type", jv::text("object")},
       {"additionalProperties", jv::boolean(false)},
       {"required", jv::array({jv::text("answered"), jv::text("answer"), jv::text("sources")})},
       {"properties",
        jv::object({{"answered", jv::object({{"type", jv::text("boolean")}})},
                    {"answer", described_string(
                                   "The answer with [n] citations, or a plain statement that the emails don't say")},
                    {"sources", jv::object({{"type", jv::text("array")},
                                            {"items", jv::object({{"type", jv::text("integer")}})},
                                            {"description", jv::text("Numbers of the emails the answer relies on")}})}})}});
}

std::optional<CitedAnswer> parse_ask_answer(const Value& value) {
  if (value.kind != Kind::object) return std::nullopt;
  CitedAnswer out;
  // A missing or null field keeps the default of CitedAnswer, while a field of the wrong type
  // rejects the whole answer.
  if (const Value* a = jv::get(value, "answered"); a && a->kind != Kind::null) {
    if (a->kind != Kind::boolean) return std::nullopt;
    out.answered = a->boolean;
  }
  if (const Value* s = jv::get(value, "sources"); s && s->kind != Kind::null) {
    if (s->kind != Kind::array) return std::nullopt;
    for (const Value& e : s->items) {
      // One source that isn't a whole number of zero or more makes the answer unreadable: [1, 2]
      // passes, while [1, -2] and [1.5] don't.
      if (e.kind != Kind::unsigned_integer) return std::nullopt;
      out.sources.push_back(e.unsigned_integer);
    }
  }
  if (const Value* t = jv::get(value, "answer"); t && t->kind != Kind::null) {
    if (t->kind != Kind::string) return std::nullopt;
    out.answer = t->string;
  }
  return out;
}

asio::awaitable<std::expected<CitedAnswer, AiError>> run_ask(AiEngine engine, std::string question,
                                                             std::vector<AskEmail> emails) {
  std::string system = ask_system_prompt(engine.context.language);
  std::string user = ask_prompt_text(question, emails, engine.context.zone, engine.context.date_style);
  Value schema = ask_answer_schema();
  ReplyReader<CitedAnswer> reader = [](std::string_view reply) -> std::optional<CitedAnswer> {
    auto v = extract_json_object(reply);
    if (!v) return std::nullopt;
    return parse_ask_answer(*v);
  };
  std::string name = "answer";
  auto answer = co_await structured_request<CitedAnswer>(engine, std::move(system), std::move(user), std::move(name),
                                                         std::move(schema), std::move(reader));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  std::vector<std::uint64_t> numbers;
  numbers.reserve(emails.size());
  // The numbers of the emails really given go along, so the model's sources can be held against
  // them.
  for (const AskEmail& e : emails) numbers.push_back(e.number);
  co_return read_cited_answer(answer->answered, std::move(answer->answer), answer->sources, numbers);
}

namespace {

// A citation "[n]" or "[n, m, ...]" at `pos` (which holds "["): the byte just past its "]"
// and its numbers as written, or nothing. Never reads past the first character that can't
// belong to a citation, so a scan over a whole text stays linear.
std::optional<std::size_t> citation_at(std::string_view text, std::size_t pos, std::vector<std::string_view>* pieces) {
  // For "[2, 3]" at 0 this returns 6 with the pieces "2" and "3". "[2,]", "[ 2]" and an unclosed
  // "[2" give nothing. The pieces are views into the text, and some may already have been added
  // when nothing is returned, so a caller has to ignore them in that case.
  std::size_t i = pos + 1;
  auto digits = [&]() {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return text.substr(start, i - start);
  };
  auto blanks = [&]() {
    while (i < text.size()) {
      // Decodes on a copy of the position, so a character that isn't white space is left for the
      // caller to look at.
      std::size_t next = i;
      if (!core::is_white_space(core::decode_utf8(text, next))) break;
      i = next;
    }
  };
  std::string_view first = digits();
  if (first.empty()) return std::nullopt;
  if (pieces) pieces->push_back(first);
  for (;;) {
    blanks();
    if (i >= text.size()) return std::nullopt;
    if (text[i] == ']') return i + 1;
    if (text[i] != ',') return std::nullopt;
    ++i;
    blanks();
    std::string_view more = digits();
    if (more.empty()) return std::nullopt;
    if (pieces) pieces->push_back(more);
  }
}

std::optional<std::uint64_t> read_number(std::string_view digits) {
  std::uint64_t n = 0;
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    const auto d = static_cast<unsigned>(c - '0');
    // The test n * 10 + d <= UINT64_MAX, rearranged so that it can't overflow itself. At n =
    // 1844674407370955161 the digit 5 still fits and gives the largest value; for the digit 6 the
    // bound drops to 1844674407370955160 and the number is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

bool is_line_break(char32_t c) {
  // "\r\n" counts as two breaks with an empty line between them, which brief_lines_from_answer
  // drops.
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string remove_citations(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t blank_start = 0;  // where the run of white space at the end of `out` begins
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == '[') {
      if (auto end = citation_at(text, pos, nullptr)) {
        // Cutting back to blank_start also removes the space before the citation, so "Paid [2]."
        // becomes "Paid." and "Paid [1] [2]" becomes "Paid". White space after a citation stays.
        out.resize(blank_start);
        pos = *end;
        continue;
      }
    }
    std::size_t next = pos;
    const char32_t c = core::decode_utf8(text, next);
    out.append(text.substr(pos, next - pos));
    if (!core::is_white_space(c)) blank_start = out.size();
    pos = next;
  }
  return out;
}

std::vector<BriefLine> brief_lines_from_answer(const CitedAnswer& answer, const std::vector<AskEmail>& emails) {
  std::vector<BriefLine> out;
  // When the model says it found no answer, its text is an explanation and not a brief, so no
  // lines are made.
  if (!answer.answered) return out;
  std::map<std::uint64_t, std::string> ids;
  // emplace keeps the first id if two emails share a number.
  for (const AskEmail& e : emails) ids.emplace(e.number, e.id);

  std::vector<std::string_view> lines;
  const std::string_view text = answer.answer;
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t here = pos;
    if (is_line_break(core::decode_utf8(text, pos))) {
      lines.push_back(text.substr(start, here - start));
      start = pos;
    }
  }
  // The text after the last break has no break of its own to add it.
  lines.push_back(text.substr(start));

  for (std::string_view line : lines) {
    if (out.size() >= max_brief_lines) break;
    BriefLine kept;
    // Going byte by byte is enough, because in UTF-8 the byte of "[" never occurs inside a longer
    // character.
    for (std::size_t pos = 0; pos < line.size(); ++pos) {
      if (line[pos] != '[') continue;
      std::vector<std::string_view> pieces;
      auto end = citation_at(line, pos, &pieces);
      if (!end) continue;
      for (std::string_view piece : pieces) {
        const auto n = read_number(piece);
        // A number too large to read, or one that belongs to no email given, is skipped while the
        // rest of the citation still counts. An id is added once per line, in the order first
        // cited.
        if (!n) continue;
        const auto it = ids.find(*n);
        if (it != ids.end() &&
            std::find(kept.threadIDs.begin(), kept.threadIDs.end(), it->second) == kept.threadIDs.end())
          kept.threadIDs.push_back(it->second);
      }
      // The loop adds one, so this goes on at the byte just after the "]".
      pos = *end - 1;
    }
    // Done after the ids are collected, since it removes the citations. Bold marks go before the
    // list marker so that a marker inside them comes to the start: "**1. Pay** [2]" becomes "**1.
    // Pay**", then "1. Pay", then "Pay".
    std::string cleaned = remove_citations(line);
    cleaned = core::replace_all(cleaned, "**", "");
    cleaned = core::replace_all(cleaned, "__", "");
    cleaned = std::string(core::trim(without_list_marker(std::string(core::trim(cleaned)))));
    // A line that cites none of the given emails is dropped, so each line kept leads back to at
    // least one. Dropped lines don't count towards max_brief_lines.
    if (kept.threadIDs.empty() || cleaned.empty()) continue;
    kept.text = std::move(cleaned);
    out.push_back(std::move(kept));
  }
  return out;
}

std::vector<AskEmail> select_upcoming_items(const std::vector<BriefItem>& items, core::Instant now,
                                            const date::time_zone* zone) {
  if (!zone) zone = core::utc_zone();
  const auto local = core::instant_to_local(zone, now);
  // Goes back one calendar day instead of 24 hours, so a clock change can't move the limit off
  // midnight. At 09:00 on 1 March of a common year the result is 28 February, 00:00 local time.
  const date::year_month_day yesterday{
      date::sys_days{date::year{local.year} / date::month{local.month} / date::day{local.day}} - date::days{1}};
  const auto since = core::local_to_instant(
      zone, core::LocalDateTime{static_cast<int>(yesterday.year()), static_cast<unsigned>(yesterday.month()),
                                static_cast<unsigned>(yesterday.day()), 0, 0, 0});
  // If that midnight can't be turned into an instant, the limit is now, and only items dated from
  // now on pass.
  const core::Instant since_at = since ? *since : now;

  struct Taken {
    // Points into the caller's list, which isn't changed while this function runs, so items
    // needn't be copied for sorting.
    const BriefItem* item;
    std::int64_t score;
  };
  std::vector<Taken> taken;
  std::unordered_set<std::string> seen;
  for (const BriefItem& item : items) {
    // The id is noted before the other tests, so a later item with the same id is skipped even
    // when the first one is then left out.
    if (!seen.insert(item.id).second) continue;
    if (item.date < since_at) continue;
    if (std::any_of(item.excluded.begin(), item.excluded.end(), [](bool b) { return b; })) continue;
    // The signals add up and a total of zero or less drops the item. A base score of 0 with the
    // strong flag and a primary item of kind 1 gives 4; a base score of -1 with only the weak flag
    // gives 0 and is left out.
    std::int64_t score = item.baseScore;
    if (item.strong) score += 3;
    if (item.weak) score += 1;
    if (item.kind == 1 && item.category == "primary") score += 1;
    if (score > 0) taken.push_back({&item, score});
  }
  // Highest score first, then newest first. The sort is stable, so items equal in both stay in the
  // order they came and the choice doesn't change between runs.
  std::stable_sort(taken.begin(), taken.end(), [](const Taken& a, const Taken& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.item->date > b.item->date;
  });
  std::vector<AskEmail> out;
  for (const Taken& t : taken) {
    if (out.size() >= max_brief_emails) break;
    const BriefItem& i = *t.item;
    // The size is read before the push, so the numbers run 1, 2, 3 in sorted order. These are the
    // numbers the model cites and brief_lines_from_answer maps back to ids. An item's insight is
    // used as its text when there is one, otherwise the snippet.
    out.push_back(AskEmail{i.id, i.subject, i.sender, i.insight ? *i.insight : i.snippet, out.size() + 1, i.date});
  }
  return out;
}

}  // namespace qm::intel::ai
