/*
 * Reads one attachment row and records its saved path through the store's read and write calls,
 * and clears saved copies from disk without touching the database. The two row functions turn a
 * failed prepare, bind or step into a StoreError, and treat an unknown id as a normal outcome. The
 * clean-up ignores file errors and goes on to the next path.
 */
#include "store/mail/attachment_files.hpp"

#include <algorithm>

namespace qm::store {

namespace {

// True when `inner` has every component of `outer` first and at least one more.
bool strictly_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  // Compares whole components, not characters: /d/att2/x is not inside /d/att, because att2
  // differs from att.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return i != inner.end();
}

}  // namespace

StoreResult<std::optional<Attachment>> attachment(Store& store, std::string_view attachment_id) {
  return store.read([&](Connection& c) -> StoreResult<std::optional<Attachment>> {
    auto st = c.prepare_cached("SELECT * FROM attachment WHERE id = ?");
    if (!st) return std::unexpected(StoreError(std::move(st.error())));
    if (auto b = st->bind(1, attachment_id); !b) return std::unexpected(StoreError(std::move(b.error())));
    auto row = st->step();
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    if (!*row) return std::nullopt;
    return read_attachment_row(*st);
  });
}

StoreResult<void> set_attachment_local_path(Store& store, std::string_view attachment_id, std::string_view path) {
  return store.write([&](Connection& c) -> StoreResult<void> {
    auto st = c.prepare("UPDATE attachment SET localPath = ? WHERE id = ?");
    if (!st) return std::unexpected(StoreError(std::move(st.error())));
    if (auto b = st->bind_all(path, attachment_id); !b) return std::unexpected(StoreError(std::move(b.error())));
    // An UPDATE that matches no row still runs successfully, so an unknown id gives success.
    if (auto r = st->run(); !r) return std::unexpected(StoreError(std::move(r.error())));
    return {};
  });
}

void remove_attachment_files(const Store& store, std::span<const std::filesystem::path> paths) {
  const auto folder = store.attachments_folder();
  if (!folder) return;
  for (const auto& path : paths) {
    if (!path.has_parent_path()) continue;
    std::error_code ec;
    const auto root = std::filesystem::canonical(*folder, ec);
    if (ec) continue;
    // Resolving needs an existing folder, so when two copies share one, the second path is skipped
    // after the first removed it.
    const auto parent = std::filesystem::canonical(path.parent_path(), ec);
    if (ec || parent == root || !strictly_inside(parent, root)) continue;
    std::filesystem::remove_all(parent, ec);
  }
}

}  // namespace qm::store
