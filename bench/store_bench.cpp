// Mail store benchmarks: opening the shared 100,000-message database (bench/big_store.hpp),
// write transactions of 100 message inserts that go through the full-text triggers, and
// reads of message records from the 100k database: its 200-message conversation through the
// thread loader, a 100-row page of a folder in the light and the full form, and address
// suggestions.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "bench/big_store.hpp"
#include "store/accounts/contacts.hpp"
#include "store/records/message.hpp"
#include "store/db/store.hpp"
#include "store/mail/thread_loader.hpp"
#include "store/mail/thread_view.hpp"

namespace {

using qm::store::Connection;
using qm::store::Store;
using qm::store::StoreError;
using qm::store::StoreResult;


// The last eight entries are multi-byte UTF-8, so part of the inserted text is not ASCII. The
// count 48 is part of the type: a new word needs it raised, and a count above the number of words
// would leave null pointers at the end, which text() would then append.
constexpr std::array<const char*, 48> words{
    "meeting", "invoice", "project",  "budget",   "review", "schedule", "report", "update",   "team",     "client",
    "release", "quarter", "deadline", "proposal", "design", "summary",  "travel", "booking",  "delivery", "order",
    "account", "payment", "contract", "draft",    "agenda", "notes",    "launch", "feature",  "question", "answer",
    "weekend", "office",  "coffee",   "lunch",    "follow", "thanks",   "please", "attached", "document", "minutes",
    "Zürich",  "café",    "naïve",    "résumé",   "garçon", "Ångström", "東京",   "München"};

// Thread id shared by the messages whose number is a multiple of 500; insert() gives the others a
// thread id made from their number.
constexpr std::string_view long_thread = "conversation-200";

// Deterministic synthetic message content for the insert benchmark.
class RowMaker {
 public:
  // The seed fixes the sequence of draws, so two makers with the same seed and the same calls
  // produce the same rows.
  explicit RowMaker(std::uint32_t seed) : rng_(seed) {}

  // Draws count words and joins them with spaces, ending a sentence and a line before every
  // twelfth word. text(6) therefore stays on one line, fit for a subject, while text(220) breaks
  // at words 12, 24, up to 216 and gives 19 lines. A count of 0 gives an empty string.
  std::string text(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
      if (i > 0) out += (i % 12 == 0) ? ".\n" : " ";
      out += words[pick(words.size())];
    }
    return out;
  }

  // Writes message number n and, for some numbers, one attachment row. The number decides folder,
  // thread, date and flags; sender, subject and body come from the generator, so reordering those
  // draws changes the content of all later rows. The caller must not repeat an n, since id, UID
  // and Message-ID are built from it. The first failing statement ends the call with its error.
  StoreResult<void> insert(Connection& c, std::int64_t n) {
    // Nineteen placeholders for 24 columns: the account, the empty cc list, the flagged and
    // answered marks and the category are literals. bind_all fills the placeholders by position,
    // so a column added here needs its value at the same place there.
    auto st = c.prepare_cached(
        "INSERT INTO message (id, accountID, folderID, uid, messageID, threadID, subject, fromName, fromAddress, "
        "\"to\", cc, date, isSeen, isFlagged, isAnswered, snippet, hasAttachments, bodyText, isBodyLoaded, size, "
        "categoryID, senderText, recipientsText, attachmentNames) "
        "VALUES (?, 'A1', ?, ?, ?, ?, ?, ?, ?, ?, '[]', ?, ?, 0, 0, ?, ?, ?, ?, ?, 'primary', ?, ?, ?)");
    if (!st) return std::unexpected(StoreError(st.error()));
    // The test for Sent comes first, so 170, a multiple of both 10 and 17, goes to Sent. Of 170
    // numbers in a row 17 land in Sent, 9 in Archive and 144 in the Inbox. The three names are the
    // folder ids that add_account creates.
    const char* folder = n % 10 == 0 ? "A1/Sent" : (n % 17 == 0 ? "A1/Archive" : "A1/INBOX");
    const std::string sender = "person" + std::to_string(pick(2000));
    const std::string subject = text(6);
    const std::string body = text(220);
    const std::string id = std::string(folder) + "#" + std::to_string(n);
    // Multiples of 500 are multiples of 10 too, so the long conversation lies wholly in Sent.
    const bool in_long_thread = n % 500 == 0;
    // Message 2000 gets an attachment row, 5000 is marked as having no body loaded and carries
    // only attachment names, and 10000 (like 0) is both.
    const bool stored_attachment = in_long_thread && n % 2000 == 0;
    const bool pending_body = in_long_thread && n % 5000 == 0;
    // Three numbers in a row share a thread: 6, 7 and 8 all give thread-2, unless one of them is
    // in the long conversation. Dates rise by 1,000,000 ms, or 16 min 40 s, per message, every
    // fourth message is unseen, and the snippet is the first 200 bytes of the body.
    auto bound =
        st->bind_all(id, folder, n, "<" + std::to_string(n) + "@bench.example>",
                     in_long_thread ? std::string(long_thread) : "thread-" + std::to_string(n / 3), subject, sender,
                     sender + "@example.com", R"([{"name":"Sam Carter","address":"sam.carter@bench.example"}])",
                     1'609'459'200'000 + n * 1'000'000, static_cast<int>(n % 4 != 0), body.substr(0, 200),
                     static_cast<int>(stored_attachment || pending_body), body, static_cast<int>(!pending_body),
                     static_cast<std::int64_t>(body.size() + 800), sender + " " + sender + "@example.com",
                     "Sam Carter sam.carter@bench.example", pending_body ? "agenda.pdf\nminutes.docx" : "");
    if (!bound) return std::unexpected(StoreError(bound.error()));
    if (auto ran = st->run(); !ran) return std::unexpected(StoreError(ran.error()));
    // The attachment row names the message's id, so it is written after the message itself.
    if (stored_attachment) {
      auto attachment = c.prepare_cached(
          "INSERT INTO attachment (id, messageRowID, filename, mimeType, size, isInline, section) "
          "VALUES (?, ?, 'report.pdf', 'application/pdf', 48213, 0, '2')");
      if (!attachment) return std::unexpected(StoreError(attachment.error()));
      // The attachment's id is the message's id with the section number behind it, such as
      // A1/Sent#2000/2.
      if (auto b = attachment->bind_all(id + "/2", id); !b) return std::unexpected(StoreError(b.error()));
      if (auto ran = attachment->run(); !ran) return std::unexpected(StoreError(ran.error()));
    }
    return {};
  }

 private:
  // Uniform draw from 0 to n - 1. The distribution includes both ends, hence the n - 1; n must be
  // at least 1, since 0 would wrap round to the largest size.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::mt19937 rng_;
};

// Gives an empty store the account, folders and identity that the inserted messages refer to. The
// account goes in first because the other rows carry its id, and the loop stops at the first
// statement that fails.
StoreResult<void> add_account(Store& store) {
  return store.write([](Connection& c) -> StoreResult<void> {
    for (const char* sql : {
             "INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) "
             "VALUES ('A1', 'Sam', 'sam.carter@bench.example', 0, '{}', 0)",
             "INSERT INTO folder (id, accountID, name, role) VALUES ('A1/INBOX', 'A1', 'INBOX', 'inbox')",
             "INSERT INTO folder (id, accountID, name, role) VALUES ('A1/Sent', 'A1', 'Sent', 'sent')",
             "INSERT INTO folder (id, accountID, name, role) VALUES ('A1/Archive', 'A1', 'Archive', 'archive')",
             "INSERT INTO identity (id, accountID, payload) VALUES ('I1', 'A1', "
             "'{\"id\":\"I1\",\"accountId\":\"A1\",\"name\":\"Sam\",\"address\":\"Sam@Bench.example\"}')",
         })
      if (auto r = c.execute(sql); !r) return std::unexpected(StoreError(r.error()));
    return {};
  });
}

// An empty path stands for failure. The benchmarks call this ahead of their timed loops, so
// getting the database ready is not measured.
bool ensure_big_database() { return !qm::bench::big_store_folder().empty(); }

// The store is a local of the loop body, so letting go of it at the end of a pass is part of the
// measured time, along with the open and the first read.
void BM_OpenExisting100k(benchmark::State& state) {
  if (!ensure_big_database()) {
    state.SkipWithError("the 100k database could not be built");
    return;
  }
  for (auto _ : state) {
    auto store = Store::open(qm::bench::big_store_folder());
    if (!store) {
      state.SkipWithError(store.error().text().c_str());
      return;
    }
    // The first read opens a pooled read connection as a command would.
    auto n = (*store)->read([](Connection& c) -> StoreResult<std::int64_t> {
      // Counting the 100,000 messages instead would add a long scan to the time for opening.
      auto count = c.query_int64("SELECT COUNT(*) FROM mailTemplate");
      if (!count) return std::unexpected(StoreError(count.error()));
      return *count;
    });
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_OpenExisting100k)->Unit(benchmark::kMillisecond);

// Begins with an empty folder, as the numbering restarts at 0 on each call and rows left from an
// earlier run would have the same ids. The library may call the function several times while it
// looks for a suitable iteration count.
void BM_Insert100MessagesInOneWrite(benchmark::State& state) {
  const std::filesystem::path folder = "/tmp/qm-bench-store-inserts";
  std::filesystem::remove_all(folder);
  auto store = Store::open(folder);
  // The open is tested first, since add_account needs a store to work on.
  if (!store || !add_account(**store)) {
    state.SkipWithError("the insert database could not be made");
    return;
  }
  RowMaker maker(7);
  // Runs on across the writes: the first takes 0 to 99, the second 100 to 199. The table therefore
  // grows during the run, and messages_total tells how far.
  std::int64_t next = 0;
  for (auto _ : state) {
    // maker.insert makes up its text inside this callback, so generating the words counts towards
    // the time as well as the SQL.
    auto written = (*store)->write([&](Connection& c) -> StoreResult<void> {
      for (int i = 0; i < 100; ++i)
        if (auto r = maker.insert(c, next++); !r) return r;
      return {};
    });
    if (!written) {
      state.SkipWithError(written.error().text().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
  state.counters["messages_total"] = static_cast<double>(next);
}
BENCHMARK(BM_Insert100MessagesInOneWrite)->Unit(benchmark::kMillisecond);

// Opens the 100k database once for the read benchmarks.
std::shared_ptr<Store> big_store(benchmark::State& state) {
  // Tested before the static below, so a failed build does not fix a null store there and the next
  // benchmark asks again.
  if (!ensure_big_database()) {
    state.SkipWithError("the 100k database could not be built");
    return nullptr;
  }
  // Initialised by the first caller that gets this far and shared by the later ones, so the
  // database stays open until the process ends. A failed open is kept as null, and each later
  // caller then reports it.
  static std::shared_ptr<Store> store = [] {
    auto opened = Store::open(qm::bench::big_store_folder());
    return opened ? *opened : nullptr;
  }();
  if (!store) state.SkipWithError("the 100k database could not be opened");
  return store;
}

// One conversation as the reading view gets it: full messages, attachments, placeholders,
// sender and draft flags.
void BM_LoadConversation200(benchmark::State& state) {
  auto store = big_store(state);
  if (!store) return;
  const std::string ids[] = {qm::bench::long_thread_id()};
  std::size_t messages = 0;
  for (auto _ : state) {
    auto threads = store->read([&](Connection& c) { return qm::store::load_threads(c, ids, true); });
    // One id was asked for, so a count other than one means the conversation was not found. The
    // error may be read only when threads holds no value, which the conditional below makes sure
    // of.
    if (!threads || threads->size() != 1) {
      state.SkipWithError(threads ? "the conversation is missing" : threads.error().text().c_str());
      return;
    }
    messages = threads->front().messages.size();
    benchmark::DoNotOptimize(threads);
  }
  state.counters["messages"] = static_cast<double>(messages);
  // Items are messages, so the rate compares with the page benchmarks: 10 passes over 200 messages
  // count as 2,000.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(messages));
}
BENCHMARK(BM_LoadConversation200)->Unit(benchmark::kMillisecond);

// Opening the 200-message conversation as the reading view does: the alias lookup, then its
// summary and messages with attachments, in one read transaction.
void BM_OpenConversation200(benchmark::State& state) {
  auto store = big_store(state);
  if (!store) return;
  const std::string id = qm::bench::long_thread_id();
  std::size_t messages = 0;
  for (auto _ : state) {
    // The unqualified name is found through the namespace of its Store argument. The result has
    // two layers: the outer one holds a read error, the inner one is empty when there is no such
    // conversation.
    auto thread = thread_messages(*store, id);
    if (!thread || !*thread) {
      state.SkipWithError(thread ? "the conversation is missing" : thread.error().text().c_str());
      return;
    }
    messages = (*thread)->messages.size();
    benchmark::DoNotOptimize(thread);
  }
  state.counters["messages"] = static_cast<double>(messages);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(messages));
}
BENCHMARK(BM_OpenConversation200)->Unit(benchmark::kMillisecond);

// A 100-row page of a folder, newest first, below a date that moves through the folder.
void read_page(benchmark::State& state, bool full) {
  auto store = big_store(state);
  if (!store) return;
  // The column list is the one difference between the light and the full run; filter, order and
  // limit are the same.
  const std::string sql = "SELECT " + qm::store::message_select_columns(full) +
                          " FROM message WHERE folderID = ? AND date < ? ORDER BY date DESC LIMIT 100";
  const std::string inbox = qm::bench::folder_id(0, "INBOX");
  // Picks the date limit and wraps after 50 pages: page 1 reads mail older than 10 days, page 49
  // older than 490, and page 50 starts again at 0. Successive passes thus read different rows.
  std::int64_t page = 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    // Pages start from 0 to 490 days before the database's present.
    const std::int64_t below = qm::bench::big_store_now().to_ms() - (page++ % 50) * 10 * 86'400'000LL;
    auto messages = store->read([&](Connection& c) -> StoreResult<std::vector<qm::store::Message>> {
      auto st = c.prepare_cached(sql);
      if (!st) return std::unexpected(StoreError(st.error()));
      if (auto bound = st->bind_all(inbox, below); !bound) return std::unexpected(StoreError(bound.error()));
      return qm::store::collect_message_rows(*st);
    });
    // A short page is an error, because the item count below assumes 100 messages in each pass.
    if (!messages || messages->size() != 100) {
      state.SkipWithError(messages ? "a short page" : messages.error().text().c_str());
      return;
    }
    // A message without body text adds 0. The sum is averaged over the passes at the end, to show
    // how much text a page carried.
    for (const auto& m : *messages) bytes += static_cast<std::int64_t>(m.bodyText ? m.bodyText->size() : 0);
    benchmark::DoNotOptimize(messages);
  }
  state.SetItemsProcessed(state.iterations() * 100);
  state.counters["body_bytes_per_page"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

// BENCHMARK registers a function that takes just the state, so the two forms need a wrapper each
// to pass the flag.
void BM_LightPage100(benchmark::State& state) { read_page(state, false); }
BENCHMARK(BM_LightPage100)->Unit(benchmark::kMicrosecond);

void BM_FullPage100(benchmark::State& state) { read_page(state, true); }
BENCHMARK(BM_FullPage100)->Unit(benchmark::kMicrosecond);

// Address suggestions run on every keystroke while a recipient is typed.
void BM_Suggestions2LetterPrefix100k(benchmark::State& state) {
  auto store = big_store(state);
  if (!store) return;
  for (auto _ : state) {
    auto found = store->read([](Connection& c) { return contacts(c, "%sa%", 8); });
    if (!found) {
      state.SkipWithError(found.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_Suggestions2LetterPrefix100k)->Unit(benchmark::kMillisecond);

}  // namespace

// Expands to a main that runs what the BENCHMARK lines above registered during static
// initialisation.
BENCHMARK_MAIN();
