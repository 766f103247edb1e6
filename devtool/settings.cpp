// qm-dev commands for the settings files: load one as the program does at start (an
// unreadable file is kept beside as "<name>.bad-N") and print what its next save would
// write, or write one atomically from a record given on standard input.
#include <filesystem>
#include <iostream>

#include "records/settings_assistants.hpp"
#include "records/settings_compose.hpp"
#include "records/settings_desktop.hpp"
#include "records/settings_intelligence.hpp"
#include "devtool/registry.hpp"

namespace qm::dev {
namespace {

namespace records = api::records;
namespace fs = std::filesystem;

// The file's text as its writer would write what was read. "intelligence.json" is written
// from the settings its members give (the cloud section as the file held it).
std::string written(const records::ComposePrefs& r) { return records::write_compose_prefs(r); }
std::string written(const records::RemoteImagesPrefs& r) { return records::write_remote_images_prefs(r); }
std::string written(const records::Kept& r) { return records::write_desktop_kept(r); }
std::string written(const records::PrivacyTally& r) { return records::write_privacy_tally(r); }
std::string written(const records::HygienePrefs& r) {
  return r.waitingOnDays ? records::write_hygiene_prefs(records::clamp_waiting_on_days(*r.waitingOnDays)) : "{}";
}
std::string written(const records::AssistantsFile& r) { return records::write_assistants_file(r); }
std::string written(const records::BriefSummary& r) { return records::write_brief_summary(r); }
std::string written(const records::IntelPrefs& r) {
  records::IntelligenceFile file;
  file.ai = records::read_ai_settings(r.ai);
  if (r.cloud && r.cloud->kind == core::json::Kind::object) file.cloud = *r.cloud;
  file.tally = r.tally.value_or(records::CloudTally{});
  file.morningBrief = r.morningBrief.value_or(records::BriefPrefs{});
  file.briefPosted = r.briefPosted;
  return records::write_intelligence_file(file);
}

template <class R>
int load(const fs::path& path, records::Parsed<R> (*parse)(std::string_view)) {
  const auto loaded =
      records::load_settings_file(std::optional<fs::path>(path), R{}, parse, [](const R& r) { return written(r); });
  std::cout << records::outcome_text(loaded.outcome) << "\n";
  if (loaded.kept_as) std::cout << "kept as " << loaded.kept_as->filename().string() << "\n";
  std::cout << written(loaded.record) << "\n";
  return 0;
}

// "assistants.json" as the program takes it at start: read only, all or nothing; a damaged
// file is left as it is (the next write keeps it beside).
int load_assistants(const fs::path& path) {
  records::AssistantsState state;
  const bool present = fs::exists(path);
  records::load_assistants_file(state, path.parent_path());
  if (!present) {
    std::cout << "missing\n";
  } else if (state.keep_before_write) {
    std::cout << "unreadable\nleft as it is until the next write keeps it beside\n";
  } else {
    std::cout << "read\n";
  }
  std::cout << written(state.record) << "\n";
  return 0;
}

template <class R>
int save(const fs::path& path, records::Parsed<R> (*parse)(std::string_view)) {
  const std::string text = read_stdin();
  const auto parsed = parse(text);
  if (parsed.completeness != records::Completeness::whole) {
    std::cout << "the record can't be read whole as " << path.filename().string() << "\n";
    return 1;
  }
  if (auto done = records::replace_file(path, written(parsed.record)); !done) {
    std::cout << "Settings couldn't be saved: " << done.error() << "\n";
    return 1;
  }
  return 0;
}

// Calls `run` with the reader that the file's name selects.
template <class Run>
int with_reader(const fs::path& path, Run&& run) {
  const std::string name = path.filename().string();
  if (name == "compose.json") return run(&records::read_compose_prefs);
  if (name == "reader.json") return run(&records::read_remote_images_prefs);
  if (name == "desktop.json") return run(&records::read_desktop_kept);
  if (name == "privacy.json") return run(&records::read_privacy_tally);
  if (name == "hygiene.json") return run(&records::read_hygiene_prefs);
  if (name == "assistants.json") return run(&records::read_assistants_file);
  if (name == "intelligence.json") return run(&records::read_intel_prefs);
  if (name == "morning-brief.json") return run(&records::read_brief_summary);
  return usage_error("not a settings file: '" + name + "'");
}

int cmd_read(std::span<const std::string> args) {
  if (args.empty()) return usage_error("settings read takes a settings file's path");
  const fs::path path = args[0];
  if (path.filename() == "assistants.json") return load_assistants(path);
  return with_reader(path, [&](auto parse) { return load(path, parse); });
}

int cmd_write(std::span<const std::string> args) {
  if (args.empty()) return usage_error("settings write takes a settings file's path");
  const fs::path path = args[0];
  return with_reader(path, [&](auto parse) { return save(path, parse); });
}

const Register read_command("settings read",
                            "FILE: load a settings file (compose.json, reader.json, desktop.json, privacy.json, "
                            "hygiene.json, assistants.json, intelligence.json, morning-brief.json) as the program "
                            "does; prints how it was taken in, where an unreadable file was kept (what was chosen "
                            "instead is written in its place; a damaged assistants.json is left as it is), and what "
                            "the next save writes",
                            cmd_read);
const Register write_command("settings write",
                             "FILE: replace a settings file atomically with the record read from standard input, "
                             "in the file's own layout",
                             cmd_write);

}  // namespace
}  // namespace qm::dev
