#pragma once
// `--ca FILE`, shared by the commands that reach a server: trust that authority (a test peer's)
// instead of the system's.

#include <optional>
#include <span>
#include <string>

#include "runtime/tls.hpp"

namespace qm::dev {

// Sets `tls` to a context trusting FILE when `--ca FILE` is given and leaves it alone otherwise;
// prints why and returns false when FILE can't be used.
bool read_ca_option(std::span<const std::string> args, std::optional<runtime::TlsContext>& tls);

}  // namespace qm::dev
