/*
 * Lists mail subscriptions, archives their Inbox conversations and unsubscribes from them by the
 * route the sender's mail offers. Unsubscribing looks up the stored row by its key, takes one of
 * three routes (a request to an https link, an email put in the outbox, or a page opened for the
 * user), records the result once that route has succeeded, and archives last if asked. Moves and
 * page opening are handed to the triage and link handlers, so this code adds only the choice of
 * route and the record in the store.
 */
#include "api/hygiene/subscription_handlers.hpp"

#include <algorithm>
#include <map>

#include "api/hygiene/hygiene_common.hpp"
#include "api/mailbox/search_handlers.hpp"
#include "api/mailbox/triage_handlers.hpp"
#include "api/unsubscribe.hpp"
#include "core/draft.hpp"
#include "core/hygiene.hpp"
#include "core/test_mode.hpp"
#include "reader/whatwg_url.hpp"
#include "store/accounts/account_store.hpp"
#include "store/accounts/draft_store.hpp"
#include "store/lists/subscriptions.hpp"
#include "store/records/account.hpp"
#include "store/records/record_text.hpp"
#include "sync/engine.hpp"

namespace qm::api {

namespace {

using store::Connection;
using store::StoreResult;
using Route = core::UnsubscribeRoute::Kind;

// Uses the same parser as the unsubscribe command, so the method shown in the list is the route
// that would be taken. Missing data and data without a usable route both answer none.
records::UnsubscribeMethod method_of(const std::optional<core::UnsubscribeInfo>& info) {
  if (!info) return records::UnsubscribeMethod::none;
  switch (core::parse_unsubscribe_mailto(*info).kind) {
    case Route::oneClick: return records::UnsubscribeMethod::oneClick;
    case Route::email: return records::UnsubscribeMethod::email;
    case Route::page: return records::UnsubscribeMethod::page;
    // With no default label, a compiler can warn here when a new kind of route is added.
    case Route::none: break;
  }
  return records::UnsubscribeMethod::none;
}

records::SubscriptionView subscription_view(const store::SubscriptionRow& row,
                                            const std::optional<std::string>& account_address) {
  records::SubscriptionView view;
  view.key = row.subscriptionKey;
  view.accountId = row.accountID;
  view.accountAddress = account_address;
  view.name = row.fromName;
  view.address = row.fromAddress;
  // Both ends are clamped before narrowing: -1 becomes 0, and 5,000,000,000 becomes 4,294,967,295
  // instead of wrapping to a small number.
  view.messageCount = static_cast<std::uint32_t>(std::clamp<std::int64_t>(row.total, 0, UINT32_MAX));
  view.lastReceivedMs = row.last.to_ms();
  view.method = method_of(row.unsubscribe);
  if (row.unsubscribedAt) view.unsubscribedAtMs = row.unsubscribedAt->to_ms();
  return view;
}

// An account that doesn't exist is an empty optional and not an error, so a view can still be
// built without its address.
StoreResult<std::optional<std::string>> account_address(Connection& c, const std::string& account_id) {
  auto account = store::account_by_id(c, account_id);
  if (!account) return std::unexpected(std::move(account.error()));
  if (!*account) return std::optional<std::string>();
  return std::optional<std::string>((*account)->address);
}

// The conversations of the subscription with inbox mail and no pending action.
std::expected<std::vector<std::string>, ApiError> subscription_threads(store::Store& db, const std::string& key) {
  return from_store(db.read([&](Connection& c) { return store::threads_of_subscription(c, key); }));
}

// The test-only rule for the host of an address the sender gave (the whole text without one).
std::optional<ApiError> test_server_refusal(const ApiCore& core, const std::optional<reader::WhatwgUrl>& url,
                                            const std::string& text) {
  const std::string host = url && url->host && !url->host->empty() ? *url->host : text;
  // The result reads the other way round from `allowed`: an error means refused, and nullopt means
  // that the caller may go on.
  auto allowed = core::check_test_server(core.test_mode.active, core.test_mode.emulator_host, host);
  if (!allowed) return ApiError::plain(allowed.error());
  return std::nullopt;
}

}  // namespace

HandlerResult<std::vector<records::SubscriptionView>> handle_subscriptions_list(std::shared_ptr<ApiCore> core) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::Store& db = *(*opened)->store;
  // Carries both results out of the single read, so that rows and addresses belong to the same
  // state of the database.
  struct Read {
    std::vector<store::SubscriptionRow> rows;
    std::map<std::string, std::string, std::less<>> addresses;  // by account id
  };
  // The accounts are read once for the whole list, in the same read transaction.
  auto read = co_await in_store([&] {
    return from_store(db.read([&](Connection& c) -> StoreResult<Read> {
      Read out;
      auto rows = store::list_subscriptions(c);
      if (!rows) return std::unexpected(std::move(rows.error()));
      out.rows = std::move(*rows);
      auto accounts = store::read_accounts(c);
      if (!accounts) return std::unexpected(std::move(accounts.error()));
      for (auto& account : *accounts) out.addresses.emplace(std::move(account.id), std::move(account.address));
      return out;
    }));
  });
  if (!read) co_return std::unexpected(std::move(read.error()));
  std::vector<records::SubscriptionView> views;
  views.reserve(read->rows.size());
  for (const auto& row : read->rows) {
    // A row whose account isn't among those read stays in the list with a null address; it isn't
    // dropped.
    const auto found = read->addresses.find(row.accountID);
    views.push_back(subscription_view(row, found == read->addresses.end() ? std::nullopt
                                                                          : std::optional<std::string>(found->second)));
  }
  co_return views;
}

HandlerResult<std::optional<records::SubscriptionView>> handle_subscriptions_for_thread(std::shared_ptr<ApiCore> core,
                                                                                      records::IdArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::Store& db = *(*opened)->store;
  // Three reads in a row: the first finds the key for the conversation, the second the
  // subscription behind it, the third the account's address. They aren't one transaction, so the
  // subscription can vanish in between; nothing found at either of the first two steps answers
  // null, not an error.
  co_return co_await in_store([&]() -> std::expected<std::optional<records::SubscriptionView>, ApiError> {
    auto key = from_store(db.read([&](Connection& c) { return store::list_unsubscribe_message(c, args.id); }));
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return std::nullopt;
    auto row = from_store(store::subscription_of_thread(db, **key));
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
    auto address = from_store(db.read([&](Connection& c) { return account_address(c, (*row)->accountID); }));
    if (!address) return std::unexpected(std::move(address.error()));
    return subscription_view(**row, *address);
  });
}

HandlerResult<std::optional<records::UndoToken>> handle_subscriptions_archive_all(std::shared_ptr<ApiCore> core,
                                                                                 records::IdArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // args.id holds a subscription's key here, not a conversation's id.
  auto threads = co_await in_store([&] { return subscription_threads(*(*opened)->store, args.id); });
  if (!threads) co_return std::unexpected(std::move(threads.error()));
  // With nothing in the Inbox to move there is nothing to undo, so the answer is null and the
  // triage command isn't called.
  if (threads->empty()) co_return std::nullopt;
  // Archiving goes through the triage command, which supplies the undo token and announces the
  // change itself.
  records::MoveArgs move;
  move.threadIds = std::move(*threads);
  move.to.kind = records::Destination::Kind::archive;
  // Calls are made outside their co_await: g++ 12 destroys an argument temporary inside one twice.
  auto moving = handle_triage_move(core, std::move(move));
  auto token = co_await std::move(moving);
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_return std::optional<records::UndoToken>(std::move(*token));
}

// The order is route, record, archive. A route that fails returns before the record, so the sender
// isn't marked as unsubscribed. A failure after that doesn't take the route back: the request has
// been made, the mail queued or the page opened, even though the command then answers with an
// error.
HandlerResult<records::UnsubscribeOutcome> handle_subscriptions_unsubscribe(std::shared_ptr<ApiCore> core,
                                                                           records::UnsubscribeArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::Store& db = *(*opened)->store;
  auto row = co_await in_store([&] { return from_store(store::subscription_of_thread(db, args.key)); });
  if (!row) co_return std::unexpected(std::move(row.error()));
  // An unknown key and a known sender without unsubscribe data get the same sentence.
  if (!*row || !(*row)->unsubscribe)
    co_return std::unexpected(ApiError::plain("This sender doesn't offer an unsubscribe link."));
  const std::string account_id = (*row)->accountID;
  // The parser answers for every kind of route, not just mailto: oneClick and page use route.link,
  // while email uses the route's address, subject and body.
  const core::UnsubscribeRoute route = core::parse_unsubscribe_mailto(*(*row)->unsubscribe);

  records::UnsubscribeOutcome outcome;
  switch (route.kind) {
    case Route::none:
      co_return std::unexpected(ApiError::plain("This sender doesn't offer a way to unsubscribe."));
    case Route::oneClick: {
      auto unsubscriber = unsubscriber_for(*core);
      const auto url = reader::parse_whatwg_url(route.link);
      // Stops text that doesn't parse and any scheme but https before a request is made. URL
      // parsing lowercases the scheme, so a link written with "HTTPS:" still passes.
      if (!url || url->scheme != "https")
        co_return std::unexpected(ApiError::plain("Only secure unsubscribe links are used."));
      if (auto refused = test_server_refusal(*core, url, route.link)) co_return std::unexpected(std::move(*refused));
      // The request uses the parsed URL written out again, so the address that was checked is the
      // one that is called.
      auto request = unsubscriber->one_click(url->href());
      auto status = co_await std::move(request);
      // The request's own sentence says why (no answer in time, an address on the local
      // network, a certificate refused), so the user can tell a retry from a lost cause.
      if (!status) co_return std::unexpected(ApiError::plain("Couldn't unsubscribe. " + status.error()));
      // 200 and 299 both count as confirmed; a final 302 or 404 doesn't, and returns before
      // anything is recorded.
      if (*status < 200 || *status > 299)
        co_return std::unexpected(
            ApiError::plain("The list didn't confirm the unsubscribe. Try again later, or block the sender."));
      outcome.outcome = records::UnsubscribeResult::done;
      break;
    }
    case Route::email: {
      auto identities = co_await in_store([&] { return from_store(store::account_identities(db, account_id)); });
      if (!identities) co_return std::unexpected(std::move(identities.error()));
      if (identities->empty()) co_return std::unexpected(ApiError::plain("No sending address for this account."));
      // Prefers the default identity and falls back to the first one. The check for an empty list
      // above is what makes front() valid.
      const auto chosen = std::find_if(identities->begin(), identities->end(), [](const auto& i) { return i.isDefault; });
      const auto& identity = chosen != identities->end() ? *chosen : identities->front();
      core::Draft draft = core::Draft::make(account_id);
      draft.identityId = identity.id;
      draft.to = {core::Contact{route.address, route.address}};
      draft.subject = route.subject;
      // The body is stored as HTML even for a plain-text draft, and the helper takes a list of
      // paragraphs, hence the array of one.
      const std::string paragraph[] = {route.body};
      draft.body = store::paragraphs_to_html(paragraph);
      draft.isPlainText = true;
      // Queued and due now, so the outbox can pick it up at once. This command doesn't wait for
      // the sending, so "emailSent" means that the mail was saved for sending.
      draft.state = core::DraftState::queued;
      draft.sendAt = db.wall_now();
      auto saved = co_await in_store([&] { return from_store(store::save_draft(db, draft)); });
      if (!saved) co_return std::unexpected(std::move(saved.error()));
      // Both signals come after the save, so that the window and the outbox worker find the draft
      // in the store when they look.
      core->send_event(event::OutboxChanged{});
      (*opened)->engine->outbox_wakeup().notify_one();
      outcome.outcome = records::UnsubscribeResult::emailSent;
      break;
    }
    case Route::page: {
      // The parsed form serves only the test-server check; the link is passed on as the text the
      // route gave.
      const auto url = reader::parse_whatwg_url(route.link);
      if (auto refused = test_server_refusal(*core, url, route.link)) co_return std::unexpected(std::move(*refused));
      auto opening = handle_link_open(core, records::LinkArgs{route.link});
      auto opened_page = co_await std::move(opening);
      if (!opened_page) co_return std::unexpected(std::move(opened_page.error()));
      // Opening the page counts as success here; whether the user finishes the form on it isn't
      // known.
      outcome.outcome = records::UnsubscribeResult::pageOpened;
      break;
    }
  }

  // Indexed by the numeric value of UnsubscribeResult, so the names must stay in the enum's order,
  // starting at 0. Another member without a name here would read past the end, and a changed order
  // would store the wrong word.
  static constexpr std::string_view method_names[] = {"done", "emailSent", "pageOpened"};
  const auto method = method_names[static_cast<std::size_t>(outcome.outcome)];
  // Read after the route has finished, so a slow request is recorded with the time it succeeded,
  // not the time it was asked for.
  const core::Instant now = db.wall_now();
  auto recorded = co_await in_store([&] { return from_store(store::record_unsubscribe(db, args.key, now, method)); });
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));

  // Runs after the record, so a failed move still leaves the sender marked as unsubscribed.
  if (args.archiveAll) {
    auto archiving = handle_subscriptions_archive_all(core, records::IdArgs{args.key});
    auto archived = co_await std::move(archiving);
    if (!archived) co_return std::unexpected(std::move(archived.error()));
    // Stays null when the sender had no Inbox conversations left. That case then needs the
    // announcement below just as much as a call without archiveAll.
    outcome.archive = std::move(*archived);
  }
  // The triage move announced its own change; otherwise the new state row is shown by this.
  if (!outcome.archive) co_await in_store([&] { announce_hygiene_change(*core); });
  co_return outcome;
}

}  // namespace qm::api
