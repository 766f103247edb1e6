/*
 * Turns the intelligence settings and the morning brief into JSON text and back, without touching
 * the disk itself. Reading the settings takes two steps: read_intel_prefs parses the whole text
 * strictly but keeps "ai" as a raw value, which read_ai_settings then interprets leniently.
 * Writing goes the other way in one pass, from an IntelligenceFile to indented text.
 */
#include "records/settings_intelligence.hpp"

namespace qm::api::records {

namespace json = core::json;

IntelligenceSettings default_model_server_settings() {
  IntelligenceSettings out;
  out.engine = IntelligenceEngine::localServer;
  out.serverAddress = std::string(default_model_server_address);
  out.writesSummaries = true;
  out.suggestsReplies = true;
  return out;
}

IntelligenceSettings read_ai_settings(const std::optional<Value>& ai) {
  // Starting from the defaults means an absent or mistyped member simply keeps its default.
  IntelligenceSettings out = default_model_server_settings();
  if (!ai || ai->kind != json::Kind::object) return out;
  // keys and items run in parallel: keys[m] names items[m].
  for (std::size_t m = 0; m < ai->items.size(); ++m) {
    const std::string& key = ai->keys[m];
    const Value& v = ai->items[m];
    const bool text = v.kind == json::Kind::string;
    const bool flag = v.kind == json::Kind::boolean;
    // Unlike the members below, a mistyped engine is not skipped: "off" gives off, while "Off", 3
    // or null all give localServer.
    if (key == "engine")
      out.engine = text && v.string == "off" ? IntelligenceEngine::off : IntelligenceEngine::localServer;
    else if (key == "serverAddress" && text)
      out.serverAddress = v.string;
    else if (key == "model" && text)
      out.model = v.string;
    else if (key == "writingInstructions" && text)
      out.writingInstructions = v.string;
    else if (key == "writesSummaries" && flag)
      out.writesSummaries = v.boolean;
    else if (key == "suggestsReplies" && flag)
      out.suggestsReplies = v.boolean;
  }
  return out;
}

Parsed<IntelPrefs> read_intel_prefs(std::string_view text) { return parse_all_or_nothing(text, IntelPrefs{}); }

std::string write_intelligence_file(const IntelligenceFile& file) {
  json::Writer w;
  w.begin_object();
  // "ai" lists its members in byte order of the keys, as a JSON object built from the
  // settings would.
  w.key("ai");
  w.begin_object();
  w.key("engine");
  w.string(file.ai.engine == IntelligenceEngine::off ? "off" : "localServer");
  w.key("model");
  w.string(file.ai.model);
  w.key("serverAddress");
  w.string(file.ai.serverAddress);
  w.key("suggestsReplies");
  w.boolean(file.ai.suggestsReplies);
  w.key("writesSummaries");
  w.boolean(file.ai.writesSummaries);
  // Follows "writesSummaries" because 'e' sorts before 'i' after "writ"; a new key must be slotted
  // in by the same rule.
  w.key("writingInstructions");
  w.string(file.ai.writingInstructions);
  w.end_object();
  w.key("cloud");
  if (file.cloud.kind == json::Kind::object)
    json::write_tree(w, argument_value(file.cloud));
  else
    w.begin_object(), w.end_object();
  w.key("tally");
  json::write_value(w, file.tally);
  w.key("morningBrief");
  json::write_value(w, file.morningBrief);
  w.key("briefPosted");
  json::write_value(w, file.briefPosted);
  w.end_object();
  return indent(w.text());
}

Parsed<BriefSummary> read_brief_summary(std::string_view text) { return parse_all_or_nothing(text, BriefSummary{}); }

std::string write_brief_summary(const BriefSummary& brief) { return write_ordered(brief); }

// Both comparisons are exact: a brief with no language counts for "en" but not for "en-US" or
// "de".
bool brief_still_counts(const BriefSummary& brief, std::string_view today, std::string_view language) {
  return brief.day == today && brief.language.value_or("en") == language;
}

}  // namespace qm::api::records
