/*
 * Checks the search for a render node against scratch folders, and the choice that follows from it
 * against the real process environment. DriFolder builds and removes the folders; SavedVariable
 * puts the environment back, so the tests leave neither behind.
 */
#include "app/rendering.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace qm::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* variable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// A scratch folder standing for /dev/dri, holding the named entries as empty files.
class DriFolder {
 public:
  // The process id and a running counter keep folder names apart, both between test processes
  // running at once and within one process.
  explicit DriFolder(std::initializer_list<const char*> entries)
      : path_(fs::temp_directory_path() / ("qm-dri-" + std::to_string(::getpid()) + "-" + std::to_string(next_++))) {
    fs::create_directories(path_);
    // Only the names matter to the search; the single byte written is never read.
    for (const char* name : entries) std::ofstream(path_ / name).put('\0');
  }
  ~DriFolder() {
    // The error-code form keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  static inline int next_ = 0;
  fs::path path_;
};

// Holds the variable's value for a test and puts it back afterwards.
class SavedVariable {
 public:
  SavedVariable() {
    // The text is copied, since the pointer from getenv may not survive a later setenv or
    // unsetenv.
    if (const char* value = std::getenv(variable)) saved_ = value;
  }
  ~SavedVariable() {
    // An empty optional means the variable was unset, which is restored as unset and not as an
    // empty value.
    if (saved_) ::setenv(variable, saved_->c_str(), 1);
    else ::unsetenv(variable);
  }

 private:
  std::optional<std::string> saved_;
};

TEST(Rendering, WhichFoldersHoldARenderNode) {
  struct Case {
    const char* name;
    std::initializer_list<const char*> entries;
    bool found;
  };
  const Case cases[] = {
      {"empty", {}, false},
      {"a display card only", {"card0"}, false},
      {"a render node", {"card0", "renderD128"}, true},
      {"a render node alone", {"renderD129"}, true},
      {"the prefix without a number", {"renderD"}, false},
      {"a number followed by more", {"renderD128.old"}, false},
      {"another name starting alike", {"renderDx"}, false},
  };
  for (const auto& c : cases) {
    DriFolder dri(c.entries);
    EXPECT_EQ(has_render_node(dri.path()), c.found) << c.name;
  }
  EXPECT_FALSE(has_render_node(fs::temp_directory_path() / "qm-no-such-dri-folder")) << "no folder at all";
}

TEST(Rendering, WithoutARenderNodeTheEnginePaintsOnTheProcessorUnlessThePersonChoseOtherwise) {
  // Declared before any change to the variable, so the value found at the start is the one
  // restored, even when an assertion ends the test early.
  SavedVariable saved;
  DriFolder without({"card0"});
  DriFolder with({"card0", "renderD128"});

  ::unsetenv(variable);
  EXPECT_EQ(choose_rendering(with.path()), RenderingChoice{false});
  EXPECT_EQ(std::getenv(variable), nullptr) << "a graphics processor keeps the engine's own choice";

  EXPECT_EQ(choose_rendering(without.path()), RenderingChoice{true});
  ASSERT_NE(std::getenv(variable), nullptr);
  EXPECT_STREQ(std::getenv(variable), "1");

  ::setenv(variable, "0", 1);
  // The result still reports software drawing, because it follows the folder and not the variable.
  EXPECT_EQ(choose_rendering(without.path()), RenderingChoice{true});
  EXPECT_STREQ(std::getenv(variable), "0") << "a value already in the environment stays";
}

}  // namespace
}  // namespace qm::app
