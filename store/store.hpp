#pragma once
// The mail store handle: the one way the back end reaches "mail.sqlite".
//
// One read-write connection (the writer) behind a mutex serialises every write of the
// process; a store on a file also keeps a pool of read connections (made read-only with
// "query_only"), of which at most 4 idle ones are kept, so reads never wait for the writer.
// Every store operation is one transaction through `read` or `write`. The handle is shared
// by std::shared_ptr; the last holder closes every connection.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/time.hpp"
#include "store/sqlite.hpp"
#include "store/store_error.hpp"

namespace qm::mime {
struct ParsedBody;
}
namespace qm::core {
struct DetectedItem;
struct AuthenticationResult;
enum class InviteResponse;
}  // namespace qm::core
namespace date {
class time_zone;
}

namespace qm::store {

template <class T>
using StoreResult = std::expected<T, StoreError>;

struct Folder;
struct Message;
struct Attachment;
struct ThreadMessages;
struct SenderCategoryChange;
struct MessageDetections;
struct PhishingVerdict;
struct CalendarAddition;
struct PriorAddition;
enum class InviteReplyStatus : std::uint8_t;
enum class CategorySortState : std::uint8_t;

// An inclusive range of IMAP UIDs, first <= last.
struct UidRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  friend bool operator==(const UidRange&, const UidRange&) = default;
};
// The messages a vanished-message check covers: the stored ones in a range, or listed UIDs.
using UidSelection = std::variant<UidRange, std::vector<std::uint32_t>>;

// The per-connection set-up shared by every connection: busy timeout 5000 ms, foreign keys
// on, temporary storage in memory, a prepared-statement cache of 64.
StoreResult<void> configure_connection(Connection& connection);

// COMMIT, then ROLLBACK if the connection is still inside a transaction (its error dropped);
// the COMMIT error, if any, is the result.
StoreResult<void> commit_transaction(Connection& connection);

// The closed set of conditions `Store::thread_guard_flags` accepts. Callers choose one;
// they never hand in SQL.
enum class GuardCondition : std::uint8_t {
  // A message detection has not decided yet, in Inbox, Archive or another ordinary folder.
  undecided_in_ordinary_folder,
};

// How a thread may be used by the assistant and model features.
enum class ThreadGuard : std::uint8_t {
  cleared = 0,     // nothing dangerous and the condition holds for no message
  blocked = 1,     // dangerous (phishing, spam, trash or junk, pending move, sign-in secret) or account not allowed
  unscreened = 2,  // not dangerous, but some message meets the condition
};

class Store {
  struct PrivateTag {};

 public:
  static constexpr int writer_flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  static constexpr int reader_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  static constexpr int busy_timeout_ms = 5000;
  static constexpr std::size_t statement_cache_capacity = 64;
  // Page cache of each read connection, in KiB: lists and counts revisit the same message
  // and index pages, which SQLite's default 2 MB keeps re-reading from the file.
  static constexpr int reader_cache_kib = 32'768;
  static constexpr std::size_t max_idle_readers = 4;
  static constexpr unsigned default_waiting_on_days = 3;

  // Creates the data folder if needed and opens (creating if new) "mail.sqlite" in it, in
  // WAL mode with "synchronous" NORMAL. A file last used by a newer program is refused
  // before anything in it is changed. Nothing stays open on failure.
  static StoreResult<std::shared_ptr<Store>> open(const std::filesystem::path& data_folder);
  // A store on an in-memory database with the full schema: no file, no read pool (every
  // read runs on the writer).
  static StoreResult<std::shared_ptr<Store>> open_in_memory();
  // A store on a writer that is set up and carries the current schema; with a path, reads
  // use a pool of connections to that file.
  static std::shared_ptr<Store> make(std::unique_ptr<Connection> writer, std::optional<std::filesystem::path> path);

  Store(PrivateTag, std::unique_ptr<Connection> writer, std::optional<std::filesystem::path> path);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs `op(Connection&)`, which returns a StoreResult<T>, inside "BEGIN DEFERRED" ...
  // "ROLLBACK" on a read connection, and hands back its result unchanged. A failing BEGIN is
  // the result (and that connection is closed, not pooled).
  template <class F>
  std::invoke_result_t<F&, Connection&> read(F&& op);

  // Runs `op` on the writer inside "BEGIN IMMEDIATE" ... "COMMIT". The transaction is
  // committed only when `op` succeeds; otherwise, and when COMMIT fails, it is rolled back
  // and nothing of it remains. The result is op's value, or the first error.
  template <class F>
  std::invoke_result_t<F&, Connection&> write(F&& op);

  // One more read connection on the file ("no database file" for the in-memory store).
  StoreResult<std::unique_ptr<Connection>> open_read_connection() const;

  // Full path of "mail.sqlite"; absent for the in-memory store.
  const std::optional<std::filesystem::path>& path() const { return path_; }
  // The "Attachments" folder beside "mail.sqlite"; absent for the in-memory store.
  std::optional<std::filesystem::path> attachments_folder() const;

  // The user's waiting-on period in days, 3 until set; kept within 1 to 14.
  unsigned waiting_on_days() const { return waiting_on_days_.load(); }
  void set_waiting_on_days(unsigned days);

  // The time the store's time-dependent reads take as `now`: the system clock's, unless a
  // clock was set (tests drive time with one). Setting an empty function restores the system
  // clock.
  using WallClock = std::function<core::Instant()>;
  core::Instant wall_now() const;
  void set_wall_clock(WallClock clock);

  // For each listed thread that has messages: blocked when any message is dangerous or the
  // thread's account is not in `allowed_accounts`, else unscreened when some message meets
  // `condition`, else cleared. One read; ids are deduplicated and asked 500 at a time.
  StoreResult<std::map<std::string, ThreadGuard>> thread_guard_flags(std::span<const std::string> thread_ids,
                                                                     const std::set<std::string>& allowed_accounts,
                                                                     GuardCondition condition);

  // Idle read connections now in the pool.
  std::size_t idle_read_connections() const;

  // The account's folders by name (byte order); empty when it has none.
  StoreResult<std::vector<Folder>> folders(std::string_view account_id);
  // One folder, or nothing when there is no such row.
  StoreResult<std::optional<Folder>> folder(std::string_view folder_id);
  // Every row of the folder, local copies of sent mail included.
  StoreResult<std::int64_t> folder_message_count(std::string_view folder_id);
  // Deletes the selected messages the server no longer has (`server_uids`), 100 per write
  // transaction, never one with a pending action. Batches committed before a failing one
  // stay deleted. The number of rows deleted.
  // Stores a downloaded body with what is derived from it (plain text, snippet, sign-in code
  // and link, incomplete mark) and its attachments, replacing earlier attachment rows; only
  // pictures the HTML shows keep their bytes. A message that is gone stores nothing.
  StoreResult<void> save_message_body(std::string_view message_id, const mime::ParsedBody& body);
  // One attachment row, or nothing.
  StoreResult<std::optional<Attachment>> attachment(std::string_view attachment_id);
  // Records the file a copy of the attachment was last saved to (no row: no change).
  StoreResult<void> set_attachment_local_path(std::string_view attachment_id, std::string_view path);
  // Removes, for each saved copy, the folder holding it when that folder lies strictly
  // inside the attachments folder once both are resolved (links followed); a copy directly
  // in the attachments folder or anywhere else stays. Never fails; does nothing in memory.
  void remove_attachment_files(std::span<const std::filesystem::path> paths) const;
  // One conversation with its messages, opened by its id or by an id merged into it (the
  // record carries the surviving id); nothing when no message of it is shown.
  StoreResult<std::optional<ThreadMessages>> thread_messages(std::string_view thread_id);
  // The newest server copy (UID and account) of a draft with this Message-ID in the account.
  StoreResult<std::optional<std::pair<std::int64_t, std::string>>> find_draft_copy(std::string_view message_id,
                                                                                   std::string_view account_id);
  // One whole message, or nothing.
  StoreResult<std::optional<Message>> message(std::string_view message_id);
  StoreResult<std::int64_t> remove_vanished_uids(std::string_view folder_id, const UidSelection& selection,
                                                 const std::set<std::uint32_t>& server_uids);

  // --- Categories, detection, phishing trust, calendar (sender_overrides.hpp,
  // detections.hpp, phishing.hpp, categories.hpp, calendar_additions.hpp) ---
  StoreResult<SenderCategoryChange> set_sender_category(std::string_view address, std::string_view category_id,
                                                        std::string_view user_category_id, bool add,
                                                        core::Instant now);
  StoreResult<void> save_detections(std::span<const MessageDetections> detections, core::Instant now);
  StoreResult<std::optional<core::DetectedItem>> detected_item(std::string_view item_id);
  StoreResult<void> set_invite_response(std::string_view message_id, core::InviteResponse response,
                                        InviteReplyStatus status, const std::optional<std::string>& draft_id);
  StoreResult<void> set_phishing_verdict(std::span<const std::pair<std::string, PhishingVerdict>> verdicts);
  StoreResult<std::set<std::string>> written_to_domains();
  StoreResult<std::optional<std::string>> trusted_checked_by(std::string_view account_id);
  StoreResult<std::optional<core::AuthenticationResult>> trusted_authentication(const Message& message);
  static StoreResult<std::map<std::string, CategorySortState>> user_categories(Connection& connection);
  StoreResult<std::optional<PriorAddition>> added_to_calendar(const CalendarAddition& addition,
                                                              const date::time_zone* zone);
  StoreResult<void> record_added_to_calendar(const CalendarAddition& addition, core::Instant now);

 private:
  // Ends a read on a pooled connection: rolls back what is open and returns the connection
  // to the pool (or closes it when 4 are idle already).
  class ReadLease {
   public:
    ReadLease(Store& store, std::unique_ptr<Connection> connection)
        : store_(store), connection_(std::move(connection)) {}
    ~ReadLease();
    Connection& connection() { return *connection_; }

   private:
    Store& store_;
    std::unique_ptr<Connection> connection_;
  };
  // Rolls back whatever the writer still has open when a read or write on it ends.
  class WriterTransaction {
   public:
    explicit WriterTransaction(Store& store) : store_(store) {}
    ~WriterTransaction() { store_.roll_back_writer(); }

   private:
    Store& store_;
  };

  StoreResult<std::unique_ptr<Connection>> take_reader();
  StoreResult<void> begin_on_writer(const char* begin_sql);
  StoreResult<void> commit_writer();
  // ROLLBACK after resetting running statements; should the writer still be inside a
  // transaction, a store on a file replaces it with a fresh connection.
  void roll_back_writer();

  std::unique_ptr<Connection> writer_;
  std::mutex writer_mutex_;
  const std::optional<std::filesystem::path> path_;
  mutable std::mutex readers_mutex_;
  std::vector<std::unique_ptr<Connection>> idle_readers_;  // most recently returned last
  std::atomic<unsigned> waiting_on_days_{default_waiting_on_days};
  mutable std::mutex clock_mutex_;
  WallClock wall_clock_;  // empty: the system clock
};

template <class F>
std::invoke_result_t<F&, Connection&> Store::read(F&& op) {
  if (!path_) {
    std::lock_guard lock(writer_mutex_);
    if (auto begun = begin_on_writer("BEGIN DEFERRED"); !begun) return std::unexpected(std::move(begun.error()));
    WriterTransaction end(*this);
    return op(*writer_);
  }
  auto reader = take_reader();
  if (!reader) return std::unexpected(std::move(reader.error()));
  if (auto begun = (*reader)->execute("BEGIN DEFERRED"); !begun) return std::unexpected(StoreError(begun.error()));
  ReadLease lease(*this, std::move(*reader));
  return op(lease.connection());
}

template <class F>
std::invoke_result_t<F&, Connection&> Store::write(F&& op) {
  std::lock_guard lock(writer_mutex_);
  if (auto begun = begin_on_writer("BEGIN IMMEDIATE"); !begun) return std::unexpected(std::move(begun.error()));
  WriterTransaction end(*this);
  auto result = op(*writer_);
  if (result) {
    if (auto committed = commit_writer(); !committed) return std::unexpected(std::move(committed.error()));
  }
  return result;
}

}  // namespace qm::store
