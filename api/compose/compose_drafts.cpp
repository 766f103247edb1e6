/*
 * Serves the commands that start, open and save a draft. Each handler first requires the opened
 * back end, then does its store work through in_store and turns store errors into the command's
 * error. Starting takes the longest path: plan_start settles account, identity and conversation,
 * carry_over_attachments may fetch files from the server, and only then is the draft built, filled
 * from a mailto link and a shared item, and saved. Saving merges twice, once to look at the
 * draft's state and once inside the write, so that a file attached in between is kept.
 */
#include "api/compose/compose_drafts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <variant>

#include "api/command_helpers.hpp"
#include "api/compose/compose_common.hpp"
#include "records/settings_io.hpp"
#include "api/saved_files.hpp"
#include "core/ids.hpp"
#include "core/mailto.hpp"
#include "core/markdown.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "reader/quoted_html.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "store/accounts/account_store.hpp"
#include "store/accounts/draft_factory.hpp"
#include "store/accounts/draft_store.hpp"
#include "store/mail/attachment_files.hpp"
#include "store/mail/thread_view.hpp"
#include "store/records/message_queries.hpp"
#include "sync/jobs.hpp"

namespace qm::api {

using namespace asio::experimental::awaitable_operators;
using compose::as_api;

namespace compose {

namespace fs = std::filesystem;

std::optional<fs::path> share_staging_folder(const ApiCore& core) {
  // None also while the back end isn't opened. apply_shared_item deletes no file when it gets
  // none.
  if (!core.opened || !core.opened->store || !core.opened->store->path()) return std::nullopt;
  return core.opened->store->path()->parent_path() / "Shared";
}

void apply_mailto(core::Draft& draft, std::string_view link) {
  auto parsed = core::parse_mailto_link(link);
  if (!parsed) return;
  // Recipients and subject are replaced even when the link has none: a reply started with a link
  // holding only an address ends up with an empty subject.
  draft.to = std::move(parsed->to);
  draft.cc = std::move(parsed->cc);
  draft.bcc = std::move(parsed->bcc);
  draft.subject = std::move(parsed->subject);
  // The link's text goes in front of what the draft already holds, so the body must be built
  // before this runs. An empty text is skipped because quoting it would add a blank block.
  if (!parsed->body.empty()) draft.body = quote_plain_text_as_html(parsed->body) + draft.body;
  if (parsed->inReplyTo) {
    // The id is copied into the references before the next line moves it away; in the other order
    // a moved-from string would be copied.
    draft.references = {*parsed->inReplyTo};
    draft.inReplyTo = std::move(parsed->inReplyTo);
  }
}

namespace {

// True when `path` names a file (not a link) whose folder, links resolved, lies inside
// `staging`.
bool staged_file(const fs::path& path, const fs::path& staging) {
  std::error_code ec;
  // symlink_status looks at the path itself without following it, so a link shows as a link and is
  // refused on the next line.
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  // Only the folder is resolved, as the last part is known not to be a link. Both sides are
  // resolved so that a staging folder reached through a link still matches.
  const fs::path folder = fs::canonical(path.parent_path(), ec);
  if (ec) return false;
  const fs::path root = fs::canonical(staging, ec);
  if (ec) return false;
  // Compares part by part, not as text, so /data/Shared2 doesn't count as inside /data/Shared.
  // When root is used up first or together with folder, the file lies in staging or below it: root
  // /data/Shared against folder /data/Shared/x stops at the end of root.
  auto [end_root, end_folder] = std::ranges::mismatch(root, folder);
  return end_root == root.end();
}

std::optional<std::vector<std::byte>> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A listed file that has gone is left out of the draft this way. An empty file is different: it
  // gives an empty vector and still becomes an attachment.
  if (!in) return std::nullopt;
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  std::vector<std::byte> out(chars.size());
  std::memcpy(out.data(), chars.data(), chars.size());
  return out;
}

// Blanks count only for the decision. A text with something in it is returned as given, with the
// blanks around it.
std::string non_blank_or(std::string_view text, std::string_view fallback) {
  return core::trim_whitespace(text).empty() ? std::string(fallback) : std::string(text);
}

}  // namespace

// compose.start applies this after the mailto link, so with both given the item's title replaces
// the link's subject and its text lands above the link's.
void apply_shared_item(core::Draft& draft, const SharedItem& item, const std::optional<fs::path>& staging) {
  if (!item.title.empty()) draft.subject = core::header_safe_text(item.title);
  if (!item.text.empty()) draft.body = quote_plain_text_as_html(item.text) + draft.body;
  for (const auto& file : item.files) {
    if (auto bytes = read_whole_file(file.path)) {
      core::DraftAttachment a;
      a.id = core::new_uuid_string();
      a.filename = non_blank_or(file.name, "Attachment");
      a.mimeType = non_blank_or(core::single_line_text(file.mimeType), "application/octet-stream");
      // Read before the next line moves the bytes out.
      a.size = bytes->size();
      a.data = std::move(*bytes);
      draft.attachments.push_back(std::move(a));
    }
    // A listed file outside the staging folder may be the user's own original: it stays.
    if (staging && staged_file(file.path, *staging)) (void)::unlink(file.path.c_str());
  }
}

}  // namespace compose

namespace {

namespace fs = std::filesystem;

constexpr auto carry_over_limit = std::chrono::seconds(30);

// What compose.start settles before the carry-over: the account's identity and the
// conversation (when it exists and has messages).
struct StartPlan {
  store::Identity identity;
  std::optional<store::ThreadMessages> thread;
};

// The conversation's account beats the one asked for: a reply in a conversation of account b that
// names account a is still written from b. The accounts are read first since the last fallback
// needs them.
std::expected<StartPlan, ApiError> plan_start(store::Store& st, const records::ComposeStartArgs& args) {
  auto accounts = store::accounts(st);
  if (!accounts) return std::unexpected(store_error_to_api_error(accounts.error()));
  StartPlan plan;
  std::optional<std::string> account_id;
  if (args.threadId) {
    auto thread = store::thread_messages(st, *args.threadId);
    if (!thread) return std::unexpected(store_error_to_api_error(thread.error()));
    if (*thread && !(*thread)->messages.empty()) {
      const auto& messages = (*thread)->messages;
      // The last message decides, unless messageId names another one of this conversation; an id
      // that isn't found leaves the last.
      const store::ThreadMessage* chosen = &messages.back();
      if (args.messageId)
        for (const auto& m : messages)
          if (m.message.id == *args.messageId) chosen = &m;
      account_id = chosen->message.accountID;
      // account_id is copied above because messages refers into the thread that is moved away
      // here.
      plan.thread = std::move(**thread);
    }
  }
  // A conversation that doesn't exist or is empty also ends here, so a reply to it starts in the
  // given or the first account.
  if (!account_id) {
    if (args.accountId)
      account_id = *args.accountId;
    else if (!accounts->empty())
      account_id = accounts->front().id;
    else
      return std::unexpected(ApiError::plain("Add an account to write a message."));
  }
  // An account id from the arguments isn't looked up among the accounts. One that names no account
  // shows up here, as an empty list of identities.
  auto identities = store::account_identities(st, *account_id);
  if (!identities) return std::unexpected(store_error_to_api_error(identities.error()));
  if (identities->empty()) return std::unexpected(ApiError::plain("No sending address is set up for this account."));
  auto chosen = std::ranges::find_if(*identities, [](const store::Identity& i) { return i.isDefault; });
  plan.identity = chosen != identities->end() ? *chosen : identities->front();
  return plan;
}

// The message whose attachments a forward or a message sent again carries.
const store::ThreadMessage* carry_over_source(const store::ThreadMessages& thread, const records::ComposeStartArgs& args) {
  // A message sent again without a named one is the last of the user's own, searched from the end;
  // with none the answer is null and nothing is fetched. The pointer leads into thread, which must
  // outlive it.
  if (args.kind == records::ComposeKind::sendAgain && !args.messageId) {
    for (auto it = thread.messages.rbegin(); it != thread.messages.rend(); ++it)
      if (it->isFromMe) return &*it;
    return nullptr;
  }
  return store::pick_reply_target(thread.messages, args.messageId);
}

// The folder name of one attachment's copy: its id with everything but ASCII letters,
// digits and "-" replaced by "_".
std::string attachment_folder_name(std::string_view id) {
  // "a/INBOX#1" becomes "a_INBOX_1", so an id can't add folder levels to the path. An empty id
  // gives "_", as an empty name would put the file directly into the parent folder.
  std::string out(id);
  for (char& c : out)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) c = '_';
  return out.empty() ? "_" : out;
}

bool file_exists(const std::optional<std::string>& path) {
  if (!path) return false;
  std::error_code ec;
  // With the error code given, a path that can't be examined counts as no file and nothing is
  // thrown.
  return fs::is_regular_file(fs::path(*path), ec);
}

// Writes the fetched bytes as the attachment's copy under Attachments/ and records its path,
// under its safe name cut to what a file system takes. The draft has the bytes either way, so
// a failure doesn't stop the forward; it is reported on standard error.
void keep_attachment_copy(store::Store& st, const fs::path& attachments, const store::Attachment& a,
                          std::string_view bytes) {
  // Gathers the failures of all the steps into one text, reported once below. The first failure
  // ends the work.
  const auto kept = [&]() -> std::expected<void, std::string> {
    const fs::path folder = attachments / attachment_folder_name(a.id);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    const fs::path path = folder / fit_file_name(safe_file_name(a.filename));
    if (auto written = records::replace_file(path, bytes); !written) return written;
    mark_file_from_internet(path);
    // Recorded last, so that a copy that couldn't be written leaves no path in the database.
    if (auto recorded = store::set_attachment_local_path(st, a.id, core::to_valid_utf8(path.string())); !recorded)
      return std::unexpected(recorded.error().text());
    return {};
  }();
  if (!kept)
    std::fprintf(stderr, "The copy of a forwarded attachment couldn't be kept (it goes with the draft): %s\n",
                 kept.error().c_str());
}

// Brings the bytes of the source message's attachments that the database lacks from the
// server, one after another, each within 30 s. An attachment with a saved copy on disk is
// fetched too (the copy may have been changed since; its recorded path stays); the others
// get a copy under Attachments/. Whatever can't be fetched is left out.
asio::awaitable<std::map<std::string, std::vector<std::byte>, std::less<>>> carry_over_attachments(
    std::shared_ptr<ApiCore> core, const store::ThreadMessage& source) {
  std::map<std::string, std::vector<std::byte>, std::less<>> fetched;
  const auto& opened = *core->opened;
  const auto attachments = opened.store->attachments_folder();
  if (!attachments) co_return fetched;
  for (const auto& a : source.attachments) {
    // Bytes the database has need no fetch, and without a section there is nothing to ask the
    // server for.
    if (a.data || !a.section) continue;
    const bool has_copy = file_exists(a.localPath);
    // The fetch and the timer finish on different threads of the runtime: their race runs on a
    // strand of its own, since the race's shared cancellation state is not safe to touch from two
    // threads at once.
    auto race = [&]() -> asio::awaitable<std::variant<sync::SyncResult<std::string>, boost::system::error_code>> {
      // Index 0 of the result is the fetch, index 1 the timer. The side that completes first
      // without throwing cancels the other.
      co_return co_await (sync::fetch_attachment(*opened.engine, a.messageRowID, *a.section) ||
                          runtime::sleep_for(*core->clock, carry_over_limit));
    };
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto raced = co_await asio::co_spawn(strand, race(), asio::use_awaitable);
    // The timer won: this attachment is left out, and the next one gets its own full time.
    if (raced.index() != 0) continue;
    auto& bytes = std::get<0>(raced);
    // The fetch finished in time but with an error, which leaves out just this attachment.
    if (!bytes) continue;
    // The lambda borrows locals by reference. They stay alive because this coroutine is suspended
    // until the work is done.
    if (!has_copy) co_await in_store([&] {
      keep_attachment_copy(*opened.store, *attachments, a, *bytes);
      return 0;
    });
    std::vector<std::byte> data(bytes->size());
    std::memcpy(data.data(), bytes->data(), bytes->size());
    fetched.emplace(a.id, std::move(data));
  }
  co_return fetched;
}

// The two enums are matched by number, so a kind must have the same value in both. Inserting one
// in the middle of only one of them would turn later kinds into others.
store::DraftKind draft_kind(records::ComposeKind kind) { return static_cast<store::DraftKind>(kind); }

}  // namespace

// core and args are taken by value because a coroutine goes on after its caller's statement has
// ended; references could then dangle.
HandlerResult<records::ComposeDraft> handle_compose_start(std::shared_ptr<ApiCore> core,
                                                          records::ComposeStartArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto st = (*opened)->store;
  auto plan = co_await in_store([&] { return plan_start(*st, args); });
  if (!plan) co_return std::unexpected(std::move(plan.error()));

  store::ReplyDraftRequest request;
  // Done outside in_store, so that waiting for a slow server doesn't hold a thread of the blocking
  // pool.
  if ((args.kind == records::ComposeKind::forward || args.kind == records::ComposeKind::sendAgain) && plan->thread)
    if (const auto* source = carry_over_source(*plan->thread, args))
      request.fetched = co_await carry_over_attachments(core, *source);

  request.kind = draft_kind(args.kind);
  request.threadId = args.threadId;
  request.messageId = args.messageId;
  request.identity = plan->identity;
  request.sanitize = [](std::string_view html) { return reader::sanitize_quoted_html(html); };

  std::optional<SharedItem> shared;
  if (args.share) {
    auto state = compose_state(core);
    // The guard ends with this block, before the next co_await: a mutex must be unlocked by the
    // thread that locked it, and a coroutine may resume on another.
    std::lock_guard lock(state->mu);
    // extract finds and removes in one step under the lock, so two starts naming the same share
    // can't both get it. An unknown id leaves shared empty.
    if (auto node = state->pending_shares.extract(*args.share)) shared = std::move(node.mapped());
  }
  const auto staging = compose::share_staging_folder(*core);

  co_return co_await in_store([&]() -> std::expected<records::ComposeDraft, ApiError> {
    auto draft = store::build_reply_draft(*st, request);
    if (!draft) return std::unexpected(store_error_to_api_error(draft.error()));
    if (args.mailto) compose::apply_mailto(*draft, *args.mailto);
    if (shared) compose::apply_shared_item(*draft, *shared, staging);
    if (auto saved = store::save_draft(*st, *draft); !saved) return std::unexpected(store_error_to_api_error(saved.error()));
    // Read back so that the answer is the draft as stored, the same as a later compose.open gives.
    // Should it have gone in the meantime, the draft as built is answered.
    auto stored = store::draft(*st, draft->id);
    if (!stored) return std::unexpected(store_error_to_api_error(stored.error()));
    return compose::compose_draft_from(*stored ? **stored : *draft);
  });
}

HandlerResult<records::ComposeDraft> handle_compose_open(std::shared_ptr<ApiCore> core, records::IdArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto st = (*opened)->store;
  auto draft = co_await in_store([&] { return store::draft(*st, args.id); });
  if (!draft) co_return std::unexpected(store_error_to_api_error(draft.error()));
  // Two levels: the outer result held a store error, the inner one is empty when no draft has this
  // id.
  if (!*draft) co_return std::unexpected(ApiError::plain(std::string(compose::draft_gone_text)));
  co_return compose::compose_draft_from(**draft);
}

HandlerResult<void> handle_compose_save(std::shared_ptr<ApiCore> core, records::SaveDraftArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto st = (*opened)->store;
  auto wrote = co_await in_store([&]() -> std::expected<bool, ApiError> {
    compose::SeenAttachments seen;
    auto merged = compose::merge_compose_draft(*st, args.draft, &seen);
    if (!merged) return std::unexpected(std::move(merged.error()));
    // A draft the outbox holds is not changed from the window.
    if (merged->state != core::DraftState::editing) return false;
    // Refers to a list inside args or to seen, both of which live until the write has run.
    const auto& removable = compose::removable_attachments(args.shownAttachments, seen);
    // The write tests the state again, as the draft may have been queued since the check above. In
    // that case, and for a draft that is gone, it answers false, which the window still gets as a
    // success.
    return compose::write_compose_draft(*st, args.draft, removable);
  });
  if (!wrote) co_return std::unexpected(std::move(wrote.error()));
  // Nothing is uploaded when nothing was written, and the upload's outcome doesn't reach this
  // command's answer.
  if (*wrote && args.mirror) {
    auto engine = (*opened)->engine;
    // The job can outlive this handler, so it holds copies of its own of the engine and the id.
    runtime::spawn(engine->core()->executor(), [engine, id = args.draft.id]() {
      return sync::save_draft_to_server_job(engine, id);
    });
  }
  co_return std::expected<void, ApiError>{};
}

}  // namespace qm::api
