#pragma once
// Helpers shared by this folder's tests: an ApiCore on a folder or in memory, running a
// command to its answer, and accounts with a readable configuration.

#include <fstream>
#include <string>
#include <string_view>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "runtime/runtime.hpp"
#include "store/db/test_support.hpp"

namespace qm::api::testing {

using store::testing::TempFolder;

inline std::shared_ptr<ApiCore> open_core(std::optional<std::filesystem::path> folder = std::nullopt,
                                          OpenOptions options = {}) {
  if (!options.secrets) options.secrets = std::make_shared<sync::MemorySecrets>();
  auto core = ApiCore::open(TestMode{}, std::move(folder), std::filesystem::temp_directory_path(), nullptr,
                            SyncSettings{}, std::move(options));
  return core ? *core : nullptr;
}

// Runs one command on `rt` and waits for its answer.
inline CommandAnswer call(runtime::Runtime& rt, const std::shared_ptr<ApiCore>& core, std::string_view name,
                          std::string_view args = "null") {
  return runtime::block_on(rt.executor(), dispatch_command_text(core, name, args));
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline store::StoreResult<void> add_account(store::Store& db, std::string_view id, std::string_view address,
                                            std::int64_t created_ms) {
  return db.write([&](store::Connection& c) {
    return store::testing::run_sql(c,
                                   "INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) "
                                   "VALUES (?, 'Name', ?, 0, ?, ?)",
                                   id, address, store::AccountConfiguration{}.serialize(), created_ms);
  });
}

}  // namespace qm::api::testing
