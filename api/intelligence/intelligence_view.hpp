#pragma once
// The intelligence view (what intelligence.status and the cloud commands answer) and the probe
// of the model server on this computer.

#include <memory>

#include "api/intel/intel.hpp"
#include "records/app_views.hpp"
#include "runtime/asio.hpp"

namespace qm::api {

// How long an unforced probe trusts the last one.
inline constexpr std::chrono::seconds probe_interval{60};

// The local settings, the cloud section with its key flags and last problem, whether the model
// server is usable, the writer of each feature now and the two known model servers. Takes the
// settings lock once per engine question and once for the copy (not one snapshot).
records::IntelligenceStatusView build_intelligence_view(Intel& intel);

// Asks the configured model server for its models (unless the engine is off, or not forced and
// the last probe is under 60 seconds old) and records whether it listed one. The result is
// dropped when the address or the engine changed meanwhile; intelligenceChanged when the
// answer changed, and the runner is woken when the server starts answering. Never fails.
asio::awaitable<void> probe_local_server(const std::shared_ptr<Intel>& intel, bool force);

}  // namespace qm::api
