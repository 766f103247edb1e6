#pragma once
// ChangeGeneration: whether anything was committed to the database, by this process or
// another, since a memo of what was read from it was filled.
//
// A memo keyed by message id (what a process remembers of the messages it judged) is good only
// while the messages are as they were read: a message can be changed, or deleted and another
// stored under the same id (a folder renumbered by its server), by this process's writer or by
// another process on the same file. SQLite's data_version tells a connection whether another
// connection committed since it last looked; each connection's last value is kept here, and any
// change, or a connection not seen before, starts a new generation. A memo filled from reads of
// one generation is used only in that generation.
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "store/db/sqlite.hpp"
#include "store/db/store.hpp"

namespace qm::store {

class ChangeGeneration {
 public:
  // The generation of what `c` reads. Called first in a read transaction, so that the value
  // belongs to the snapshot the transaction's other reads see.
  StoreResult<std::uint64_t> current(Connection& c);

 private:
  std::mutex mu_;
  std::uint64_t generation_ = 0;
  struct Seen {
    std::int64_t data_version = 0;
    std::int64_t own_changes = 0;
    friend bool operator==(const Seen&, const Seen&) = default;
  };
  std::unordered_map<std::uint64_t, Seen> seen_;  // by connection serial
};

}  // namespace qm::store
