// qm-dev store commands for local changes: what the sync worker would carry out next, and
// the stored mail rules applied to chosen messages as new mail would have them applied.
#include <charconv>
#include <iostream>
#include <string>

#include "core/json_writer.hpp"
#include "core/time.hpp"
#include "devtool/registry.hpp"
#include "devtool/store_support.hpp"
#include "store/records/mail_rules.hpp"
#include "store/changes/pending_actions.hpp"
#include "store/changes/rule_application.hpp"
#include "store/db/store.hpp"

namespace qm::dev {
namespace {

using store::Connection;
using store::StoreResult;

// DIR and ACCOUNT are taken by position from the unfiltered arguments, so they must come before
// the options. Each due action becomes one JSON object on its own line.
int cmd_pending(std::span<const std::string> args) {
  if (args.size() < 2) return usage_error("store pending DIR ACCOUNT [--grace SECONDS] [--now TIME]");
  const auto now = now_option(args);
  if (!now) return usage_error(now.error());
  const std::string grace_text = option(args, "--grace", "10");
  std::int64_t grace = 0;
  // The whole text must be a number: "10s" stops at the "s" and is refused, as are an empty text
  // and a value too large for 64 bits. "-1" parses, so the sign needs its own test.
  if (auto [end, ec] = std::from_chars(grace_text.data(), grace_text.data() + grace_text.size(), grace);
      ec != std::errc{} || end != grace_text.data() + grace_text.size() || grace < 0)
    return usage_error("--grace takes whole seconds");
  auto store = open_existing_store(args[0]);
  if (!store) return 1;
  // With --now at 12:00:30 and a grace of 10, the cut-off is 12:00:20. Negating can't overflow
  // because grace is not negative here. A failure is reported as a usage error, since both numbers
  // come from the options.
  auto cut_off = core::add_seconds(*now, -grace);
  if (!cut_off) return usage_error(cut_off.error());
  auto due = store::due_pending_actions(*store, args[1], *cut_off);
  if (!due) return store_failed(due.error());
  for (const auto& m : *due) {
    core::json::Writer w;
    w.begin_object();
    w.key("id");
    w.string(m.id);
    w.key("pendingAction");
    w.string(m.pendingAction.value_or(""));
    w.key("known");
    // False when the stored text doesn't parse as an action; the line is printed all the same, so
    // such an entry stays visible.
    w.boolean(store::PendingAction::parse(m.pendingAction.value_or("")).has_value());
    w.key("movedToFolder");
    if (m.movedToFolder)
      w.string(*m.movedToFolder);
    else
      w.null();
    w.end_object();
    std::cout << w.text() << "\n";
  }
  return 0;
}

// The ids run to the end of the arguments, so --now and its value are removed first; otherwise
// they would be taken for message ids. "DIR a b --now T" leaves DIR, a and b.
int cmd_apply_rules(std::span<const std::string> all_args) {
  const auto now = now_option(all_args);
  if (!now) return usage_error(now.error());
  // Must outlive the write below: ids is a span into this vector, not a copy.
  const std::vector<std::string> args = without_now_option(all_args);
  if (args.size() < 2) return usage_error("store apply-rules DIR ID... [--now TIME]");
  auto store = open_existing_store(args[0]);
  if (!store) return 1;
  const auto ids = std::span<const std::string>(args).subspan(1);
  // The rules are read in the same callback and on the same connection that applies them. An error
  // from either step comes out through acted.
  auto acted = store->write([&](Connection& c) -> StoreResult<std::int64_t> {
    auto rules = store::read_mail_rules(c);
    if (!rules) return std::unexpected(std::move(rules.error()));
    return store::apply_mail_rules(c, *rules, ids, *now);
  });
  if (!acted) {
    std::cerr << store::update_failure_text(acted.error()) << "\n";
    return 1;
  }
  std::cout << "{\"actedOn\":" << *acted << "}\n";
  return 0;
}

// The 10 s named here repeats the default that cmd_pending gives to option(); change the two
// together.
const Register store_pending{"store pending",
                             "DIR ACCOUNT [--grace SECONDS] [--now TIME]  prints the account's due pending "
                             "actions, oldest first (grace 10 s)",
                             cmd_pending};
const Register store_apply_rules{"store apply-rules",
                                 "DIR ID... [--now TIME]  applies the stored mail rules to the messages, as for new mail",
                                 cmd_apply_rules};

}  // namespace
}  // namespace qm::dev
