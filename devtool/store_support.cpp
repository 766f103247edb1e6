#include "devtool/store_support.hpp"

#include <filesystem>
#include <iostream>

namespace qm::dev {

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
  return *opened;
}

int store_failed(const store::StoreError& error) {
  std::cerr << store::read_failure_text(error) << "\n";
  return 1;
}

}  // namespace qm::dev
