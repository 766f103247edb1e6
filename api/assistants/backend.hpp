#pragma once
// The back end of the outside assistants' tools over the ApiCore: the AssistantBackend the
// assistant server's executor calls, and its operations one by one for tests and the
// developer tool. Nothing here writes to the mailbox except save_draft; reading leaves
// unread mail unread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_core.hpp"
#include "api/assistants/visibility.hpp"
#include "screening/backend.hpp"
#include "store/lists/thread_lists.hpp"

namespace qm::api::assistants {

// Time limits of the body downloads.
inline constexpr auto read_download_limit = std::chrono::seconds(25);
inline constexpr auto search_download_limit = std::chrono::seconds(8);
// Drafts: at most 20 in any hour; a draft that didn't reach the server is tried again 10
// times, 60 seconds apart.
inline constexpr std::size_t draft_limit = 20;
inline constexpr std::int64_t draft_limit_window_seconds = 3600;
inline constexpr int upload_retries = 10;
inline constexpr auto upload_retry_pause = std::chrono::seconds(60);
// A today section shows at most this many rows.
inline constexpr std::size_t section_rows = 6;

inline constexpr std::string_view conversation_not_available_text =
    "That conversation isn't available: it may be hidden from assistants, or no longer here.";
inline constexpr std::string_view could_not_download_text =
    "Quillmarch couldn't download that conversation to check it. Try again in a moment.";
inline constexpr std::string_view still_checking_text = "That conversation is still being checked. Try again in a moment.";

class CoreAssistantBackend final : public mcp::AssistantBackend {
 public:
  explicit CoreAssistantBackend(std::shared_ptr<ApiCore> core) : core_(std::move(core)) {}

  std::vector<mcp::AssistantAccount> list_accounts() override;
  asio::awaitable<mcp::BackendResult<mcp::SearchOutcome>> search_mail(std::string query,
                                                                      std::optional<std::string> account_id,
                                                                      std::uint64_t limit) override;
  asio::awaitable<mcp::BackendResult<mcp::AssistantConversation>> read_conversation(std::string thread_id) override;
  asio::awaitable<mcp::BackendResult<mcp::AssistantToday>> get_today() override;
  asio::awaitable<mcp::BackendResult<std::vector<mcp::AssistantConversation>>> list_waiting_on(
      std::uint64_t limit) override;
  asio::awaitable<mcp::BackendResult<std::vector<mcp::AssistantDeadline>>> list_deadlines(std::uint64_t days) override;
  asio::awaitable<mcp::BackendResult<mcp::SavedDraft>> save_draft(mcp::DraftRequest request,
                                                                  std::string client) override;

 private:
  std::shared_ptr<ApiCore> core_;
};

// The operations, each over the shared ApiCore.
std::vector<mcp::AssistantAccount> list_accounts(ApiCore& core);
asio::awaitable<mcp::BackendResult<mcp::AssistantConversation>> read_conversation(std::shared_ptr<ApiCore> core,
                                                                                   std::string thread_id);
asio::awaitable<mcp::BackendResult<mcp::SearchOutcome>> search_mail(std::shared_ptr<ApiCore> core, std::string query,
                                                                    std::optional<std::string> account_id,
                                                                    std::uint64_t limit);
// get_today asks the deadlines through `backend`.
asio::awaitable<mcp::BackendResult<mcp::AssistantToday>> get_today(std::shared_ptr<ApiCore> core,
                                                                   mcp::AssistantBackend& backend);
asio::awaitable<mcp::BackendResult<std::vector<mcp::AssistantConversation>>> list_waiting_on(
    std::shared_ptr<ApiCore> core, std::uint64_t limit);
asio::awaitable<mcp::BackendResult<std::vector<mcp::AssistantDeadline>>> list_deadlines(std::shared_ptr<ApiCore> core,
                                                                                        std::uint64_t days);
// save_draft reads a reply's conversation through `backend`.
asio::awaitable<mcp::BackendResult<mcp::SavedDraft>> save_draft(std::shared_ptr<ApiCore> core,
                                                                mcp::AssistantBackend& backend,
                                                                mcp::DraftRequest request, std::string client);

// The loaded conversations of `rows` an assistant may see, in order (verdicts without a
// download; each loaded conversation is asked again before it is taken).
asio::awaitable<std::vector<store::ThreadMessages>> assistant_waiting_items(std::shared_ptr<ApiCore> core,
                                                                             store::ThreadPage rows);
// No rows: no section; otherwise the title, the first six rows and the number given.
std::optional<mcp::TodaySection> make_section(std::string title, std::vector<mcp::TodayRow> rows);

// "Waiting since today", "Waiting 1 day", "Waiting {n} days": calendar days in `zone`.
std::string waiting_detail(core::Instant now, core::Instant since, const date::time_zone* zone);

// Copies the draft to its account's Drafts folder on the server now (the draft editor's own
// upload: nothing without a running worker or once the draft left editing); failures are
// silent.
asio::awaitable<void> upload_draft_now(std::shared_ptr<sync::SyncEngine> engine, std::string draft_id);
// In the background: up to 10 times, wait 60 seconds on `clock`, upload, and stop once the
// draft has a server copy, is gone or can't be read.
asio::awaitable<void> draft_upload_task(std::shared_ptr<sync::SyncEngine> engine, std::shared_ptr<store::Store> store,
                                        std::shared_ptr<runtime::Clock> clock, std::string draft_id);

}  // namespace qm::api::assistants
