#pragma once
// An ApiCore over the shared 100,000-message database, and one command through its dispatcher,
// for the command-level benchmarks.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <memory>
#include <string_view>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "bench/big_store.hpp"

namespace qm::bench {

// The back end over the shared database, or over a copy of it made at `copy_to` for benchmarks
// that write; passwords in memory, the store's clock at the database's "now". Null when the
// database or its copy can't be had.
inline std::shared_ptr<api::ApiCore> open_big_core(const std::filesystem::path& copy_to = {}) {
  std::filesystem::path folder = copy_to;
  if (folder.empty()) {
    folder = big_store_folder();
    if (folder.empty()) return nullptr;
  } else if (!copy_big_store(folder)) {
    return nullptr;
  }
  api::OpenOptions options;
  options.secrets = std::make_shared<sync::MemorySecrets>();
  auto opened = api::ApiCore::open(api::TestMode{}, folder, std::filesystem::temp_directory_path(), nullptr,
                                   api::SyncSettings{}, std::move(options));
  if (!opened) return nullptr;
  (*opened)->opened->store->set_wall_clock(big_store_now);
  return *opened;
}

// Runs one command as the interface sends it, to its answer.
inline api::CommandAnswer call_command(asio::io_context& io, const std::shared_ptr<api::ApiCore>& core,
                                       std::string_view name, std::string_view args) {
  api::CommandAnswer answer;
  asio::co_spawn(io, api::dispatch_command_text(core, name, args),
                 [&](std::exception_ptr, api::CommandAnswer a) { answer = std::move(a); });
  io.run();
  io.restart();
  return answer;
}

}  // namespace qm::bench
