#pragma once
// The store of a process that only reads (the developer tool's lists, searches and counts):
// one connection and one read of the schema, where a full open sets up a writer and a read
// pool, each reading the schema again.

#include <filesystem>
#include <memory>

#include "store/db/store.hpp"

namespace qm::store {

// One connection to the existing "mail.sqlite" in `data_folder`, made query-only, with a page
// cache of `cache_kib`; every read runs on it (no read pool) and every write fails. Only the
// schema version is checked: a file of another version, or not in WAL mode, is opened as
// Store::open opens it (upgraded, or refused untouched). Nothing is created: a missing file is
// an error.
StoreResult<std::shared_ptr<Store>> open_store_for_queries(const std::filesystem::path& data_folder, int cache_kib);

}  // namespace qm::store
