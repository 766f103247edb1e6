// qm-dev store accounts|rules|drafts DIR: the stored accounts, mail rules and drafts of a data
// folder, one compact JSON object per line, read with the store's own readers.
#include <iostream>

#include "core/draft.hpp"
#include "core/json_writer.hpp"
#include "devtool/registry.hpp"
#include "devtool/store_support.hpp"
#include "store/records/account.hpp"
#include "store/records/mail_rules.hpp"
#include "store/db/store.hpp"

namespace qm::dev {
namespace {

using store::Connection;
using store::StoreError;
using store::StoreResult;

// Opens DIR/mail.sqlite only when it exists: looking must not create a database.
std::shared_ptr<store::Store> open_existing(std::span<const std::string> args, std::string_view usage) {
  // Takes DIR and nothing else, so an extra argument gets the usage text. The handlers below test
  // the returned pointer for null before using it.
  if (args.size() != 1) {
    usage_error(usage);
    return nullptr;
  }
  return open_existing_store(args[0]);
}

// The keys appear in the order they are written here, each followed at once by its value. color
// and configuration are nested through their own JSON writers, and createdAt becomes RFC 3339
// text.
std::string account_json(const store::Account& a) {
  core::json::Writer w;
  w.begin_object();
  w.key("id");
  w.string(a.id);
  w.key("name");
  w.string(a.name);
  w.key("address");
  w.string(a.address);
  w.key("colorIndex");
  w.signed_integer(a.colorIndex);
  w.key("color");
  core::json::write_value(w, a.color);
  w.key("configuration");
  core::json::write_value(w, a.configuration);
  w.key("createdAt");
  w.string(core::format_rfc3339(a.createdAt));
  w.end_object();
  return w.take();
}

int cmd_accounts(std::span<const std::string> args) {
  auto store = open_existing(args, "store accounts DIR");
  if (!store) return 1;
  auto accounts = store->read([](Connection& c) { return store::read_accounts(c); });
  if (!accounts) return store_failed(accounts.error());
  for (const auto& a : *accounts) std::cout << account_json(a) << "\n";
  return 0;
}

// Compares the number of stored rows with the number of rules the reader returns, to find out how
// many it left out. Unreadable rules don't change the exit status.
int cmd_rules(std::span<const std::string> args) {
  auto store = open_existing(args, "store rules DIR");
  if (!store) return 1;
  auto rows = store->read([](Connection& c) -> StoreResult<std::int64_t> {
    auto n = c.query_int64("SELECT count(*) FROM mailRule");
    if (!n) return std::unexpected(StoreError(n.error()));
    return *n;
  });
  auto rules = store::load_mail_rules(*store);
  // Only the result that failed may be asked for its error; if both did, the count's error is the
  // one reported.
  if (!rows || !rules) return store_failed(rows ? rules.error() : rows.error());
  for (const auto& rule : *rules) std::cout << rule.serialize() << "\n";
  // Five rows and four rules print "1 unreadable rule left out". The size is cast so that the
  // subtraction stays signed: the two numbers come from separate calls, and a difference below
  // zero must not wrap round to a huge count.
  if (const auto skipped = *rows - static_cast<std::int64_t>(rules->size()); skipped > 0)
    std::cerr << skipped << " unreadable rule" << (skipped == 1 ? "" : "s") << " left out\n";
  return 0;
}

// Selects the raw payloads and parses them afterwards, outside the read, so that a draft that
// can't be parsed can be named by its id while the others are still printed.
int cmd_drafts(std::span<const std::string> args) {
  auto store = open_existing(args, "store drafts DIR");
  if (!store) return 1;
  using Row = std::pair<std::string, std::string>;
  auto rows = store->read([](Connection& c) -> StoreResult<std::vector<Row>> {
    // The id settles the order of drafts with the same updatedAt, so repeated runs list them
    // alike.
    auto st = c.prepare("SELECT id, payload FROM draft ORDER BY updatedAt, id");
    if (!st) return std::unexpected(StoreError(st.error()));
    std::vector<Row> out;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(StoreError(row.error()));
      if (!*row) return out;
      auto id = st->column_text(0);
      auto payload = st->column_text(1);
      if (!id || !payload) return std::unexpected(StoreError(id ? payload.error() : id.error()));
      out.emplace_back(std::move(*id), std::move(*payload));
    }
  });
  if (!rows) return store_failed(rows.error());
  // One bad draft makes the command fail without stopping it: of three drafts with the second
  // unreadable, two are printed, one is reported on stderr, and the status is 1.
  int status = 0;
  for (const auto& [id, payload] : *rows) {
    auto draft = core::Draft::deserialize(payload);
    if (!draft) {
      std::cerr << "draft " << id << ": " << store::read_failure_text(StoreError(draft.error())) << "\n";
      status = 1;
      continue;
    }
    // Prints the parsed draft written out again, not the stored text, so the layout is the
    // serializer's own.
    std::cout << draft->serialize() << "\n";
  }
  return status;
}

const Register store_accounts{"store accounts", "DIR  prints every stored account, oldest first", cmd_accounts};
const Register store_rules{"store rules",
                           "DIR  prints the mail rules in their order (unreadable ones counted on stderr)", cmd_rules};
const Register store_drafts{"store drafts", "DIR  prints every stored draft's payload, oldest change first",
                            cmd_drafts};

}  // namespace
}  // namespace qm::dev
