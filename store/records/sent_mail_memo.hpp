#pragma once
// What a reader derives from the user's sent mail and own addresses (the domains and addresses
// written to), kept with the sent-mail change count it was derived at. The count (the
// sentMailChange row, kept by triggers) moves with every change that can alter such a
// derivation: mail entering, leaving or changing in a sent folder, a folder's role, the
// accounts' and identities' addresses. A reader asks for the count first, in the same read
// transaction, so a value is never kept under a count newer than the mail it was derived
// from. The count starts at a random number in each database, and the memo also names the
// store (its address and file), so a store opened later at the same address on other data
// doesn't meet a kept value.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "store/db/store.hpp"

namespace qm::store {

// The change count of the sent mail; none when its row is missing (then nothing is kept).
StoreResult<std::optional<std::int64_t>> sent_mail_change_count(Connection& c);

template <class T>
class SentMailMemo {
 public:
  // The value for `store`: the kept one when the count hasn't moved since it was derived,
  // else `derive(connection)` (a StoreResult<T>), kept with the count. One read transaction.
  template <class Derive>
  StoreResult<std::shared_ptr<const T>> get(Store& store, Derive&& derive) {
    return store.read([&](Connection& c) -> StoreResult<std::shared_ptr<const T>> {
      auto counted = sent_mail_change_count(c);
      if (!counted) return std::unexpected(std::move(counted.error()));
      const std::optional<std::int64_t> count = *counted;
      if (count) {
        std::lock_guard lock(mu_);
        if (value_ && store_ == &store && file_ == store.path() && count_ == *count) return value_;
      }
      auto derived = derive(c);
      if (!derived) return std::unexpected(std::move(derived.error()));
      auto value = std::make_shared<const T>(std::move(*derived));
      if (count) {
        std::lock_guard lock(mu_);
        store_ = &store;
        file_ = store.path();
        count_ = *count;
        value_ = value;
      }
      return value;
    });
  }

 private:
  std::mutex mu_;
  const Store* store_ = nullptr;
  std::optional<std::filesystem::path> file_;
  std::int64_t count_ = 0;
  std::shared_ptr<const T> value_;
};

}  // namespace qm::store
