#pragma once
// The desktop program: process start (`run`), the single-instance application, the main
// window with its webview, the interface served from the shell's own scheme, the command
// bridge, the event channel to the page and the picture scheme.

#include <filesystem>
#include <string>
#include <vector>

namespace qm::app {

// The values fixed at process start and handed to the setup step.
struct StartValues {
  std::filesystem::path temp_folder;
  std::filesystem::path test_folder;  // temp_folder / "QuillmarchTestOnly-<pid>"
  bool test_only = false;
  bool test_build = false;
  bool emulator_host = false;
  std::vector<std::string> args;
  bool autostart_registered = false;
  bool smoke_test = false;
  bool software_gl = false;  // no graphics processor: the webview composes only what changed
};

// The process entry: never returns. `smoke_test` is the build-time switch of the smoke test
// (on only in the smoke-test executable): the first successful "app.info" ends the program.
[[noreturn]] void run(int argc, char** argv, bool smoke_test);

}  // namespace qm::app
