// list_accounts, save_draft and the upload of an assistant's draft to the server; and the
// AssistantBackend over the ApiCore.
#include <algorithm>

#include "api/assistants/access.hpp"
#include "api/assistants/backend.hpp"
#include "api/assistants/conversions.hpp"
#include "api/command_helpers.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "reader/quoted_html.hpp"
#include "runtime/task.hpp"
#include "store/accounts/account_store.hpp"
#include "store/accounts/draft_factory.hpp"
#include "store/accounts/draft_store.hpp"
#include "store/records/own_addresses.hpp"
#include "store/records/quoting_text.hpp"
#include "store/records/record_text.hpp"
#include "sync/jobs.hpp"

namespace qm::api::assistants {

namespace {

// Saves a draft written by an assistant and brings it to the mail server. save_draft refuses a
// request before anything is recorded, then builds the draft, records its mark, stores it and
// tries one upload. Whether the upload worked is read back from the stored draft's serverDraftUid;
// without one, draft_upload_task goes on trying in the background after the answer is given.
// Errors made here carry a text for the caller, while failed store reads and writes in save_draft
// return one without. CoreAssistantBackend passes its calls on to the free functions with the core
// it holds.
mcp::BackendError with_text(std::string_view text) { return mcp::BackendError{std::string(text)}; }

// The subject's lines (LF or CR LF) joined with single blanks; any other control character
// (a lone CR) becomes a blank too, so the subject is one header line whatever was sent.
std::string one_line_subject(std::string_view subject) {
  // CR LF has to be joined before the single LF, or the CR left over would become a second blank:
  // "a\r\nb" gives "a b".
  const std::string lf = core::replace_all(subject, "\r\n", "\n");
  std::string joined = core::replace_all(lf, "\n", " ");
  // Trimming comes last, so a subject of nothing but line breaks ends up empty, which save_draft
  // treats as no subject given.
  return std::string(core::trim(core::single_line_text(joined)));
}

// Distinct savedAt times of the marks saved less than an hour before `now` (or after it).
std::size_t drafts_in_last_hour(const records::DraftMarks& marks, core::Instant now) {
  std::set<core::Instant> times;
  for (const auto& [id, mark] : marks.marks) {
    // Seconds are compared first and nanos settle a tie. With a window of 3600 s and now at
    // 10000.5 s, a mark at 6400.5 s is exactly an hour old and no longer counts, while one a
    // nanosecond later does.
    const auto& at = mark.savedAt;
    // now - at < 3600 s
    const bool recent = at.seconds > now.seconds - draft_limit_window_seconds ||
                        (at.seconds == now.seconds - draft_limit_window_seconds && at.nanos > now.nanos);
    if (recent) times.insert(at);
  }
  return times.size();
}

}  // namespace

// Keeps the store's order, which matters because save_draft writes from the first entry when no
// account is named. A missing store or a failed read gives an empty list, which save_draft reports
// as no account being available.
std::vector<mcp::AssistantAccount> list_accounts(ApiCore& core) {
  const auto visible = assistant_accounts(core);
  if (!core.opened || !core.opened->store) return {};
  auto accounts = store::accounts(*core.opened->store);
  if (!accounts) return {};
  std::vector<mcp::AssistantAccount> out;
  for (const auto& a : *accounts)
    if (visible.contains(a.id)) out.push_back({a.id, a.name, a.address});
  return out;
}

asio::awaitable<mcp::BackendResult<mcp::SavedDraft>> save_draft(std::shared_ptr<ApiCore> core,
                                                                mcp::AssistantBackend& backend,
                                                                mcp::DraftRequest request, std::string client) {
  using Result = mcp::BackendResult<mcp::SavedDraft>;
  ApiCore& c = *core;
  if (!c.opened || !c.opened->store) co_return Result(std::unexpect, with_text("Quillmarch has no mail account to write from yet."));
  store::Store& db = *c.opened->store;

  // The same time serves for the hourly limit and for the new mark, so later drafts are measured
  // from when this request began.
  const core::Instant now = db.wall_now();
  if (drafts_in_last_hour(assistants_state_snapshot(c).marks, now) >= draft_limit)
    co_return Result(std::unexpect, with_text("That's " + std::to_string(draft_limit) +
                                              " drafts in an hour, which is the limit. Try again later."));

  auto to = core::parse_address_list(request.to);
  if (!to) co_return Result(std::unexpect, with_text(to.error()));
  auto cc = core::parse_address_list(request.cc);
  if (!cc) co_return Result(std::unexpect, with_text(cc.error()));
  // Recipients in cc alone are not enough.
  if (to->empty()) co_return Result(std::unexpect, with_text("A draft needs someone to go to."));

  std::string account_id;
  std::optional<std::string> reply_thread;
  if (request.reply_to_thread_id) {
    // Asked through the backend, so whatever error reading the conversation gives, the reply gives
    // too, and no draft is made.
    auto conversation = co_await backend.read_conversation(*request.reply_to_thread_id);
    if (!conversation) co_return Result(std::unexpect, std::move(conversation.error()));
    // Naming the conversation's own account is accepted; a different one is refused.
    if (request.account_id && *request.account_id != conversation->account_id)
      co_return Result(std::unexpect,
                       with_text("A reply is written from its conversation's account, so leave account_id out."));
    account_id = conversation->account_id;
    reply_thread = conversation->thread_id;
  } else if (!request.account_id) {
    const auto accounts = co_await in_store([&] { return list_accounts(c); });
    if (accounts.empty()) co_return Result(std::unexpect, with_text("No account is available to assistants."));
    account_id = accounts.front().id;
  } else {
    // Called for its check: on success the requested id itself is used.
    auto scope = co_await in_store([&] { return assistant_account(c, request.account_id); });
    if (!scope) co_return Result(std::unexpect, with_text(scope.error()));
    account_id = *request.account_id;
  }

  auto identities = co_await in_store([&] { return store::account_identities(db, account_id); });
  if (!identities) co_return Result(std::unexpect);
  if (identities->empty()) co_return Result(std::unexpect, with_text("That account has no address to write from."));
  const auto chosen = std::find_if(identities->begin(), identities->end(), [](const auto& i) { return i.isDefault; });
  // The list is known not to be empty here, so front() is valid when no identity is marked as
  // default.
  const store::Identity identity = chosen != identities->end() ? *chosen : identities->front();

  store::ReplyDraftRequest ask;
  ask.kind = reply_thread ? store::DraftKind::reply : store::DraftKind::new_message;
  ask.threadId = reply_thread;
  ask.identity = identity;
  ask.sanitize = [](std::string_view html) { return reader::sanitize_quoted_html(html); };
  auto built = co_await in_store([&] { return store::build_reply_draft(db, ask); });
  if (!built) co_return Result(std::unexpect);
  core::Draft draft = std::move(*built);

  // The request's recipients replace those build_reply_draft may have filled in, and bcc is
  // emptied, so the draft is addressed to the people the caller named and nobody else.
  draft.to = *to;
  draft.cc = *cc;
  draft.bcc.clear();
  const std::string subject = one_line_subject(request.subject);
  // A reply with an empty subject keeps the one build_reply_draft gave it; a new message takes the
  // request's subject even when empty.
  if (!subject.empty() || !reply_thread) draft.subject = subject;
  // The new text goes in front of the body that was built.
  draft.body = store::paragraphs_to_html(store::split_paragraphs(request.body)) + draft.body;

  const auto never_written = co_await in_store([&] {
    // When the user's own addresses can't be read, an empty set stands in and saving goes on.
    auto own = store::read_own_addresses(db);
    return collect_never_written_recipients(*to, *cc, own ? *own : std::set<std::string>{}, db);
  });
  // The mark goes first: it stays even when storing the draft fails.
  record_draft_mark(c, draft.id, records::DraftMark{client, never_written, now});

  // On failure the mark recorded above still counts toward draft_limit.
  auto saved = co_await in_store([&] { return store::save_draft(db, draft); });
  if (!saved) co_return Result(std::unexpect);

  // A shared pointer of its own keeps the engine alive over the awaits below and is copied into
  // the background task.
  auto engine = c.opened->engine;
  if (engine) co_await upload_draft_now(engine, draft.id);
  // The upload returns no result, so the draft is read again. A failed read, a vanished draft and
  // a missing serverDraftUid all count as not yet on the server.
  auto back = co_await in_store([&] { return store::draft(db, draft.id); });
  const bool in_drafts = back && *back && (*back)->serverDraftUid.has_value();
  if (!in_drafts && engine) {
    auto store_ref = c.opened->store;
    // Without a clock in the core, this makes a shared_ptr that points at the system clock but
    // owns nothing, so releasing it deletes nothing.
    auto clock = c.clock ? c.clock : std::shared_ptr<runtime::Clock>(std::shared_ptr<void>(), &runtime::system_clock());
    (void)runtime::spawn(engine->core()->executor(), [engine, store_ref, clock, id = draft.id]() {
      // save_draft returns while this task still runs, so the engine, store, clock and id are
      // captured by value, and draft_upload_task takes them by value into its own frame.
      return draft_upload_task(engine, store_ref, clock, id);
    });
  }

  // The change is announced for each account in the store, not just the one written from. If the
  // accounts can't be read, the events are skipped and the draft still counts as saved.
  auto accounts = co_await in_store([&] { return store::accounts(db); });
  if (accounts)
    for (const auto& a : *accounts) c.send_event(event::MailboxChanged{a.id});
  // in_drafts reflects the first upload attempt; a later success in the background doesn't reach
  // this answer.
  co_return mcp::SavedDraft{identity.address, in_drafts};
}

asio::awaitable<void> upload_draft_now(std::shared_ptr<sync::SyncEngine> engine, std::string draft_id) {
  co_await sync::save_draft_to_server_job(std::move(engine), std::move(draft_id));
}

// Pauses before each attempt, since save_draft has just made one. It ends at the first
// serverDraftUid, when the draft is gone or can't be read, on cancellation, or after
// upload_retries attempts.
asio::awaitable<void> draft_upload_task(std::shared_ptr<sync::SyncEngine> engine, std::shared_ptr<store::Store> store,
                                        std::shared_ptr<runtime::Clock> clock, std::string draft_id) {
  for (int attempt = 0; attempt < upload_retries; ++attempt) {
    if (co_await runtime::sleep_for(*clock, upload_retry_pause)) co_return;  // cancelled
    co_await upload_draft_now(engine, draft_id);
    auto back = co_await in_store([&] { return store::draft(*store, draft_id); });
    if (!back || !*back || (*back)->serverDraftUid) co_return;
  }
}

// The assistants:: prefix is needed here and below: the bare name would find the member function,
// not the free one.
std::vector<mcp::AssistantAccount> CoreAssistantBackend::list_accounts() { return assistants::list_accounts(*core_); }

asio::awaitable<mcp::BackendResult<mcp::SearchOutcome>> CoreAssistantBackend::search_mail(
    std::string query, std::optional<std::string> account_id, std::uint64_t limit) {
  return assistants::search_mail(core_, std::move(query), std::move(account_id), limit);
}

asio::awaitable<mcp::BackendResult<mcp::AssistantConversation>> CoreAssistantBackend::read_conversation(
    std::string thread_id) {
  return assistants::read_conversation(core_, std::move(thread_id));
}

asio::awaitable<mcp::BackendResult<mcp::AssistantToday>> CoreAssistantBackend::get_today() {
  // The free function gets this object by reference, so the backend must outlive the returned
  // awaitable; the core is shared and stays alive by itself. Its deadlines come back through
  // list_deadlines below.
  return assistants::get_today(core_, *this);
}

asio::awaitable<mcp::BackendResult<std::vector<mcp::AssistantConversation>>> CoreAssistantBackend::list_waiting_on(
    std::uint64_t limit) {
  return assistants::list_waiting_on(core_, limit);
}

asio::awaitable<mcp::BackendResult<std::vector<mcp::AssistantDeadline>>> CoreAssistantBackend::list_deadlines(
    std::uint64_t days) {
  return assistants::list_deadlines(core_, days);
}

asio::awaitable<mcp::BackendResult<mcp::SavedDraft>> CoreAssistantBackend::save_draft(mcp::DraftRequest request,
                                                                                      std::string client) {
  // Replies call read_conversation on this object, so it has to stay alive until the save has
  // finished.
  return assistants::save_draft(core_, *this, std::move(request), std::move(client));
}

}  // namespace qm::api::assistants
