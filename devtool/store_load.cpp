// qm-dev store load: fills a data folder from a Maildir++ tree the way a first sync fills it,
// so the speed of storing and indexing mail can be measured without a server. Each file is
// one message; the folder's files in name order get the UIDs 1, 2, ...
//
// Headers go through the sync engine's own road (the fetch answer a server would give,
// turned into a header record by the IMAP layer, stored by `save_fetched_headers` in calls of
// 100, one write transaction each, in the order one call per folder would store them); bodies
// are parsed by the MIME parser and saved in batches through the batch body save inside a
// caller's transaction (`--bodies-per-write`, 500 by default).
// Files are read and parsed on `--parse-threads` threads (4 by default), the next batch of
// bodies while the one before it is written, as a sync parses what arrives while it writes;
// the writes themselves stay on one thread, in the engine's order. The header blocks are
// parsed on every core (at least as many) before anything is stored; the messages' structure
// is then walked on the parse threads while the writer stores the first headers.
// Prints one JSON line: messages stored, the seconds of each phase and the peak memory.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/time.hpp"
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

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return std::nullopt;
  return bytes;
}

// The header block: everything up to and including the first empty line.
std::string_view header_block(std::string_view raw) {
  for (std::string_view end : {"\r\n\r\n", "\n\n"})
    if (const auto at = raw.find(end); at != std::string_view::npos) return raw.substr(0, at + end.size());
  return raw;
}

// The file's time as a server's INTERNALDATE: when it was last written.
std::optional<core::Instant> internal_date_of(const MailFile& file) {
  struct stat st {};
  if (::stat(file.path.c_str(), &st) != 0) return std::nullopt;
  auto at = core::instant_from_ms(std::int64_t{st.st_mtime} * 1000);
  if (!at) return std::nullopt;
  return *at;
}

// What a server's FETCH (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER] BODYSTRUCTURE)
// would answer for the file: the structure comes from a local parse.
imap::FetchedItem fetched_item(const MailFile& file, std::string_view raw, std::uint32_t uid) {
  imap::FetchedItem item;
  item.header = std::string(header_block(raw));
  item.parts = mime::walk_raw_structure(raw).parts;
  item.size = static_cast<std::uint32_t>(std::min<std::size_t>(raw.size(), UINT32_MAX));
  item.uid = uid;
  item.is_seen = file.seen;
  item.is_flagged = file.flagged;
  item.is_answered = file.answered;
  item.internal_date = internal_date_of(file);
  return item;
}

// The header record without what the message's structure adds: the parse header_from_fetch
// makes of the same header block with the same receipt date and UID, before the fetch's
// other facts are applied (imap::fetch_facts, mime::apply_fetch_facts).
mime::MessageHeader header_without_structure(const MailFile& file, std::string_view raw, std::uint32_t uid) {
  mime::FetchFacts facts;
  facts.internal_date = internal_date_of(file);
  facts.uid = uid;
  return mime::parse_message_header(header_block(raw), facts);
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

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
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
    threads = static_cast<unsigned>(std::stoul(option(args, "--parse-threads", "4")));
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

  // Every file's header record, parsed on the workers and stored in the engine's order a
  // transaction's worth at a time, while the workers go on to the first batch of bodies.
  std::vector<const MailFile*> files;
  std::vector<std::string> ids;
  std::vector<const store::Folder*> rows;
  for (const auto& f : folders) {
    const auto row = std::find_if(stored_folders->begin(), stored_folders->end(),
                                  [&](const store::Folder& s) { return s.name == f.name; });
    if (row == stored_folders->end()) return fail("folder not stored: " + f.name);
    rows.push_back(&*row);
    for (std::size_t i = 0; i < f.files.size(); ++i) {
      files.push_back(&f.files[i]);
      ids.push_back(row->id + "#" + std::to_string(i + 1));
    }
  }
  // The order the headers are written in: folder by folder, each by date as the header save
  // orders what it is handed (a stable sort, so equal dates keep the files' order). The header
  // blocks are parsed first, on every core, which gives the dates; the rest of a header record
  // comes from the message's structure (its attachments), which the workers go on to walk in
  // writing order while the writer stores the first headers.
  const unsigned header_threads = std::max(threads, std::thread::hardware_concurrency());
  std::vector<std::uint32_t> uids(files.size());
  {
    std::size_t first = 0;
    for (const auto& f : folders) {
      for (std::size_t i = 0; i < f.files.size(); ++i) uids[first + i] = static_cast<std::uint32_t>(i + 1);
      first += f.files.size();
    }
  }
  std::vector<std::optional<mime::MessageHeader>> headers(files.size());
  parallel_for(files.size(), header_threads, [&](std::size_t i) {
    if (auto raw = read_file(files[i]->path)) headers[i] = header_without_structure(*files[i], *raw, uids[i]);
  });
  for (std::size_t i = 0; i < files.size(); ++i)
    if (!headers[i]) return fail("cannot read " + files[i]->path.string());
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
      const auto by_date = [&](std::size_t a, std::size_t b) {
        return std::pair(headers[a]->date.seconds, headers[a]->date.nanos) <
               std::pair(headers[b]->date.seconds, headers[b]->date.nanos);
      };
      std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(begin), order.end(), by_date);
      for (std::size_t at = begin; at < order.size(); at += store::folder_sync::headers_per_transaction)
        chunks.push_back({n, at, std::min(order.size(), at + store::folder_sync::headers_per_transaction)});
      first += folders[n].files.size();
    }
  }

  // The structure of each message, walked in writing order; the writer takes a chunk once all
  // of it is complete. A file that can no longer be read empties its entry.
  std::vector<std::size_t> chunk_left(chunks.size());
  std::vector<std::size_t> chunk_of(order.size());
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    chunk_left[k] = chunks[k].end - chunks[k].begin;
    for (std::size_t at = chunks[k].begin; at < chunks[k].end; ++at) chunk_of[at] = k;
  }
  std::mutex parsed_mutex;
  std::condition_variable parsed_cv;
  std::atomic<std::size_t> next_header{0};
  std::atomic<bool> stop_parsing{false};
  auto parse_headers = [&] {
    for (std::size_t at = next_header++; at < order.size() && !stop_parsing; at = next_header++) {
      const std::size_t i = order[at];
      if (auto raw = read_file(files[i]->path))
        mime::apply_fetch_facts(*headers[i], imap::fetch_facts(fetched_item(*files[i], *raw, uids[i])));
      else
        headers[i].reset();
      std::lock_guard lock(parsed_mutex);
      if (--chunk_left[chunk_of[at]] == 0) parsed_cv.notify_all();
    }
  };
  std::vector<std::jthread> header_workers;
  for (unsigned t = 0; t < threads; ++t) header_workers.emplace_back(parse_headers);
  // Stops and joins the workers on every way out of the header writes below.
  struct StopWorkers {
    std::atomic<bool>& stop;
    std::vector<std::jthread>& workers;
    ~StopWorkers() {
      stop = true;
      workers.clear();
    }
  } stop_workers{stop_parsing, header_workers};

  // Bodies of batch k, parsed and derived on the workers (deriving reads the stored subject
  // and date, so it waits for the headers); an unreadable file leaves its entry empty.
  struct Body {
    mime::ParsedBody parsed;
    store::StoreResult<std::optional<store::DerivedBody>> derived;
  };
  std::promise<void> headers_stored;
  std::shared_future<void> headers_ready = headers_stored.get_future().share();
  auto parse_bodies = [&](std::size_t k) {
    const std::size_t start = k * per_write, count = std::min(files.size(), start + per_write) - start;
    std::vector<std::optional<Body>> bodies(count);
    parallel_for(count, threads, [&](std::size_t i) {
      if (auto raw = read_file(files[start + i]->path))
        bodies[i] = Body{mime::to_parsed_body(mime::parse_raw_message(*raw)), std::nullopt};
    });
    headers_ready.wait();
    parallel_for(count, threads, [&](std::size_t i) {
      if (bodies[i]) bodies[i]->derived = store::derive_message_body(*store, ids[start + i], bodies[i]->parsed);
    });
    return bodies;
  };
  const std::size_t batches = (files.size() + per_write - 1) / per_write;
  auto next = std::async(std::launch::async, parse_bodies, 0);

  std::size_t messages = 0;
  {
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      {
        std::unique_lock lock(parsed_mutex);
        parsed_cv.wait(lock, [&] { return chunk_left[k] == 0; });
      }
      std::vector<mime::MessageHeader> batch;
      batch.reserve(chunks[k].end - chunks[k].begin);
      for (std::size_t at = chunks[k].begin; at < chunks[k].end; ++at) {
        if (!headers[order[at]]) {
          headers_stored.set_value();
          return fail("cannot read " + files[order[at]]->path.string());
        }
        batch.push_back(std::move(*headers[order[at]]));
      }
      auto saved = sync->save_fetched_headers(*rows[chunks[k].folder], batch);
      if (!saved) {
        headers_stored.set_value();
        return fail(saved.error());
      }
      messages += saved->size();
    }
    headers.clear();
    headers.shrink_to_fit();
    headers_stored.set_value();
  }
  const double headers_s = seconds_since(started);

  const auto bodies_started = Clock::now();
  for (std::size_t k = 0; k < batches; ++k) {
    auto bodies = next.get();
    if (k + 1 < batches) next = std::async(std::launch::async, parse_bodies, k + 1);
    const std::size_t start = k * per_write;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      if (!bodies[i]) return fail("cannot read " + files[start + i]->path.string());
      if (!bodies[i]->derived) return store_failed(bodies[i]->derived.error());
    }
    std::vector<store::BodyToSave> batch;
    batch.reserve(bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i)
      if (const auto& derived = *bodies[i]->derived) batch.push_back({ids[start + i], &bodies[i]->parsed, &*derived});
    auto written = store->write([&](store::Connection& c) { return store::save_derived_message_bodies(c, batch); });
    if (!written) return store_failed(written.error());
  }
  // Closing the store copies what is left in the log into the file: part of the load.
  sync.reset();
  store.reset();
  const double bodies_s = seconds_since(bodies_started);

  std::cout << "{\"messages\": " << messages << ", \"headers_s\": " << headers_s << ", \"bodies_s\": " << bodies_s
            << ", \"total_s\": " << seconds_since(started) << ", \"peak_rss_kb\": " << peak_rss_kb() << "}\n";
  return 0;
}

const Register load_command("store load",
                            "store load DIR MAILDIR [--account ID] [--bodies-per-write N] [--parse-threads N]: stores "
                            "every message of a Maildir++ tree as a first sync would (headers, then parsed bodies), "
                            "prints timings",
                            load);

}  // namespace
}  // namespace qm::dev
