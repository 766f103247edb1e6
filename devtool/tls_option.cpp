/*
 * Turns the --ca option into a TLS client context; an empty value counts as not given, and a
 * failure leaves the caller's context unchanged.
 */
#include "devtool/tls_option.hpp"

#include <iostream>

#include "devtool/registry.hpp"

namespace qm::dev {

bool read_ca_option(std::span<const std::string> args, std::optional<runtime::TlsContext>& tls) {
  const std::string ca = option(args, "--ca");
  if (ca.empty()) return true;
  auto ctx = runtime::make_tls_client_context(ca);
  if (!ctx) {
    std::cerr << "qm-dev: " << ctx.error() << "\n";
    return false;
  }
  tls = *ctx;
  return true;
}

}  // namespace qm::dev
