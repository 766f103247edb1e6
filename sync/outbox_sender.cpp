#include "sync/outbox_sender.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include "core/text.hpp"
#include "smtp/header_text.hpp"
#include "smtp/outgoing_message.hpp"

namespace qm::sync {

OutboxWorker::~OutboxWorker() = default;
OutboxHost::~OutboxHost() = default;

std::string sent_copy_failed_text(std::string_view folder, std::string_view answer) {
  return "Your message was sent, but Quillmarch couldn't put a copy in " + std::string(folder) + ". It said: " +
         std::string(answer);
}

std::string without_sent_advice(std::string_view message) {
  if (!message.ends_with(check_sent_advice)) return std::string(message);
  message.remove_suffix(check_sent_advice.size());
  return std::string(message) + std::string(unfiled_outcome_sentence);
}

std::string no_sending_address_text(std::string_view account_address) {
  return "No sending address is set up for " + std::string(account_address) + ".";
}

std::chrono::seconds retry_delay(std::uint32_t attempts) {
  static constexpr std::array<std::chrono::seconds, 5> delays{std::chrono::seconds(30), std::chrono::seconds(60),
                                                              std::chrono::seconds(120), std::chrono::seconds(300),
                                                              std::chrono::seconds(600)};
  const std::uint32_t index = attempts == 0 ? 0 : attempts - 1;
  return index < delays.size() ? delays[index] : std::chrono::seconds(900);
}

std::optional<store::Identity> choose_sending_identity(const std::vector<store::Identity>& identities,
                                                       const core::Draft& draft) {
  if (draft.identityId) {
    auto named = std::find_if(identities.begin(), identities.end(),
                              [&](const store::Identity& i) { return i.id == *draft.identityId; });
    if (named != identities.end()) return *named;
  }
  auto preferred = std::find_if(identities.begin(), identities.end(), [](const store::Identity& i) { return i.isDefault; });
  if (preferred != identities.end()) return *preferred;
  if (!identities.empty()) return identities.front();
  return std::nullopt;
}

bool appends_sent_copy(core::ProviderKind provider, const store::Identity& identity) {
  // These providers put what their own outgoing server sent into Sent themselves; a second
  // copy from us would show twice. Another server (the identity's own) files nothing there.
  if (identity.smtpOverride) return true;
  using P = core::ProviderKind;
  switch (provider) {
    case P::gmail:
    case P::yahoo:
    case P::outlook:
    case P::fastmail:
    case P::aol:
    case P::proton:
      return false;
    case P::icloud:
    case P::zoho:
    case P::gmx:
    case P::custom:
      return true;
  }
  return true;
}

SentCopy make_sent_copy(const core::Draft& draft, const store::Identity& identity, const std::string& message_text,
                        const std::string& message_id, core::Instant sent_at) {
  SentCopy copy;
  auto& h = copy.header;
  h.uid = 0;  // the store gives it a placeholder below every server UID
  h.message_id = message_id;
  h.subject = draft.subject;
  h.from = core::Contact{identity.name, identity.address};
  h.to = draft.to;
  h.cc = draft.cc;
  // The ids the message carries: one too long for a header line was left out of it, and the
  // server's copy, which replaces this one, threads without it.
  for (const auto& r : draft.references)
    if (smtp::written_message_id(r)) h.references.push_back(r);
  if (draft.inReplyTo && smtp::written_message_id(*draft.inReplyTo)) h.in_reply_to = draft.inReplyTo;
  h.date = sent_at;
  if (message_text.size() <= std::numeric_limits<std::uint32_t>::max())
    h.size = static_cast<std::uint32_t>(message_text.size());
  h.is_seen = true;
  for (const auto& a : draft.attachments) {
    if (a.contentId) continue;  // shown inside the HTML, not listed as an attachment
    h.has_attachments = true;
    h.attachment_names.push_back(a.filename);
  }
  const std::string html = core::draft_html(draft);
  copy.body.text = core::html_to_text_with_list_markers(html);
  copy.body.html = html;
  return copy;
}

runtime::Duration wait_before_next_pass(std::optional<core::Instant> next, core::Instant now) {
  using namespace std::chrono;
  constexpr runtime::Duration shortest = duration_cast<runtime::Duration>(milliseconds(500));
  constexpr runtime::Duration longest = duration_cast<runtime::Duration>(seconds(30));
  if (!next) return longest;
  // In whole nanoseconds, with the seconds compared first so that far-apart instants can't overflow.
  const std::int64_t ds = next->seconds - now.seconds;
  if (ds > 31) return longest;
  if (ds < -1) return shortest;
  const auto until = duration_cast<runtime::Duration>(seconds(ds) + nanoseconds(next->nanos - now.nanos));
  return std::clamp(until, shortest, longest);
}

namespace {

using SendResult = std::expected<void, core::SendFailure>;

// `at` plus a non-negative duration; the instant's range is far beyond any run of the program.
core::Instant plus(core::Instant at, runtime::Duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  std::int64_t seconds = at.seconds + ns / 1'000'000'000;
  std::int64_t nanos = at.nanos + ns % 1'000'000'000;
  if (nanos >= 1'000'000'000) {
    ++seconds;
    nanos -= 1'000'000'000;
  }
  return core::Instant{seconds, static_cast<std::int32_t>(nanos)};
}

// One outcome of a pass, reported at its end.
struct SentNotice {
  std::string draft_id;
  std::string account_id;
};
struct WaitingNotice {
  std::string draft_id;
  std::string message;
  bool announce = false;
};
struct FailedNotice {
  std::string draft_id;
  std::string message;
};
using Notice = std::variant<SentNotice, WaitingNotice, FailedNotice>;

// What a successful send leaves for the filing steps.
struct Delivered {
  std::shared_ptr<OutboxWorker> worker;
  store::Identity identity;
  smtp::OutgoingMessage message;
  core::Instant date;  // of the message's Date header
};

class Pass {
 public:
  Pass(std::shared_ptr<OutboxHost> host, std::shared_ptr<store::OutboxStore> store, const OutboxEnvironment& env)
      : host_(std::move(host)),
        store_(std::move(store)),
        env_(env),
        pool_(env.blocking ? *env.blocking : runtime::blocking_pool()) {}

  asio::awaitable<std::expected<std::size_t, std::string>> run() {
    const core::Instant pass_time = env_.wall();
    const std::uint32_t claim = host_->claim_id();
    std::vector<Notice> notices;

    auto texts = co_await settle_hand_overs(pass_time, claim, notices);
    co_await finish_left_sent();
    const std::string unfiled = without_sent_advice(interrupted_send_text);
    auto interrupted =
        co_await blocking([&] { return store_->fail_interrupted_sends(pass_time, claim, unfiled, texts); });
    if (interrupted)
      for (const auto& d : *interrupted) notices.push_back(FailedNotice{d.id, d.lastError.value_or(unfiled)});

    auto claimed = co_await blocking([&] { return store_->claim_due_drafts(pass_time, claim); });
    std::optional<std::string> claim_failure;
    std::vector<core::Draft> drafts;
    if (claimed)
      drafts = std::move(*claimed);
    else  // nothing was claimed (the claim is one transaction): the due drafts stay queued
      claim_failure = std::string(database_failure_prefix) + claimed.error();
    if (!drafts.empty()) host_->outbox_notice(OutboxChanged{});  // the interface shows them as sending

    for (auto& draft : drafts) notices.push_back(co_await process(std::move(draft), pass_time));

    for (auto& notice : notices) {
      if (auto* sent = std::get_if<SentNotice>(&notice)) {
        host_->outbox_notice(OutboxSent{sent->draft_id});
        host_->outbox_notice(OutboxMailboxChanged{sent->account_id});
      } else if (auto* waiting = std::get_if<WaitingNotice>(&notice)) {
        host_->outbox_notice(OutboxSendWaiting{waiting->draft_id, waiting->message, waiting->announce});
      } else {
        auto& failed = std::get<FailedNotice>(notice);
        host_->outbox_notice(OutboxSendFailed{failed.draft_id, failed.message});
      }
    }
    if (!notices.empty()) host_->outbox_notice(OutboxChanged{});
    if (claim_failure) co_return std::unexpected(std::move(*claim_failure));
    co_return drafts.size();
  }

 private:
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> blocking(F fn) {
    co_return co_await runtime::run_blocking(pool_, std::move(fn));
  }

  asio::awaitable<Notice> process(core::Draft draft, core::Instant pass_time) {
    // The draft's own clock: the pass time moved on by the monotonic time spent on it, so
    // that its retry and sent times don't depend on the wall clock being stepped meanwhile.
    const runtime::Instant started = env_.monotonic->now();
    auto now = [&] { return plus(pass_time, env_.monotonic->now() - started); };

    auto delivered = co_await deliver(draft, now);
    if (!delivered) co_return co_await record_failure(std::move(draft), delivered.error(), now());
    co_return co_await file(std::move(draft), std::move(*delivered), now());
  }

  template <class Now>
  asio::awaitable<std::expected<Delivered, core::SendFailure>> deliver(const core::Draft& draft, const Now& now) {
    using Kind = core::SendFailureKind;
    auto found = co_await host_->outbox_worker(draft.accountId);
    if (!found.worker) {
      // Only an account that is gone fails the draft for good; one whose worker hasn't
      // started yet (password not read, keyring locked) keeps it queued for a retry.
      if (found.removed) co_return std::unexpected(core::SendFailure::make(std::string(account_gone_text), Kind::refused));
      co_return std::unexpected(
          core::SendFailure::make(std::string(account_not_connected_text), Kind::tryAgainLater));
    }
    auto worker = std::move(found.worker);
    const store::AccountConnection& account = worker->account();

    auto identities = co_await blocking([&] { return store_->sending_identity(account.id); });
    if (!identities)
      co_return std::unexpected(
          core::SendFailure::make(std::string(database_failure_prefix) + identities.error(), Kind::refused));
    auto identity = choose_sending_identity(*identities, draft);
    if (!identity) co_return std::unexpected(core::SendFailure::make(no_sending_address_text(account.address), Kind::refused));

    auto inputs = smtp::system_writer_inputs();
    inputs.now = now();
    // Writing encodes every attachment: CPU work that stays off the I/O threads.
    auto message = co_await blocking(
        [&] { return smtp::compose_outgoing_message(draft, *identity, false, inputs); });

    SendResult sent;
    {
      auto factory = host_->smtp_sender_factory();
      std::unique_ptr<store::SmtpSender> sender = factory->build_send_request(account, worker->credential(), *identity);
      // Recorded before DATA: a run that ends after this can't know whether the server took
      // the message; one that ends before it leaves a draft that is safe to send again.
      store::HandOver hand_over = [this, &draft, &now, &message]() -> asio::awaitable<void> {
        co_await blocking([&] { (void)store_->note_handed_over(draft.id, now(), message.message_id); });
      };
      sent = co_await sender->send(message.text, identity->address, message.recipients, std::move(hand_over));
    }
    if (!sent) {
      core::SendFailure failure = std::move(sent.error());
      // The server may have taken it, but Sent gets the copy only from us, after a confirmation
      // that never came: "Check Sent" would find nothing there.
      if (failure.kind == Kind::outcomeUnknown && appends_sent_copy(account.provider, *identity))
        failure.message = without_sent_advice(failure.message);
      co_return std::unexpected(std::move(failure));
    }
    co_return Delivered{std::move(worker), std::move(*identity), std::move(message), inputs.now};
  }

  asio::awaitable<Notice> record_failure(core::Draft draft, const core::SendFailure& failure, core::Instant now) {
    draft.lastError = failure.message;  // the help link is not kept
    draft.claimedBy.reset();
    draft.claimedAt.reset();
    Notice notice;
    if (failure.kind == core::SendFailureKind::tryAgainLater) {
      draft.sendAttempts += 1;
      draft.state = core::DraftState::queued;
      draft.sendAt = plus(now, retry_delay(draft.sendAttempts));
      // Announced once: a single hiccup passes unseen, and later retries don't repeat it.
      notice = WaitingNotice{draft.id, failure.message, draft.sendAttempts == 2};
    } else {
      draft.state = core::DraftState::failed;
      notice = FailedNotice{draft.id, failure.message};
    }
    // Written only while still "sending": a draft the user deleted meanwhile stays deleted.
    co_await blocking([&] { (void)store_->save_draft_if_state(draft, core::DraftState::sending); });
    co_return notice;
  }

  // Drafts handed to the server by a run that ended before the server confirmed them. One whose
  // Message-ID the account's Sent holds was delivered (a provider that files what its server
  // sends): it is marked sent, for finish_left_sent to finish. For the others, the text they
  // fail with: "Check Sent" only where Sent can hold the copy (such a provider); elsewhere the
  // copy was never filed, and the draft is left to the text that says so (an account without a
  // running worker too: nothing can be looked at).
  asio::awaitable<std::map<std::string, std::string, std::less<>>> settle_hand_overs(core::Instant pass_time,
                                                                                    std::uint32_t claim,
                                                                                    std::vector<Notice>& notices) {
    std::map<std::string, std::string, std::less<>> texts;
    auto orphans = co_await blocking([&] { return store_->interrupted_hand_overs(pass_time, claim); });
    if (!orphans) co_return texts;
    for (auto& orphan : *orphans) {
      const core::Draft& draft = orphan.draft;
      auto found = co_await host_->outbox_worker(draft.accountId);
      if (!found.worker) continue;
      OutboxWorker& worker = *found.worker;
      if (orphan.message_id) {
        auto there = co_await worker.sent_folder_holds(*orphan.message_id);
        if (there && *there) {
          core::Draft sent = draft;
          sent.state = core::DraftState::sent;
          const core::Instant at = orphan.handed_over_at.value_or(pass_time);
          auto marked = co_await blocking([&] { return store_->mark_sent(sent, *orphan.message_id, at); });
          if (marked && *marked) {
            notices.push_back(SentNotice{draft.id, worker.account().id});
            continue;
          }
        }
      }
      auto identities = co_await blocking([&] { return store_->sending_identity(worker.account().id); });
      if (!identities) continue;
      auto identity = choose_sending_identity(*identities, draft);
      if (identity && !appends_sent_copy(worker.account().provider, *identity))
        texts[draft.id] = std::string(interrupted_send_text);
    }
    co_return texts;
  }

  // A draft left in "sent" was sent by a run that ended while filing it: its Sent copy, its
  // server copies and its row are what it still owes. The Sent copy is told apart from a
  // missing one by the sent message's Message-ID: Sent is searched for it, and only where it
  // is missing is the message written again as it was sent (that Message-ID and Date) and
  // filed. Copies go before the row, so that a run ending in between leaves the row to try
  // again. A draft of an account whose worker hasn't started yet waits for a later pass; one
  // of a removed account only loses its row.
  asio::awaitable<void> finish_left_sent() {
    auto left = co_await blocking([&] { return store_->left_sent_drafts(); });
    if (!left) co_return;
    for (auto& item : *left) {
      const core::Draft& draft = item.draft;
      const std::optional<store::ServerDraftCopy>& copy = item.copy;
      auto found = co_await host_->outbox_worker(draft.accountId);
      if (!found.worker && !found.removed) continue;
      if (found.worker) {
        if (item.sent_message_id && item.sent_at) co_await refile_sent_copy(*found.worker, item);
        std::vector<store::ServerDraftCopy> copies;
        if (copy) copies.push_back(*copy);
        co_await blocking([&] {
          if (auto own = store_->own_server_drafts(draft.id))
            copies.insert(copies.end(), std::make_move_iterator(own->begin()), std::make_move_iterator(own->end()));
        });
        if (!copies.empty()) co_await host_->remove_server_copies(draft.id, std::move(copies));
      }
      co_await blocking([&] {
        if (draft.replyThreadId) (void)store_->mark_replied(*draft.replyThreadId);
        (void)store_->delete_draft(draft.id);
      });
      host_->outbox_notice(OutboxChanged{});
    }
  }

  // The Sent copy of a left draft, unless Sent has it: the draft (with its attachments) written
  // again with the identity it was sent from, under the Message-ID and Date it went out with.
  // A failure is dropped, as in filing: the worker tells the user that Sent lacks the copy.
  asio::awaitable<void> refile_sent_copy(OutboxWorker& worker, const store::LeftSentDraft& item) {
    const store::AccountConnection& account = worker.account();
    auto identities = co_await blocking([&] { return store_->sending_identity(account.id); });
    if (!identities) co_return;
    auto identity = choose_sending_identity(*identities, item.draft);
    if (!identity || !appends_sent_copy(account.provider, *identity)) co_return;
    auto full = co_await blocking([&] { return store_->load_draft(item.draft.id); });
    if (!full || !*full) co_return;
    auto inputs = smtp::system_writer_inputs();
    inputs.now = *item.sent_at;
    inputs.message_id = *item.sent_message_id;
    auto message = co_await blocking([&] { return smtp::compose_outgoing_message(**full, *identity, false, inputs); });
    (void)co_await worker.file_sent_copy(message.message_id, std::move(message.text));
  }

  // After the server took the message nothing changes the outcome: every filing step's
  // failure is dropped.
  asio::awaitable<Notice> file(core::Draft draft, Delivered d, core::Instant sent_at) {
    const std::string account_id = d.worker->account().id;
    draft.state = core::DraftState::sent;
    co_await blocking([&] {
      // With the sent message's Message-ID and Date: a run that ends before Sent has its copy
      // leaves what the next pass needs to find or make it.
      (void)store_->mark_sent(draft, d.message.message_id, d.date);
      const SentCopy copy = make_sent_copy(draft, d.identity, d.message.text, d.message.message_id, sent_at);
      (void)store_->record_sent_copy(account_id, copy.header, copy.body);
    });

    if (appends_sent_copy(d.worker->account().provider, d.identity))
      (void)co_await d.worker->append_to_special_folder(d.message.text, store::FolderRole::sent, true, false);

    // The row stays ("sent") until everything else is done: a run that ends on the way leaves
    // it for the next pass to finish. Its recorded copy comes with its folder and UIDVALIDITY,
    // which the draft record alone does not carry: a copy is removed only where it was recorded.
    std::vector<store::ServerDraftCopy> copies;
    co_await blocking([&] {
      auto left = store_->left_sent_drafts();
      bool read = false;
      if (left)
        for (auto& item : *left)
          if (item.draft.id == draft.id) {
            read = true;
            if (item.copy) copies.push_back(std::move(*item.copy));
          }
      if (!read)
        if (auto place = core::server_draft_location(draft)) copies.push_back({place->first, place->second, {}, 0});
      if (auto own = store_->own_server_drafts(draft.id))
        copies.insert(copies.end(), std::make_move_iterator(own->begin()), std::make_move_iterator(own->end()));
    });
    if (!copies.empty()) co_await host_->remove_server_copies(draft.id, std::move(copies));

    co_await blocking([&] {
      if (draft.replyThreadId) (void)store_->mark_replied(*draft.replyThreadId);
      if (draft.remindIfNoReplyBy)
        (void)store_->add_reply_reminder(d.message.message_id, account_id, draft.subject, sent_at,
                                         *draft.remindIfNoReplyBy);
      (void)store_->delete_draft(draft.id);
    });

    d.worker->request_sync(OutboxWorker::full_pass);  // fetch the server's copy in Sent soon
    co_return SentNotice{draft.id, account_id};
  }

  std::shared_ptr<OutboxHost> host_;
  std::shared_ptr<store::OutboxStore> store_;
  const OutboxEnvironment& env_;
  runtime::BlockingPool& pool_;
};

}  // namespace

asio::awaitable<std::expected<std::size_t, std::string>> run_outbox_pass(std::shared_ptr<OutboxHost> host,
                                                                         OutboxEnvironment env) {
  auto store = host->outbox_store();
  if (!store) co_return 0;
  Pass pass(std::move(host), std::move(store), env);
  co_return co_await pass.run();
}

asio::awaitable<void> send_outbox(std::shared_ptr<OutboxHost> host, OutboxEnvironment env) {
  auto store = host->outbox_store();
  if (!store) co_return;
  runtime::BlockingPool& pool = env.blocking ? *env.blocking : runtime::blocking_pool();
  for (;;) {
    const auto passed = co_await run_outbox_pass(host, env);
    auto next = co_await runtime::run_blocking(pool, [&] { return store->next_send_time(); });
    // A failed claim (the database busy past its time-out) is tried again after the shortest
    // wait, whatever the next send time reads; the drafts it would have taken are due now.
    const core::Instant now = env.wall();
    std::optional<core::Instant> wake_at;
    if (!passed)
      wake_at = now;
    else if (next)
      wake_at = *next;
    const runtime::Duration wait = wait_before_next_pass(wake_at, now);
    // A wake-up given during the pass is kept as the permit and ends this wait at once.
    co_await host->outbox_wakeup().wait_until(*env.monotonic, env.monotonic->now() + wait);
  }
}

}  // namespace qm::sync
