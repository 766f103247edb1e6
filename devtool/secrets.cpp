// qm-dev secrets ...: the password store from outside. The value to store is read from standard
// input, never from the command line (where other users' process listings would show it); only
// `get` prints a value.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <unistd.h>

#include "core/test_mode.hpp"
#include "devtool/registry.hpp"
#include "sync/secret_store.hpp"

namespace qm::dev {
namespace {

// The program's application identifier: the service its keyring entries are filed under.
constexpr std::string_view app_id = "org.quillmarch.Quillmarch";

// The store the program would use here: in test-only mode a memory store that is gone when this
// command ends (said on stderr, so nobody mistakes it for a saved password).
std::shared_ptr<sync::SecretStore> open_store() {
  const auto env = [](std::string_view name) -> std::optional<std::string> {
    if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
    return std::nullopt;
  };
  const auto test_only = core::make_test_only(env, app_id, false, std::filesystem::temp_directory_path(), getpid());
  if (test_only.active) std::cerr << "[test-only] passwords in memory: nothing is kept after this command\n";
  return sync::open_secret_store(test_only.active, app_id);
}

int failed(const sync::SecretStoreError& error) {
  std::cerr << "qm-dev: " << error.message() << "\n";
  return 1;
}

int cmd_get(std::span<const std::string> args) {
  if (args.size() != 1) return usage_error("usage: qm-dev secrets get KEY");
  const auto value = open_store()->get(args[0]);
  if (!value) return failed(value.error());
  if (!*value) {
    std::cerr << "qm-dev: nothing is stored under that key\n";
    return 1;
  }
  std::cout << **value << std::flush;  // exactly the value: no line end added
  return 0;
}

int cmd_set(std::span<const std::string> args) {
  if (args.size() != 1) return usage_error("usage: qm-dev secrets set KEY < value   (the value comes only from standard input)");
  const std::string value = read_stdin();
  if (const auto stored = open_store()->set(args[0], value); !stored) return failed(stored.error());
  return 0;
}

int cmd_delete(std::span<const std::string> args) {
  if (args.size() != 1) return usage_error("usage: qm-dev secrets delete KEY");
  if (const auto removed = open_store()->remove(args[0]); !removed) return failed(removed.error());
  return 0;
}

const Register get{"secrets get", "KEY   prints the value stored under KEY, exactly", cmd_get};
const Register set{"secrets set", "KEY < value   stores standard input, exactly, under KEY", cmd_set};
const Register del{"secrets delete", "KEY   deletes the value under KEY (a missing one too)", cmd_delete};

}  // namespace
}  // namespace qm::dev
