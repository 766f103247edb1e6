// Benchmarks of how the mailbox is sorted, on the shared 100,000-message database
// (bench/big_store.hpp): grouping all mail into subscriptions, one subscription's summary
// and its Inbox conversations; user category counts (membership tested on the comma list)
// and recomputing a category's members from its rules; filing all mail of the most frequent
// sender. Writing benchmarks work on a copy of the database.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/big_store.hpp"
#include "bench/big_store_open.hpp"
#include "core/hygiene.hpp"
#include "store/insights/categories.hpp"
#include "store/records/mail_rules.hpp"
#include "store/insights/sender_overrides.hpp"
#include "store/db/store.hpp"
#include "store/lists/subscriptions.hpp"

namespace {

using qm::store::Connection;
using qm::store::Store;
using qm::store::StoreError;
using qm::store::StoreResult;

// A writable copy with five user categories: "lists" on all list mail, "people" on the most
// frequent sender's mail, and three spread over every 7th, 11th and 13th message.
std::shared_ptr<Store> open_copy_with_categories(benchmark::State& state) {
  // The path is fixed and every benchmark that calls this function opens the same copy, so what
  // one of them writes is what the next one finds.
  static const std::filesystem::path copy = "/tmp/qm-bench-insights-copy";
  // A function-local static runs its initialiser once per process, so copying and marking are paid
  // for by the first caller alone. The outcome is kept either way: after a failure each later
  // caller gets false here and skips, with no second attempt.
  static const bool made = [] {
    if (!qm::bench::copy_big_store(copy)) return false;
    auto s = Store::open(copy);
    if (!s) return false;
    auto done = (*s)->write([](Connection& c) -> StoreResult<void> {
      // The order matters. The first statement overwrites the whole list, while the later ones
      // append to what is there. The CASE keeps a leading comma out: a message with an empty list
      // and seq 143 goes from '' to 'c11' and then to 'c11,c13', since 143 is 11 times 13 and no
      // multiple of 7.
      const char* statements[] = {
          "UPDATE message SET userCategoryIDs = 'lists' WHERE listID IS NOT NULL",
          "UPDATE message SET userCategoryIDs = CASE WHEN userCategoryIDs = '' THEN 'people' ELSE userCategoryIDs || "
          "',people' END WHERE lower(fromAddress) = (SELECT lower(fromAddress) FROM message GROUP BY "
          "lower(fromAddress) ORDER BY COUNT(*) DESC LIMIT 1)",
          "UPDATE message SET userCategoryIDs = CASE WHEN userCategoryIDs = '' THEN 'c7' ELSE userCategoryIDs || ',c7' "
          "END WHERE seq % 7 = 0",
          "UPDATE message SET userCategoryIDs = CASE WHEN userCategoryIDs = '' THEN 'c11' ELSE userCategoryIDs || "
          "',c11' END WHERE seq % 11 = 0",
          "UPDATE message SET userCategoryIDs = CASE WHEN userCategoryIDs = '' THEN 'c13' ELSE userCategoryIDs || "
          "',c13' END WHERE seq % 13 = 0",
      };
      for (const char* sql : statements)
        if (auto r = c.execute(sql); !r) return std::unexpected(StoreError(r.error()));
      // The updates above only put ids on messages. The categories themselves are separate
      // records, saved here with the id doubling as the name; the ids must match those in the
      // statements.
      for (const char* id : {"lists", "people", "c7", "c11", "c13"}) {
        qm::store::StoredCategory category{.id = id, .name = id, .symbol = "tag"};
        if (auto r = qm::store::save_category(c, category); !r) return r;
      }
      return {};
    });
    return done.has_value();
  }();
  // Both failure paths mark the benchmark as skipped before returning null, so a caller only has
  // to test the pointer and return.
  if (!made) {
    state.SkipWithError("could not prepare the copy");
    return nullptr;
  }
  auto opened = Store::open(copy);
  if (!opened) {
    state.SkipWithError(opened.error().text().c_str());
    return nullptr;
  }
  return *opened;
}

void BM_ListSubscriptions(benchmark::State& state) {
  auto s = qm::bench::open_big_store(state);
  if (!s) return;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto list = s->read([](Connection& c) { return qm::store::list_subscriptions(c); });
    if (!list) {
      state.SkipWithError(list.error().text().c_str());
      return;
    }
    // The count comes from the latest iteration and is published after the loop, outside the
    // timing.
    rows = list->size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["subscriptions"] = static_cast<double>(rows);
  // The library multiplies this value by the iterations and divides by the elapsed time, so it is
  // mail grouped per second, not rows returned. At 50 ms per iteration, 100,000 messages would
  // show as 2,000,000 per second.
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(qm::bench::big_message_count), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ListSubscriptions)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SubscriptionOfThread(benchmark::State& state) {
  auto s = qm::bench::open_big_store(state);
  if (!s) return;
  auto list = s->read([](Connection& c) { return qm::store::list_subscriptions(c); });
  // A failed read and an empty result share one message. The emptiness test must come before
  // front(), which needs at least one element.
  if (!list || list->empty()) {
    state.SkipWithError("no subscriptions");
    return;
  }
  // The key is looked up once, outside the timed loop, so the listing is not part of the
  // measurement. Every iteration then asks for this same subscription.
  const std::string key = list->front().subscriptionKey;
  for (auto _ : state) {
    auto row = qm::store::subscription_of_thread(*s, key);
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_SubscriptionOfThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThreadsOfSubscription(benchmark::State& state) {
  auto s = qm::bench::open_big_store(state);
  if (!s) return;
  // A fixed key keeps the work the same from run to run, without listing the subscriptions first.
  const std::string key = qm::bench::list_id(0);
  std::size_t threads = 0;
  for (auto _ : state) {
    auto found = s->read([&](Connection& c) { return qm::store::threads_of_subscription(c, key); });
    // The counter shows what the last iteration found; a failed read leaves 0 here.
    threads = found ? found->size() : 0;
  }
  state.counters["threads"] = static_cast<double>(threads);
}
BENCHMARK(BM_ThreadsOfSubscription)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the category list needs: every category's sort state and its member count.
void BM_UserCategoryCounts(benchmark::State& state) {
  auto s = open_copy_with_categories(state);
  if (!s) return;
  std::int64_t members = 0;
  for (auto _ : state) {
    auto counted = s->read([&](Connection& c) -> StoreResult<std::int64_t> {
      // The category list and all the counts run inside one read callback on the same connection,
      // so an iteration times the whole job. An error at any step leaves the callback through the
      // unexpected value and ends the benchmark.
      auto states = user_categories(c);
      if (!states) return std::unexpected(states.error());
      std::int64_t total = 0;
      for (const auto& [id, sort_state] : *states) {
        // Commas are put around both the stored list and the id so that only whole ids match. For
        // 'c7,c11' the text searched is ',c7,c11,', which holds ',c7,'. A bare search for 'c1'
        // would wrongly hit 'c11'. The test has to look into each message's list, and that happens
        // again for each category.
        auto st = c.prepare_cached("SELECT COUNT(*) FROM message WHERE instr(',' || userCategoryIDs || ',', ?) > 0");
        if (!st) return std::unexpected(StoreError(st.error()));
        if (auto b = st->bind(1, "," + id + ","); !b) return std::unexpected(StoreError(b.error()));
        // COUNT(*) without GROUP BY yields exactly one row even when nothing matches, so only the
        // error needs checking, not whether a row came.
        if (auto r = st->step(); !r) return std::unexpected(StoreError(r.error()));
        // This adds up memberships, not messages: a message with 'lists,c7' is counted once for
        // each of the two categories.
        total += st->column_int64(0).value_or(0);
      }
      return total;
    });
    if (!counted) {
      state.SkipWithError(counted.error().text().c_str());
      return;
    }
    members = *counted;
  }
  state.counters["memberships"] = static_cast<double>(members);
}
BENCHMARK(BM_UserCategoryCounts)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same counts from one grouped pass over the distinct id lists, split here.
void BM_UserCategoryCountsOnePass(benchmark::State& state) {
  auto s = open_copy_with_categories(state);
  if (!s) return;
  std::int64_t members = 0;
  for (auto _ : state) {
    auto counted = s->read([&](Connection& c) -> StoreResult<std::int64_t> {
      // Grouping is by the whole stored string, so 'c7' and 'c7,c11' are two groups, and messages
      // with an empty list are left out. The number of rows to split depends on the distinct
      // combinations rather than on the number of messages.
      auto st = c.prepare_cached(
          "SELECT userCategoryIDs, COUNT(*) FROM message WHERE userCategoryIDs <> '' GROUP BY userCategoryIDs");
      if (!st) return std::unexpected(StoreError(st.error()));
      std::map<std::string, std::int64_t> per_category;
      for (;;) {
        // step has three outcomes: an error, false when the rows are used up, and true with a row
        // to read. The error has to be ruled out before the value is dereferenced.
        auto r = st->step();
        if (!r) return std::unexpected(StoreError(r.error()));
        if (!*r) break;
        const auto n = st->column_int64(1).value_or(0);
        // The group's count goes to each id in its list. A group 'lists,c7' of 40 messages adds 40
        // to lists and 40 to c7.
        for (const auto& id : qm::store::split_id_list(st->column_text(0).value_or(""))) per_category[id] += n;
      }
      std::int64_t total = 0;
      // Adding the categories up gives memberships, the same unit as the counter of
      // BM_UserCategoryCounts, so the two results can be set side by side.
      for (const auto& [id, n] : per_category) total += n;
      return total;
    });
    if (!counted) {
      state.SkipWithError(counted.error().text().c_str());
      return;
    }
    members = *counted;
  }
  state.counters["memberships"] = static_cast<double>(members);
}
BENCHMARK(BM_UserCategoryCountsOnePass)->Unit(benchmark::kMillisecond)->UseRealTime();

// The built-in category counts beside them: one grouped pass.
void BM_BuiltinCategoryCounts(benchmark::State& state) {
  auto s = qm::bench::open_big_store(state);
  if (!s) return;
  for (auto _ : state) {
    auto counted = s->read([](Connection& c) -> StoreResult<std::int64_t> {
      auto st = c.prepare_cached("SELECT categoryID, COUNT(*) FROM message GROUP BY categoryID");
      if (!st) return std::unexpected(StoreError(st.error()));
      std::int64_t groups = 0;
      for (;;) {
        auto r = st->step();
        if (!r) return std::unexpected(StoreError(r.error()));
        // The loop has no other normal way out: the number of groups is returned once the rows are
        // used up. The columns are not read, so the time is that of the query and of stepping
        // through it.
        if (!*r) return groups;
        ++groups;
      }
    });
    benchmark::DoNotOptimize(counted);
  }
}
BENCHMARK(BM_BuiltinCategoryCounts)->Unit(benchmark::kMillisecond)->UseRealTime();

// Recomputing the "lists" category (about a tenth of all mail) from one rule that matches
// half of the lists.
void BM_RecategorizeMessages(benchmark::State& state) {
  auto s = open_copy_with_categories(state);
  if (!s) return;
  // Each string is an even digit directly before ".lists". An id containing "14.lists" matches
  // through "4.lists", while one containing "13.lists" matches none of the five.
  std::vector<qm::core::MailRule> rules{qm::core::new_mail_rule(
      "even lists",
      {qm::core::RuleCondition::make(qm::core::ConditionField::listID, qm::core::ConditionMatch::contains, "0.lists"),
       qm::core::RuleCondition::make(qm::core::ConditionField::listID, qm::core::ConditionMatch::contains, "2.lists"),
       qm::core::RuleCondition::make(qm::core::ConditionField::listID, qm::core::ConditionMatch::contains, "4.lists"),
       qm::core::RuleCondition::make(qm::core::ConditionField::listID, qm::core::ConditionMatch::contains, "6.lists"),
       qm::core::RuleCondition::make(qm::core::ConditionField::listID, qm::core::ConditionMatch::contains, "8.lists")},
      {qm::core::StoredAction::category("lists")})};
  // One matching condition is enough. With all of them required, an id would have to contain the
  // five strings at once.
  rules[0].matchAll = false;
  for (auto _ : state) {
    // The reset is kept out of the timing. It is needed because a run leaves the category only on
    // the mail its rule matches, so a second run without it would have less to take away.
    state.PauseTiming();
    // Every list message carries the category again before each run.
    auto reset = s->write([](Connection& c) -> StoreResult<void> {
      // This replaces the whole list, so 'lists,c7' becomes 'lists' and the other categories are
      // gone from list mail in the shared copy. The membership benchmarks are registered earlier
      // and, in the default order, have run by then.
      if (auto r = c.execute("UPDATE message SET userCategoryIDs = 'lists' WHERE listID IS NOT NULL"); !r)
        return std::unexpected(StoreError(r.error()));
      return {};
    });
    state.ResumeTiming();
    if (!reset) {
      state.SkipWithError(reset.error().text().c_str());
      return;
    }
    auto done = qm::store::recategorize_messages(*s, "lists", rules);
    if (!done) {
      state.SkipWithError(done.error().text().c_str());
      return;
    }
  }
}
// A fixed iteration count skips the library's search for a suitable one, which would call the
// function, resets included, several times over.
BENCHMARK(BM_RecategorizeMessages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Filing all mail of the most frequent sender (thousands of messages, every account).
void BM_SetSenderCategory(benchmark::State& state) {
  auto s = open_copy_with_categories(state);
  if (!s) return;
  std::size_t rows = 0;
  bool add = true;
  for (auto _ : state) {
    // The direction flips on every run: "updates" with add true, then "primary" with add false.
    // Each run therefore has mail to move; repeating one direction would find it already filed
    // after the first.
    auto change = set_sender_category(*s, qm::bench::frequent_sender(), add ? "updates" : "primary",
                                         "notifications", add, qm::core::now());
    if (!change) {
      state.SkipWithError(change.error().text().c_str());
      return;
    }
    // The counter ends up with the rows of the last run. With four iterations that is a run with
    // add false.
    rows = change->rows.size();
    add = !add;
  }
  state.counters["messages"] = static_cast<double>(rows);
}
BENCHMARK(BM_SetSenderCategory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
