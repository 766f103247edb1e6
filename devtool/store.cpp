// qm-dev store and json commands: open a mail database and say what is in it; read a
// stored JSON record strictly and print it back compactly, or the reader's error.
#include "store/records/salvage.hpp"
#include "store/db/store.hpp"

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>

#include "core/address.hpp"
#include "core/detected_item.hpp"
#include "core/draft.hpp"
#include "core/json_record.hpp"
#include "core/mail_rule.hpp"
#include "core/message_records.hpp"
#include "devtool/registry.hpp"
#include "store/records/account.hpp"
#include "store/records/identity.hpp"
#include "store/db/mail_template.hpp"

namespace qm::dev {
namespace {

using store::Connection;
using store::StoreError;
using store::StoreResult;

// Filled by summarize and printed by cmd_store_open, list by list. Every list holds names except
// that templates may also hold "(unreadable: ...)" entries.
struct Summary {
  std::int64_t version = 0;
  std::vector<std::string> tables;
  std::vector<std::string> full_text;
  std::vector<std::string> indexes;
  std::vector<std::string> triggers;
  std::vector<std::string> templates;
};

// Runs a query and gathers its first column as text, in row order. A failure at any step returns
// the error alone and drops the rows gathered so far.
StoreResult<std::vector<std::string>> column_list(Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(StoreError(st.error()));
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(StoreError(row.error()));
    // step() answers on two levels: an error in the outer result, and false inside it once the
    // rows run out. A query without rows therefore gives an empty list, not an error.
    if (!*row) return out;
    auto text = st->column_text(0);
    if (!text) return std::unexpected(StoreError(text.error()));
    out.push_back(std::move(*text));
  }
}

// Runs every query on the one connection it is handed. A query that fails fails the whole summary,
// while a template payload that can't be read only changes its own entry.
StoreResult<Summary> summarize(Connection& c) {
  Summary s;
  auto version = c.query_int64("PRAGMA user_version");
  if (!version) return std::unexpected(StoreError(version.error()));
  s.version = *version;
  // Tables of the schema itself: not SQLite's own, not the full-text index's shadow tables.
  auto tables =
      column_list(c,
                  "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"
                  " AND name NOT LIKE 'messageSearch\\_%' ESCAPE '\\' AND sql NOT LIKE 'CREATE VIRTUAL%'"
                  " ORDER BY rowid");
  // The CREATE VIRTUAL test that keeps a table out of the list above puts it in this one. A
  // virtual table messageSearch is listed here, and its shadow table messageSearch_data in neither
  // list.
  auto full_text = column_list(c, "SELECT name FROM sqlite_schema WHERE sql LIKE 'CREATE VIRTUAL%' ORDER BY rowid");
  // SQLite stores no SQL text for the indexes it makes itself for PRIMARY KEY and UNIQUE
  // constraints, so the NULL test leaves only those made by CREATE INDEX.
  auto indexes =
      column_list(c, "SELECT name FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL ORDER BY rowid");
  auto triggers = column_list(c, "SELECT name FROM sqlite_schema WHERE type = 'trigger' ORDER BY rowid");
  auto payloads = column_list(c, "SELECT payload FROM mailTemplate ORDER BY rowid");
  // All the results are checked here, before any is dereferenced below; if several failed, the
  // first in this order is reported.
  for (auto* list : {&tables, &full_text, &indexes, &triggers, &payloads})
    if (!*list) return std::unexpected(list->error());
  s.tables = std::move(*tables);
  s.full_text = std::move(*full_text);
  s.indexes = std::move(*indexes);
  s.triggers = std::move(*triggers);
  for (const auto& payload : *payloads) {
    // An unreadable payload still takes a place in the list, so the printed count equals the
    // number of rows in mailTemplate.
    auto t = store::MailTemplate::deserialize(payload);
    s.templates.push_back(t ? t->name : "(unreadable: " + t.error().text() + ")");
  }
  return s;
}

// Each item is preceded by its line break, so an empty list prints just "tables (0):" and two
// items print the label line followed by two indented lines.
void print_list(std::string_view label, const std::vector<std::string>& items) {
  std::cout << label << " (" << items.size() << "):";
  for (const auto& item : items) std::cout << "\n  " << item;
  std::cout << "\n";
}

int cmd_store_open(std::span<const std::string> args) {
  if (args.size() != 1) return usage_error("store open DIR");
  const std::filesystem::path folder = args[0];
  // Has to be asked before the store is opened: opening creates a missing file, and afterwards
  // "created" could no longer be told from "opened".
  const bool existed = std::filesystem::exists(folder / "mail.sqlite");
  // As start-up does: a file SQLite can't read is set aside and a fresh one takes its place.
  auto opened = store::open_or_salvage(folder);
  if (!opened) {
    std::cerr << store::read_failure_text(opened.error()) << "\n";
    return 1;
  }
  // The summary is complete before anything goes to standard output, so a failed query leaves only
  // the message on stderr and status 1.
  auto summary = (*opened)->read([](Connection& c) { return summarize(c); });
  if (!summary) {
    std::cerr << store::read_failure_text(summary.error()) << "\n";
    return 1;
  }
  std::cout << (existed ? "opened " : "created ") << (*opened)->path()->string() << "\n";
  std::cout << "version: " << summary->version << "\n";
  print_list("tables", summary->tables);
  print_list("full-text tables", summary->full_text);
  print_list("indexes", summary->indexes);
  print_list("triggers", summary->triggers);
  print_list("templates", summary->templates);
  return 0;
}

// One instantiation per record type, all with the same signature, which lets cmd_json_check keep
// them as plain function pointers in one map.
template <class T>
int check_record(const std::string& text) {
  auto record = core::json::read_json<T>(text);
  if (!record) {
    std::cerr << record.error().message << "\n";
    return 1;
  }
  std::cout << core::json::write_json(*record) << "\n";
  return 0;
}

// The map's keys are the exact, case-sensitive words accepted on the command line: "Draft" is
// found, "draft" is not. A new record type needs an entry here and its name in both the error text
// below and the usage text of json_check.
int cmd_json_check(std::span<const std::string> args) {
  static const std::map<std::string, int (*)(const std::string&), std::less<>> records{
      {"Identity", check_record<store::Identity>},
      {"MailTemplate", check_record<store::MailTemplate>},
      {"AuthenticationResult", check_record<core::AuthenticationResult>},
      {"UnsubscribeInfo", check_record<core::UnsubscribeInfo>},
      {"Contact", check_record<core::Contact>},
      {"ContactList", check_record<std::vector<core::Contact>>},
      {"AccountConfiguration", check_record<store::AccountConfiguration>},
      {"MailRule", check_record<core::MailRule>},
      {"DetectedItem", check_record<core::DetectedItem>},
      {"Draft", check_record<core::Draft>},
  };
  // Both the argument count and the record name are checked before standard input is read, so a
  // mistyped name fails at once instead of waiting for input.
  if (args.size() != 1) return usage_error("json check RECORD < file");
  auto found = records.find(args[0]);
  if (found == records.end())
    return usage_error(
        "unknown record; one of Identity, MailTemplate, AuthenticationResult, UnsubscribeInfo, "
        "Contact, ContactList, AccountConfiguration, MailRule, DetectedItem, Draft");
  return found->second(read_stdin());
}

// Constructing this object adds the command to the table during static initialisation. The handler
// gets only what follows "store open", so its args[0] is DIR.
const Register store_open{
    "store open", "DIR  creates or opens (salvaging an unreadable) DIR/mail.sqlite and prints its version, tables and templates", cmd_store_open};
const Register json_check{"json check",
                          "RECORD < file  reads a stored record strictly (Identity, MailTemplate, "
                          "AuthenticationResult, UnsubscribeInfo, Contact, ContactList, AccountConfiguration, "
                          "MailRule, DetectedItem, Draft) and prints it back compactly",
                          cmd_json_check};

}  // namespace
}  // namespace qm::dev
