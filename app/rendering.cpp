/*
 * Looks through a device folder for a render node and, when it finds none, sets the environment
 * variable that has the web engine paint on the processor.
 */
#include "app/rendering.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

namespace qm::app {

namespace {

constexpr const char* cpu_painting_variable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

bool is_render_node_name(const std::string& name) {
  constexpr std::string_view prefix = "renderD";
  // The length test turns away a bare "renderD", which the digit loop would accept because it
  // would have nothing to check.
  if (name.size() <= prefix.size() || !name.starts_with(prefix)) return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

}  // namespace

bool has_render_node(const std::filesystem::path& dri_folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(dri_folder, error);
  if (error) return false;  // no /dev/dri at all: no graphics processor to reach
  for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(error)) {
    if (error) return false;
    if (is_render_node_name(it->path().filename().string())) return true;
  }
  return false;
}

RenderingChoice choose_rendering(const std::filesystem::path& dri_folder) {
  RenderingChoice choice;
  // Reports the missing node even when a value already in the environment decides the painting.
  choice.software_gl = !has_render_node(dri_folder);
  if (choice.software_gl) ::setenv(cpu_painting_variable, "1", /*overwrite=*/0);
  return choice;
}

}  // namespace qm::app
