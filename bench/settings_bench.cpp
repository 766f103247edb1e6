// Settings files: building and saving "reader.json" with 2,000 loaded messages and 500
// trusted senders, and the privacy tally's update per shown message (count, write the whole
// tally compactly, replace "privacy.json" atomically) with a week of 300 messages a day
// already counted. The save includes the fsync of the file and of its folder; the folder is
// a fresh one under $TMPDIR (or /tmp), so the figure depends on that file system. The text
// is timed apart from the save so both costs show.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "records/settings_compose.hpp"
#include "records/settings_desktop.hpp"

namespace {

using namespace qm::api::records;
namespace fs = std::filesystem;

fs::path temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "qm-settings-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

RemoteImagesPrefs big_reader_prefs() {
  RemoteImagesPrefs prefs;
  prefs.remoteImages = RemoteImagesMode::ask;
  for (int i = 0; i < 2000; ++i)
    prefs.remoteContentMessages.push_back("<CAF" + std::to_string(1'000'000 + i * 7919) + ".a1b2c3@mail.example.com>");
  for (int i = 0; i < 500; ++i) prefs.remoteContentSenders.insert("sender" + std::to_string(i) + "@news.example.org");
  return prefs;
}

void BM_ReaderJsonText(benchmark::State& state) {
  const RemoteImagesPrefs prefs = big_reader_prefs();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = write_remote_images_prefs(prefs);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["file_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ReaderJsonText)->Unit(benchmark::kMicrosecond);

void BM_ReaderJsonSave(benchmark::State& state) {
  const RemoteImagesPrefs prefs = big_reader_prefs();
  const fs::path folder = temp_folder();
  for (auto _ : state) {
    if (!replace_file(folder / "reader.json", write_remote_images_prefs(prefs))) state.SkipWithError("save failed");
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_ReaderJsonSave)->Unit(benchmark::kMicrosecond)->UseRealTime();

PrivacyTally week_tally(CalendarDate today) {
  PrivacyTally tally;
  for (int d = 0; d < 7; ++d) {
    const CalendarDate day = *add_days(today, -d);
    tally.days[day] = {120, 40, 80, 3};
    for (int m = 0; m < 300; ++m) tally.seen[tally_message_key("<" + std::to_string(d * 1000 + m) + "@x>")] = day;
  }
  return tally;
}

void BM_PrivacyTallyCountAndText(benchmark::State& state) {
  const CalendarDate today{2025, 3, 7};
  PrivacyTally tally = week_tally(today);
  std::int64_t n = 0;
  for (auto _ : state) {
    count_shown_message(tally, "<new" + std::to_string(n++) + "@x>", {2, 1, true, false}, today);
    benchmark::DoNotOptimize(write_privacy_tally(tally));
  }
}
BENCHMARK(BM_PrivacyTallyCountAndText)->Unit(benchmark::kMicrosecond);

void BM_PrivacyTallyCountAndSave(benchmark::State& state) {
  const CalendarDate today{2025, 3, 7};
  PrivacyTally tally = week_tally(today);
  const fs::path folder = temp_folder();
  std::int64_t n = 0;
  for (auto _ : state) {
    count_shown_message(tally, "<new" + std::to_string(n++) + "@x>", {2, 1, true, false}, today);
    if (!replace_file(folder / "privacy.json", write_privacy_tally(tally))) state.SkipWithError("save failed");
  }
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(folder / "privacy.json"));
  fs::remove_all(folder);
}
BENCHMARK(BM_PrivacyTallyCountAndSave)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
