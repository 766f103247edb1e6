#include "devtool/store_support.hpp"

#include <filesystem>
#include <iostream>

#include "devtool/registry.hpp"
#include "store/db/query_store.hpp"

namespace qm::dev {

namespace {

constexpr int one_query_cache_kib = 1'024;

}  // namespace

std::shared_ptr<store::Store> open_existing_store(const std::string& folder) {
  if (!std::filesystem::exists(std::filesystem::path(folder) / "mail.sqlite")) {
    std::cerr << "qm-dev: no mail.sqlite in " << folder << "\n";
    return nullptr;
  }
  auto opened = store::Store::open(folder);
  if (!opened) {
    store_failed(opened.error());
    return nullptr;
  }
  // Each command is the process's only query: a page cache that grows into fresh memory costs
  // it more than re-reading the few pages it revisits.
  (*opened)->set_reader_cache_kib(one_query_cache_kib);
  return *opened;
}

std::shared_ptr<store::Store> open_existing_store_for_queries(const std::string& folder) {
  if (!std::filesystem::exists(std::filesystem::path(folder) / "mail.sqlite")) {
    std::cerr << "qm-dev: no mail.sqlite in " << folder << "\n";
    return nullptr;
  }
  auto opened = store::open_store_for_queries(folder, one_query_cache_kib);
  if (!opened) {
    store_failed(opened.error());
    return nullptr;
  }
  return *opened;
}

int store_failed(const store::StoreError& error) {
  std::cerr << store::read_failure_text(error) << "\n";
  return 1;
}

std::expected<core::Instant, std::string> now_option(std::span<const std::string> args) {
  const std::string text = option(args, "--now");
  if (text.empty()) return core::now();
  return core::parse_rfc3339(text);
}

std::vector<std::string> without_now_option(std::span<const std::string> args) {
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--now") {
      ++i;
      continue;
    }
    kept.push_back(args[i]);
  }
  return kept;
}

}  // namespace qm::dev
