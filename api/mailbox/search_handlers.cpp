/*
 * Answers searches from the store and from mail servers, and opens links. The local search hands
 * its text to the store as a filter, while the server search parses the text into criteria and
 * folder roles, starts one task for each running worker and adds up the counts that come back over
 * a channel. Both the criteria and the roles are settled before any task starts, so all accounts
 * are asked the same thing. Link opening shares no state with the searches.
 */
#include "api/mailbox/search_handlers.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "api/command_helpers.hpp"
#include "api/view_helpers.hpp"
#include "api/mailbox/view_rows.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "reader/urls.hpp"
#include "runtime/channel.hpp"
#include "store/lists/thread_lists.hpp"
#include "sync/jobs.hpp"

namespace qm::api {

imap::ServerSearch server_criteria(const core::SearchQuery& q) {
  imap::ServerSearch c;
  c.text = q.terms;
  c.not_text = q.excluded;
  c.from = q.from;
  c.to_or_cc = q.toOrCc;
  c.subject = q.subject;
  c.seen = q.seen;
  c.flagged = q.flagged;
  c.since = q.after;
  c.before = q.before;
  return c;
}

// Must list the same fields as `server_criteria`: one that is filled there but missing here would
// make a search using nothing else answer 0 without asking a server.
bool criteria_empty(const imap::ServerSearch& c) {
  return !c.since && !c.before && c.text.empty() && c.not_text.empty() && c.from.empty() && c.to_or_cc.empty() &&
         c.subject.empty() && !c.flagged && !c.seen;
}

std::vector<store::FolderRole> search_roles(const std::vector<core::SearchFolder>& folders) {
  using R = store::FolderRole;
  using F = core::SearchFolder;
  if (folders.empty()) return {R::inbox, R::sent, R::archive};
  // "all" wins wherever it stands in the list, and it leaves drafts out: {drafts, all} gives the
  // five roles here, while {drafts} alone gives drafts.
  if (std::ranges::find(folders, F::all) != folders.end()) return {R::inbox, R::sent, R::archive, R::trash, R::junk};
  std::vector<R> roles;
  roles.reserve(folders.size());
  for (auto f : folders) {
    switch (f) {
      case F::inbox: roles.push_back(R::inbox); break;
      case F::sent: roles.push_back(R::sent); break;
      case F::archive: roles.push_back(R::archive); break;
      case F::drafts: roles.push_back(R::drafts); break;
      case F::trash: roles.push_back(R::trash); break;
      case F::junk: roles.push_back(R::junk); break;
      case F::all: break;
    }
  }
  return roles;
}

namespace {

using SearchAnswer = runtime::ChannelSender<std::optional<std::uint32_t>>;

// One account's search; the task owns its worker and its sending end.
asio::awaitable<void> search_one_account(std::shared_ptr<sync::SyncWorker> worker, SearchAnswer answer,
                                         imap::ServerSearch criteria, std::string key,
                                         std::vector<store::FolderRole> roles) {
  // The result is sent on even when it is empty, so the collecting loop can tell an account that
  // answered from a task that ended early.
  auto hits = co_await sync::server_search_job(*worker, std::move(criteria), std::move(key), std::move(roles),
                                               server_search_limit);
  co_await answer.send(hits);
}

}  // namespace

HandlerResult<WrittenAnswer> handle_search_local(std::shared_ptr<ApiCore> core, records::SearchArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Measured in characters, not bytes, and without surrounding blanks: 500 characters between
  // spaces pass, 501 are refused. The check comes before the store is queried.
  if (core::char_count(core::trim(args.query)) > max_search_chars)
    co_return std::unexpected(
        ApiError::plain(fmt::format("That search is too long: {} characters at most.", max_search_chars)));
  const auto filter = store::ThreadFilter::search(std::move(args.query));
  const std::uint64_t limit = args.limit.value_or(default_search_page);
  auto text = co_await in_store([&] { return write_thread_list(*(*opened)->store, filter, limit); });
  if (!text) co_return std::unexpected(store_error_to_api_error(text.error()));
  co_return WrittenAnswer{std::move(*text)};
}

HandlerResult<std::optional<std::uint32_t>> handle_search_server(std::shared_ptr<ApiCore> core,
                                                                 records::SearchArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const auto query = core::parse_search_query(args.query);
  const auto criteria = server_criteria(query);
  // A query of nothing but "in:trash" names a folder yet gives the server nothing to match, so it
  // ends here with 0.
  if (criteria_empty(criteria)) co_return std::optional<std::uint32_t>(0);
  // Runs of whitespace are collapsed, so two spellings of a query that differ just in spacing
  // share one key.
  const std::string key = core::collapse_whitespace(args.query);
  const auto roles = search_roles(query.folders);

  // The workers running now, one per connected account, taken once.
  auto engine = (*opened)->engine;
  std::vector<std::shared_ptr<sync::SyncWorker>> workers;
  for (const auto& id : account_ids(*core))
    if (auto handle = engine->worker(id)) workers.push_back(handle->worker());
  if (workers.empty()) co_return std::optional<std::uint32_t>{};

  // All accounts search at once; each job holds its own worker and sends its count back.
  auto [sender, receiver] = runtime::make_channel<std::optional<std::uint32_t>>(workers.size());
  // Each task gets its own copies of the criteria, key and roles, and a shared hold on its worker,
  // so none of them depends on this handler's locals.
  for (auto& worker : workers) {
    (void)runtime::spawn(engine->core()->executor(), [worker, sender, criteria, key, roles]() {
      return search_one_account(worker, sender, criteria, key, roles);
    });
  }
  { auto drop = std::move(sender); }
  // Stays empty until some account gives a number, which keeps "no hits" apart from "no search
  // ran": answers of 3, none and 0 make 3, while none and none make null. This handler's own
  // sender is already gone, so the loop can't wait on it for an answer that won't come.
  std::optional<std::uint64_t> total;
  for (std::size_t got = 0; got < workers.size(); ++got) {
    auto next = co_await receiver.receive();
    if (!next) break;  // a job ended without answering: counted as failed
    if (*next) total = total.value_or(0) + **next;
  }
  if (!total) co_return std::optional<std::uint32_t>{};
  co_return std::optional<std::uint32_t>(count_to_u32(*total));
}

HandlerResult<void> handle_link_open(std::shared_ptr<ApiCore> core, records::LinkArgs args) {
  const std::string_view trimmed = core::trim(args.url);
  // The scheme is compared without regard to case, so "MailTo:" counts as well; the event carries
  // the trimmed text with its case unchanged.
  if (trimmed.size() >= 7 && core::ascii_lower(trimmed.substr(0, 7)) == "mailto:") {
    core->send_event(event::ComposeMailto{std::string(trimmed)});
    co_return std::expected<void, ApiError>{};
  }
  auto cleaned = reader::clean_external_link(args.url);
  if (!cleaned) co_return std::unexpected(ApiError::plain("That link can't be opened."));
  // Placed after the cleaning, so an unusable link is refused in test mode too, while a usable one
  // is accepted without being opened.
  if (core->test_mode.active) co_return std::expected<void, ApiError>{};
  if (!core->link_opener) co_return std::unexpected(ApiError::plain("Links can't be opened from here."));
  core->link_opener(*cleaned);
  co_return std::expected<void, ApiError>{};
}

}  // namespace qm::api
