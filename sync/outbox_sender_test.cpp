// The outbox sender over the real outbox store (a database in a temporary folder), with a
// scripted SMTP sender and a host whose workers record what they were asked; time is driven.
#include "sync/outbox_sender.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "smtp/header_text.hpp"
#include "smtp/outgoing_message.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/test_support.hpp"
#include "store/accounts/account_store.hpp"
#include "store/db/test_support.hpp"
#include "store/sync/store_folder_sync.hpp"
#include "store/sync/store_outbox.hpp"

namespace qm::sync {
// Events as text in failure messages.
void PrintTo(const OutboxMailboxChanged& v, std::ostream* os) { *os << "mailboxChanged{" << v.account_id << "}"; }
void PrintTo(const OutboxChanged&, std::ostream* os) { *os << "outboxChanged{}"; }
void PrintTo(const OutboxSent& v, std::ostream* os) { *os << "sent{" << v.draft_id << "}"; }
void PrintTo(const OutboxSendWaiting& v, std::ostream* os) {
  *os << "sendWaiting{" << v.draft_id << ", " << v.message << ", " << v.announce << "}";
}
void PrintTo(const OutboxSendFailed& v, std::ostream* os) { *os << "sendFailed{" << v.draft_id << ", " << v.message << "}"; }
namespace {

using core::Draft;
using core::DraftState;
using core::SendFailure;
using Kind = core::SendFailureKind;
using runtime::testing::eventually;

constexpr std::int64_t base_s = 1'800'000'000;
core::Instant at_s(std::int64_t s) { return core::Instant{s, 0}; }

// ---- kill points: a child process ends itself with SIGKILL where it is told to ----

const char* kill_point = nullptr;
void die_at(const char* here) {
  if (kill_point && std::strcmp(kill_point, here) == 0) ::kill(::getpid(), SIGKILL);
}

// ---- the scripted SMTP side ----

struct SentMessage {
  std::string text, from;
  std::vector<std::string> recipients;
};

struct SmtpScript {
  std::mutex mu;
  std::deque<std::expected<void, SendFailure>> results;  // empty: success
  std::vector<SentMessage> sent;
  std::vector<store::Identity> identities;                 // the identity of every sender built
  runtime::Event* hold = nullptr;                          // when set, each send waits for it
  std::optional<SendFailure> refuse_before_data;           // the next send fails before the hand-over
  std::function<void()> at_data;                           // called after the hand-over
};

class ScriptedSender final : public store::SmtpSender {
 public:
  explicit ScriptedSender(std::shared_ptr<SmtpScript> s) : s_(std::move(s)) {}
  asio::awaitable<std::expected<void, SendFailure>> send(std::string message, std::string from,
                                                         std::vector<std::string> recipients,
                                                         store::HandOver hand_over) override {
    if (s_->hold) co_await s_->hold->wait();
    die_at("connecting");
    if (s_->refuse_before_data) co_return std::unexpected(*std::exchange(s_->refuse_before_data, std::nullopt));
    if (hand_over) co_await hand_over();
    die_at("sending the message");
    if (s_->at_data) s_->at_data();
    std::lock_guard lock(s_->mu);
    s_->sent.push_back({std::move(message), std::move(from), std::move(recipients)});
    if (s_->results.empty()) co_return std::expected<void, SendFailure>{};
    auto r = std::move(s_->results.front());
    s_->results.pop_front();
    co_return r;
  }

 private:
  std::shared_ptr<SmtpScript> s_;
};

class ScriptedFactory final : public store::SmtpSenderFactory {
 public:
  explicit ScriptedFactory(std::shared_ptr<SmtpScript> s) : s_(std::move(s)) {}
  std::unique_ptr<store::SmtpSender> build_send_request(const store::AccountConnection&, const imap::MailCredential&,
                                                        const store::Identity& identity) const override {
    std::lock_guard lock(s_->mu);
    s_->identities.push_back(identity);
    return std::make_unique<ScriptedSender>(s_);
  }

 private:
  std::shared_ptr<SmtpScript> s_;
};

// ---- the host: workers that record, events collected in order ----

struct Appended {
  std::string text;
  store::FolderRole role;
  bool seen, draft;
};

// The Message-ID of a message's text ("" when it has none).
std::string message_id_of(const std::string& text) {
  const auto at = text.find("\r\nMessage-ID: ");
  if (at == std::string::npos) return {};
  const auto start = at + 14;
  return text.substr(start, text.find("\r\n", start) - start);
}

class RecordingWorker final : public OutboxWorker {
 public:
  // `sent_file`, when given, holds the Message-IDs of the copies in the server's Sent folder,
  // one a line: Sent as the server keeps it, across runs (a killed one too).
  explicit RecordingWorker(store::AccountConnection account, std::filesystem::path sent_file = {})
      : account_(std::move(account)), sent_file_(std::move(sent_file)) {}
  const store::AccountConnection& account() const override { return account_; }
  const imap::MailCredential& credential() const override { return credential_; }
  asio::awaitable<std::expected<void, std::string>> append_to_special_folder(std::string message,
                                                                             store::FolderRole role, bool seen,
                                                                             bool draft) override {
    die_at("filing the Sent copy");
    if (role == store::FolderRole::sent && !sent_file_.empty())
      std::ofstream(sent_file_, std::ios::app) << message_id_of(message) << "\n" << std::flush;
    std::lock_guard lock(mu);
    appended.push_back({std::move(message), role, seen, draft});
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<std::expected<void, std::string>> file_sent_copy(std::string message_id,
                                                                   std::string message) override {
    {
      std::lock_guard lock(mu);
      searched.push_back(message_id);
    }
    const auto in_sent = sent_ids();
    if (std::find(in_sent.begin(), in_sent.end(), message_id) != in_sent.end())
      co_return std::expected<void, std::string>{};
    co_return co_await append_to_special_folder(std::move(message), store::FolderRole::sent, true, false);
  }
  asio::awaitable<std::expected<bool, std::string>> sent_folder_holds(std::string message_id) override {
    {
      std::lock_guard lock(mu);
      searched.push_back(message_id);
      if (sent_unreadable) co_return std::unexpected(*sent_unreadable);
    }
    const auto in_sent = sent_ids();
    co_return std::find(in_sent.begin(), in_sent.end(), message_id) != in_sent.end();
  }
  void request_sync(std::uint32_t flags) override {
    std::lock_guard lock(mu);
    sync_requests.push_back(flags);
  }
  // The Message-IDs of the copies in Sent.
  std::vector<std::string> sent_ids() {
    std::vector<std::string> out;
    if (!sent_file_.empty()) {
      std::ifstream in(sent_file_);
      for (std::string line; std::getline(in, line);) out.push_back(line);
      return out;
    }
    std::lock_guard lock(mu);
    for (const auto& a : appended)
      if (a.role == store::FolderRole::sent) out.push_back(message_id_of(a.text));
    return out;
  }

  std::mutex mu;
  std::vector<Appended> appended;
  std::vector<std::string> searched;  // Message-IDs looked for in Sent
  std::optional<std::string> sent_unreadable;  // when set, looking in Sent fails with it
  std::vector<std::uint32_t> sync_requests;

 private:
  store::AccountConnection account_;
  std::filesystem::path sent_file_;
  imap::MailCredential credential_{imap::MailCredential::Password{"pw"}};
};

class RecordingHost final : public OutboxHost {
 public:
  std::shared_ptr<store::OutboxStore> outbox_store() override { return store; }
  std::shared_ptr<const store::SmtpSenderFactory> smtp_sender_factory() override { return factory; }
  runtime::Notify& outbox_wakeup() override { return wakeup; }
  std::uint32_t claim_id() const override { return claim; }
  asio::awaitable<OutboxWorkerLookup> outbox_worker(std::string account_id) override {
    std::lock_guard lock(mu);
    if (auto w = workers.find(account_id); w != workers.end()) co_return OutboxWorkerLookup{w->second, false};
    co_return OutboxWorkerLookup{nullptr, !stored_accounts.contains(account_id)};
  }
  asio::awaitable<void> remove_server_copies(std::string draft_id, std::vector<store::ServerDraftCopy> copies) override {
    die_at("removing the draft's copies");
    std::lock_guard lock(mu);
    removals.emplace_back(std::move(draft_id), std::move(copies));
    co_return;
  }
  void outbox_notice(OutboxEvent event) override {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  }
  std::vector<OutboxEvent> take_events() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }

  std::mutex mu;
  std::uint32_t claim = 7;
  std::shared_ptr<store::OutboxStore> store;
  std::shared_ptr<ScriptedFactory> factory;
  runtime::Notify wakeup;
  std::map<std::string, std::shared_ptr<RecordingWorker>> workers;
  std::set<std::string> stored_accounts;  // accounts still set up (with or without a worker)
  std::vector<std::pair<std::string, std::vector<store::ServerDraftCopy>>> removals;
  std::vector<OutboxEvent> events;
};

// An outbox store whose sending_identity can be made to fail or answer nothing, and whose
// claims and next send times can be made to fail (a database busy past its time-out);
// everything else goes to the real one.
class IdentityOverride final : public store::OutboxStore {
 public:
  explicit IdentityOverride(std::shared_ptr<store::OutboxStore> inner) : in_(std::move(inner)) {}
  std::optional<store::SyncStoreResult<std::vector<store::Identity>>> identities;
  std::atomic<int> failing_claims{0};  // the next this many claims fail
  std::atomic<bool> failing_next_send_time{false};
  static constexpr std::string_view busy = "database is locked";

  store::SyncStoreResult<std::vector<Draft>> claim_due_drafts(core::Instant now, std::uint32_t c) override {
    if (failing_claims > 0) {
      --failing_claims;
      return std::unexpected(std::string(busy));
    }
    return in_->claim_due_drafts(now, c);
  }
  store::SyncStoreResult<std::vector<Draft>> fail_interrupted_sends(
      core::Instant now, std::uint32_t c, std::string_view m,
      const std::map<std::string, std::string, std::less<>>& texts = {}) override {
    return in_->fail_interrupted_sends(now, c, m, texts);
  }
  store::SyncStoreResult<std::vector<store::InterruptedHandOver>> interrupted_hand_overs(core::Instant now,
                                                                                        std::uint32_t c) override {
    return in_->interrupted_hand_overs(now, c);
  }
  store::SyncStoreResult<std::optional<core::Instant>> next_send_time() override {
    if (failing_next_send_time) return std::unexpected(std::string(busy));
    return in_->next_send_time();
  }
  store::SyncStoreResult<std::uint64_t> pull_forward_queued(core::Instant to) override {
    return in_->pull_forward_queued(to);
  }
  store::SyncStoreResult<void> save_draft(const Draft& d) override { return in_->save_draft(d); }
  store::SyncStoreResult<bool> save_draft_if_state(const Draft& d, DraftState s) override {
    return in_->save_draft_if_state(d, s);
  }
  store::SyncStoreResult<std::optional<Draft>> load_draft(std::string_view id) override { return in_->load_draft(id); }
  store::SyncStoreResult<std::optional<store::ServerDraftCopy>> delete_draft(std::string_view id) override {
    return in_->delete_draft(id);
  }
  store::SyncStoreResult<store::DeletedDraft> delete_sent_draft(std::string_view id) override {
    return in_->delete_sent_draft(id);
  }
  store::SyncStoreResult<store::RecordedDraftCopy> set_server_draft_uid(const store::ServerDraftCopy& c,
                                                                        std::string_view id) override {
    return in_->set_server_draft_uid(c, id);
  }
  store::SyncStoreResult<std::vector<store::ServerDraftCopy>> own_server_drafts(std::string_view id) override {
    return in_->own_server_drafts(id);
  }
  store::SyncStoreResult<void> keep_draft_copy_removals(std::string_view id,
                                                       const std::vector<store::ServerDraftCopy>& copies) override {
    return in_->keep_draft_copy_removals(id, copies);
  }
  store::SyncStoreResult<void> forget_draft_copy_removals(const std::vector<store::ServerDraftCopy>& copies) override {
    return in_->forget_draft_copy_removals(copies);
  }
  store::SyncStoreResult<std::vector<std::pair<std::string, store::ServerDraftCopy>>> draft_copy_removals(
      std::string_view account) override {
    return in_->draft_copy_removals(account);
  }
  store::SyncStoreResult<std::vector<store::Identity>> sending_identity(std::string_view account) override {
    if (identities) return *identities;
    return in_->sending_identity(account);
  }
  store::SyncStoreResult<void> record_sent_copy(std::string_view a, const mime::MessageHeader& h,
                                                const mime::ParsedBody& b) override {
    return in_->record_sent_copy(a, h, b);
  }
  store::SyncStoreResult<void> mark_replied(std::string_view t) override { return in_->mark_replied(t); }
  store::SyncStoreResult<bool> note_handed_over(std::string_view id, core::Instant now,
                                                std::string_view message_id) override {
    return in_->note_handed_over(id, now, message_id);
  }
  store::SyncStoreResult<std::vector<store::LeftSentDraft>> left_sent_drafts() override {
    return in_->left_sent_drafts();
  }
  store::SyncStoreResult<bool> mark_sent(const Draft& d, std::string_view message_id, core::Instant at) override {
    return in_->mark_sent(d, message_id, at);
  }
  store::SyncStoreResult<void> add_reply_reminder(std::string_view m, std::string_view a, std::string_view s,
                                                  core::Instant sent, core::Instant due) override {
    return in_->add_reply_reminder(m, a, s, sent, due);
  }

 private:
  std::shared_ptr<store::OutboxStore> in_;
};

// ---- the fixture ----

class OutboxSender : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.store());
    auto& st = *temp_.store();
    store::Account a;
    a.id = "A1";
    a.name = "Me";
    a.address = "me@example.com";
    ASSERT_TRUE(store::insert_account(st, a));
    store::StoreFolderSync folders(temp_.store());
    const std::vector<store::ListedFolder> listed{
        {"INBOX", store::FolderRole::inbox}, {"Sent", store::FolderRole::sent}, {"Drafts", store::FolderRole::drafts}};
    ASSERT_TRUE(folders.upsert_folder("A1", listed));
    ASSERT_TRUE(folders.reset_folder("A1/Drafts", 41));
    store_ = std::make_shared<IdentityOverride>(std::make_shared<store::StoreOutbox>(temp_.store()));
    host_->store = store_;
    host_->factory = std::make_shared<ScriptedFactory>(smtp_);
    host_->stored_accounts.insert("A1");
    store::AccountConnection account{"A1", "me@example.com", "me", {}, {}, store::AuthMethod::password,
                                     core::ProviderKind::custom};
    worker_ = std::make_shared<RecordingWorker>(account);
    host_->workers["A1"] = worker_;
    start_ = clock_.now();
    env_.wall = [this] {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now() - start_).count();
      return core::Instant{base_s + ns / 1'000'000'000, static_cast<std::int32_t>(ns % 1'000'000'000)};
    };
    env_.monotonic = &clock_;
  }

  Draft queued(std::string id, std::int64_t send_at_s = base_s, std::uint32_t attempts = 0) {
    Draft d = Draft::make("A1");
    d.id = std::move(id);
    d.subject = "Hello " + d.id;
    d.to = {core::Contact{"Bob", "bob@example.com"}};
    d.bcc = {core::Contact{"", "carol@example.com"}};
    d.body = "<p>Hi Bob</p>";
    d.state = DraftState::queued;
    d.sendAt = at_s(send_at_s);
    d.sendAttempts = attempts;
    return d;
  }
  void save(const Draft& d) { ASSERT_TRUE(store_->save_draft(d)); }
  std::optional<Draft> stored(const std::string& id) {
    auto d = store_->load_draft(id);
    return d ? *d : std::nullopt;
  }
  // One pass whose claim is expected to succeed: the number claimed.
  std::size_t pass() {
    auto claimed = runtime::block_on(rt_.executor(), run_outbox_pass(host_, env_));
    EXPECT_TRUE(claimed) << claimed.error();
    return claimed.value_or(0);
  }
  std::int64_t count(std::string_view sql) {
    return temp_.store()->read([&](store::Connection& c) { return store::testing::count_rows(c, sql); }).value_or(-1);
  }

  store::testing::TempStore temp_;
  runtime::Runtime rt_{2};
  runtime::ManualClock clock_;
  runtime::Instant start_;
  OutboxEnvironment env_;
  std::shared_ptr<SmtpScript> smtp_ = std::make_shared<SmtpScript>();
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  std::shared_ptr<IdentityOverride> store_;
  std::shared_ptr<RecordingWorker> worker_;
};

std::vector<OutboxEvent> sent_events(const std::string& draft, const std::string& account) {
  return {OutboxChanged{}, OutboxSent{draft}, OutboxMailboxChanged{account}, OutboxChanged{}};
}

TEST_F(OutboxSender, SendsFilesAndDeletesADueDraftWithEventsInOrder) {
  ASSERT_TRUE(temp_.store()->write([](store::Connection& c) -> store::StoreResult<void> {
    if (auto r = store::testing::insert_message(c, {.id = "A1/INBOX#5", .folder = "A1/INBOX", .uid = 5, .thread = "T1"});
        !r)
      return r;
    // A copy of the draft that the folder sync found in Drafts.
    if (auto r = store::testing::insert_message(c, {.id = "A1/Drafts#9", .folder = "A1/Drafts", .uid = 9, .thread = "T9"});
        !r)
      return r;
    return store::testing::run_sql(c, "UPDATE message SET messageID = '<d1.copy@example.com>' WHERE id = 'A1/Drafts#9'");
  }));
  Draft d = queued("D1");
  d.replyThreadId = "T1";
  d.remindIfNoReplyBy = at_s(base_s + 86'400);
  d.attachments.push_back({"att-1", "plan.pdf", "application/pdf", 3, std::nullopt, {std::byte{'%'}, std::byte{'P'}, std::byte{'D'}}});
  save(d);

  EXPECT_EQ(pass(), 1u);

  EXPECT_EQ(host_->take_events(), sent_events("D1", "A1"));
  ASSERT_EQ(smtp_->sent.size(), 1u);
  EXPECT_EQ(smtp_->sent[0].from, "me@example.com");
  EXPECT_EQ(smtp_->sent[0].recipients, (std::vector<std::string>{"bob@example.com", "carol@example.com"}));
  EXPECT_EQ(smtp_->sent[0].text.find("carol@example.com"), std::string::npos) << "Bcc stays in the envelope";
  EXPECT_FALSE(stored("D1")) << "the draft is gone";
  // The local sent copy, under a placeholder UID in Sent.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE folderID = 'A1/Sent'"), 1);
  EXPECT_EQ(count("SELECT uid FROM message WHERE folderID = 'A1/Sent'"), -1);
  EXPECT_EQ(count("SELECT isSeen FROM message WHERE folderID = 'A1/Sent'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE folderID = 'A1/Sent' AND uid = -1 AND isSeen = 1 AND "
                  "subject = 'Hello D1'"),
            1);
  EXPECT_EQ(count("SELECT isAnswered FROM message WHERE id = 'A1/INBOX#5'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM replyReminder WHERE accountID = 'A1' AND subject = 'Hello D1' AND dueAt = " +
                  std::to_string((base_s + 86'400) * 1000)),
            1);
  ASSERT_EQ(worker_->appended.size(), 1u);
  EXPECT_EQ(worker_->appended[0].text, smtp_->sent[0].text);
  EXPECT_EQ(worker_->appended[0].role, store::FolderRole::sent);
  EXPECT_TRUE(worker_->appended[0].seen);
  EXPECT_FALSE(worker_->appended[0].draft);
  ASSERT_EQ(host_->removals.size(), 1u);
  EXPECT_EQ(host_->removals[0].first, "D1");
  EXPECT_EQ(host_->removals[0].second, (std::vector<store::ServerDraftCopy>{{"A1", 9, "A1/Drafts", 41}}));
  EXPECT_EQ(worker_->sync_requests, (std::vector<std::uint32_t>{OutboxWorker::full_pass}));
}

TEST_F(OutboxSender, TheRecordedServerCopyIsRemovedWithItsPlace) {
  Draft d = queued("D2");
  d.state = DraftState::editing;
  save(d);
  ASSERT_TRUE(store_->set_server_draft_uid({"A1", 12, "A1/Drafts", 41}, "D2"));
  d = *stored("D2");
  d.state = DraftState::queued;
  d.sendAt = at_s(base_s);
  ASSERT_TRUE(store_->save_draft_if_state(d, DraftState::editing));
  EXPECT_EQ(pass(), 1u);
  ASSERT_EQ(host_->removals.size(), 1u);
  EXPECT_EQ(host_->removals[0].second, (std::vector<store::ServerDraftCopy>{{"A1", 12, "A1/Drafts", 41}}));
}

// Providers that file sent mail themselves get no appended copy, unless the identity sends
// through a server of its own.
TEST_F(OutboxSender, SentFolderCopyFollowsTheProviderList) {
  struct Case {
    core::ProviderKind provider;
    bool own_server;
    bool appended;
  };
  const std::vector<Case> cases{{core::ProviderKind::gmail, false, false},   {core::ProviderKind::gmail, true, true},
                                {core::ProviderKind::outlook, false, false}, {core::ProviderKind::proton, false, false},
                                {core::ProviderKind::icloud, false, true},   {core::ProviderKind::custom, false, true}};
  for (const auto& c : cases) {
    store::Identity i = store::Identity::make("A1", "Me", "me@example.com");
    if (c.own_server) i.smtpOverride = core::ServerEndpoint{"smtp.example.com", 587, core::Security::startTls};
    EXPECT_EQ(appends_sent_copy(c.provider, i), c.appended) << static_cast<int>(c.provider) << " " << c.own_server;
  }
  // And through a pass: a gmail account's copy is recorded locally but not appended.
  store::AccountConnection gmail = worker_->account();
  gmail.provider = core::ProviderKind::gmail;
  auto w = std::make_shared<RecordingWorker>(gmail);
  host_->workers["A1"] = w;
  save(queued("D3"));
  EXPECT_EQ(pass(), 1u);
  EXPECT_TRUE(w->appended.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE folderID = 'A1/Sent' AND subject = 'Hello D3'"), 1);
}

// Temporary failures: queued again after 30/60/120/300/600 s, then 900 s each time; only the
// second attempt is announced.
TEST_F(OutboxSender, TemporaryFailuresFollowTheRetrySchedule) {
  struct Case {
    std::uint32_t attempts_before;
    std::int64_t delay_s;
    bool announce;
  };
  const std::vector<Case> cases{{0, 30, false},  {1, 60, true},   {2, 120, false}, {3, 300, false},
                                {4, 600, false}, {5, 900, false}, {9, 900, false}};
  for (const auto& c : cases) {
    const std::string id = "R" + std::to_string(c.attempts_before);
    save(queued(id, base_s, c.attempts_before));
    smtp_->results.push_back(std::unexpected(SendFailure::make("The server is busy. Quillmarch will try again.",
                                                               Kind::tryAgainLater)));
    clock_.advance(std::chrono::seconds(1000));  // every earlier draft waits at most 900 s
    const core::Instant now = env_.wall();
    EXPECT_EQ(pass(), 1u) << id;
    EXPECT_EQ(host_->take_events(),
              (std::vector<OutboxEvent>{OutboxChanged{},
                                        OutboxSendWaiting{id, "The server is busy. Quillmarch will try again.", c.announce},
                                        OutboxChanged{}}))
        << id;
    auto d = stored(id);
    ASSERT_TRUE(d) << id;
    EXPECT_EQ(d->state, DraftState::queued);
    EXPECT_EQ(d->sendAttempts, c.attempts_before + 1);
    EXPECT_EQ(d->sendAt, at_s(now.seconds + c.delay_s)) << id;
    EXPECT_EQ(d->lastError, "The server is busy. Quillmarch will try again.");
    EXPECT_FALSE(d->claimedBy);
    EXPECT_FALSE(d->claimedAt);
    ASSERT_TRUE(store_->delete_draft(id));
  }
  EXPECT_EQ(retry_delay(0), std::chrono::seconds(30));
}

TEST_F(OutboxSender, RefusalsAndUnknownOutcomesFailTheDraft) {
  for (Kind kind : {Kind::refused, Kind::outcomeUnknown}) {
    const std::string id = "F" + std::to_string(static_cast<int>(kind));
    save(queued(id, base_s, 3));
    auto failure = SendFailure::make("The server refused it.", kind);
    failure.help = "https://example.com/help";
    smtp_->results.push_back(std::unexpected(failure));
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(host_->take_events(), (std::vector<OutboxEvent>{OutboxChanged{}, OutboxSendFailed{id, "The server refused it."},
                                                             OutboxChanged{}}));
    auto d = stored(id);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->state, DraftState::failed);
    EXPECT_EQ(d->sendAttempts, 3u) << "attempts count only retries";
    EXPECT_EQ(d->lastError, "The server refused it.");
  }
}

// Nothing reaches SMTP when the account or its sending address is missing.
TEST_F(OutboxSender, AccountAndIdentityProblemsBeforeSending) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    DraftState state;
    OutboxEvent event;
  };
  const std::vector<Case> cases{
      {"removed account", [&] { host_->workers.clear(), host_->stored_accounts.clear(); }, DraftState::failed,
       OutboxSendFailed{"P", "The account for this message is no longer set up."}},
      {"account without a worker", [&] { host_->workers.clear(); }, DraftState::queued,
       OutboxSendWaiting{"P", "The account for this message isn't connected yet. Quillmarch will try again.", false}},
      {"no identity", [&] { store_->identities = std::vector<store::Identity>{}; }, DraftState::failed,
       OutboxSendFailed{"P", "No sending address is set up for me@example.com."}},
      {"identity lookup fails", [&] { store_->identities = std::unexpected(std::string("The mail database failed: disk I/O error")); },
       DraftState::failed,
       OutboxSendFailed{"P", "The mail database couldn't be updated: The mail database failed: disk I/O error"}},
  };
  for (const auto& c : cases) {
    host_->workers = {{"A1", worker_}};
    host_->stored_accounts = {"A1"};
    store_->identities.reset();
    ASSERT_TRUE(store_->delete_draft("P"));
    save(queued("P"));
    c.arrange();
    EXPECT_EQ(pass(), 1u) << c.name;
    EXPECT_EQ(host_->take_events(), (std::vector<OutboxEvent>{OutboxChanged{}, c.event, OutboxChanged{}})) << c.name;
    EXPECT_EQ(stored("P")->state, c.state) << c.name;
  }
  EXPECT_TRUE(smtp_->sent.empty());
}

TEST_F(OutboxSender, ChoosesTheNamedThenTheDefaultThenTheFirstIdentity) {
  auto id = [](std::string i, bool def) {
    store::Identity x = store::Identity::make("A1", i, i + "@example.com");
    x.id = std::move(i);
    x.isDefault = def;
    return x;
  };
  const std::vector<store::Identity> list{id("one", false), id("two", true), id("three", false)};
  Draft d = queued("I");
  EXPECT_EQ(choose_sending_identity(list, d)->id, "two");
  d.identityId = "three";
  EXPECT_EQ(choose_sending_identity(list, d)->id, "three");
  d.identityId = "gone";
  EXPECT_EQ(choose_sending_identity(list, d)->id, "two");
  EXPECT_EQ(choose_sending_identity({id("one", false), id("three", false)}, d)->id, "one");
  EXPECT_FALSE(choose_sending_identity({}, d));
}

// A run that was killed while sending left its draft in "sending". Once the claim is 20
// minutes old the next run settles it: one never handed over is sent; one handed to the server
// is never sent a second time without the user deciding. It is looked for in Sent by the
// Message-ID its hand-over kept: found there (a provider that files what its server sends), it
// was delivered and is finished as sent; otherwise it fails, advising "Check Sent" only where
// Sent can hold its copy (such a provider), and saying plainly that it may have been delivered
// where the copy only ever comes from the outbox, after a confirmation that never came.
TEST_F(OutboxSender, SendsInterruptedByAnEarlierRunSettleAfterTwentyMinutes) {
  enum class Claim { never_handed_over, handed_over, older_build };
  enum class Outcome { sent_now, found_in_sent, check_sent, may_be_delivered };
  using P = core::ProviderKind;
  struct Case {
    const char* name;
    Claim claim;
    P provider = P::custom;
    bool in_sent = false;
    bool sent_unreadable = false;
    bool worker = true;
    Outcome outcome;
  };
  const Case cases[] = {
      {"never handed to the server", Claim::never_handed_over, P::custom, false, false, true, Outcome::sent_now},
      {"handed over, Sent filled only by us", Claim::handed_over, P::custom, false, false, true,
       Outcome::may_be_delivered},
      {"handed over, a server that filed it in Sent", Claim::handed_over, P::custom, true, false, true,
       Outcome::found_in_sent},
      {"handed over, a provider that files sent mail, not in Sent", Claim::handed_over, P::gmail, false, false, true,
       Outcome::check_sent},
      {"handed over, a provider that files sent mail, found there", Claim::handed_over, P::gmail, true, false, true,
       Outcome::found_in_sent},
      {"handed over, Sent can't be read", Claim::handed_over, P::gmail, false, true, true, Outcome::check_sent},
      {"handed over, no running worker", Claim::handed_over, P::gmail, true, false, false, Outcome::may_be_delivered},
      {"claimed by a build that didn't say", Claim::older_build, P::custom, false, false, true,
       Outcome::may_be_delivered},
      {"claimed by a build that didn't say, a provider that files sent mail", Claim::older_build, P::gmail, true,
       false, true, Outcome::check_sent},
  };
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "K" + std::to_string(++serial);
    const std::string message_id = "<handed-" + id + "@example.com>";
    auto worker = std::make_shared<RecordingWorker>(
        store::AccountConnection{"A1", "me@example.com", "me", {}, {}, store::AuthMethod::password, c.provider});
    if (c.in_sent)
      worker->appended.push_back({"\r\nMessage-ID: " + message_id + "\r\n", store::FolderRole::sent, true, false});
    if (c.sent_unreadable) worker->sent_unreadable = "The server didn't answer in time.";
    host_->workers.clear();
    if (c.worker) host_->workers["A1"] = worker;
    save(queued(id, env_.wall().seconds));
    ASSERT_TRUE(store_->claim_due_drafts(env_.wall(), 99));  // the earlier run, now gone
    if (c.claim == Claim::handed_over) {
      ASSERT_EQ(store_->note_handed_over(id, env_.wall(), message_id), true);
    }
    if (c.claim == Claim::older_build) {
      ASSERT_TRUE(temp_.store()->write([&](store::Connection& conn) {
        return store::testing::run_sql(conn, "UPDATE draft SET payload = json_remove(payload, '$.handedOverAt')");
      }));
    }
    clock_.advance(std::chrono::minutes(19));
    EXPECT_EQ(pass(), 0u);
    EXPECT_TRUE(host_->take_events().empty());
    EXPECT_EQ(stored(id)->state, DraftState::sending);
    clock_.advance(std::chrono::minutes(1));
    const auto sent_before = smtp_->sent.size();
    switch (c.outcome) {
      case Outcome::sent_now:
        EXPECT_EQ(pass(), 1u);
        EXPECT_EQ(host_->take_events(), sent_events(id, "A1"));
        EXPECT_FALSE(stored(id));
        EXPECT_EQ(smtp_->sent.size(), sent_before + 1);
        break;
      case Outcome::found_in_sent:
        EXPECT_EQ(pass(), 0u);
        EXPECT_EQ(host_->take_events(), (std::vector<OutboxEvent>{OutboxChanged{}, OutboxSent{id},
                                                                  OutboxMailboxChanged{"A1"}, OutboxChanged{}}));
        EXPECT_FALSE(stored(id));
        EXPECT_EQ(smtp_->sent.size(), sent_before);
        EXPECT_EQ(worker->sent_ids(), std::vector<std::string>{message_id}) << "no second copy in Sent";
        break;
      case Outcome::check_sent:
      case Outcome::may_be_delivered: {
        const std::string text = c.outcome == Outcome::check_sent ? std::string(interrupted_send_text)
                                                                  : without_sent_advice(interrupted_send_text);
        EXPECT_EQ(pass(), 0u);
        EXPECT_EQ(host_->take_events(), (std::vector<OutboxEvent>{OutboxSendFailed{id, text}, OutboxChanged{}}));
        EXPECT_EQ(stored(id)->state, DraftState::failed);
        EXPECT_EQ(stored(id)->lastError, text);
        EXPECT_EQ(smtp_->sent.size(), sent_before);
        break;
      }
    }
    // Looked for in Sent only by a kept Message-ID, on the account's worker (and, once found,
    // again as the finished draft's copy is filed unless Sent has it).
    const bool looked = c.claim == Claim::handed_over && c.worker;
    EXPECT_EQ(worker->searched.empty(), !looked);
    for (const auto& id_looked_for : worker->searched) EXPECT_EQ(id_looked_for, message_id);
  }
  EXPECT_EQ(interrupted_send_text.size(), 84u);
  EXPECT_EQ(without_sent_advice(interrupted_send_text),
            "Quillmarch quit before the server confirmed it. It may have been delivered, but its copy in Sent may be "
            "missing: sending it again may deliver it twice.");
}

// The server took the whole message and the connection dropped before it confirmed it: the
// outcome is unknown. "Check Sent" is advice only where Sent can hold the copy; where the
// outbox files it itself, the text says plainly that it may have been delivered.
TEST_F(OutboxSender, AnUnknownOutcomeAdvisesCheckingSentOnlyWhereSentCanHoldTheCopy) {
  const std::string dropped =
      "The connection dropped before the server confirmed the message. Check Sent before you send it again.";
  struct Case {
    core::ProviderKind provider;
    std::string expected;
  };
  const Case cases[] = {
      {core::ProviderKind::gmail, dropped},
      {core::ProviderKind::custom,
       "The connection dropped before the server confirmed the message. It may have been delivered, but its copy in "
       "Sent may be missing: sending it again may deliver it twice."},
  };
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(dropped == c.expected ? "a provider that files sent mail" : "Sent filled by the outbox");
    host_->workers["A1"] = std::make_shared<RecordingWorker>(
        store::AccountConnection{"A1", "me@example.com", "me", {}, {}, store::AuthMethod::password, c.provider});
    const std::string id = "U" + std::to_string(++serial);
    save(queued(id, env_.wall().seconds));
    smtp_->results.push_back(std::unexpected(SendFailure::make(dropped, Kind::outcomeUnknown)));
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(host_->take_events(),
              (std::vector<OutboxEvent>{OutboxChanged{}, OutboxSendFailed{id, c.expected}, OutboxChanged{}}));
    EXPECT_EQ(stored(id)->state, DraftState::failed);
  }
}

// The hand-over is recorded when the sender reaches DATA, not at the claim: a claimed draft
// carries a null there until then, and a send refused before DATA never records it.
TEST_F(OutboxSender, TheHandOverIsRecordedJustBeforeTheMessageGoesOut) {
  std::vector<std::int64_t> recorded;  // whether the hand-over was stored when DATA was reached
  smtp_->at_data = [&] {
    recorded.push_back(
        count("SELECT COUNT(*) FROM draft WHERE state = 'sending' AND json_type(payload, '$.handedOverAt') = 'text'"));
  };
  save(queued("H"));
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(recorded, (std::vector<std::int64_t>{1}));

  save(queued("R"));
  smtp_->refuse_before_data = SendFailure::make("Refused.", Kind::refused);
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(recorded.size(), 1u) << "no hand-over before a refusal";

  save(queued("C"));
  ASSERT_TRUE(store_->claim_due_drafts(env_.wall(), 99));
  EXPECT_EQ(count("SELECT COUNT(*) FROM draft WHERE id = 'C' AND json_type(payload, '$.handedOverAt') = 'null'"), 1);
  EXPECT_EQ(store_->note_handed_over("C", env_.wall(), "<c@example.com>"), true);
  EXPECT_EQ(store_->note_handed_over("R", env_.wall(), "<r@example.com>"), false) << "only while sending";
}

// The program ended after the message went out, while it was filing it: the draft was left in
// "sent" with its server copies kept. A later pass removes the copies and then the row, and
// never sends it again.
TEST_F(OutboxSender, ADraftLeftInSentIsFinishedByTheNextPass) {
  ASSERT_TRUE(temp_.store()->write([](store::Connection& c) -> store::StoreResult<void> {
    if (auto r = store::testing::insert_message(c, {.id = "A1/INBOX#5", .folder = "A1/INBOX", .uid = 5, .thread = "T1"});
        !r)
      return r;
    if (auto r = store::testing::insert_message(c, {.id = "A1/Drafts#9", .folder = "A1/Drafts", .uid = 9, .thread = "T9"});
        !r)
      return r;
    return store::testing::run_sql(c, "UPDATE message SET messageID = '<s1.copy@example.com>' WHERE id = 'A1/Drafts#9'");
  }));
  Draft d = queued("S1");
  d.state = DraftState::sent;
  d.replyThreadId = "T1";
  save(d);
  EXPECT_EQ(pass(), 0u);
  EXPECT_FALSE(stored("S1"));
  ASSERT_EQ(host_->removals.size(), 1u);
  EXPECT_EQ(host_->removals[0].first, "S1");
  EXPECT_EQ(host_->removals[0].second, (std::vector<store::ServerDraftCopy>{{"A1", 9, "A1/Drafts", 41}}));
  EXPECT_EQ(count("SELECT isAnswered FROM message WHERE id = 'A1/INBOX#5'"), 1);
  EXPECT_TRUE(smtp_->sent.empty());
  EXPECT_TRUE(worker_->appended.empty()) << "left by a build that kept no Message-ID: nothing to look for";
  EXPECT_TRUE(worker_->searched.empty());
  EXPECT_EQ(host_->take_events(), (std::vector<OutboxEvent>{OutboxChanged{}}));
}

// The program ended between the server's acceptance and the Sent copy: the next pass looks in
// Sent for the sent message's Message-ID and, only where it is missing, files the message as it
// was sent (same Message-ID and Date, its attachment included), never sending it again.
TEST_F(OutboxSender, ADraftLeftInSentGetsItsSentCopyOnceByItsMessageId) {
  for (const bool copy_there : {false, true}) {
    SCOPED_TRACE(copy_there ? "Sent holds the copy" : "Sent lacks the copy");
    const std::string id = copy_there ? "S3" : "S2";
    Draft d = queued(id);
    d.attachments.push_back({"att-1", "plan.pdf", "application/pdf", 3, std::nullopt,
                             {std::byte{'%'}, std::byte{'P'}, std::byte{'D'}}});
    save(d);
    d = *stored(id);
    d.state = DraftState::sending;
    ASSERT_TRUE(store_->save_draft_if_state(d, DraftState::queued));
    const core::Instant date{base_s - 60, 0};
    ASSERT_TRUE(*store_->mark_sent(d, "<left-" + id + "@example.com>", date));
    EXPECT_EQ(stored(id)->state, DraftState::sent);
    // Filed before the run ended.
    if (copy_there)
      worker_->appended.push_back({"\r\nMessage-ID: <left-S3@example.com>\r\n", store::FolderRole::sent, true, false});
    EXPECT_EQ(pass(), 0u);
    EXPECT_TRUE(smtp_->sent.empty()) << "never sent again";
    EXPECT_FALSE(stored(id));
    EXPECT_EQ(worker_->searched, std::vector<std::string>{"<left-" + id + "@example.com>"});
    EXPECT_EQ(worker_->sent_ids(), std::vector<std::string>{"<left-" + id + "@example.com>"}) << "one copy in Sent";
    if (!copy_there) {
      ASSERT_EQ(worker_->appended.size(), 1u);
      const auto& text = worker_->appended[0].text;
      EXPECT_NE(text.find("\r\nDate: " + smtp::date_value(date, smtp::system_writer_inputs().zone) + "\r\n"),
                std::string::npos)
          << text.substr(0, 400);
      EXPECT_NE(text.find("Subject: Hello S2"), std::string::npos);
      EXPECT_NE(text.find("plan.pdf"), std::string::npos);
      EXPECT_TRUE(worker_->appended[0].seen);
    }
    worker_->appended.clear();
    worker_->searched.clear();
    host_->take_events();
  }
}

TEST_F(OutboxSender, AnUndoneOrDeletedDraftIsNeitherSentNorResurrected) {
  // Undone before the claim: back in editing, never claimed.
  Draft d = queued("U");
  save(d);
  d.state = DraftState::editing;
  ASSERT_TRUE(store_->save_draft_if_state(d, DraftState::queued));
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(stored("U")->state, DraftState::editing);

  // Deleted while its send was under way, which then fails: not written back.
  save(queued("X"));
  runtime::Event hold;
  smtp_->hold = &hold;
  smtp_->results.push_back(std::unexpected(SendFailure::make("Busy. Quillmarch will try again.", Kind::tryAgainLater)));
  auto task = runtime::spawn(rt_.executor(), [&]() -> asio::awaitable<void> { co_await run_outbox_pass(host_, env_); });
  ASSERT_TRUE(eventually([&] { return stored("X") && stored("X")->state == DraftState::sending && !host_->take_events().empty(); }));
  ASSERT_TRUE(store_->delete_draft("X"));
  hold.set();
  ASSERT_TRUE(task.wait_finished(std::chrono::seconds(10)));
  EXPECT_FALSE(stored("X"));
  EXPECT_TRUE(smtp_->sent.size() == 1);
}

// One run of the outbox over the database in `folder`, as a process of its own would make it:
// account A1 with its folders, claim id `claim`, the wall clock at `wall_s`. Answers the host
// (what it was asked) and what the SMTP side was given.
struct OutboxRun {
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<SmtpScript> smtp = std::make_shared<SmtpScript>();
};
OutboxRun run_outbox_once(const std::filesystem::path& folder, std::uint32_t claim, std::int64_t wall_s) {
  OutboxRun out;
  auto opened = store::Store::open(folder);
  EXPECT_TRUE(opened);
  if (!opened) return out;
  out.host->store = std::make_shared<store::StoreOutbox>(*opened);
  out.host->factory = std::make_shared<ScriptedFactory>(out.smtp);
  out.host->claim = claim;
  out.host->stored_accounts.insert("A1");
  // The server's Sent folder outlives the run: a file beside the database.
  out.host->workers["A1"] = std::make_shared<RecordingWorker>(
      store::AccountConnection{"A1", "me@example.com", "me", {}, {}, store::AuthMethod::password,
                               core::ProviderKind::custom},
      folder / "server-sent");
  runtime::ManualClock clock;
  runtime::BlockingPool pool(2);
  OutboxEnvironment env;
  env.wall = [wall_s] { return core::Instant{wall_s, 0}; };
  env.monotonic = &clock;
  env.blocking = &pool;
  runtime::Runtime rt(2);
  runtime::block_on(rt.executor(), run_outbox_pass(out.host, env));
  return out;
}

// A child process sends one draft and is killed (SIGKILL) at each point of the send; a later
// run 21 minutes on, over the same database, finishes what it owes. In no case does the message
// go out twice, and none is lost: sent again only when the server never had it. Sent ends with
// one copy of every message the server took for sure; one whose outcome is unknown fails (saying
// that it may have been delivered) and gets none.
TEST(OutboxKillPoints, EachPointEndsWithTheMessageSentOnceAndTheDraftSettled) {
  struct Case {
    const char* point;
    std::size_t sent_again;
    std::optional<DraftState> left;  // the draft after the later run; none: deleted
    std::size_t removals;            // of the draft's server copies by the later run
    std::size_t in_sent;             // copies in the server's Sent folder at the end
  };
  const Case cases[] = {
      {"connecting", 1, std::nullopt, 1, 1},
      {"sending the message", 0, DraftState::failed, 0, 0},
      {"filing the Sent copy", 0, std::nullopt, 1, 1},
      {"removing the draft's copies", 0, std::nullopt, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    store::testing::TempFolder folder;
    {
      auto opened = store::Store::open(folder.path());
      ASSERT_TRUE(opened);
      auto& st = **opened;
      store::Account a;
      a.id = "A1";
      a.name = "Me";
      a.address = "me@example.com";
      ASSERT_TRUE(store::insert_account(st, a));
      store::StoreFolderSync folders(*opened);
      const std::vector<store::ListedFolder> listed{{"INBOX", store::FolderRole::inbox},
                                                    {"Sent", store::FolderRole::sent},
                                                    {"Drafts", store::FolderRole::drafts}};
      ASSERT_TRUE(folders.upsert_folder("A1", listed));
      ASSERT_TRUE(folders.reset_folder("A1/Drafts", 41));
      ASSERT_TRUE(st.write([](store::Connection& conn) -> store::StoreResult<void> {
        if (auto r = store::testing::insert_message(
                conn, {.id = "A1/Drafts#9", .folder = "A1/Drafts", .uid = 9, .thread = "T9"});
            !r)
          return r;
        return store::testing::run_sql(conn, "UPDATE message SET messageID = '<k.copy@example.com>'");
      }));
      Draft d = Draft::make("A1");
      d.id = "K";
      d.subject = "Hello";
      d.to = {core::Contact{"Bob", "bob@example.com"}};
      d.state = DraftState::queued;
      d.sendAt = at_s(base_s);
      ASSERT_TRUE(store::StoreOutbox(*opened).save_draft(d));
    }  // closed before the child opens it

    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      kill_point = c.point;
      (void)run_outbox_once(folder.path(), 7, base_s);
      ::_exit(3);  // the kill point was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    auto later = run_outbox_once(folder.path(), 8, base_s + 21 * 60);
    EXPECT_EQ(later.smtp->sent.size(), c.sent_again);
    auto opened = store::Store::open(folder.path());
    ASSERT_TRUE(opened);
    auto left = store::StoreOutbox(*opened).load_draft("K");
    ASSERT_TRUE(left);
    if (c.left) {
      ASSERT_TRUE(*left);
      EXPECT_EQ((*left)->state, *c.left);
    } else {
      EXPECT_FALSE(*left);
    }
    EXPECT_EQ(later.host->removals.size(), c.removals);
    EXPECT_EQ(later.host->workers["A1"]->sent_ids().size(), c.in_sent);
  }
}

TEST(OutboxWait, FollowsTheNextSendTimeWithinHalfASecondAndThirtySeconds) {
  using std::chrono::milliseconds;
  const core::Instant now{base_s, 250'000'000};
  struct Case {
    std::optional<core::Instant> next;
    milliseconds wait;
  };
  const std::vector<Case> cases{{std::nullopt, milliseconds(30'000)},
                                {core::Instant{base_s + 8, 250'000'000}, milliseconds(8'000)},
                                {core::Instant{base_s, 500'000'000}, milliseconds(500)},
                                {core::Instant{base_s - 3600, 0}, milliseconds(500)},
                                {core::Instant{base_s + 31, 0}, milliseconds(30'000)},
                                {core::Instant{base_s + 86'400 * 365, 0}, milliseconds(30'000)},
                                {core::Instant{base_s + 30, 250'000'001}, milliseconds(30'000)},
                                {core::Instant{base_s + 29, 250'000'000}, milliseconds(29'000)}};
  for (const auto& c : cases)
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(wait_before_next_pass(c.next, now)), c.wait)
        << (c.next ? c.next->seconds - base_s : -1);
}

// The task: a wake-up starts a pass at once; the wait then follows the next send time.
TEST_F(OutboxSender, TheTaskWakesForCommandsAndWaitsForTheNextSendTime) {
  save(queued("W", base_s + 8));
  auto task = runtime::spawn(rt_.executor(), [&]() -> asio::awaitable<void> { co_await send_outbox(host_, env_); });
  // First pass: nothing due, the wait ends at the send time 8 s ahead.
  ASSERT_TRUE(clock_.wait_for_deadline(start_ + std::chrono::seconds(8)));
  EXPECT_TRUE(smtp_->sent.empty());
  clock_.advance(std::chrono::seconds(8));
  ASSERT_TRUE(eventually([&] { return stored("W") == std::nullopt; }));
  EXPECT_EQ(smtp_->sent.size(), 1u);
  // Nothing queued: the next wait is 30 s, and a wake-up ends it early.
  ASSERT_TRUE(clock_.wait_for_deadline(start_ + std::chrono::seconds(38)));
  save(queued("W2", base_s + 8));
  host_->wakeup.notify_one();
  ASSERT_TRUE(eventually([&] { return stored("W2") == std::nullopt; }));
  EXPECT_EQ(smtp_->sent.size(), 2u);
  task.cancel();
  ASSERT_TRUE(task.wait_finished(std::chrono::seconds(10)));
}

// A claim that fails (the database busy) claims nothing: the pass says so instead of passing
// for one that found nothing due, the draft stays queued, and the task claims it again after
// the shortest wait, also when the next send time can't be read either.
TEST_F(OutboxSender, AFailedClaimIsReportedAndTriedAgainSoon) {
  save(queued("B"));
  store_->failing_claims = 1;
  auto claimed = runtime::block_on(rt_.executor(), run_outbox_pass(host_, env_));
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error(), "The mail database couldn't be updated: database is locked");
  EXPECT_EQ(stored("B")->state, DraftState::queued);
  EXPECT_FALSE(stored("B")->claimedBy);
  EXPECT_TRUE(smtp_->sent.empty());
  EXPECT_TRUE(host_->take_events().empty());
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(smtp_->sent.size(), 1u);

  save(queued("C"));
  store_->failing_claims = 1;
  store_->failing_next_send_time = true;
  auto task = runtime::spawn(rt_.executor(), [&]() -> asio::awaitable<void> { co_await send_outbox(host_, env_); });
  ASSERT_TRUE(clock_.wait_for_deadline(start_ + std::chrono::milliseconds(500)));
  EXPECT_EQ(stored("C")->state, DraftState::queued);
  clock_.advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(eventually([&] { return stored("C") == std::nullopt; }));
  EXPECT_EQ(smtp_->sent.size(), 2u);
  task.cancel();
  ASSERT_TRUE(task.wait_finished(std::chrono::seconds(10)));
}

TEST_F(OutboxSender, TheTaskEndsAtOnceWithoutAnOutboxStore) {
  host_->store = nullptr;
  runtime::block_on(rt_.executor(), send_outbox(host_, env_));
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

TEST(OutboxSentCopy, DescribesWhatWasSent) {
  Draft d = Draft::make("A1");
  d.subject = "Plans";
  d.to = {core::Contact{"Bob", "bob@example.com"}};
  d.cc = {core::Contact{"", "cc@example.com"}};
  d.references = {"<a@x>", "<b@x>"};
  d.inReplyTo = "<b@x>";
  d.body = "<p>New</p>";
  d.quotedHtml = "<blockquote>Old</blockquote>";
  d.attachments = {{"1", "logo.png", "image/png", 1, std::string("logo"), {}}, {"2", "plan.pdf", "application/pdf", 1, {}, {}}};
  store::Identity i = store::Identity::make("A1", "Me", "me@example.com");
  const auto copy = make_sent_copy(d, i, "0123456789", "<m@example.com>", at_s(base_s));
  EXPECT_EQ(copy.header.message_id, "<m@example.com>");
  EXPECT_EQ(copy.header.from, (core::Contact{"Me", "me@example.com"}));
  EXPECT_EQ(copy.header.to, d.to);
  EXPECT_EQ(copy.header.cc, d.cc);
  EXPECT_EQ(copy.header.references, d.references);
  EXPECT_EQ(copy.header.in_reply_to, "<b@x>");
  EXPECT_EQ(copy.header.date, at_s(base_s));
  EXPECT_EQ(copy.header.size, 10u);
  EXPECT_EQ(copy.header.uid, 0u);
  EXPECT_TRUE(copy.header.is_seen);
  EXPECT_FALSE(copy.header.is_answered);
  EXPECT_TRUE(copy.header.has_attachments);
  EXPECT_EQ(copy.header.attachment_names, (std::vector<std::string>{"plan.pdf"}));
  EXPECT_EQ(copy.body.html, "<p>New</p><blockquote>Old</blockquote>");
  EXPECT_EQ(copy.body.text, core::html_to_text("<p>New</p><blockquote>Old</blockquote>"));
  EXPECT_TRUE(copy.body.attachments.empty());
}

// An answered id too long for a header line isn't in the message sent, so the copy kept until
// the server's arrives doesn't thread by it either: the server's copy would take it out again.
TEST(OutboxSentCopy, KeepsOnlyTheIdsTheMessageCarries) {
  const std::string too_long = "<" + std::string(1500, 'm') + "@x.test>";
  Draft d = Draft::make("A1");
  d.to = {core::Contact{"Bob", "bob@example.com"}};
  d.references = {"<a@x>", too_long, "<b@x>"};
  d.inReplyTo = too_long;
  store::Identity i = store::Identity::make("A1", "Me", "me@example.com");
  const auto copy = make_sent_copy(d, i, "0123456789", "<m@example.com>", at_s(base_s));
  EXPECT_EQ(copy.header.references, (std::vector<std::string>{"<a@x>", "<b@x>"}));
  EXPECT_EQ(copy.header.in_reply_to, std::nullopt);
}

}  // namespace
}  // namespace qm::sync
