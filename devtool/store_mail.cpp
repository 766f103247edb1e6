// qm-dev store commands for incoming mail: storing fetched headers given as JSON lines (as
// the sync would hand them over) and printing one opened conversation.
#include <filesystem>
#include <iostream>
#include <string>

#include "core/json_record.hpp"
#include "devtool/registry.hpp"
#include "store/fetched_headers.hpp"
#include "store/store.hpp"
#include "store/thread_loader.hpp"

namespace qm::dev {
namespace {

namespace json = core::json;
using store::Connection;
using store::StoreError;
using store::StoreResult;

// One line of `store ingest`: where the header was fetched and the header's fields.
struct IngestLine {
  std::string account;
  std::string folder;
  std::int64_t uid = 0;
  std::optional<std::string> messageID;
  std::optional<std::string> inReplyTo;
  std::vector<std::string> references;
  std::string subject;
  core::Contact from;
  std::vector<core::Contact> to;
  std::int64_t dateMs = 0;
  bool isSeen = false;
  bool isBulk = false;
};

}  // namespace
}  // namespace qm::dev

template <>
struct qm::core::json::Record<qm::dev::IngestLine> {
  using R = qm::dev::IngestLine;
  static constexpr std::string_view name = "IngestLine";
  static constexpr auto fields =
      std::tuple{field("account", &R::account),          field("folder", &R::folder),
                 field("uid", &R::uid),                  defaulted("messageID", &R::messageID),
                 defaulted("inReplyTo", &R::inReplyTo),  defaulted("references", &R::references),
                 defaulted("subject", &R::subject),      defaulted("from", &R::from),
                 defaulted("to", &R::to),                defaulted("dateMs", &R::dateMs),
                 defaulted("isSeen", &R::isSeen),        defaulted("isBulk", &R::isBulk)};
};

namespace qm::dev {
namespace {

StoreResult<void> run(Connection& c, std::string_view sql, std::string_view a, std::string_view b = {}) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(StoreError(st.error()));
  auto bound = st->bind(1, a);
  if (bound && sql.find("?2") != std::string_view::npos) bound = st->bind(2, b);
  if (!bound) return std::unexpected(StoreError(bound.error()));
  if (auto r = st->run(); !r) return std::unexpected(StoreError(r.error()));
  return {};
}

int cmd_store_ingest(std::span<const std::string> args) {
  if (args.empty()) return usage_error("store ingest DIR < headers.jsonl");
  auto opened = store::Store::open(args[0]);
  if (!opened) {
    std::cerr << store::update_failure_text(opened.error()) << "\n";
    return 1;
  }
  std::string line;
  int status = 0;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto in = json::read_json<IngestLine>(line);
    if (!in) {
      std::cerr << "qm-dev: " << in.error().message << "\n";
      status = 1;
      continue;
    }
    auto date = core::instant_from_ms(in->dateMs);
    if (!date) {
      std::cerr << "qm-dev: " << date.error() << "\n";
      status = 1;
      continue;
    }
    mime::MessageHeader h;
    h.message_id = in->messageID;
    h.in_reply_to = in->inReplyTo;
    h.references = in->references;
    h.subject = in->subject;
    h.from = in->from;
    h.to = in->to;
    h.date = *date;
    h.is_seen = in->isSeen;
    h.is_bulk = in->isBulk;
    auto stored = (*opened)->write([&](Connection& c) -> StoreResult<std::optional<store::InsertedMessage>> {
      if (auto r = run(c,
                       "INSERT OR IGNORE INTO account (id, name, address, colorIndex, configuration, createdAt) "
                       "VALUES (?1, ?1, ?1, 0, '{}', 0)",
                       in->account);
          !r)
        return std::unexpected(r.error());
      if (auto r = run(c,
                       "INSERT OR IGNORE INTO folder (id, accountID, name, role) VALUES (?1, ?2, ?1, 'inbox')",
                       in->folder, in->account);
          !r)
        return std::unexpected(r.error());
      return store::insert_fetched_messages(c, in->account, in->folder, in->uid, h);
    });
    if (!stored) {
      std::cerr << store::update_failure_text(stored.error()) << "\n";
      return 1;
    }
    json::Writer w;
    w.begin_object();
    w.key("new");
    w.boolean(stored->has_value());
    if (*stored) {
      w.key("id");
      w.string((*stored)->id);
      w.key("threadID");
      w.string((*stored)->threadID);
    }
    w.end_object();
    std::cout << w.text() << "\n";
  }
  return status;
}

int cmd_store_thread(std::span<const std::string> args) {
  if (args.size() < 2) return usage_error("store thread DIR ID");
  if (!std::filesystem::exists(std::filesystem::path(args[0]) / "mail.sqlite")) {
    std::cerr << "qm-dev: no mail.sqlite in " << args[0] << "\n";
    return 1;
  }
  auto opened = store::Store::open(args[0]);
  if (!opened) {
    std::cerr << store::read_failure_text(opened.error()) << "\n";
    return 1;
  }
  auto thread = (*opened)->thread_messages(args[1]);
  if (!thread) {
    std::cerr << store::read_failure_text(thread.error()) << "\n";
    return 1;
  }
  json::Writer w;
  w.begin_object();
  w.key("threadID");
  if (*thread)
    w.string((*thread)->threadID);
  else
    w.null();
  w.key("messages");
  w.begin_array();
  if (*thread)
    for (const auto& m : (*thread)->messages) {
      w.begin_object();
      w.key("id");
      w.string(m.message.id);
      w.key("subject");
      w.string(m.message.subject);
      w.key("categoryID");
      w.string(m.message.categoryID);
      w.end_object();
    }
  w.end_array();
  w.end_object();
  std::cout << w.text() << "\n";
  return 0;
}

const Register store_ingest{"store ingest",
                            "DIR < headers.jsonl  stores fetched headers ({account, folder, uid, messageID, "
                            "inReplyTo, references, subject, from, to, dateMs, isSeen, isBulk} per line) and prints "
                            "each result",
                            cmd_store_ingest};
const Register store_thread{"store thread", "DIR ID  prints the opened conversation (merged-away ids resolve)",
                            cmd_store_thread};

}  // namespace
}  // namespace qm::dev
