#include "sync/split_secrets.hpp"

#include <charconv>
#include <limits>
#include <vector>

#include "core/unicode.hpp"

namespace qm::sync {
namespace {

// Digits only, at least one, without overflow.
std::optional<std::uint64_t> parse_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (const char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::size_t units_of(char32_t c) { return c > 0xFFFF ? 2 : 1; }

// The value cut into pieces of at most `limit` UTF-16 units, at character boundaries. A
// character wider than the limit itself (a limit of 1) still gets a piece of its own.
std::vector<std::string_view> cut(std::string_view value, std::size_t limit) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0, units = 0, pos = 0;
  while (pos < value.size()) {
    std::size_t next = pos;
    const std::size_t w = units_of(core::decode_utf8(value, next));
    if (units > 0 && units + w > limit) {
      pieces.push_back(value.substr(start, pos - start));
      start = pos;
      units = 0;
    }
    units += w;
    pos = next;
  }
  if (pos > start) pieces.push_back(value.substr(start, pos - start));
  return pieces;
}

}  // namespace

std::optional<StoredParts> parse_part_marker(std::string_view value) {
  if (!value.starts_with(part_marker)) return std::nullopt;
  std::string_view rest = value.substr(part_marker.size());
  if (rest.empty()) return StoredParts{};
  StoredParts parts;
  if (const auto tilde = rest.find('~'); tilde != std::string_view::npos) {
    const auto generation = parse_digits(rest.substr(tilde + 1));
    if (!generation || *generation == 0) return std::nullopt;
    parts.generation = *generation;
    rest = rest.substr(0, tilde);
  }
  if (rest.starts_with('+')) rest.remove_prefix(1);
  const auto count = parse_digits(rest);
  if (!count) return std::nullopt;
  parts.count = *count;
  return parts;
}

std::string part_marker_entry(StoredParts parts) {
  std::string entry(part_marker);
  entry += std::to_string(parts.count);
  if (parts.generation != 0) entry += "~" + std::to_string(parts.generation);
  return entry;
}

std::string part_key(std::string_view key, std::uint64_t index, std::uint64_t generation) {
  std::string k(key);
  k += "#" + std::to_string(index);
  if (generation != 0) k += "~" + std::to_string(generation);
  return k;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) units += units_of(core::decode_utf8(text, pos));
  return units;
}

SplitSecrets::SplitSecrets(std::shared_ptr<SecretStore> inner, unsigned limit)
    : inner_(std::move(inner)), limit_(limit == 0 ? 1 : limit) {}

void SplitSecrets::fmt(std::string& sink) const {
  sink += "SplitSecrets { inner: ";
  inner_->fmt(sink);
  sink += ", limit: " + std::to_string(limit_) + " }";
}

std::expected<StoredParts, SecretStoreError> SplitSecrets::read_parts(std::string_view key) {
  const auto main = inner_->get(key);
  if (!main) return std::unexpected(main.error());
  if (!*main) return StoredParts{};
  return parse_part_marker(**main).value_or(StoredParts{});
}

StoredParts SplitSecrets::stored_parts(std::string_view key) { return read_parts(key).value_or(StoredParts{}); }

void SplitSecrets::delete_parts(std::string_view key, StoredParts parts) {
  for (std::uint64_t i = 1; i <= parts.count; ++i) (void)inner_->remove(part_key(key, i, parts.generation));
}

std::expected<void, SecretStoreError> SplitSecrets::set(std::string_view key, std::string_view value) {
  // An unreadable main entry stops the write: not knowing which parts it names, new parts could
  // land on them.
  const auto read = read_parts(key);
  if (!read) return std::unexpected(read.error());
  const StoredParts old = *read;

  if (utf16_length(value) <= limit_ && !value.starts_with(part_marker)) {
    if (auto written = inner_->set(key, value); !written) return written;
    delete_parts(key, old);
    return {};
  }

  // A split value replacing a split one takes the other generation, so the main entry keeps
  // naming intact parts until it is switched. Replacing a whole value (or none) writes
  // generation 0, the plain form key#1 ... key#n.
  const std::uint64_t generation = (old.count > 0 && old.generation == 0) ? 1 : 0;
  const auto pieces = cut(value, limit_);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (auto written = inner_->set(part_key(key, i + 1, generation), pieces[i]); !written) {
      // Nothing names these parts yet: take them away again rather than leave pieces of a
      // secret behind. The main entry and the parts it names are untouched.
      delete_parts(key, {i + 1, generation});
      return written;
    }
  }
  const StoredParts now{pieces.size(), generation};
  if (auto written = inner_->set(key, part_marker_entry(now)); !written) {
    // The write may still have landed; only when the main entry is seen to name something else
    // are the new parts surely unused.
    if (const auto after = read_parts(key); after && *after != now) delete_parts(key, now);
    return written;
  }
  delete_parts(key, old);  // another generation's keys (or none, when the old value was whole)
  return {};
}

std::expected<std::optional<std::string>, SecretStoreError> SplitSecrets::get(std::string_view key) {
  auto main = inner_->get(key);
  if (!main || !*main) return main;
  const auto parts = parse_part_marker(**main);
  if (!parts) return main;
  std::string value;
  for (std::uint64_t i = 1; i <= parts->count; ++i) {
    auto part = inner_->get(part_key(key, i, parts->generation));
    if (!part) return std::unexpected(part.error());
    if (!*part) return std::optional<std::string>{};
    value += **part;
  }
  return std::optional<std::string>{std::move(value)};
}

std::expected<void, SecretStoreError> SplitSecrets::remove(std::string_view key) {
  // An unreadable main entry stops the removal too, rather than leave its parts behind unnamed.
  const auto read = read_parts(key);
  if (!read) return std::unexpected(read.error());
  const StoredParts parts = *read;
  if (auto removed = inner_->remove(key); !removed) return removed;
  delete_parts(key, parts);
  return {};
}

}  // namespace qm::sync
