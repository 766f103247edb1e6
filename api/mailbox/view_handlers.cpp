/*
 * Answers the sidebar, list, conversation and message-page requests by reading the store and
 * turning the result into view records or finished answer text. Each handler first asks for the
 * opened core and gives back its error if there is none, then reads the store through in_store,
 * whose lambdas refer to locals of the waiting coroutine. A store error ends the request as an API
 * error. The sync engine supplies account states and downloads bodies: opening a conversation
 * leaves that to a spawned task, while a message page waits for it before rendering.
 */
#include "api/mailbox/view_handlers.hpp"

#include <algorithm>
#include <map>

#include "api/command_helpers.hpp"
#include "api/privacy_tally.hpp"
#include "api/view_helpers.hpp"
#include "api/view_pictures.hpp"
#include "api/mailbox/view_rows.hpp"
#include "core/unicode.hpp"
#include "reader/plain.hpp"
#include "reader/rewrite.hpp"
#include "reader/sanitize.hpp"
#include "store/accounts/account_store.hpp"
#include "store/lists/thread_lists.hpp"
#include "store/lists/unread_counts.hpp"
#include "store/mail/folder_queries.hpp"
#include "store/mail/message_bodies.hpp"
#include "store/mail/thread_view.hpp"
#include "store/records/message_queries.hpp"
#include "sync/jobs.hpp"

namespace qm::api {

namespace {

using store::MailboxView;
using store::ThreadFilter;

// A mailbox without an entry and a negative count both read as 0, so the cast to unsigned never
// sees a value under zero: -1 gives 0, 7 gives 7.
std::uint32_t count_of(const store::UnreadCounts& counts, const ThreadFilter& key) {
  const auto found = counts.find(key);
  if (found == counts.end() || found->second < 0) return 0;
  return count_to_u32(static_cast<std::uint64_t>(found->second));
}

// A conversation as "thread.open" answers it, and the messages that exist on the server but
// whose body isn't stored (id, then account id), in order.
struct OpenedThread {
  std::string text;
  std::vector<std::pair<std::string, std::string>> unloaded;
};

// The conversation gives up its texts to the view.
OpenedThread opened_thread(store::ThreadMessages&& thread) {
  OpenedThread out;
  records::ThreadView view;
  view.id = std::move(thread.threadID);
  view.subject = std::move(thread.subject);
  view.messages.reserve(thread.messages.size());
  for (auto& entry : thread.messages) {
    // The id and account are copied here because the push_back below moves the whole entry away,
    // so this step must stay ahead of it. A message with uid 0 or less is never listed for
    // download.
    if (!entry.message.isBodyLoaded && entry.message.uid > 0)
      out.unloaded.emplace_back(entry.message.id, entry.message.accountID);
    view.messages.push_back(thread_message_view(std::move(entry)));
  }
  out.text = records::write_result(view);
  return out;
}

// Of the messages without a stored body, the ids of those of accounts whose worker runs, in
// order (no other account could fetch one, so no task is started for it).
std::vector<std::string> bodies_to_fetch(std::span<const std::pair<std::string, std::string>> unloaded,
                                         sync::SyncEngine& engine) {
  std::vector<std::string> ids;
  for (const auto& [id, account] : unloaded)
    if (engine.worker(account)) ids.push_back(id);
  return ids;
}

// The task owns its share of the engine and its copy of the ids.
asio::awaitable<void> fetch_bodies_task(std::shared_ptr<sync::SyncEngine> engine, std::vector<std::string> ids) {
  co_await sync::fetch_body(*engine, std::move(ids));
}

}  // namespace

HandlerResult<records::SidebarView> handle_sidebar_get(std::shared_ptr<ApiCore> core) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::Store& db = *(*opened)->store;
  std::map<std::string, SyncState, std::less<>> states;
  for (auto& entry : to_app_account_states((*opened)->engine->account_states()))
    states.emplace(std::move(entry.accountId), std::move(entry.state));

  auto accounts = co_await in_store([&] { return store::accounts(db); });
  if (!accounts) co_return std::unexpected(store_error_to_api_error(accounts.error()));
  std::vector<store::Folder> folders;
  // Folders are read and sorted one account at a time, so the joined list follows the order of the
  // accounts and keeps each account's folders together.
  for (const auto& account : *accounts) {
    auto own = co_await in_store([&] { return store::folders(db, account.id); });
    if (!own) co_return std::unexpected(store_error_to_api_error(own.error()));
    order_by_display_path(*own);
    std::move(own->begin(), own->end(), std::back_inserter(folders));
  }

  // Positions matter: the five views take keys 0 to 4 and folder i takes key 5 + i, as the reads
  // at the end assume. With three folders there are eight keys, and the last folder's is keys[7].
  // A view added here must shift those numbers too.
  std::vector<ThreadFilter> keys{ThreadFilter::of_view(MailboxView::inbox), ThreadFilter::of_view(MailboxView::flagged),
                                 ThreadFilter::of_view(MailboxView::snoozed), ThreadFilter::of_view(MailboxView::drafts),
                                 ThreadFilter::of_view(MailboxView::waitingOn)};
  keys.reserve(keys.size() + folders.size());
  for (const auto& f : folders) keys.push_back(ThreadFilter::folder(f.id));
  auto counts = co_await in_store([&] { return store::unread_counts(db, keys); });
  if (!counts) co_return std::unexpected(store_error_to_api_error(counts.error()));

  records::SidebarView view;
  view.accounts.reserve(accounts->size());
  for (const auto& account : *accounts) {
    const auto state = states.find(account.id);
    view.accounts.push_back(
        account_summary(account, state == states.end() ? std::nullopt : std::optional(state->second)));
  }
  view.folders.reserve(folders.size());
  // folders must keep the order it had when keys was filled, since the index alone ties a folder
  // to its count.
  for (std::size_t i = 0; i < folders.size(); ++i) {
    auto& f = folders[i];
    view.folders.push_back(records::SidebarFolderView{std::move(f.id), std::move(f.accountID), folder_display_name(f),
                                                      folder_role_view(f.role), count_of(*counts, keys[5 + i]),
                                                      f.olderOnServer});
  }
  view.inboxUnread = count_of(*counts, keys[0]);
  view.flagged = count_of(*counts, keys[1]);
  view.snoozed = count_of(*counts, keys[2]);
  view.drafts = count_of(*counts, keys[3]);
  view.waitingOn = count_of(*counts, keys[4]);
  co_return view;
}

HandlerResult<WrittenAnswer> handle_threads_list(std::shared_ptr<ApiCore> core, records::ListArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const auto filter = mailbox_filter(args.mailbox);
  // Only a missing limit becomes 500; a given one passes through unchanged, 0 included.
  const std::uint64_t limit = args.limit.value_or(default_thread_page);
  // The rows are written on the pool thread as the store hands each conversation over: the
  // answer crosses back as one text, moved, not as a page and its rows.
  auto text = co_await in_store([&] { return write_thread_list(*(*opened)->store, filter, limit); });
  if (!text) co_return std::unexpected(store_error_to_api_error(text.error()));
  co_return WrittenAnswer{std::move(*text)};
}

HandlerResult<WrittenAnswer> handle_thread_open(std::shared_ptr<ApiCore> core, records::IdArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Read and written on the pool thread; only the answer text and the ids of the messages
  // without a stored body come back.
  auto read = co_await in_store([&]() -> store::StoreResult<std::optional<OpenedThread>> {
    auto thread = store::thread_messages(*(*opened)->store, args.id);
    if (!thread) return std::unexpected(std::move(thread.error()));
    if (!*thread) return std::nullopt;
    return opened_thread(std::move(**thread));
  });
  if (!read) co_return std::unexpected(store_error_to_api_error(read.error()));
  if (!*read) co_return std::unexpected(ApiError::plain("This conversation isn't here any more."));

  if (auto missing = bodies_to_fetch((*read)->unloaded, *(*opened)->engine); !missing.empty()) {
    // The view answers at once; the download reports through the account's mailbox changes.
    auto engine = (*opened)->engine;
    // Fetched before the spawn because its other argument moves engine into the lambda, and the
    // order in which arguments are evaluated isn't fixed.
    auto executor = engine->core()->executor();
    (void)runtime::spawn(executor, [engine = std::move(engine), ids = std::move(missing)]() {
      // Passed by value, so the coroutine holds its own pointer and ids and doesn't depend on how
      // long this lambda lives.
      return fetch_bodies_task(engine, ids);
    });
  }
  co_return WrittenAnswer{std::move((*read)->text)};
}

HandlerResult<records::MessageBodyView> handle_message_body(std::shared_ptr<ApiCore> core, records::BodyArgs args) {
  auto opened_or = require_opened(*core);
  if (!opened_or) co_return std::unexpected(std::move(opened_or.error()));
  const OpenedCore& opened = **opened_or;
  store::Store& db = *opened.store;

  auto read = co_await in_store([&] { return store::message(db, args.id); });
  if (!read) co_return std::unexpected(store_error_to_api_error(read.error()));
  if (!*read) co_return std::unexpected(ApiError::plain("This message isn't here any more."));
  store::Message message = std::move(**read);

  if (!message.isBodyLoaded && message.uid > 0) {
    // Its outcome is what the store holds afterwards; a failed download leaves it incomplete.
    std::vector<std::string> ids(1, message.id);
    co_await sync::fetch_body(*opened.engine, std::move(ids));
    auto again = co_await in_store([&] { return store::message(db, args.id); });
    if (!again) co_return std::unexpected(store_error_to_api_error(again.error()));
    // If the message disappeared during the download, the copy read before it stays in use and the
    // page is still built.
    if (*again) message = std::move(**again);
  }

  reader::InlineImageMap inline_images;
  // These values stand when the message isn't found in its conversation: pictures then follow the
  // request alone, and the sender isn't reported as one that can be trusted.
  bool pictures_allowed = args.loadImages;
  bool sender_trusted = false;
  auto thread = co_await in_store([&] { return store::thread_messages(db, message.threadID); });
  if (!thread) co_return std::unexpected(store_error_to_api_error(thread.error()));
  const store::ThreadMessage* entry = nullptr;
  if (*thread) {
    for (const auto& e : (*thread)->messages)
      if (e.message.id == message.id) {
        entry = &e;
        break;
      }
  }
  if (entry) {
    for (const auto& a : entry->attachments) {
      // A picture needs all three: the inline mark, a content id and stored bytes. Others are
      // passed over without an error.
      if (!a.isInline || !a.contentID || !a.data) continue;
      const std::string_view bytes(reinterpret_cast<const char*>(a.data->data()), a.data->size());
      reader::add_inline_image(inline_images, *a.contentID, a.mimeType, bytes);
    }
    // The whole conversation is judged, not just this message, and the result serves both
    // sender_trusted and the picture preference.
    auto suspect = thread_is_junk_or_suspect(*core, **thread);
    if (!suspect) co_return std::unexpected(std::move(suspect.error()));
    sender_trusted = !*suspect;
    // A request that asks for pictures skips the preference; otherwise the preference decides, and
    // a failure to read it ends the request.
    if (!args.loadImages) {
      auto allowed = remote_pictures_allowed(*core, *entry, *suspect);
      if (!allowed) co_return std::unexpected(std::move(allowed.error()));
      pictures_allowed = *allowed;
    }
  }

  std::string theme = args.themeCss.value_or("");
  // With every '<' removed the theme can't contain a tag, so it can't end a style element early;
  // 'a<b' becomes 'ab'.
  std::erase(theme, '<');

  reader::RenderOptions options = reader::RenderOptions::defaults();
  // Pictures that load, by the request or by the preference, need a permission of their own:
  // without one the picture scheme refuses every one of them.
  options.picture_proxy_prefix = pictures_allowed ? register_picture_token(*core, opened.picture_proxy_prefix, args.id)
                                                  : opened.picture_proxy_prefix;
  options.theme_css = std::move(theme);
  options.load_remote_pictures = pictures_allowed;
  options.dark_page = args.dark;

  reader::RenderedMessage page;
  // HTML made of nothing but white space counts as absent. The plain page then takes the text
  // body, even an empty one, and falls back to the snippet when there is no text body at all.
  if (message.bodyHTML && !core::trim(*message.bodyHTML).empty())
    page = reader::render_html_message(*message.bodyHTML, inline_images, options);
  else
    page = reader::render_plain_message(message.bodyText ? *message.bodyText : message.snippet, options);

  bool from_me = false;
  // The sender is looked up in lower case. If the set of own addresses can't be had, from_me stays
  // false and the message is judged like one from someone else.
  if (auto own = own_address_set(*core)) from_me = own->contains(core::to_lower(message.fromAddress));
  bool failed_sender = false;
  if (!from_me && message.authentication) {
    const auto& r = *message.authentication;
    // One miss is enough: spf and dkim true with dmarc false makes a failed sender. A message of
    // one's own, or one without authentication results, never gets here and isn't counted as
    // failed.
    failed_sender = !(r.spf && r.dkim && r.dmarc);
  }
  count_message(core->privacy, message.id,
                MessagePrivacyCounts{page.trackers_removed, page.links_cleaned, page.blocked_pictures > 0,
                                     failed_sender},
                local_now());

  records::MessageBodyView view;
  view.messageId = message.id;
  view.html = std::move(page.page);
  view.blockedImages = page.blocked_pictures;
  view.trackers = std::move(page.tracker_domains);
  view.hasRemoteContent = page.has_remote_pictures;
  // True for a body that never arrived and for one that is loaded but marked incomplete. A message
  // with uid 0 or less and no loaded body lands here too, as no download was tried.
  view.incomplete = !message.isBodyLoaded || message.bodyIncomplete;
  view.senderCanBeTrusted = sender_trusted;
  co_return view;
}

}  // namespace qm::api
