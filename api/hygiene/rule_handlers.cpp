/*
 * Answers the rules commands by converting between the window's rule views and core::MailRule and
 * running all database work through in_store. Apart from a disabled rule that is to be applied,
 * each command first asks require_opened for the open store, and a store failure comes back as an
 * ApiError. Saving replaces the list under the core's rule_list_mu and then announces the change.
 * Applying a rule commits locally first, then spawns the server task and announces, and only after
 * that reports an error that stopped the run.
 */
#include "api/hygiene/rule_handlers.hpp"

#include <algorithm>
#include <mutex>

#include "api/hygiene/hygiene_common.hpp"
#include "core/hygiene.hpp"
#include "runtime/task.hpp"
#include "store/accounts/account_store.hpp"
#include "store/changes/rule_application.hpp"
#include "store/mail/thread_view.hpp"
#include "store/records/mail_rules.hpp"
#include "sync/engine.hpp"
#include "sync/jobs.hpp"

namespace qm::api {

namespace {

using store::Connection;
// Lambdas that return both std::unexpected and a value need their return type spelled out; this
// keeps it short.
template <class T>
using Answer = std::expected<T, ApiError>;

// Saturates instead of wrapping: a count of 4,294,967,296 answers 4,294,967,295, where a bare cast
// would answer 0.
std::uint32_t clamp_u32(std::size_t n) { return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX)); }

}  // namespace

HandlerResult<std::vector<records::RuleView>> handle_rules_list(std::shared_ptr<ApiCore> core) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto rules = co_await in_store([&] { return from_store(store::load_mail_rules(*(*opened)->store)); });
  if (!rules) co_return std::unexpected(std::move(rules.error()));
  co_return rule_views(*rules);
}

HandlerResult<std::optional<std::uint32_t>> handle_rules_save(std::shared_ptr<ApiCore> core, records::RulesArgs args) {
  std::vector<core::MailRule> rules;
  rules.reserve(args.rules.size());
  for (const auto& view : args.rules) rules.push_back(mail_rule_from_view(view));
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::size_t kept_unreadable = 0;
  auto saved = co_await in_store([&] {
    // The lock lives in the callback and not in the coroutine: a mutex must be released by the
    // thread that took it, and a coroutine can resume on another thread after a co_await.
    std::lock_guard rules_held(core->rule_list_mu);
    return from_store(store::replace_mail_rules(*(*opened)->store, rules, &kept_unreadable));
  });
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_await in_store([&] { announce_hygiene_change(*core); });
  if (kept_unreadable == 0) co_return std::optional<std::uint32_t>();
  co_return std::optional<std::uint32_t>(clamp_u32(kept_unreadable));
}

HandlerResult<records::RulePreview> handle_rules_preview(std::shared_ptr<ApiCore> core, records::RulePreviewArgs args) {
  core::MailRule rule = mail_rule_from_view(args.rule);
  rule.isEnabled = true;  // a disabled rule can be previewed too
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Only a missing limit becomes 20. An explicit 0 stays 0 and asks for the total without any
  // messages.
  const std::size_t limit = args.limit.value_or(20);
  auto found = co_await in_store([&] { return from_store(store::preview_rule_on_inbox(*(*opened)->store, rule, limit)); });
  if (!found) co_return std::unexpected(std::move(found.error()));
  records::RulePreview preview;
  preview.total = clamp_u32(found->total);
  preview.messages.reserve(found->first.size());
  for (auto& row : found->first)
    preview.messages.push_back({std::move(row.id), std::move(row.from), std::move(row.subject), row.date.to_ms()});
  co_return preview;
}

HandlerResult<std::uint32_t> handle_rules_apply_to_inbox(std::shared_ptr<ApiCore> core, records::RuleView view) {
  const core::MailRule rule = mail_rule_from_view(view);
  if (!rule.isEnabled) co_return 0u;
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::Store& db = *(*opened)->store;
  // Read once, so every transaction of the run works with the same time.
  const core::Instant now = db.wall_now();
  // The messages are written a few thousand per transaction, so other writers wait for one
  // short transaction at most; a run that stops part-way leaves the rules applied to some
  // messages, and applying the rule again finishes the rest.
  auto run = co_await in_store([&]() -> Answer<store::StepwiseRuleRun> {
    // The rows are collected before the first write, so a failure here leaves the mail untouched
    // and nothing to announce.
    auto rows = from_store(store::inbox_message_rows_for_rule(db, rule));
    if (!rows) return std::unexpected(std::move(rows.error()));
    const core::MailRule rules[] = {rule};
    return store::apply_mail_rules_in_steps(db, rules, *rows, now);
  });
  // This error means that nothing was written. A write that fails later comes back as run->error,
  // beside the count already committed.
  if (!run) co_return std::unexpected(std::move(run.error()));
  // What the committed transactions changed is announced and sent to the servers even when a
  // later one failed.
  const std::int64_t changed = run->acted_on;
  if (changed > 0) {
    if (core->opened) {
      auto accounts = co_await in_store([&] { return store::accounts(db); });
      std::vector<std::string> ids;
      if (accounts)
        for (auto& account : *accounts) ids.push_back(std::move(account.id));
      // The servers follow in the background; whatever fails stays pending for the workers.
      auto engine = core->opened->engine;
      // Fetched before the spawn call, whose closure moves engine away: arguments are evaluated in
      // no fixed order. The closure owns the engine handle and the ids because the task can
      // outlive this command.
      auto executor = engine->core()->executor();
      (void)runtime::spawn(executor, [engine = std::move(engine), ids = std::move(ids)]() {
        return sync::apply_rules_task(engine, ids);
      });
    }
    co_await in_store([&] { announce_hygiene_change(*core); });
  }
  if (run->error) co_return std::unexpected(store_error_to_api_error(*run->error));
  // Without the max, a count of -1 would become a huge size_t and be answered as 4,294,967,295.
  co_return clamp_u32(static_cast<std::size_t>(std::max<std::int64_t>(changed, 0)));
}

HandlerResult<records::RuleView> handle_rules_from_sender(std::shared_ptr<ApiCore> core, records::IdArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto thread = co_await in_store([&] { return from_store(store::thread_messages(*(*opened)->store, args.id)); });
  if (!thread) co_return std::unexpected(std::move(thread.error()));
  // A correspondent without an address is treated like a missing conversation, since there is no
  // sender to build a condition from.
  if (!*thread || (*thread)->correspondent.address.empty())
    co_return std::unexpected(ApiError::plain("This conversation isn't here any more."));
  // The rule is only built and returned, limited to the conversation's account; storing it takes a
  // separate save.
  co_return rule_view(core::sender_rule((*thread)->correspondent, (*thread)->accountId));
}

}  // namespace qm::api
