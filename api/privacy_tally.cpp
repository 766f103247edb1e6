#include "api/privacy_tally.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/time.hpp"

namespace qm::api {

std::string privacy_message_key(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(hash));
  return buffer;
}

namespace {

// Six days before `today`, or `today` when that date can't be formed.
CalendarDate cut_off(CalendarDate today) {
  const auto days = core::days_from_civil(today.year, today.month, today.day) - 6;
  const auto at = core::instant_from_seconds(days * 86400);
  if (!at) return today;
  const auto utc = core::instant_to_local(core::utc_zone(), *at);
  return CalendarDate{utc.year, utc.month, utc.day};
}

}  // namespace

bool replace_file(const std::filesystem::path& path, std::string_view text) {
  const auto folder = path.parent_path();
  std::string temp_name = "." + path.filename().string() + ".XXXXXX";
  std::string temp = (folder / temp_name).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  bool ok = true;
  for (std::string_view rest = text; ok && !rest.empty();) {
    const auto n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

void count_message(SettingsSlot<PrivacyTally>& slot, std::string_view message_key, const MessagePrivacyCounts& counts,
                   CalendarDate today) {
  std::lock_guard lock(slot.mu);
  PrivacyTally& tally = slot.record;
  const std::string key = privacy_message_key(message_key);
  const bool already = tally.seen.contains(key);
  std::uint32_t failed = 0;
  if (counts.trackers != 0 || counts.links != 0 || counts.pictures_blocked) {
    if (already) return;
    failed = counts.sender_failed ? 1 : 0;
  } else {
    if (already || !counts.sender_failed) return;
    failed = 1;
  }
  auto add = [](std::uint32_t& sum, std::uint32_t n) {
    sum = n > UINT32_MAX - sum ? UINT32_MAX : sum + n;  // a count is held at its maximum
  };
  TallyCounts& day = tally.days[today];
  add(day.trackers, counts.trackers);
  add(day.links, counts.links);
  add(day.imageMessages, counts.pictures_blocked ? 1 : 0);
  add(day.failedSenders, failed);
  tally.seen[key] = today;

  const CalendarDate oldest = cut_off(today);
  std::erase_if(tally.days, [&](const auto& entry) { return entry.first < oldest; });
  std::erase_if(tally.seen, [&](const auto& entry) { return entry.second < oldest; });

  if (slot.path) (void)replace_file(*slot.path, write_privacy_tally(tally));
}

}  // namespace qm::api
