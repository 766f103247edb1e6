#pragma once
// An OutboxHost that needs no sync engine: the developer tool and the peer tests run the
// outbox with it. Every stored account whose password can be read gets a worker of its own
// with one IMAP connection behind a lock (the engine's workers share theirs with their passes);
// an account whose password can't be read has no worker, and one that isn't stored is gone.
//
// The program itself runs the outbox on the sync engine, whose workers serve the same calls.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "imap/provider.hpp"
#include "runtime/async_mutex.hpp"
#include "store/db/store.hpp"
#include "store/sync/folder_sync_store.hpp"
#include "sync/outbox_sender.hpp"

namespace qm::sync {

struct StandaloneOutboxSettings {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<const store::SmtpSenderFactory> smtp;
  std::shared_ptr<const imap::ImapProviderFactory> imap;
  // The password of an account by its id, or nothing; may block (it runs on the blocking pool).
  std::function<std::optional<std::string>(std::string_view account_id)> password;
  std::function<void(OutboxEvent)> notice;
  std::uint32_t claim_id = 1;
  runtime::BlockingPool* blocking = nullptr;  // the process's pool when null
};

class StandaloneOutboxHost final : public OutboxHost {
 public:
  explicit StandaloneOutboxHost(StandaloneOutboxSettings settings);
  ~StandaloneOutboxHost() override;

  std::shared_ptr<store::OutboxStore> outbox_store() override { return outbox_; }
  std::shared_ptr<const store::SmtpSenderFactory> smtp_sender_factory() override { return settings_.smtp; }
  runtime::Notify& outbox_wakeup() override { return wakeup_; }
  std::uint32_t claim_id() const override { return settings_.claim_id; }
  asio::awaitable<OutboxWorkerLookup> outbox_worker(std::string account_id) override;
  asio::awaitable<void> remove_server_copies(std::string draft_id, std::vector<store::ServerDraftCopy> copies) override;
  void outbox_notice(OutboxEvent event) override;

  // Logs every connection out; for the end of a run.
  asio::awaitable<void> close();
  // How many passes the workers were asked for (for tests).
  std::size_t sync_requests() const;

  class Worker;

 private:
  runtime::BlockingPool& pool();

  StandaloneOutboxSettings settings_;
  std::shared_ptr<store::OutboxStore> outbox_;
  std::shared_ptr<store::FolderSyncStore> folders_;
  runtime::Notify wakeup_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Worker>, std::less<>> workers_;
};

}  // namespace qm::sync
