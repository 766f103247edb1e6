// STAND-IN until the assistant server (mcp/) exists: "--mcp" says so and ends with status 1.
// When mcp/ lands, this file goes and its run_mcp_stdio takes the same arguments.
#include <cstdio>

#include "app/shell.hpp"

namespace qm::app {

int run_mcp_stdio(const std::string&, const std::string&, const std::vector<std::string>&) {
  std::fputs("Quillmarch's assistant bridge isn't built yet.\n", stderr);
  return 1;
}

}  // namespace qm::app
