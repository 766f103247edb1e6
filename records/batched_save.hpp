#pragma once
// Saves a settings file that changes often (the privacy tally changes with every message the
// user opens) at most once per short window: each save() hands over the file's newest whole
// text, and a worker thread replaces the file with it (replace_file) once the window after
// the first unsaved change has passed. A whole rewrite with its fsync costs milliseconds, so
// opening several messages in a row costs one write, and the file always holds one whole
// version. flush() and the destructor write a pending text at once.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qm::api::records {

class BatchedSave {
 public:
  BatchedSave(std::filesystem::path path, std::chrono::milliseconds window);
  ~BatchedSave();
  BatchedSave(const BatchedSave&) = delete;
  BatchedSave& operator=(const BatchedSave&) = delete;

  // Keeps `text` as the file's next content, replacing a text not yet written.
  void save(std::string text);
  // Writes a pending text now and waits until it is on the disk. A failed write is dropped,
  // as every caller of this file's saves ignores it; the next save tries again.
  void flush();

 private:
  void run();
  void write_pending(std::unique_lock<std::mutex>& lock);

  const std::filesystem::path path_;
  const std::chrono::milliseconds window_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::string> pending_;
  bool writing_ = false;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace qm::api::records
