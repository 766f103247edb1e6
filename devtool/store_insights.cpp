// qm-dev store commands for how the mailbox is sorted and what is known about it: user
// categories, sender overrides, subscriptions, detected items, phishing trust and thread
// insights. Each prints one JSON object per line.
#include <iostream>
#include <string>

#include "core/detected_item.hpp"
#include "core/json_record.hpp"
#include "devtool/registry.hpp"
#include "devtool/store_support.hpp"
#include "store/insights/categories.hpp"
#include "store/insights/detections.hpp"
#include "store/insights/phishing.hpp"
#include "store/insights/sender_overrides.hpp"
#include "store/db/store.hpp"
#include "store/lists/subscriptions.hpp"
#include "store/insights/thread_insights.hpp"

namespace qm::dev {
namespace {

namespace json = core::json;
using store::Connection;
using store::StoreResult;

// Writes the key whether or not there is a time, so a reader of the output finds the field in each
// object: an empty optional becomes null instead of a missing key, and a set one its to_ms() value
// as a signed integer.
void optional_ms(json::Writer& w, std::string_view key, const std::optional<core::Instant>& at) {
  w.key(key);
  if (at)
    w.signed_integer(at->to_ms());
  else
    w.null();
}

// Reads in three steps: the list of categories, the map of their sort states, then one count query
// per category inside the loop. Each line is printed as soon as it is complete, so a count that
// fails part way leaves the earlier lines on the output and still ends with the failure status.
int cmd_categories(std::span<const std::string> args) {
  if (args.empty()) return usage_error("store categories DIR");
  auto s = open_existing_store(args[0]);
  if (!s) return 1;
  auto list = store::list_categories(*s);
  if (!list) return store_failed(list.error());
  auto states = s->read([](Connection& c) { return store::user_categories(c); });
  if (!states) return store_failed(states.error());
  for (const auto& category : *list) {
    json::Writer w;
    w.begin_object();
    w.key("id");
    w.string(category.id);
    w.key("name");
    w.string(category.name);
    w.key("symbol");
    w.string(category.symbol);
    w.key("definition");
    json::write_value(w, category.definition);
    w.key("sortState");
    // The states map need not hold an entry for each listed category; one without an entry prints
    // null, the others the number behind the enum value.
    if (auto state = states->find(category.id); state != states->end())
      w.unsigned_integer(static_cast<unsigned>(state->second));
    else
      w.null();
    w.key("members");
    auto members = s->read([&](Connection& c) -> StoreResult<std::int64_t> {
      // The commas around both sides make the match hit whole ids only. A column of "a1,b2" is
      // searched as ",a1,b2,", so ",b2," is found while an id "b" is not. A NULL column makes the
      // whole expression NULL, and the row is not counted. The test works on a computed text, so
      // the statement looks at every message row.
      auto st = c.prepare("SELECT COUNT(*) FROM message WHERE instr(',' || userCategoryIDs || ',', ?) > 0");
      if (!st) return std::unexpected(store::StoreError(st.error()));
      // Parameters count from 1 and result columns from 0, hence bind(1, ...) here and
      // column_int64(0) below.
      if (auto b = st->bind(1, "," + category.id + ","); !b) return std::unexpected(store::StoreError(b.error()));
      // Only an error needs a check: COUNT(*) without GROUP BY gives exactly one row, with 0 when
      // nothing matches.
      if (auto row = st->step(); !row) return std::unexpected(store::StoreError(row.error()));
      auto n = st->column_int64(0);
      if (!n) return std::unexpected(store::StoreError(n.error()));
      return *n;
    });
    // Leaves with the current object half built; it is still only in the writer, so no partial
    // line reaches the output.
    if (!members) return store_failed(members.error());
    w.signed_integer(*members);
    w.end_object();
    std::cout << w.text() << "\n";
  }
  return 0;
}

int cmd_category_edit(std::span<const std::string> args) {
  if (args.size() < 4) return usage_error("store category-edit DIR ID NAME SYMBOL [--definition TEXT]");
  auto s = open_existing_store(args[0]);
  if (!s) return 1;
  // The command takes one NAME and uses it for both the long and the short name.
  store::CategoryInfo info{.id = args[1], .name = args[2], .shortName = args[2], .symbol = args[3]};
  // Without the flag the definition keeps its default value, so leaving the flag out and giving a
  // text are different requests to edit_category.
  if (has_flag(args, "--definition")) info.definition = option(args, "--definition");
  if (auto done = store::edit_category(*s, info); !done) return store_failed(done.error());
  return 0;
}

// Does not look the ID up first, so the outcome for an unknown one is whatever delete_category
// reports. Success prints nothing and returns 0.
int cmd_category_delete(std::span<const std::string> args) {
  if (args.size() < 2) return usage_error("store category-delete DIR ID");
  auto s = open_existing_store(args[0]);
  if (!s) return 1;
  if (auto done = store::delete_category(*s, args[1]); !done) return store_failed(done.error());
  return 0;
}

int cmd_recategorize(std::span<const std::string> args) {
  if (args.size() < 2) return usage_error("store recategorize DIR ID");
  auto s = open_existing_store(args[0]);
  if (!s) return 1;
  if (auto done = store::recategorize_messages(*s, args[1], std::nullopt); !done) return store_failed(done.error());
  return 0;
}

int cmd_sender_category(std::span<const std::string> args) {
  // The size test comes first because args[4] may only be read once five arguments are known to
  // exist. Any fifth word other than the two is refused here, which lets the call below treat "not
  // add" as "remove".
  if (args.size() < 5 || (args[4] != "add" && args[4] != "remove"))
    return usage_error("store sender-category DIR ADDRESS CATEGORY USER-CATEGORY add|remove [--now TIME]");
  // The time is worked out before the store is opened, so a bad --now ends as a usage error with
  // the store untouched.
  const auto now = now_option(args);
  if (!now) return usage_error(now.error());
  auto s = open_existing_store(args[0]);
  if (!s) return 1;
  auto change = set_sender_category(*s, args[1], args[2], args[3], args[4] == "add", *now);
  if (!change) return store_failed(change.error());
  json::Writer w;
  w.begin_object();
  w.key("address");
  w.string(change->address);
  w.key("previousOverride");
  json::write_value(w, change->previousOverride);
  w.key("rows");
  w.begin_array();
  // The changed rows are nested in the one object, so the command prints a single line however
  // many rows there are.
  for (const auto& row : change->rows) {
    w.begin_object();
    w.key("id");
    w.string(row.id);
    w.key("categoryID");
    w.string(row.categoryID);
    // Written as the single string the row holds, whereas `store list` prints an array under the
    // same key.
    w.key("userCategoryIDs");
    w.string(row.userCategoryIDs);
    w.key("decisionSource");
    json::write_value(w, row.decisionSource);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  std::cout << w.text() << "\n";
  return 0;
}

// Shared by `store subscriptions` and `store subscription`, so a change of the fields here changes
// the output of both.
void write_subscription(const store::SubscriptionRow& row) {
  json::Writer w;
  w.begin_object();
  w.key("key");
  w.string(row.subscriptionKey);
  w.key("accountID");
  w.string(row.accountID);
  w.key("fromName");
  w.string(row.fromName);
  w.key("fromAddress");
  w.string(row.fromAddress);
  w.key("total");
  w.signed_integer(row.total);
  w.key("lastMs");
  w.signed_integer(row.last.to_ms());
  w.key("unsubscribe");
  json::write_value(w, row.unsubscribe);
  optional_ms(w, "unsubscribedAtMs", row.unsubscribedAt);
  w.end_object();
  std::cout << w.text() << "\n";
}

int cmd_subscriptions(std::span<const std::string> args) {
  if (args.empty()) return usage_error("store subscriptions DIR");
  auto s = open_existing_store(args[0]);
  if (!s) return 1;
  // All rows are in memory before the first is printed, so a failed read prints no rows at all.
  auto rows = s->read([](Connection& c) { return store::list_subscriptions(c); });
  if (!rows) return store_failed(rows.error());
  for (const auto& row : *rows) write_subscription(row);
  return 0;
}

int cmd_subscription(std::span<const std::string> args) {
  if (args.size() < 2) return usage_error("store subscription DIR KEY|--thread ID");
  auto s = open_existing_store(args[0]);
  if (!s) return 1;
  // In the form "DIR --thread ID" this first picks up the flag itself; the branch below then
  // replaces it with the id it finds, or returns before the key is used.
  std::string key = args[1];
  if (has_flag(args, "--thread")) {
    auto found = s->read([&](Connection& c) { return store::list_unsubscribe_message(c, option(args, "--thread")); });
    if (!found) return store_failed(found.error());
    // The outer result tells of a failed read, the inner optional of finding nothing. Finding
    // nothing is no error: the command prints no line and returns 0.
    if (!*found) return 0;
    key = **found;
  }
  auto row = store::subscription_of_thread(*s, key);
  if (!row) return store_failed(row.error());
  // An unknown key likewise prints nothing and returns 0, unlike `store detected-item`, which
  // prints null.
  if (*row) write_subscription(**row);
  return 0;
}

int cmd_detected_item(std::span<const std::string> args) {
  if (args.size() < 2) return usage_error("store detected-item DIR ID");
  auto s = open_existing_store(args[0]);
  if (!s) return 1;
  auto item = detected_item(*s, args[1]);
  if (!item) return store_failed(item.error());
  std::cout << (*item ? (*item)->serialize() : "null") << "\n";
  return 0;
}

// Both look-ups finish before anything is written, so the output is either one complete object or
// nothing.
int cmd_trust(std::span<const std::string> args) {
  if (args.size() < 2) return usage_error("store phishing-trust DIR ACCOUNT");
  auto s = open_existing_store(args[0]);
  if (!s) return 1;
  auto checker = trusted_checked_by(*s, args[1]);
  if (!checker) return store_failed(checker.error());
  // Takes the store alone, so ACCOUNT narrows the trusted checker but not this list of domains.
  auto domains = written_to_domains(*s);
  if (!domains) return store_failed(domains.error());
  json::Writer w;
  w.begin_object();
  w.key("trustedCheckedBy");
  json::write_value(w, *checker);
  w.key("writtenToDomains");
  w.begin_array();
  for (const auto& d : *domains) w.string(d);
  w.end_array();
  w.end_object();
  std::cout << w.text() << "\n";
  return 0;
}

int cmd_insights(std::span<const std::string> args) {
  if (args.size() < 2) return usage_error("store insights DIR THREAD");
  auto s = open_existing_store(args[0]);
  if (!s) return 1;
  auto row = store::thread_insights(*s, args[1]);
  if (!row) return store_failed(row.error());
  // A thread with no stored insights is an ordinary answer, printed as null with status 0; only a
  // failed read gives the failure status.
  if (!*row) {
    std::cout << "null\n";
    return 0;
  }
  json::Writer w;
  w.begin_object();
  w.key("basisMessageID");
  w.string((*row)->basisMessageID);
  w.key("createdAtMs");
  w.signed_integer((*row)->createdAt.to_ms());
  w.key("insights");
  json::write_value(w, (*row)->insights);
  w.end_object();
  std::cout << w.text() << "\n";
  return 0;
}

// Nothing else here refers to these constants: constructing them at program start is what ties a
// command's words and help text to its function. They stand below the handlers because each one
// names its handler.
const Register categories{"store categories", "DIR  prints each user category with its sort state and members",
                          cmd_categories};
const Register category_edit{"store category-edit", "DIR ID NAME SYMBOL [--definition TEXT]  saves a category",
                             cmd_category_edit};
const Register category_delete{"store category-delete", "DIR ID  deletes a category from everywhere",
                               cmd_category_delete};
const Register recategorize{"store recategorize", "DIR ID  recomputes a category's members from the stored rules",
                            cmd_recategorize};
const Register sender_category{"store sender-category",
                               "DIR ADDRESS CATEGORY USER-CATEGORY add|remove  files all mail of a sender",
                               cmd_sender_category};
const Register subscriptions{"store subscriptions", "DIR  prints every subscription, largest first",
                             cmd_subscriptions};
const Register subscription{"store subscription", "DIR KEY|--thread ID  prints one subscription", cmd_subscription};
// Has the same name as the function called in cmd_detected_item. Moved above that handler, this
// constant would be what the name in the call finds, and the call would no longer compile.
const Register detected_item{"store detected-item", "DIR ID  prints a stored detected item (null when none)",
                             cmd_detected_item};
const Register phishing_trust{"store phishing-trust", "DIR ACCOUNT  prints the trusted checker and written-to domains",
                              cmd_trust};
const Register insights{"store insights", "DIR THREAD  prints a thread's stored insights (null when none)",
                        cmd_insights};

}  // namespace
}  // namespace qm::dev
