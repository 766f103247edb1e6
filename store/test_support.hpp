#pragma once
// Helpers for the store's tests: a temporary data folder and small row inserts. Test code
// only; nothing in the library includes this.

#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/json_record.hpp"
#include "mime/header.hpp"
#include "mime/parts.hpp"
#include "store/message.hpp"
#include "store/store.hpp"

namespace qm::store::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-store-test-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A store on a database file in a temporary folder of its own, removed with it. `store` is
// null when the file could not be opened (the test checks). Store::open_in_memory gives the
// same without a file.
class TempStore {
 public:
  TempStore() {
    auto opened = Store::open(folder_.path());
    if (opened) store_ = *opened;
  }
  const std::shared_ptr<Store>& store() const { return store_; }
  Store* operator->() const { return store_.get(); }
  const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  TempFolder folder_;  // declared first: removed after the store is closed
  std::shared_ptr<Store> store_;
};

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs one statement of constant SQL with its values bound in order.
template <class... Args>
StoreResult<void> run_sql(Connection& c, std::string_view sql, const Args&... args) {
  auto statement = c.prepare(sql);
  if (!statement) return std::unexpected(StoreError(statement.error()));
  if (auto bound = statement->bind_all(args...); !bound) return std::unexpected(StoreError(bound.error()));
  if (auto ran = statement->run(); !ran) return std::unexpected(StoreError(ran.error()));
  return {};
}

inline StoreResult<std::int64_t> count_rows(Connection& c, std::string_view sql) {
  auto n = c.query_int64(sql);
  if (!n) return std::unexpected(StoreError(n.error()));
  return *n;
}

inline StoreResult<void> insert_account(Connection& c, std::string_view id) {
  return run_sql(c,
                 "INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) "
                 "VALUES (?, 'Name', 'me@example.com', 0, '{}', 0)",
                 id);
}

inline StoreResult<void> insert_folder(Connection& c, std::string_view id, std::string_view account,
                                       std::string_view role) {
  return run_sql(c, "INSERT INTO folder (id, accountID, name, role) VALUES (?, ?, ?, ?)", id, account, id, role);
}

struct MessageRow {
  std::string id;
  std::string account = "A1";
  std::string folder = "A1/INBOX";
  std::int64_t uid = 1;
  std::string thread = "T1";
  std::string subject = "Subject";
  std::string body = "Body";
};

inline StoreResult<void> insert_message(Connection& c, const MessageRow& m) {
  return run_sql(c,
                 "INSERT INTO message (id, accountID, folderID, uid, threadID, subject, fromName, fromAddress, \"to\", "
                 "cc, date, isSeen, isFlagged, isAnswered, hasAttachments, bodyText, categoryID, senderText, "
                 "recipientsText) VALUES (?, ?, ?, ?, ?, ?, 'Ann', 'ann@example.com', '[]', '[]', 0, 0, 0, 0, 0, ?, "
                 "'primary', 'Ann ann@example.com', '')",
                 m.id, m.account, m.folder, m.uid, m.thread, m.subject, m.body);
}

// An optional field kept as JSON text.
template <class M>
inline constexpr bool is_optional_json = false;
template <class T>
inline constexpr bool is_optional_json<std::optional<T>> =
    core::json::RecordType<T> || std::is_same_v<T, std::vector<std::string>>;

// Binds one field of a Message as its column stores it.
template <class M>
SqlResult<void> bind_message_field(Statement& st, int index, const M& value) {
  namespace json = core::json;
  if constexpr (std::is_same_v<M, std::optional<json::Value>>) {
    if (!value) return st.bind(index, std::nullopt);
    json::Writer w;
    json::write_tree(w, *value);
    return st.bind(index, w.text());
  } else if constexpr (std::is_same_v<M, std::vector<core::Contact>>) {
    return st.bind(index, json::write_json(value));
  } else if constexpr (is_optional_json<M>) {
    return value ? st.bind(index, json::write_json(*value)) : st.bind(index, std::nullopt);
  } else {
    return st.bind(index, value);
  }
}

// Inserts `m` with every one of its 64 columns (the JSON columns as their compact text); a
// `seq` of 0 lets the database number the row.
inline StoreResult<void> insert_message_record(Connection& c, const Message& m) {
  static const std::string sql = [] {
    std::string names;
    std::string marks;
    for (std::string_view name : message_column_names()) {
      names += (names.empty() ? "\"" : ", \"") + std::string(name) + "\"";
      marks += marks.empty() ? "?" : ", ?";
    }
    return "INSERT INTO message (" + names + ") VALUES (" + marks + ")";
  }();
  auto st = c.prepare_cached(sql);
  if (!st) return std::unexpected(StoreError(st.error()));
  SqlResult<void> bound;
  for_each_message_field([&](const auto& field, std::size_t i) {
    const int index = static_cast<int>(i) + 1;
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, MessageField<std::int64_t>>)
      if (field.member == &Message::seq && m.seq == 0) return (bound = st->bind(index, std::nullopt)).has_value();
    bound = bind_message_field(*st, index, m.*(field.member));
    return bound.has_value();
  });
  if (!bound) return std::unexpected(StoreError(bound.error()));
  if (auto ran = st->run(); !ran) return std::unexpected(StoreError(ran.error()));
  return {};
}

// A message of account A1 in folder A1/INBOX with the given id, thread and date, UID from
// the id's digits; every other field empty or false.
inline Message sample_message(std::string_view id, std::string_view thread, std::int64_t date_ms,
                              std::string_view folder = "A1/INBOX", std::int64_t uid = 0) {
  Message m;
  m.id = id;
  m.accountID = "A1";
  m.folderID = folder;
  m.uid = uid;
  m.threadID = thread;
  m.subject = "Subject " + std::string(id);
  m.fromName = "Ann";
  m.fromAddress = "ann@example.com";
  m.date = *core::instant_from_ms(date_ms);
  m.categoryID = "primary";
  return m;
}

// A fetched header as the sync hands it over, built up field by field.
class HeaderBuilder {
 public:
  explicit HeaderBuilder(std::string_view message_id = {}) {
    if (!message_id.empty()) h_.message_id = std::string(message_id);
    h_.from = core::Contact{"Ann", "ann@example.com"};
    h_.subject = "Subject";
    h_.date = *core::instant_from_ms(1'700'000'000'000);
  }
  HeaderBuilder& reply_to(std::string_view parent) {
    h_.in_reply_to = std::string(parent);
    h_.references.push_back(std::string(parent));
    return *this;
  }
  HeaderBuilder& references(std::vector<std::string> ids) {
    h_.references = std::move(ids);
    return *this;
  }
  HeaderBuilder& subject(std::string_view text) {
    h_.subject = text;
    return *this;
  }
  HeaderBuilder& from(std::string_view name, std::string_view address) {
    h_.from = core::Contact{std::string(name), std::string(address)};
    return *this;
  }
  HeaderBuilder& date_ms(std::int64_t ms) {
    h_.date = *core::instant_from_ms(ms);
    return *this;
  }
  HeaderBuilder& flags(bool seen, bool flagged, bool answered) {
    h_.is_seen = seen;
    h_.is_flagged = flagged;
    h_.is_answered = answered;
    return *this;
  }
  HeaderBuilder& bulk(bool value = true) {
    h_.is_bulk = value;
    return *this;
  }
  HeaderBuilder& to(std::vector<core::Contact> contacts) {
    h_.to = std::move(contacts);
    return *this;
  }
  HeaderBuilder& cc(std::vector<core::Contact> contacts) {
    h_.cc = std::move(contacts);
    return *this;
  }
  // List-Id, and a List-Unsubscribe with a web address (one-click) and a mail address.
  HeaderBuilder& list(std::string_view list_id) {
    h_.list_id = std::string(list_id);
    h_.unsubscribe = core::UnsubscribeInfo{"https://lists.example/u", "mailto:u@lists.example", true};
    return *this;
  }
  HeaderBuilder& attachments(std::vector<std::string> names) {
    h_.has_attachments = !names.empty();
    h_.attachment_names = std::move(names);
    return *this;
  }
  HeaderBuilder& auto_reply(bool value = true) {
    h_.is_auto_reply = value;
    return *this;
  }
  mime::MessageHeader& header() { return h_; }
  operator const mime::MessageHeader&() const { return h_; }

 private:
  mime::MessageHeader h_;
};

// A downloaded body as the store's body save takes it, built up part by part.
class BodyBuilder {
 public:
  BodyBuilder& text(std::string_view plain) {
    b_.text = std::string(plain);
    b_.text_expected = true;
    return *this;
  }
  BodyBuilder& html(std::string_view markup) {
    b_.html = std::string(markup);
    return *this;
  }
  // The message announced a text part that did not arrive: the body is marked incomplete.
  BodyBuilder& text_missing() {
    b_.text.reset();
    b_.text_expected = true;
    return *this;
  }
  BodyBuilder& calendar(std::string_view ics) {
    b_.calendar = std::string(ics);
    return *this;
  }
  // An attachment known by name and size, not downloaded.
  BodyBuilder& attachment(std::string_view filename, std::string_view mime_type = "application/pdf",
                          std::uint64_t size = 1000) {
    mime::FetchedAttachment a;
    a.filename = filename;
    a.mime_type = mime_type;
    a.size = size;
    a.section = std::to_string(b_.attachments.size() + 2);
    b_.attachments.push_back(std::move(a));
    return *this;
  }
  // A downloaded inline picture; it keeps its bytes when the HTML shows "cid:" + content_id.
  BodyBuilder& inline_picture(std::string_view filename, std::string_view content_id, std::string_view bytes) {
    mime::FetchedAttachment a;
    a.filename = filename;
    a.mime_type = "image/png";
    a.content_id = std::string(content_id);
    a.data = std::string(bytes);
    a.size = bytes.size();
    a.is_inline = true;
    a.section = std::to_string(b_.attachments.size() + 2);
    b_.attachments.push_back(std::move(a));
    return *this;
  }
  mime::ParsedBody& body() { return b_; }
  operator const mime::ParsedBody&() const { return b_; }

 private:
  mime::ParsedBody b_;
};

// A wall clock a test sets and moves; drive(store) makes the store read its `now` from it.
// Copies share one time, and a store driven by it keeps that time alive.
class TestClock {
 public:
  explicit TestClock(std::int64_t ms = 1'700'000'000'000) : ms_(std::make_shared<std::atomic<std::int64_t>>(ms)) {}
  core::Instant now() const { return *core::instant_from_ms(ms_->load()); }
  std::int64_t ms() const { return ms_->load(); }
  void set_ms(std::int64_t ms) { ms_->store(ms); }
  void advance_seconds(std::int64_t seconds) { ms_->fetch_add(seconds * 1000); }
  void advance_days(std::int64_t days) { advance_seconds(days * 86'400); }
  void drive(Store& store) const {
    store.set_wall_clock([ms = ms_] { return *core::instant_from_ms(ms->load()); });
  }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> ms_;
};

}  // namespace qm::store::testing
