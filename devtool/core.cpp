/*
 * Prints a freshly made id on its own line through one registered command, which ignores its
 * arguments.
 */
#include <iostream>

#include "core/ids.hpp"
#include "devtool/registry.hpp"

namespace qm::dev {
namespace {

int cmd_uuid(std::span<const std::string>) {
  std::cout << core::new_uuid_string() << "\n";
  return 0;
}

const Register uuid{"uuid", "  prints a new record id", cmd_uuid};

}  // namespace
}  // namespace qm::dev
