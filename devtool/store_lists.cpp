// qm-dev store commands for the mailbox lists: one thread list page for a filter given as
// JSON, one search page, and the sidebar's counts (views, every folder, every category).
#include <iostream>
#include <limits>
#include <map>
#include <string>

#include "core/json_record.hpp"
#include "devtool/registry.hpp"
#include "devtool/store_support.hpp"
#include "store/db/row_values.hpp"
#include "store/db/store.hpp"
#include "store/lists/thread_lists.hpp"
#include "store/lists/unread_counts.hpp"

namespace qm::dev {
namespace {

// The page size of `store list`: a whole number, or "all" (absent here) for every thread of
// the list, each written as soon as it is read.
struct ListLimit {
  // The 500 stands when the JSON has no "limit". Empty means the whole list and not "unset", so
  // test the optional before reading the number.
  std::optional<std::int64_t> count = 500;
};

// The filter argument of `store list`: exactly one of the five kinds, and optionally the
// accounts and the page size.
struct FilterArg {
  // The five kinds are optionals so that a key given with an empty text still counts as given. The
  // type itself does not enforce "exactly one"; filter_of does.
  std::optional<std::string> view;
  std::optional<std::string> category;
  std::optional<std::string> accountInbox;
  std::optional<std::string> folder;
  std::optional<std::string> search;
  std::optional<std::vector<std::string>> accounts;
  ListLimit limit;
};

}  // namespace
}  // namespace qm::dev

// A specialization has to be declared in a namespace that encloses qm::core::json, which qm::dev
// does not, so the namespaces are closed above and reopened after the two specializations. The
// unnamed namespace is the same one when reopened, so the types stay visible.
template <>
struct qm::core::json::Codec<qm::dev::ListLimit> {
  // The kind of the JSON value picks the branch: "all" empties the count, 20 sets it to 20, and
  // any other string, even "20", is an error. `out` is changed only on success.
  static Status read(qm::dev::ListLimit& out, const Value& v, const ReadContext& ctx) {
    if (v.kind == Kind::string) {
      if (v.string != "all") return std::unexpected(ctx.invalid_value(v, "a whole number or \"all\""));
      // Needed because `out` may still hold the default of 500.
      out.count.reset();
      return {};
    }
    std::int64_t n = 0;
    // The full range is accepted here, negative numbers included; cmd_store_list refuses those
    // with a message that names the limit.
    if (auto read = read_signed(n, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                "i64", v, ctx);
        !read)
      return read;
    out.count = n;
    return {};
  }
  // The reverse of read: an empty count goes out as "all", so what is written can be read back.
  static void write(Writer& w, const qm::dev::ListLimit& limit) {
    if (limit.count) w.signed_integer(*limit.count);
    else w.string("all");
  }
};

// Ties the JSON keys to the members. Each key is marked as defaulted, so a filter can name just
// one kind; "limit" goes through the codec above.
template <>
struct qm::core::json::Record<qm::dev::FilterArg> {
  using R = qm::dev::FilterArg;
  static constexpr std::string_view name = "FilterArg";
  static constexpr auto fields =
      std::tuple{defaulted("view", &R::view),         defaulted("category", &R::category),
                 defaulted("accountInbox", &R::accountInbox), defaulted("folder", &R::folder),
                 defaulted("search", &R::search),     defaulted("accounts", &R::accounts),
                 defaulted("limit", &R::limit)};
};

namespace qm::dev {
namespace {

namespace json = core::json;
using store::MailboxView;
using store::ThreadFilter;

// The filter of the argument, or a message saying what is wrong with it.
std::expected<ThreadFilter, std::string> filter_of(const FilterArg& arg) {
  // Collects a filter for each kind given and judges by the number: {} leaves none and
  // {"category": "a", "folder": "b"} leaves two, and both are refused.
  std::vector<ThreadFilter> kinds;
  if (arg.view) {
    // The view is the one kind checked against known names, and before the count, so an unknown
    // view is reported even when a second kind is given too. The other texts go into the filter as
    // they are.
    const auto view = store::parse_mailbox_view(*arg.view);
    if (!view) return std::unexpected("unknown view \"" + *arg.view + "\"");
    kinds.push_back(ThreadFilter::of_view(*view));
  }
  if (arg.category) kinds.push_back(ThreadFilter::category(*arg.category));
  if (arg.accountInbox) kinds.push_back(ThreadFilter::account_inbox(*arg.accountInbox));
  if (arg.folder) kinds.push_back(ThreadFilter::folder(*arg.folder));
  if (arg.search) kinds.push_back(ThreadFilter::search(*arg.search));
  if (kinds.size() != 1)
    return std::unexpected("give exactly one of \"view\", \"category\", \"accountInbox\", \"folder\", \"search\"");
  return kinds.front();
}

// Used by both print_page and stream_list, which keeps their threads identical. It writes one
// object and leaves separators and the line end to the caller.
void write_thread(json::Writer& w, const store::ThreadMessages& t) {
  w.begin_object();
  w.key("threadID");
  w.string(t.threadID);
  w.key("subject");
  w.string(t.subject);
  w.key("latestAt");
  w.signed_integer(t.latestAt.to_ms());
  w.key("messageCount");
  w.unsigned_integer(t.messageCount);
  w.key("unreadCount");
  w.unsigned_integer(t.unreadCount);
  w.key("pinned");
  // Tells only whether the thread is pinned; the time of pinning is not printed.
  w.boolean(t.pinnedAt.has_value());
  w.key("categoryId");
  w.string(t.categoryId);
  w.key("userCategoryIDs");
  w.begin_array();
  for (const auto& id : t.userCategoryIDs) w.string(id);
  w.end_array();
  w.end_object();
}

// Takes the store's result with its possible failure, so callers can hand over a call directly.
// The page is built in full before printing, so a failure writes no JSON.
int print_page(const store::StoreResult<store::ThreadPage>& page) {
  if (!page) return store_failed(page.error());
  json::Writer w;
  w.begin_object();
  w.key("threads");
  w.begin_array();
  for (const auto& t : *page) write_thread(w, t);
  w.end_array();
  w.end_object();
  std::cout << w.text() << "\n";
  return 0;
}

// The whole list in the same text as print_page, each thread written as it is read: the
// memory stays that of one batch of threads however long the list. A failure after the
// first rows leaves the text unfinished (and the status 1).
int stream_list(store::Store& s, const ThreadFilter& filter, const std::optional<std::vector<std::string>>& accounts) {
  // Written by hand because the threads never share one writer; together with the closing text it
  // has to match what print_page produces. It goes out before the first read, so even an early
  // failure leaves it on the output.
  std::cout << "{\"threads\":[";
  bool first = true;
  auto walked = store::for_each_listed_thread(s, filter, accounts, std::numeric_limits<std::uint64_t>::max(),
                                              [&](store::ThreadMessages&& t) {
                                                json::Writer w;
                                                write_thread(w, t);
                                                // The comma goes before each thread except the
                                                // first, so no look ahead is needed and an empty
                                                // list gives "[]".
                                                if (!first) std::cout << ',';
                                                first = false;
                                                std::cout << w.text();
                                                return true;
                                              });
  if (!walked) {
    // Ends the unfinished line and flushes it before the failure is reported.
    std::cout << std::endl;
    return store_failed(walked.error());
  }
  std::cout << "]}\n";
  return 0;
}

// Checks the whole argument before opening the store. A filter that cannot be read or used returns
// 2, a store that cannot be opened returns 1.
int cmd_store_list(std::span<const std::string> args) {
  if (args.size() < 2) return usage_error("store list DIR FILTER_JSON");
  auto arg = json::read_json<FilterArg>(args[1]);
  if (!arg) {
    std::cerr << "qm-dev: " << arg.error().message << "\n";
    return 2;
  }
  auto filter = filter_of(*arg);
  if (!filter) {
    std::cerr << "qm-dev: " << filter.error() << "\n";
    return 2;
  }
  // Has to come before the cast to an unsigned number below, where -1 would turn into
  // 18446744073709551615. Zero is let through.
  if (arg->limit.count && *arg->limit.count < 0) {
    std::cerr << "qm-dev: \"limit\" must not be negative\n";
    return 2;
  }
  auto opened = open_existing_store_for_queries(args[0]);
  if (!opened) return 1;
  // The empty count must be dealt with first, since the next line dereferences it.
  if (!arg->limit.count) return stream_list(*opened, *filter, arg->accounts);
  return print_page(store::list_threads(*opened, *filter, arg->accounts, static_cast<std::uint64_t>(*arg->limit.count)));
}

int cmd_store_search(std::span<const std::string> args) {
  if (args.size() < 2) return usage_error("store search DIR TEXT [--limit N]");
  // The default is given as text so that it takes the same parsing path as a value from the
  // command line.
  const std::string limit_text = option(args, "--limit", "200");
  std::uint64_t limit = 0;
  try {
    // Throws when the text has no number at its start or the number does not fit; both exceptions
    // derive from std::exception and become the usage error.
    limit = std::stoull(limit_text);
  } catch (const std::exception&) {
    return usage_error("--limit takes a whole number");
  }
  auto opened = open_existing_store_for_queries(args[0]);
  if (!opened) return 1;
  return print_page(store::search_threads(*opened, args[1], std::nullopt, limit));
}

// The ids of every folder and every user category, by one statement.
struct SidebarIds {
  std::vector<std::string> folders;
  std::vector<std::string> categories;
};

store::StoreResult<SidebarIds> sidebar_ids(store::Store& s) {
  return s.read([&](store::Connection& c) -> store::StoreResult<SidebarIds> {
    // The constant in the first column tells the two tables apart: 0 marks a folder, 1 a user
    // category. There is no ORDER BY, so the order of the ids is not fixed; cmd_store_counts sorts
    // by label anyway.
    auto st = c.prepare("SELECT 0, id FROM folder UNION ALL SELECT 1, id FROM userCategory");
    if (!st) return std::unexpected(store::StoreError(st.error()));
    SidebarIds ids;
    for (;;) {
      // Three outcomes: an error, a row, or false once the rows are used up, which ends the loop.
      auto row = st->step();
      if (!row) return std::unexpected(store::StoreError(row.error()));
      if (!*row) break;
      auto which = store::read_int64(*st, 0);
      if (!which) return std::unexpected(std::move(which.error()));
      auto id = store::read_text(*st, 1);
      if (!id) return std::unexpected(std::move(id.error()));
      (*which == 0 ? ids.folders : ids.categories).push_back(std::move(*id));
    }
    return ids;
  });
}

// Builds a label and a filter for each sidebar entry, has all of them counted in one call, then
// walks the labels again to print one object.
int cmd_store_counts(std::span<const std::string> args) {
  if (args.empty()) return usage_error("store counts DIR");
  auto opened = open_existing_store_for_queries(args[0]);
  if (!opened) return 1;
  store::Store& s = *opened;
  auto ids = sidebar_ids(s);
  if (!ids) return store_failed(ids.error());
  // The sidebar's views and folders, the badge's inbox, the category list's categories.
  std::map<std::string, ThreadFilter> labelled;
  // The prefix keeps kinds apart, so a folder whose id is "inbox" becomes "folder:inbox" beside
  // "view:inbox". The map also sorts the output by label: categories, then folders, then views.
  for (auto view : {MailboxView::inbox, MailboxView::flagged, MailboxView::snoozed, MailboxView::drafts,
                    MailboxView::waitingOn})
    labelled.emplace("view:" + std::string(store::mailbox_view_name(view)), ThreadFilter::of_view(view));
  for (const auto& id : ids->folders) labelled.emplace("folder:" + id, ThreadFilter::folder(id));
  // These three are counted even when userCategory is empty. Should a stored id equal one of them,
  // emplace keeps the first entry and the label appears once.
  std::vector<std::string> category_ids = {"primary", "updates", "promotions"};
  category_ids.insert(category_ids.end(), ids->categories.begin(), ids->categories.end());
  for (const auto& id : category_ids) labelled.emplace("category:" + id, ThreadFilter::category(id));

  std::vector<ThreadFilter> filters;
  for (const auto& [label, f] : labelled) filters.push_back(f);
  auto counts = store::unread_counts(s, filters);
  if (!counts) return store_failed(counts.error());
  json::Writer w;
  w.begin_object();
  for (const auto& [label, f] : labelled) {
    w.key(label);
    // Counts are looked up by filter, not by position, so this relies on an entry for each filter
    // passed in.
    w.signed_integer(counts->at(f));
  }
  w.end_object();
  std::cout << w.text() << "\n";
  return 0;
}

// The 500 in this text repeats the default in ListLimit; change both together.
const Register store_list{"store list",
                          "DIR FILTER_JSON  prints one thread list page; the filter is {\"view\": NAME} or "
                          "{\"category\"|\"accountInbox\"|\"folder\"|\"search\": TEXT}, with optional "
                          "\"accounts\": [IDS] and \"limit\" (500; \"all\": the whole list, written as it is read)",
                          cmd_store_list};
// The 200 likewise repeats the default passed to option() in cmd_store_search.
const Register store_search{"store search", "DIR TEXT [--limit N]  prints the threads a search finds (200)",
                            cmd_store_search};
const Register store_counts{"store counts", "DIR  prints the sidebar's counts: views, every folder, every category",
                            cmd_store_counts};

}  // namespace
}  // namespace qm::dev
