#pragma once
// The start of the back end's long-running work, once per process, before the app services
// task starts forwarding events: the test accounts of "--dev-imap-account" (a test build in
// test-only mode only), a sync worker for every stored account, the outbox sender and the
// waiting-on window of "hygiene.json". Every problem is one line for `log` (standard error in
// the program); none stops the others.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/api_core.hpp"
#include "runtime/task.hpp"

namespace qm::app {

using StartLog = std::function<void(const std::string& line)>;

struct ServiceStartOptions {
  std::vector<std::string> dev_imap_accounts;  // "--dev-imap-account", split at commas
  std::uint16_t imap_port = 3143;              // "--dev-imap-port"
  std::uint16_t smtp_port = 3025;              // "--dev-smtp-port"
  bool test_switch = false;                    // a test build running in test-only mode
  bool dev_assistants = false;                 // "--dev-assistants": outside assistants on at start
};

// Adds (or finds, by address ignoring ASCII case) one account per test address against the
// local test servers, stores the fixed test password under its id and starts its worker.
asio::awaitable<void> add_dev_imap_accounts(std::shared_ptr<api::ApiCore> core, ServiceStartOptions options,
                                            StartLog log);

// Starts the sync worker of every stored account, oldest first: password accounts with the
// stored password (none stored or the store unreadable: without a credential, so the account
// shows as needing sign-in), Microsoft accounts with their token source (made and recorded
// when the account has none yet).
asio::awaitable<void> start_account_workers(std::shared_ptr<api::ApiCore> core, StartLog log);

// Reads "hygiene.json" beside the database and sets the store's waiting-on window (1 to 14
// days). A missing or unreadable file, or one without a number, changes nothing.
void apply_waiting_on_file(api::ApiCore& core);

// Detection housekeeping, once per ApiCore, given the intelligence state when it can be built:
// a scan that examined mail then wakes the background runner. Without it (its error dropped)
// the job still starts and wakes nothing.
asio::awaitable<runtime::TaskHandle> start_detection_housekeeping_job(std::shared_ptr<api::ApiCore> core);

// The reply-expectation job, once per ApiCore: with the intelligence state its open questions
// go to a model where the settings allow one; without it every sent message is judged by the
// fixed rules.
asio::awaitable<runtime::TaskHandle> start_reply_expectation_job(std::shared_ptr<api::ApiCore> core);

// The outbox sender of the engine, started once; the handle ends it when dropped.
runtime::TaskHandle start_outbox_sender(const std::shared_ptr<api::ApiCore>& core);

}  // namespace qm::app
