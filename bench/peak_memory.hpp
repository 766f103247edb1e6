#pragma once
// How much resident memory one call takes at its peak, for the benchmarks that must stay
// linear in memory as well as in time: freed memory is handed back first, the process's
// peak is reset (/proc/self/clear_refs, "5"), and the peak after the call is compared with
// the resident size before it. Zero where the kernel doesn't offer the reset.

#include <malloc.h>

#include <fstream>
#include <string>
#include <string_view>

namespace qm::bench {

// A "VmRSS:"-style line of /proc/self/status in KiB; -1 when absent.
inline long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return -1;
}

// The peak growth of resident memory while `call` runs, in MiB.
template <class F>
double peak_growth_mib(F&& call) {
  malloc_trim(0);
  {
    std::ofstream reset("/proc/self/clear_refs");
    if (!(reset << "5" << std::flush)) return 0;
  }
  const long before = status_kib("VmRSS:");
  call();
  const long peak = status_kib("VmHWM:");
  if (before < 0 || peak < before) return 0;
  return static_cast<double>(peak - before) / 1024.0;
}

}  // namespace qm::bench
