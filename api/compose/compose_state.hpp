#pragma once
// The compose area's state that lives as long as its ApiCore: the items other programs shared
// to this one, each waiting under its share id until "compose.start" takes it out (once), and
// whether the reply-reminder job has been started (once per process).
//
// Kept beside the ApiCore, keyed by it, rather than as ApiCore members.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/api_core.hpp"

namespace qm::api {

// One file of a shared item: a copy staged for this program, which "compose.start" deletes.
struct SharedFile {
  std::filesystem::path path;
  std::string name;
  std::string mimeType;
};

// An item another program shared to this one.
struct SharedItem {
  std::string title;
  std::string text;
  std::vector<SharedFile> files;
};

struct ComposeState {
  std::mutex mu;  // guards pending_shares; held only while an item is put in or taken out
  std::map<std::string, SharedItem, std::less<>> pending_shares;
  std::atomic<bool> reminders_started{false};
};

// The compose state of `core`, made on first use; the same object for as long as `core` lives.
std::shared_ptr<ComposeState> compose_state(const std::shared_ptr<ApiCore>& core);

}  // namespace qm::api
