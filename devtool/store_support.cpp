#include "devtool/store_support.hpp"

#include <filesystem>
#include <iostream>

#include "devtool/registry.hpp"
#include "store/db/query_store.hpp"

namespace qm::dev {

namespace {

constexpr int one_query_cache_kib = 1'024;

}  // namespace

bool has_store_file(const std::string& folder) {
  const auto path = std::filesystem::path(folder) / "mail.sqlite";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    std::cerr << "qm-dev: no mail.sqlite in " << folder << "\n";
    return false;
  }
  // A directory or an unreadable file is the store's open to refuse, with its reason. SQLite takes
  // a file of one byte for an empty one (a byte it writes itself into an empty file on some
  // systems) and would write a new store over it as well.
  if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) <= 1 && !ec) {
    std::cerr << "qm-dev: " << path.string() << " is empty: no mail store is there\n";
    return false;
  }
  return true;
}

std::shared_ptr<store::Store> open_existing_store(const std::string& folder) {
  if (!has_store_file(folder)) return nullptr;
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
  if (!has_store_file(folder)) return nullptr;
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
