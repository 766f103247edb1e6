#include "store/mail/message_bodies.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "core/body.hpp"
#include "core/signin.hpp"
#include "core/unicode.hpp"
#include "store/db/row_values.hpp"
#include "store/db/statement_steps.hpp"

namespace qm::store {

namespace {

using steps::fail;

// The values the message's full-text row was made from: every indexed column as stored.
struct IndexedRow {
  std::int64_t seq = 0;
  std::string subject, senderText, recipientsText;
  std::optional<std::string> bodyText;
  std::string attachmentNames, attachmentText;
};

StoreResult<std::optional<IndexedRow>> read_indexed_row(Connection& c, std::string_view id) {
  auto st = steps::cached(c,
                          "SELECT seq, subject, senderText, recipientsText, bodyText, attachmentNames, attachmentText "
                          "FROM message WHERE id = ?",
                          id);
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::nullopt;
  IndexedRow r;
  auto seq = read_int64(*st, 0);
  if (!seq) return std::unexpected(seq.error());
  r.seq = *seq;
  for (auto [column, into] : {std::pair{1, &r.subject}, std::pair{2, &r.senderText}, std::pair{3, &r.recipientsText},
                              std::pair{5, &r.attachmentNames}, std::pair{6, &r.attachmentText}}) {
    auto text = read_text(*st, column);
    if (!text) return std::unexpected(text.error());
    *into = std::move(*text);
  }
  auto body = read_optional_text(*st, 4);
  if (!body) return std::unexpected(body.error());
  r.bodyText = std::move(*body);
  return r;
}

// Replaces the message's full-text row when the body text or the attachment names changed
// (the update trigger leaves both to the body save; see the schema step of version 4). Both
// are single-row statements without triggers, which SQLite runs without a statement
// savepoint; the message row's update does fire a trigger (the detection backlog's), so a
// batch writes its full-text rows only after all its message rows
// (save_derived_message_bodies), and FTS5 writes their terms out together.
StoreResult<void> add_index_row(Connection& c, const IndexedRow& row, const std::optional<std::string>& body_text,
                                const std::string& attachment_names) {
  return steps::run_cached(c,
                           "INSERT INTO messageSearch(rowid, subject, senderText, recipientsText, bodyText, "
                           "attachmentNames, attachmentText) VALUES (?, ?, ?, ?, ?, ?, ?)",
                           row.seq, row.subject, row.senderText, row.recipientsText, body_text, attachment_names,
                           row.attachmentText);
}

StoreResult<void> reindex(Connection& c, const IndexedRow& old, const std::string& body_text,
                          const std::string& attachment_names) {
  if (old.bodyText == body_text && old.attachmentNames == attachment_names) return {};
  if (auto r = steps::run_cached(c,
                                 "INSERT INTO messageSearch(messageSearch, rowid, subject, senderText, recipientsText, "
                                 "bodyText, attachmentNames, attachmentText) VALUES ('delete', ?, ?, ?, ?, ?, ?, ?)",
                                 old.seq, old.subject, old.senderText, old.recipientsText, old.bodyText,
                                 old.attachmentNames, old.attachmentText);
      !r)
    return r;
  return add_index_row(c, old, body_text, attachment_names);
}

struct Heading {
  std::string subject;
  std::int64_t date_ms = 0;
};

StoreResult<std::optional<Heading>> read_heading(Connection& c, std::string_view id) {
  auto st = steps::cached(c, "SELECT subject, date FROM message WHERE id = ?", id);
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::nullopt;
  auto subject = read_text(*st, 0);
  if (!subject) return std::unexpected(subject.error());
  auto date = read_int64(*st, 1);
  if (!date) return std::unexpected(date.error());
  return Heading{std::move(*subject), *date};
}

StoreResult<DerivedBody> derive(const Heading& heading, const mime::ParsedBody& body) {
  auto fields = core::derive_body_fields(heading.subject, heading.date_ms, body.text, body.html);
  if (!fields) return std::unexpected(StoreError::invalid(fields.error()));
  DerivedBody d{std::move(*fields), core::is_body_incomplete(body.text, body.html, body.text_expected), {}, {}, false};
  // Lower-casing the whole HTML is a large part of deriving a body; it is done only for a
  // body with an attachment that can be an inline picture at all.
  const bool may_show = std::any_of(body.attachments.begin(), body.attachments.end(), [](const auto& a) {
    return a.is_inline && a.content_id && !a.content_id->empty() && a.data;
  });
  const std::optional<std::string> lower_html =
      body.html && may_show ? std::optional<std::string>(core::to_lower(*body.html)) : std::nullopt;
  for (const auto& a : body.attachments) {
    d.shown.push_back(is_shown_inline(a, lower_html));
    if (d.shown.back()) continue;
    if (d.has_attachments) d.names += '\n';
    d.names += a.filename;
    d.has_attachments = true;
  }
  return d;
}

// A row listed from the fetch's body structure before the body came: its id and where a copy
// of it was saved, by its section.
struct ListedRow {
  std::string id;
  std::optional<std::string> local_path;
  bool taken = false;
};
using ListedRows = std::map<std::string, ListedRow, std::less<>>;

StoreResult<ListedRows> read_listed_rows(Connection& c, std::string_view id) {
  auto st = c.prepare_cached(
      "SELECT id, section, localPath FROM attachment WHERE messageRowID = ? AND section IS NOT NULL AND "
      "instr(id, '@listed') > 0");
  if (!st) return fail(std::move(st.error()));
  if (auto b = st->bind(1, id); !b) return fail(std::move(b.error()));
  ListedRows rows;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    auto row_id = st->column_text(0);
    auto section = st->column_text(1);
    if (!row_id) return fail(std::move(row_id.error()));
    if (!section) return fail(std::move(section.error()));
    std::optional<std::string> path;
    if (st->column_type(2) == SQLITE_TEXT) {
      auto p = st->column_text(2);
      if (!p) return fail(std::move(p.error()));
      path = std::move(*p);
    }
    rows.try_emplace(std::move(*section), ListedRow{std::move(*row_id), std::move(path)});
  }
  return rows;
}

// The message's attachment rows, each with its bytes only when it is a picture the HTML shows.
// A part the message's listing already named (same section) keeps that row's id and saved copy:
// a listing read a moment before the body arrived still names the same file, and "Show in
// folder" still finds what was saved from it.
StoreResult<void> write_attachments(Connection& c, std::string_view id, const mime::ParsedBody& body,
                                    const DerivedBody& d, ListedRows* listed = nullptr) {
  for (std::size_t i = 0; i < body.attachments.size(); ++i) {
    const auto& a = body.attachments[i];
    std::string row_id = std::string(id) + "@" + std::to_string(i);
    std::optional<std::string> local_path;
    if (listed && !d.shown[i] && !a.section.empty()) {
      if (auto it = listed->find(a.section); it != listed->end() && !it->second.taken) {
        it->second.taken = true;
        row_id = it->second.id;
        local_path = it->second.local_path;
      }
    }
    auto st = c.prepare_cached(
        "INSERT INTO attachment (id, messageRowID, filename, mimeType, size, contentID, isInline, data, section) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st) return fail(std::move(st.error()));
    const auto size = static_cast<std::int64_t>(
        std::min<std::uint64_t>(a.size, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    auto bound = st->bind_all(row_id, id, a.filename, a.mime_type, size, a.content_id, d.shown[i] ? 1 : 0);
    if (bound) {
      bound = d.shown[i] ? st->bind_blob(8, std::as_bytes(std::span(a.data->data(), a.data->size())))
                         : st->bind(8, std::nullopt);
    }
    if (bound) bound = st->bind(9, a.section);
    if (!bound) return fail(std::move(bound.error()));
    if (auto r = st->run(); !r) return fail(std::move(r.error()));
    if (local_path) {
      if (auto r = steps::run_cached(c, "UPDATE attachment SET localPath = ? WHERE id = ?", *local_path, row_id); !r)
        return r;
    }
  }
  return {};
}

// The message's own row and its attachment rows, without the full-text row; the values the
// full-text row was made from before, or nothing when the message is gone.
StoreResult<std::optional<IndexedRow>> write_row(Connection& c, std::string_view id, const mime::ParsedBody& body,
                                                 const DerivedBody& d) {
  auto indexed = read_indexed_row(c, id);
  if (!indexed) return std::unexpected(indexed.error());
  if (!*indexed) return std::nullopt;
  auto listed = read_listed_rows(c, id);
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (auto r = steps::run_cached(c, "DELETE FROM attachment WHERE messageRowID = ?", id); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = write_attachments(c, id, body, d, &*listed); !r) return std::unexpected(std::move(r.error()));
  if (auto r = steps::run_cached(c,
                                 "UPDATE message SET bodyText = ?, bodyHTML = ?, isBodyLoaded = 1, bodyIncomplete = ?, "
                                 "snippet = ?, hasAttachments = ?, attachmentNames = ?, signInCode = ?, magicLink = ?, "
                                 "calendarICS = ? WHERE id = ?",
                                 d.fields.bodyText, body.html, d.incomplete ? 1 : 0, d.fields.snippet,
                                 d.has_attachments ? 1 : 0, d.names, d.fields.signInCode, d.fields.magicLink,
                                 body.calendar, id);
      !r)
    return std::unexpected(std::move(r.error()));
  return indexed;
}

StoreResult<void> write_body(Connection& c, std::string_view id, const mime::ParsedBody& body, const DerivedBody& d) {
  auto old = write_row(c, id, body, d);
  if (!old) return std::unexpected(std::move(old.error()));
  if (!*old) return {};
  return reindex(c, **old, d.fields.bodyText, d.names);
}

}  // namespace

bool is_shown_inline(const mime::FetchedAttachment& a, const std::optional<std::string>& lower_html) {
  if (!a.is_inline || !a.content_id || a.content_id->empty() || !a.data || !lower_html) return false;
  return lower_html->find("cid:" + core::to_lower(*a.content_id)) != std::string::npos;
}

StoreResult<DerivedBody> derive_message_body(std::string_view subject, core::Instant date,
                                             const mime::ParsedBody& body) {
  return derive(Heading{std::string(subject), date.to_ms()}, body);
}

StoreResult<std::optional<DerivedBody>> derive_message_body(Store& store, std::string_view id,
                                                            const mime::ParsedBody& body) {
  auto heading = store.read([&](Connection& c) { return read_heading(c, id); });
  if (!heading) return std::unexpected(heading.error());
  if (!*heading) return std::nullopt;
  return derive(**heading, body);
}

StoreResult<void> refuse_other_body(const mime::ParsedBody& body, const DerivedBody& derived) {
  if (derived.shown.size() != body.attachments.size())
    return std::unexpected(StoreError::invalid("the derived body belongs to another body"));
  return {};
}

StoreResult<void> save_derived_message_body(Connection& c, std::string_view id, const mime::ParsedBody& body,
                                            const DerivedBody& derived) {
  if (auto same = refuse_other_body(body, derived); !same) return same;
  return write_body(c, id, body, derived);
}

struct BodyBatch::Pending {
  IndexedRow old;
  std::optional<std::string> body_text;
  std::string names;
  bool has_row = true;  // whether the message has a full-text row to replace
};

BodyBatch::BodyBatch() = default;
BodyBatch::~BodyBatch() = default;
BodyBatch::BodyBatch(BodyBatch&&) noexcept = default;
BodyBatch& BodyBatch::operator=(BodyBatch&&) noexcept = default;

// Every message row first, every full-text row after them (finish). A row write whose
// statement fires a trigger runs inside a statement savepoint, and at each savepoint FTS5
// writes out the terms it has gathered: interleaved, every body would become an index
// segment of its own. The old values are read before each row is rewritten and replayed in
// the same order, so a message saved twice in one batch ends with its last body's terms.
StoreResult<void> BodyBatch::add(Connection& c, std::string_view message_id, const mime::ParsedBody& body,
                                 DerivedBody derived) {
  if (auto same = refuse_other_body(body, derived); !same) return same;
  auto old = write_row(c, message_id, body, derived);
  if (!old) return std::unexpected(std::move(old.error()));
  if (*old) pending_.push_back({std::move(**old), std::move(derived.fields.bodyText), std::move(derived.names), true});
  return {};
}

StoreResult<void> BodyBatch::add_first_row(Connection& c, std::string_view message_id, const mime::ParsedBody& body,
                                           DerivedBody derived) {
  const std::size_t before = pending_.size();
  if (auto r = add(c, message_id, body, std::move(derived)); !r) return r;
  if (pending_.size() > before) pending_.back().has_row = false;
  return {};
}

StoreResult<void> BodyBatch::add_inserted(Connection& c, std::string_view message_id, std::int64_t seq,
                                          std::string subject, std::string sender_text, std::string recipients_text,
                                          const mime::ParsedBody& body, const DerivedBody& derived) {
  if (auto same = refuse_other_body(body, derived); !same) return same;
  if (auto r = write_attachments(c, message_id, body, derived); !r) return r;
  // A new row: no attachment text yet, no full-text row to replace.
  IndexedRow row{seq, std::move(subject), std::move(sender_text), std::move(recipients_text), std::nullopt, {}, {}};
  pending_.push_back({std::move(row), derived.fields.bodyText, derived.names, false});
  return {};
}

StoreResult<void> BodyBatch::index_header_only(Connection& c, std::string_view message_id) {
  auto row = read_indexed_row(c, message_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return {};
  auto body_text = (*row)->bodyText;
  auto names = (*row)->attachmentNames;
  pending_.push_back({std::move(**row), std::move(body_text), std::move(names), false});
  return {};
}

StoreResult<void> BodyBatch::finish(Connection& c) {
  auto pending = std::move(pending_);
  pending_.clear();
  for (const auto& p : pending) {
    auto r = p.has_row ? reindex(c, p.old, *p.body_text, p.names) : add_index_row(c, p.old, p.body_text, p.names);
    if (!r) return r;
  }
  return {};
}

StoreResult<void> save_derived_message_bodies(Connection& c, std::span<const BodyToSave> bodies) {
  for (const auto& b : bodies)
    if (auto same = refuse_other_body(*b.body, *b.derived); !same) return same;
  BodyBatch batch;
  for (const auto& b : bodies)
    if (auto r = batch.add(c, b.message_id, *b.body, *b.derived); !r) return r;
  return batch.finish(c);
}

// The derivation runs between the two transactions, so the writer's lock is not held while
// a large body is converted.
StoreResult<void> save_message_body(Store& store, std::string_view id, const mime::ParsedBody& body) {
  auto derived = derive_message_body(store, id, body);
  if (!derived) return std::unexpected(derived.error());
  if (!*derived) return {};
  return store.write([&](Connection& c) { return write_body(c, id, body, **derived); });
}

StoreResult<void> save_message_body(Connection& c, std::string_view id, const mime::ParsedBody& body) {
  auto heading = read_heading(c, id);
  if (!heading) return std::unexpected(heading.error());
  if (!*heading) return {};
  auto derived = derive(**heading, body);
  if (!derived) return std::unexpected(derived.error());
  return write_body(c, id, body, *derived);
}

StoreResult<std::optional<Message>> message(Store& store, std::string_view id) {
  return store.read([&](Connection& c) -> StoreResult<std::optional<Message>> {
    static const std::string sql = "SELECT " + message_select_columns(true) + " FROM message WHERE id = ?";
    auto st = steps::cached(c, sql, id);
    if (!st) return std::unexpected(std::move(st.error()));
    auto rows = collect_message_rows(*st);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::nullopt;
    return std::move(rows->front());
  });
}

StoreResult<std::vector<Message>> messages_without_body(Connection& c, std::string_view account_id,
                                                        std::span<const FolderRole> roles,
                                                        std::optional<core::Instant> earliest, std::uint32_t limit) {
  std::string sql = "SELECT " + message_select_columns(false) +
                    " FROM message JOIN folder ON folder.id = message.folderID WHERE message.accountID = ? AND "
                    "message.isBodyLoaded = 0 AND folder.role IN (";
  sql += steps::placeholders(roles.size());
  sql += ") AND message.date >= ? ORDER BY message.date DESC LIMIT ?";
  auto st = c.prepare_cached(sql);
  if (!st) return fail(std::move(st.error()));
  int index = 1;
  auto bound = st->bind(index++, account_id);
  for (auto role : roles)
    if (bound) bound = st->bind(index++, folder_role_name(role));
  if (bound)
    bound = earliest ? st->bind(index++, *earliest)
                     : st->bind_int64(index++, std::numeric_limits<std::int64_t>::min());
  if (bound) bound = st->bind(index, limit);
  if (!bound) return fail(std::move(bound.error()));
  return collect_message_rows(*st);
}

}  // namespace qm::store
