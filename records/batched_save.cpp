#include "records/batched_save.hpp"

#include "records/settings_io.hpp"

namespace qm::api::records {

BatchedSave::BatchedSave(std::filesystem::path path, std::chrono::milliseconds window)
    : path_(std::move(path)), window_(window), worker_([this] { run(); }) {}

BatchedSave::~BatchedSave() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void BatchedSave::save(std::string text) {
  {
    std::lock_guard lock(mutex_);
    pending_ = std::move(text);
  }
  wake_.notify_all();
}

void BatchedSave::flush() {
  std::unique_lock lock(mutex_);
  // A write in progress may hold an older text; wait for it, then write what is pending.
  wake_.wait(lock, [&] { return !writing_; });
  write_pending(lock);
}

void BatchedSave::write_pending(std::unique_lock<std::mutex>& lock) {
  if (!pending_) return;
  std::string text = std::move(*pending_);
  pending_.reset();
  writing_ = true;
  lock.unlock();
  (void)replace_file(path_, text);
  lock.lock();
  writing_ = false;
  wake_.notify_all();
}

void BatchedSave::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || (pending_ && !writing_); });
    if (!stop_) {
      // Let further changes gather; stopping cuts the wait short.
      wake_.wait_for(lock, window_, [&] { return stop_; });
    }
    wake_.wait(lock, [&] { return !writing_; });
    write_pending(lock);
    if (stop_) return;
  }
}

}  // namespace qm::api::records
