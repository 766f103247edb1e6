#pragma once
// Long values over a store whose entries hold a limited amount of text.
//
// A value of at most `limit` UTF-16 code units is one entry under its key. A longer one (or one
// that begins with the part marker, so that it reads back unchanged) is cut into parts of at most
// `limit` units, never inside a character, each under a part key; the entry under the key itself
// then holds the marker and the number of parts.
//
// Stored forms of the main entry and its parts:
//   "\x01quillmarch-parts:" n        parts key#1 ... key#n          (generation 0)
//   "\x01quillmarch-parts:" n "~" g  parts key#1~g ... key#n~g      (generation g >= 1)
// A split value replacing a split value goes to the other generation, so its parts never
// overwrite the parts the main entry still names: a write that stops half way leaves the old
// value readable, never a mix of old and new parts. The main entry is switched only after every
// new part is written, and the old parts are deleted after that.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sync/secret_store.hpp"

namespace qm::sync {

// The 18-byte text that starts a main entry of a split value.
inline constexpr std::string_view part_marker = "\x01quillmarch-parts:";
inline constexpr unsigned default_part_limit = 1200;

// What a main entry says about a split value.
struct StoredParts {
  std::uint64_t count = 0;
  std::uint64_t generation = 0;
  bool operator==(const StoredParts&) const = default;
};

// Reads a main entry's value: the parts it names, or nothing when it is not a valid marker
// entry. The number is an optional "+" and digits (an empty number means 0 parts), without
// overflow; the generation, when present, is "~" and digits, at least 1.
std::optional<StoredParts> parse_part_marker(std::string_view value);
// The main entry's value for `parts`.
std::string part_marker_entry(StoredParts parts);
// The key of part `index` (from 1) of generation `generation`.
std::string part_key(std::string_view key, std::uint64_t index, std::uint64_t generation);
// The value's length in UTF-16 code units (a character above U+FFFF counts 2; each invalid
// UTF-8 sequence counts 1, as the U+FFFD it reads as).
std::size_t utf16_length(std::string_view text);

class SplitSecrets final : public SecretStore {
 public:
  explicit SplitSecrets(std::shared_ptr<SecretStore> inner, unsigned limit = default_part_limit);

  void fmt(std::string& sink) const override;  // "SplitSecrets { inner: ..., limit: 1200 }"
  // Fails without writing when the entry under `key` can't be read.
  std::expected<void, SecretStoreError> set(std::string_view key, std::string_view value) override;
  // A failure reading the main entry or any part is returned; a missing part gives nothing.
  std::expected<std::optional<std::string>, SecretStoreError> get(std::string_view key) override;
  // Removes the main entry first (its failure is the result, and nothing else is touched), then
  // the parts it named (failures there are ignored: the value is already gone). Fails without
  // removing anything when the main entry can't be read.
  std::expected<void, SecretStoreError> remove(std::string_view key) override;

  // The parts the entry under `key` names; 0 parts when it is whole, missing or unreadable.
  StoredParts stored_parts(std::string_view key);
  std::uint64_t stored_part_count(std::string_view key) { return stored_parts(key).count; }

 private:
  std::expected<StoredParts, SecretStoreError> read_parts(std::string_view key);
  void delete_parts(std::string_view key, StoredParts parts);

  std::shared_ptr<SecretStore> inner_;
  unsigned limit_;
};

}  // namespace qm::sync
