/*
 * Serves the composer's templates and address suggestions from the store. Each handler first asks
 * for the opened store, then awaits its read or write through in_store and turns a store error
 * into an API error. Templates are kept as one serialized payload per id, so listing reads them
 * all and sorts them here, not in SQL. The contact search settles its text and limit before it
 * touches the store.
 */
#include "api/compose/template_handlers.hpp"

#include <algorithm>

#include "api/command_helpers.hpp"
#include "api/compose/compose_common.hpp"
#include "core/ids.hpp"
#include "core/markdown.hpp"
#include "core/unicode.hpp"
#include "store/accounts/account_store.hpp"
#include "store/accounts/contacts.hpp"
#include "store/db/statement_steps.hpp"

namespace qm::api {


namespace compose {

// Lower-cases each name once, not at every comparison, and sorts the pairs. "apple", "Banana",
// "Apple" become "Apple", "apple", "Banana": the first two share a key, and the names themselves
// decide. Moving t in the same call as to_lower is fine, since the pair is built only after both
// arguments are evaluated.
void sort_templates(std::vector<store::MailTemplate>& templates) {
  std::vector<std::pair<std::string, store::MailTemplate>> keyed;
  keyed.reserve(templates.size());
  for (auto& t : templates) keyed.emplace_back(core::to_lower(t.name), std::move(t));
  std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.name < b.second.name;
  });
  templates.clear();
  for (auto& [key, t] : keyed) templates.push_back(std::move(t));
}

// An asked 0 stays 0, which the search answers with an empty list; 200 becomes 50.
std::uint32_t contact_limit(const std::optional<std::uint32_t>& asked) { return std::min<std::uint32_t>(asked.value_or(8), 50); }

}  // namespace compose

HandlerResult<std::vector<records::TemplateView>> handle_templates_list(std::shared_ptr<ApiCore> core) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto st = (*opened)->store;
  // The lambdas capture by reference: the locals live in the coroutine's frame, which stays until
  // the awaited work is done.
  auto templates = co_await in_store([&] { return st->read([](store::Connection& c) { return store::mail_templates(c); }); });
  if (!templates) co_return std::unexpected(store_error_to_api_error(templates.error()));
  compose::sort_templates(*templates);
  std::vector<records::TemplateView> out;
  out.reserve(templates->size());
  for (auto& t : *templates) out.push_back({std::move(t.id), std::move(t.name), std::move(t.subject), std::move(t.bodyHtml)});
  co_return out;
}

HandlerResult<void> handle_templates_save(std::shared_ptr<ApiCore> core, records::TemplateView args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto st = (*opened)->store;
  store::MailTemplate t;
  // A blank id means a new template. Any other id is kept as given, untrimmed, and is inserted if
  // no row has it yet.
  t.id = core::trim_whitespace(args.id).empty() ? core::new_uuid_string() : args.id;
  t.name = std::string(core::trim_whitespace(args.name));
  t.subject = args.subject;
  t.bodyHtml = args.bodyHtml;
  t.updatedAt = st->wall_now();
  auto saved = co_await in_store([&] {
    return st->write([&](store::Connection& c) {
      // Insert and update are one statement, so saving the same id again replaces the whole
      // payload.
      return store::steps::run_cached(
          c, "INSERT INTO mailTemplate (id, payload) VALUES (?, ?) ON CONFLICT(id) DO UPDATE SET payload = excluded.payload",
          t.id, t.serialize());
    });
  });
  if (!saved) co_return std::unexpected(store_error_to_api_error(saved.error()));
  co_return std::expected<void, ApiError>{};
}

HandlerResult<void> handle_templates_delete(std::shared_ptr<ApiCore> core, records::IdArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto st = (*opened)->store;
  // Deleting an id that isn't there matches no row, which SQL doesn't count as an error.
  auto deleted = co_await in_store([&] {
    return st->write(
        [&](store::Connection& c) { return store::steps::run_cached(c, "DELETE FROM mailTemplate WHERE id = ?", args.id); });
  });
  if (!deleted) co_return std::unexpected(store_error_to_api_error(deleted.error()));
  co_return std::expected<void, ApiError>{};
}

HandlerResult<std::vector<records::Person>> handle_contacts_search(std::shared_ptr<ApiCore> core,
                                                                   records::ContactSearchArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const std::string text(core::trim_whitespace(args.text));
  const std::uint32_t limit = compose::contact_limit(args.limit);
  // Blank text has to stop here: its pattern would be "%%", which matches everything. " Bo " is
  // searched as "%bo%".
  if (text.empty() || limit == 0) co_return std::vector<records::Person>{};
  // The user's "%" and "_" act as the database's wildcards; the text is a bound value.
  const std::string pattern = "%" + core::to_lower(text) + "%";
  auto st = (*opened)->store;
  auto found = co_await in_store(
      [&] { return st->read([&](store::Connection& c) { return store::contacts(c, pattern, limit); }); });
  if (!found) co_return std::unexpected(store_error_to_api_error(found.error()));
  std::vector<records::Person> out;
  out.reserve(found->size());
  for (auto& c : *found) out.push_back({std::move(c.name), std::move(c.address)});
  co_return out;
}

}  // namespace qm::api
