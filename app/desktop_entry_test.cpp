#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "app/linux_host.hpp"

namespace qm::app {
namespace {

// What a launcher starts from an entry: the Exec value read from the key file, split into
// words as GLib's launcher does, "%%" standing for "%". Empty if unreadable.
std::string program_of(const std::string& entry_text) {
  GKeyFile* file = g_key_file_new();
  std::string program;
  if (g_key_file_load_from_data(file, entry_text.data(), entry_text.size(), G_KEY_FILE_NONE, nullptr)) {
    if (char* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr)) {
      char** argv = nullptr;
      if (g_shell_parse_argv(exec, nullptr, &argv, nullptr) && argv[0]) {
        const std::string first = argv[0];
        for (std::size_t i = 0; i < first.size(); ++i) {
          program += first[i];
          if (first[i] == '%' && i + 1 < first.size() && first[i + 1] == '%') ++i;
        }
      }
      g_strfreev(argv);
      g_free(exec);
    }
  }
  g_key_file_free(file);
  return program;
}

std::string exec_line(const std::string& entry_text) {
  const auto at = entry_text.find("\nExec=");
  return entry_text.substr(at + 6, entry_text.find('\n', at + 1) - at - 6);
}

// Both entries start the program at its path, whatever characters the path holds; a path of
// plain characters is written bare, as xdg-utils' default lookup only understands that form.
TEST(DesktopEntries, ExecNamesTheProgramForEveryPath) {
  struct Case {
    std::string path, mail_exec;
  };
  const Case cases[] = {
      {"/opt/quillmarch/bin/quillmarch", "/opt/quillmarch/bin/quillmarch %u"},
      {"/home/sam/My Apps/quillmarch", R"("/home/sam/My Apps/quillmarch" %u)"},
      {"/home/sam/100%/quillmarch", "/home/sam/100%%/quillmarch %u"},
      {"/home/sam/a\"b/quillmarch", R"("/home/sam/a\\"b/quillmarch" %u)"},
      {"/home/sam/$HOME/quillmarch", R"("/home/sam/\\$HOME/quillmarch" %u)"},
      {"/home/sam/back\\slash/quillmarch", R"("/home/sam/back\\\\slash/quillmarch" %u)"},
      {"/home/sam/it's/quillmarch", R"("/home/sam/it's/quillmarch" %u)"},
      {"/home/sam/tab\there/quillmarch", R"("/home/sam/tab\there/quillmarch" %u)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(exec_line(mail_app_entry_text(c.path)), c.mail_exec);
    EXPECT_EQ(program_of(mail_app_entry_text(c.path)), c.path);
    EXPECT_EQ(program_of(autostart_entry_text(c.path)), c.path);
  }
}

}  // namespace
}  // namespace qm::app
