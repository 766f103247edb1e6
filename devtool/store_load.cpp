// qm-dev store load: fills a data folder from a Maildir++ tree the way a first sync fills it,
// so the speed of storing and indexing mail can be measured without a server. Each file is
// one message; the folder's files in name order get the UIDs 1, 2, ...
//
// Headers go through the sync engine's own road (the fetch answer a server would give,
// turned into a header record by the IMAP layer, stored in batches of 100 by the header save
// in the order one call per folder would store them); each batch's bodies are parsed by the
// MIME parser and go in with their headers, each new message's row written once, whole, in
// the same write transaction, whose body batch writes every message's full-text row once,
// with its body. A transaction holds whole header
// batches, `--bodies-per-write` messages or a little more (500 by default).
// Files are read and parsed on `--parse-threads` threads (one per core by default) while the
// one writer stores what they made before, in the engine's order, as a sync parses what
// arrives while it writes. The parse threads stay a bounded number of messages ahead of the
// writer, so what is held is what is parsed and not stored yet, never the whole mailbox:
// first every file's header block alone (the dates give the order the headers are stored
// in), then each message whole (header, structure and body from one read) in writing order,
// which the writer stores and drops.
// Prints one JSON line: messages stored, the seconds of each phase, the writer thread's processor
// time and the peak memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/time.hpp"
#include "core/unicode.hpp"
#include "devtool/registry.hpp"
#include "devtool/store_support.hpp"
#include "imap/fetched_item.hpp"
#include "mime/header.hpp"
#include "mime/message.hpp"
#include "mime/parts.hpp"
#include "store/accounts/account_store.hpp"
#include "store/db/store.hpp"
#include "store/mail/message_bodies.hpp"
#include "store/records/account.hpp"
#include "store/sync/folder_sync_writes.hpp"
#include "store/sync/store_folder_sync.hpp"

namespace qm::dev {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One message file of a Maildir folder.
struct MailFile {
  fs::path path;
  bool seen = false;
  bool flagged = false;
  bool answered = false;
};

// A Maildir++ folder: INBOX is the tree's root, ".Name" folders beside cur/new hold the rest.
struct MailFolder {
  std::string name;  // as a server would list it
  store::FolderRole role = store::FolderRole::other;
  std::vector<MailFile> files;  // by file name
};

store::FolderRole role_of(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, store::FolderRole>, 6> roles{{
      {"INBOX", store::FolderRole::inbox},
      {"Sent", store::FolderRole::sent},
      {"Junk", store::FolderRole::junk},
      {"Trash", store::FolderRole::trash},
      {"Drafts", store::FolderRole::drafts},
      {"Archive", store::FolderRole::archive},
  }};
  for (const auto& [n, role] : roles)
    if (n == name) return role;
  return store::FolderRole::other;
}

// The flags of a Maildir name's info part (":2," followed by flag letters).
void read_flags(MailFile& file) {
  const std::string name = file.path.filename().string();
  const auto info = name.rfind(":2,");
  if (info == std::string::npos) return;
  const std::string_view letters = std::string_view(name).substr(info + 3);
  file.seen = letters.find('S') != std::string_view::npos;
  file.flagged = letters.find('F') != std::string_view::npos;
  file.answered = letters.find('R') != std::string_view::npos;
}

std::vector<MailFile> files_of(const fs::path& folder) {
  std::vector<MailFile> files;
  for (const char* sub : {"cur", "new"}) {
    std::error_code ec;
    for (fs::directory_iterator it(folder / sub, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      MailFile file{it->path()};
      read_flags(file);
      files.push_back(std::move(file));
    }
  }
  std::sort(files.begin(), files.end(),
            [](const MailFile& a, const MailFile& b) { return a.path.filename() < b.path.filename(); });
  return files;
}

std::vector<MailFolder> maildir_folders(const fs::path& root) {
  std::vector<MailFolder> folders;
  folders.push_back({"INBOX", store::FolderRole::inbox, files_of(root)});
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 1 && name[0] == '.' && it->is_directory(ec)) names.push_back(name.substr(1));
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) folders.push_back({name, role_of(name), files_of(root / ("." + name))});
  return folders;
}

// The whole file, read straight into the string (not zero-filled first, not through a stream's
// buffer): every message is read twice, 1 GB of the corpus's reads on the parse threads.
std::optional<std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> bytes;
  if (::fstat(fd, &st) == 0 && st.st_size >= 0) {
    bytes.emplace();
    bool ok = true;
    const auto size = static_cast<std::size_t>(st.st_size);
    // Reads the size asked for, not the one passed in: when the string grows, libstdc++ 12 passes
    // the new capacity there, and a file of 16 to 29 bytes then read short of it.
    bytes->resize_and_overwrite(size, [&](char* data, std::size_t) {
      std::size_t have = 0;
      while (have < size) {
        const ssize_t got = ::read(fd, data + have, size - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
      }
      ok = have == size;
      return have;
    });
    if (!ok) bytes.reset();
  }
  ::close(fd);
  return bytes;
}

// The header block: everything up to and including the first empty line ("\r\n\r\n" if the
// message has one anywhere, else "\n\n"), or the whole message without one.
std::string_view header_block(std::string_view raw) {
  for (std::string_view end : {"\r\n\r\n", "\n\n"})
    if (const auto at = raw.find(end); at != std::string_view::npos) return raw.substr(0, at + end.size());
  return raw;
}

// The start of the file holding its header block, read a piece at a time up to the first
// "\r\n\r\n" (to the end when there is none, since header_block then looks for "\n\n").
std::optional<std::string> read_header_block(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  constexpr std::size_t piece = 16 * 1024;
  std::string bytes;
  for (;;) {
    const std::size_t had = bytes.size();
    bytes.resize(had + piece);
    in.read(bytes.data() + had, static_cast<std::streamsize>(piece));
    bytes.resize(had + static_cast<std::size_t>(in.gcount()));
    // A blank line may straddle the pieces: look again from just before the new one.
    if (bytes.find("\r\n\r\n", had < 3 ? 0 : had - 3) != std::string::npos) break;
    if (!in) {
      if (!in.eof()) return std::nullopt;
      break;
    }
  }
  bytes.resize(header_block(bytes).size());
  return bytes;
}

// The file's time as a server's INTERNALDATE (when it was last written), and its size.
struct FileFacts {
  std::optional<core::Instant> written;
  std::uint64_t size = 0;
};

FileFacts facts_of(const MailFile& file) {
  struct stat st {};
  if (::stat(file.path.c_str(), &st) != 0) return {};
  FileFacts facts;
  facts.size = static_cast<std::uint64_t>(st.st_size);
  if (auto at = core::instant_from_ms(std::int64_t{st.st_mtime} * 1000)) facts.written = *at;
  return facts;
}

// What a server's FETCH (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER] BODYSTRUCTURE)
// would answer for the file: the structure comes from a local parse.
imap::FetchedItem fetched_item(const MailFile& file, std::string_view raw, std::uint32_t uid,
                               std::optional<core::Instant> internal_date) {
  imap::FetchedItem item;
  item.header = std::string(header_block(raw));
  item.parts = mime::walk_raw_structure(raw).parts;
  item.size = static_cast<std::uint32_t>(std::min<std::size_t>(raw.size(), UINT32_MAX));
  item.uid = uid;
  item.is_seen = file.seen;
  item.is_flagged = file.flagged;
  item.is_answered = file.answered;
  item.internal_date = internal_date;
  return item;
}

// Runs work(0) ... work(count - 1) on `threads` threads, the calling one among them.
void parallel_for(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (std::size_t i = next++; i < count; i = next++) work(i);
  };
  std::vector<std::jthread> helpers;
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(run);
  run();
}

// make(0) ... make(count - 1) on worker threads, taken in that order on the calling thread; the
// workers start on item i only once item i - window has been taken, so at most `window`
// items wait at any time. With sizes (one per item), the items started and not yet taken
// also stay within `budget` of size, except the next one to be taken, which always may
// start. Leaving early (an error) stops and joins the workers.
template <class T>
class InOrder {
 public:
  InOrder(std::size_t count, unsigned threads, std::size_t window, std::function<T(std::size_t)> make,
          std::span<const std::uint64_t> sizes = {}, std::uint64_t budget = 0)
      : count_(count),
        window_(window),
        wake_every_(std::clamp<std::size_t>(window / 4, 1, 2 * std::size_t{std::max(threads, 1u)})),
        make_(std::move(make)),
        sizes_(sizes),
        budget_(budget),
        slots_(window) {
    for (unsigned t = 0; t < threads; ++t) workers_.emplace_back([this] { work(); });
  }
  InOrder(const InOrder&) = delete;
  InOrder& operator=(const InOrder&) = delete;
  ~InOrder() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    room_.notify_all();
    workers_.clear();
  }

  // Item i, once made; i is one more than the item taken before (0 first).
  T take(std::size_t i) {
    std::unique_lock lock(mutex_);
    auto& slot = slots_[i % window_];
    if (!slot) {
      wake_workers(lock);
      made_.wait(lock, [&] { return slot.has_value(); });
    }
    T item = std::move(*slot);
    slot.reset();
    taken_ = i + 1;
    if (!sizes_.empty()) held_ -= sizes_[i];
    // The workers are woken for a few items at a time (a quarter of the window, at most two per
    // worker) rather than for every item taken: each wake-up costs the writer a system call.
    // A worker held back by the size budget waits no longer than that either.
    if (taken_ - woken_at_ >= wake_every_) wake_workers(lock);
    return item;
  }

 private:
  void work() {
    for (;;) {
      std::size_t i = 0;
      {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return stop_ || next_ >= count_ || (next_ < taken_ + window_ && fits(next_)); });
        if (stop_ || next_ >= count_) return;
        i = next_++;
        if (!sizes_.empty()) held_ += sizes_[i];
      }
      T item = make_(i);
      {
        std::lock_guard lock(mutex_);
        slots_[i % window_] = std::move(item);
      }
      made_.notify_one();
    }
  }

  // Whether item i may start within the size budget: always when it is the next one taken.
  bool fits(std::size_t i) const { return sizes_.empty() || i == taken_ || held_ + sizes_[i] <= budget_; }

  void wake_workers(std::unique_lock<std::mutex>& lock) {
    woken_at_ = taken_;
    lock.unlock();
    room_.notify_all();
    lock.lock();
  }

  const std::size_t count_, window_, wake_every_;
  const std::function<T(std::size_t)> make_;
  const std::span<const std::uint64_t> sizes_;
  const std::uint64_t budget_;
  std::mutex mutex_;
  std::condition_variable made_, room_;
  std::vector<std::optional<T>> slots_;
  std::size_t next_ = 0, taken_ = 0, woken_at_ = 0;
  std::uint64_t held_ = 0;  // sizes of the items started and not taken
  bool stop_ = false;
  std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

// The raw bytes of the messages whose bodies the parse threads may hold ahead of the writer.
constexpr std::uint64_t bodies_ahead_bytes = 16u << 20;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The processor time of the calling thread, the writer's: the load's critical path, and a figure
// that moves less with the machine's load than the wall time.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int fail(std::string_view text) {
  std::cerr << text << "\n";
  return 1;
}

int load(std::span<const std::string> args) {
  if (args.size() < 2) return usage_error("store load needs DIR and MAILDIR");
  const fs::path data_folder = args[0];
  const fs::path maildir = args[1];
  const std::string account_id = option(args, "--account", "bench");
  const std::string per_write_text = option(args, "--bodies-per-write", "500");
  std::size_t per_write = 0;
  try {
    per_write = std::stoul(per_write_text);
  } catch (const std::exception&) {
  }
  if (per_write == 0) return usage_error("--bodies-per-write must be a positive number");
  unsigned threads = 0;
  try {
    threads = static_cast<unsigned>(
        std::stoul(option(args, "--parse-threads", std::to_string(std::max(1u, std::thread::hardware_concurrency())))));
  } catch (const std::exception&) {
  }
  if (threads == 0 || threads > 64) return usage_error("--parse-threads must be a number from 1 to 64");
  std::error_code ec;
  if (!fs::is_directory(maildir / "cur", ec)) return fail("not a Maildir (no cur folder): " + maildir.string());

  const auto started = Clock::now();
  auto opened = store::Store::open(data_folder);
  if (!opened) return store_failed(opened.error());
  std::shared_ptr<store::Store> store = *opened;

  store::Account account;
  account.id = account_id;
  account.name = "Sam Carter";
  account.address = "sam.carter@bench.example";
  account.configuration.username = account.address;
  account.configuration.imap = {"imap.bench.example", 993, core::Security::tls};
  account.configuration.smtp = {"smtp.bench.example", 465, core::Security::tls};
  account.createdAt = core::now();
  if (auto r = store::insert_account(*store, account); !r) return store_failed(r.error());

  const std::vector<MailFolder> folders = maildir_folders(maildir);
  std::vector<store::ListedFolder> listed;
  for (const auto& f : folders) listed.push_back({f.name, f.role});
  auto sync = std::make_unique<store::StoreFolderSync>(store);
  auto stored_folders = sync->upsert_folder(account_id, listed);
  if (!stored_folders) return fail(stored_folders.error());

  std::vector<const MailFile*> files;
  std::vector<std::string> ids;
  std::vector<std::uint32_t> uids;
  std::vector<const store::Folder*> rows;
  for (const auto& f : folders) {
    const auto row = std::find_if(stored_folders->begin(), stored_folders->end(),
                                  [&](const store::Folder& s) { return s.name == f.name; });
    if (row == stored_folders->end()) return fail("folder not stored: " + f.name);
    rows.push_back(&*row);
    for (std::size_t i = 0; i < f.files.size(); ++i) {
      files.push_back(&f.files[i]);
      ids.push_back(row->id + "#" + std::to_string(i + 1));
      uids.push_back(static_cast<std::uint32_t>(i + 1));
    }
  }

  // Every file's receipt date and the date its header block gives, which orders the header
  // writes: folder by folder, each by date as the header save orders what it is handed (a
  // stable sort, so equal dates keep the files' order). Only the header blocks are read.
  struct Dates {
    std::optional<core::Instant> received;
    core::Instant sent;
    bool read = false;
  };
  std::vector<Dates> dates(files.size());
  std::vector<std::uint64_t> sizes(files.size());
  parallel_for(files.size(), threads, [&](std::size_t i) {
    const FileFacts file = facts_of(*files[i]);
    dates[i].received = file.written;
    sizes[i] = file.size;
    auto block = read_header_block(files[i]->path);
    if (!block) return;
    mime::FetchFacts facts;
    facts.internal_date = dates[i].received;
    facts.uid = uids[i];
    dates[i].sent = mime::parse_message_header(*block, facts).date;
    dates[i].read = true;
  });
  for (std::size_t i = 0; i < files.size(); ++i)
    if (!dates[i].read) return fail("cannot read " + files[i]->path.string());
  struct Chunk {
    std::size_t folder = 0, begin = 0, end = 0;  // positions in `order`
  };
  std::vector<std::size_t> order;  // indexes into `files`, in writing order
  std::vector<Chunk> chunks;
  {
    std::size_t first = 0;
    for (std::size_t n = 0; n < folders.size(); ++n) {
      const std::size_t begin = order.size();
      for (std::size_t i = 0; i < folders[n].files.size(); ++i) order.push_back(first + i);
      std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(begin), order.end(),
                       [&](std::size_t a, std::size_t b) { return dates[a].sent < dates[b].sent; });
      for (std::size_t at = begin; at < order.size(); at += store::folder_sync::headers_per_transaction)
        chunks.push_back({n, at, std::min(order.size(), at + store::folder_sync::headers_per_transaction)});
      first += folders[n].files.size();
    }
  }

  std::vector<std::optional<core::Instant>> dates_received(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) dates_received[i] = dates[i].received;
  dates = {};
  const double headers_s = seconds_since(started);

  // Each message read once and made into its header record, its parsed body and what is
  // derived from it on the workers, in writing order; the writer stores the headers of a
  // batch, then their bodies, in one transaction with the batch's neighbours, and drops each
  // body once stored. The full-text rows are written once, with the bodies, by the body batch
  // at the end of the transaction (the header batch leaves them to it): a kill leaves every
  // committed message with its body and its row, and a load run again over the same folder
  // finds the stored messages and saves their bodies again, replacing their rows.
  // The workers may run a whole write ahead (a shorter window left them idle while the writer
  // committed); what they hold ahead is bounded by the files' sizes as well, so a write of
  // large messages is not held in memory at once.
  const auto bodies_started = Clock::now();
  const std::size_t window = std::max<std::size_t>(8 * std::size_t{threads}, per_write + threads);
  struct Made {
    mime::MessageHeader header;
    mime::ParsedBody parsed;
    store::StoreResult<store::DerivedBody> derived;
  };
  std::vector<std::uint64_t> sizes_in_order(order.size());
  for (std::size_t at = 0; at < order.size(); ++at) sizes_in_order[at] = sizes[order[at]];
  std::size_t messages = 0;
  {
    InOrder<std::optional<Made>> parsed(
        order.size(), threads, window,
        [&](std::size_t at) -> std::optional<Made> {
          const std::size_t i = order[at];
          auto raw = read_file(files[i]->path);
          if (!raw) return std::nullopt;
          auto header = imap::header_from_fetch(fetched_item(*files[i], *raw, uids[i], dates_received[i]));
          auto body = mime::to_parsed_body(mime::parse_raw_message(*raw));
          raw.reset();
          auto derived = store::derive_message_body(core::to_valid_utf8(header.subject), header.date, body);
          return Made{std::move(header), std::move(body), std::move(derived)};
        },
        sizes_in_order, bodies_ahead_bytes);
    std::optional<std::size_t> unreadable;                 // the file that stopped the load
    std::optional<store::StoreError> refused;              // the body that stopped it
    std::optional<std::string> header_refused;             // the header batch that stopped it
    for (std::size_t first = 0; first < chunks.size() && !unreadable && !refused;) {
      std::size_t last = first;
      for (std::size_t count = 0; last < chunks.size() && count < per_write; ++last)
        count += chunks[last].end - chunks[last].begin;
      std::size_t stored = 0;
      auto written = store->write([&](store::Connection& c) -> store::StoreResult<void> {
        stored = 0;
        store::BodyBatch batch;
        for (std::size_t n = first; n < last && !unreadable && !refused; ++n) {
          const Chunk& chunk = chunks[n];
          std::vector<Made> made;
          made.reserve(chunk.end - chunk.begin);
          for (std::size_t at = chunk.begin; at < chunk.end; ++at) {
            auto one = parsed.take(at);
            if (!one) {
              // Nothing of this batch is stored; what came before it is committed whole.
              unreadable = order[at];
              break;
            }
            made.push_back(std::move(*one));
          }
          if (unreadable) break;
          std::vector<mime::MessageHeader> headers;
          headers.reserve(made.size());
          for (auto& m : made) headers.push_back(std::move(m.header));
          // The bodies up to the first one that cannot be stored go in with their headers: a
          // new message's row is then written once, whole.
          std::vector<store::BodyToSave> with_headers;
          for (std::size_t k = 0; k < made.size() && !refused && made[k].derived; ++k)
            with_headers.push_back({ids[order[chunk.begin + k]], &made[k].parsed, &*made[k].derived});
          auto inserted = store::folder_sync::save_headers_in(
              c, *rows[chunk.folder], headers, store::FullTextRows::left_to_body_save, with_headers, &batch);
          if (!inserted) {
            header_refused = std::move(inserted.error());
            return std::unexpected(store::StoreError::invalid(*header_refused));  // rolls the batch back
          }
          headers = {};
          stored += inserted->size();
          std::unordered_set<std::string_view> fresh;
          for (const auto& m : *inserted) fresh.insert(m.id);
          for (std::size_t k = 0; k < made.size(); ++k) {
            const std::string& id = ids[order[chunk.begin + k]];
            const bool first_row = fresh.contains(id);
            if (first_row && k < with_headers.size()) {
              made[k].parsed = {};  // stored with its header
              continue;
            }
            if (refused || !made[k].derived) {
              // A body that cannot be stored stops the load; its message and the rest of the
              // batch keep their headers, indexed from the headers alone.
              if (!refused) refused = std::move(made[k].derived.error());
              if (first_row)
                if (auto r = batch.index_header_only(c, id); !r) return r;
              continue;
            }
            auto r = first_row ? batch.add_first_row(c, id, made[k].parsed, std::move(*made[k].derived))
                               : batch.add(c, id, made[k].parsed, std::move(*made[k].derived));
            if (!r) return r;
            made[k].parsed = {};
          }
        }
        return batch.finish(c);
      });
      if (header_refused) return fail(*header_refused);
      if (!written) return store_failed(written.error());
      messages += stored;
      first = last;
    }
    if (unreadable) return fail("cannot read " + files[*unreadable]->path.string());
    if (refused) return store_failed(*refused);
  }
  // Closing the store copies what is left in the log into the file: part of the load.
  sync.reset();
  store.reset();
  const double bodies_s = seconds_since(bodies_started);

  std::cout << "{\"messages\": " << messages << ", \"headers_s\": " << headers_s << ", \"bodies_s\": " << bodies_s
            << ", \"total_s\": " << seconds_since(started) << ", \"writer_cpu_s\": " << thread_cpu_seconds()
            << ", \"peak_rss_kb\": " << peak_rss_kb() << "}\n";
  return 0;
}

const Register load_command("store load",
                            "store load DIR MAILDIR [--account ID] [--bodies-per-write N] [--parse-threads N]: stores "
                            "every message of a Maildir++ tree as a first sync would (headers, then parsed bodies), "
                            "prints timings",
                            load);

}  // namespace
}  // namespace qm::dev
