/*
 * Turns stored conversations, messages and folders into what the interface receives. A
 * conversation's row is described once, as a set of calls that each return one field, and the JSON
 * helpers use that description either to fill a record or to write text directly, so both carry
 * the same values. Message views also share one function, which copies or moves depending on how
 * the message is passed. The rest sorts and names folders, maps their roles and picks the store
 * filter for a mailbox.
 */
#include "api/mailbox/view_rows.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "core/json_record_from.hpp"
#include "records/convert.hpp"
#include "api/view_helpers.hpp"
#include "core/signin.hpp"
#include "imap/folder_name.hpp"
#include "store/lists/thread_lists.hpp"
#include "sync/worker.hpp"

namespace qm::api {

namespace {

using core::json::FieldOf;
using core::json::ListFrom;
using core::json::RecordFrom;
using records::Person;
using records::ThreadHygieneView;
using records::ThreadRowView;

// A contact as the interface's person.
struct PersonFrom {
  // Held by reference, and both fields are views into it, so the contact must outlive whatever
  // reads through this.
  const core::Contact& contact;
  std::string_view operator()(FieldOf<&Person::name>) const { return contact.name; }
  std::string_view operator()(FieldOf<&Person::address>) const { return contact.address; }
};

struct HygieneFrom {
  const store::ThreadMessages& t;
  const std::string& operator()(FieldOf<&ThreadHygieneView::categoryId>) const { return t.categoryId; }
  const std::vector<std::string>& operator()(FieldOf<&ThreadHygieneView::userCategoryIds>) const {
    return t.userCategoryIDs;
  }
  bool operator()(FieldOf<&ThreadHygieneView::isMuted>) const { return t.isMuted; }
  std::optional<std::int64_t> operator()(FieldOf<&ThreadHygieneView::waitingSinceMs>) const {
    return instant_ms(t.waitingSince);
  }
};

// The row of a conversation, read from it field by field: the one description both the row
// record and the answer text written straight from the conversation are made from.
struct RowFrom {
  const store::ThreadMessages& t;
  const std::string& operator()(FieldOf<&ThreadRowView::id>) const { return t.threadID; }
  const std::string& operator()(FieldOf<&ThreadRowView::subject>) const { return t.subject; }
  // No list is collected: the lambda passes each participant to write as a record. It captures the
  // conversation itself, not this RowFrom, so it stays usable after the temporary is gone, as long
  // as the conversation lives.
  auto operator()(FieldOf<&ThreadRowView::participants>) const {
    // The summary carries no separate leading contact: the correspondent leads when there is one.
    return ListFrom{[&t = t](auto&& write) {
      const core::Contact* leading = t.correspondent.address.empty() ? nullptr : &t.correspondent;
      for_each_participant(leading, std::span<const core::Contact>(t.participants),
                           [&](const core::Contact& c) { write(RecordFrom{PersonFrom{c}}); });
    }};
  }
  const std::string& operator()(FieldOf<&ThreadRowView::snippet>) const { return t.snippet; }
  std::int64_t operator()(FieldOf<&ThreadRowView::dateMs>) const { return instant_ms(t.latestAt); }
  std::uint32_t operator()(FieldOf<&ThreadRowView::messageCount>) const { return count_to_u32(t.messageCount); }
  std::uint32_t operator()(FieldOf<&ThreadRowView::unreadCount>) const { return count_to_u32(t.unreadCount); }
  bool operator()(FieldOf<&ThreadRowView::isFlagged>) const { return t.isFlagged; }
  bool operator()(FieldOf<&ThreadRowView::hasAttachments>) const { return t.hasAttachments; }
  bool operator()(FieldOf<&ThreadRowView::isPinned>) const { return t.pinnedAt.has_value(); }
  std::optional<std::int64_t> operator()(FieldOf<&ThreadRowView::snoozedUntilMs>) const {
    return instant_ms(t.snoozedUntil);
  }
  const std::vector<std::string>& operator()(FieldOf<&ThreadRowView::accountIds>) const { return t.accountIds; }
  const std::string& operator()(FieldOf<&ThreadRowView::latestMessageId>) const { return t.latestMessageId; }
  std::optional<records::SignInCodeView> operator()(FieldOf<&ThreadRowView::signInCode>) const {
    // Formatted anew on each call and so returned by value, not as a reference into the
    // conversation.
    if (!t.signInCode) return std::nullopt;
    auto code = core::format_sign_in_code(*t.signInCode);
    return records::SignInCodeView{std::move(code.code), std::move(code.display), code.expiresAtMs};
  }
  bool operator()(FieldOf<&ThreadRowView::isPhishing>) const { return t.isPhishing; }
  auto operator()(FieldOf<&ThreadRowView::hygiene>) const { return RecordFrom{HygieneFrom{t}}; }
  const std::optional<std::string>& operator()(FieldOf<&ThreadRowView::summary>) const { return t.oneLine; }
};

}  // namespace

records::FolderRole folder_role_view(store::FolderRole role) {
  switch (role) {
    case store::FolderRole::inbox: return records::FolderRole::inbox;
    case store::FolderRole::sent: return records::FolderRole::sent;
    case store::FolderRole::drafts: return records::FolderRole::drafts;
    case store::FolderRole::archive: return records::FolderRole::archive;
    case store::FolderRole::trash: return records::FolderRole::trash;
    case store::FolderRole::junk: return records::FolderRole::junk;
    case store::FolderRole::other: break;
  }
  return records::FolderRole::other;
}

std::string folder_display_name(std::string_view server_name) { return imap::folder_display_name(server_name, false); }
// The sidebar and the ordering below both take the name from here, so what is sorted is what is
// shown.
std::string folder_display_name(const store::Folder& folder) { return sync::shown_folder_name(folder); }

void order_by_display_path(std::vector<store::Folder>& folders) {
  // The separator sorts before every character a name holds, so a folder's subfolders come
  // before a sibling that merely begins with its name.
  std::vector<std::pair<std::string, store::Folder>> keyed;
  keyed.reserve(folders.size());
  for (auto& f : folders) {
    // Made before the folder is moved into the pair, and just once per folder rather than at each
    // comparison.
    std::string key = folder_display_name(f);
    // With '/' left in, "Work-2" would come before "Work/Old", as '-' is 0x2D and '/' is 0x2F;
    // with 0x01 the order is "Work", "Work/Old", "Work-2". The key only sorts and is dropped
    // afterwards, so the folder's own name is untouched.
    std::replace(key.begin(), key.end(), '/', '\x01');
    keyed.emplace_back(std::move(key), std::move(f));
  }
  // Keys compare byte by byte, so capitals come before small letters: "Zoo" before "art". Folders
  // with equal names keep the order they came in.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  folders.clear();
  for (auto& [key, f] : keyed) folders.push_back(std::move(f));
}

records::ThreadRowView thread_list_item(const store::ThreadMessages& t) {
  return core::json::make_record_from<ThreadRowView>(RowFrom{t});
}

std::vector<records::ThreadRowView> collect_thread_list_items(std::span<const store::ThreadMessages> threads) {
  std::vector<records::ThreadRowView> rows;
  rows.reserve(threads.size());
  for (const auto& t : threads) rows.push_back(thread_list_item(t));
  return rows;
}

// Gives the same fields and values as thread_list_item, without building a record in between.
void write_thread_row(core::json::Writer& w, const store::ThreadMessages& t) {
  core::json::write_record_from<ThreadRowView>(w, RowFrom{t});
}

store::StoreResult<std::string> write_thread_list(store::Store& store, const store::ThreadFilter& filter,
                                                  std::uint64_t limit) {
  core::json::Writer w(core::json::Writer::KeyOrder::sorted);
  w.begin_array();
  // The callback returns true each time, so it never stops the walk itself; the filter and the
  // limit decide what is visited.
  auto walked = store::for_each_listed_thread(store, filter, std::nullopt, limit, [&](store::ThreadMessages&& t) {
    write_thread_row(w, t);
    return true;
  });
  // An error drops the text written so far, so a cut-off list is never answered.
  if (!walked) return std::unexpected(std::move(walked.error()));
  // With no conversation visited the answer is an empty array.
  w.end_array();
  return w.take();
}

namespace {

// `member` moved out of an owned message, else copied.
template <bool owned, class T>
T taken(T& member) {
  // A named member is an lvalue even inside a temporary, so the caller has to say through owned
  // whether it may be emptied.
  if constexpr (owned)
    return std::move(member);
  else
    return member;
}

// The view of one message; one handed over by value gives up its texts and lists.
template <class Entry>
records::ThreadMessageView message_view_of(Entry&& entry) {
  // An lvalue makes Entry a reference type and owned false; an rvalue makes it a plain type and
  // owned true. When owned, each text is taken once and must not be read again afterwards.
  constexpr bool owned = !std::is_lvalue_reference_v<Entry>;
  auto& m = entry.message;
  records::ThreadMessageView view;
  view.id = taken<owned>(m.id);
  view.accountId = taken<owned>(m.accountID);
  view.folderId = taken<owned>(m.folderID);
  view.folderRole = folder_role_view(entry.folderRole);
  view.subject = taken<owned>(m.subject);
  view.from = records::Person{taken<owned>(m.fromName), taken<owned>(m.fromAddress)};
  view.to.reserve(m.to.size());
  for (auto& c : m.to) view.to.push_back(records::Person{taken<owned>(c.name), taken<owned>(c.address)});
  view.cc.reserve(m.cc.size());
  for (auto& c : m.cc) view.cc.push_back(records::Person{taken<owned>(c.name), taken<owned>(c.address)});
  if (m.replyTo) view.replyTo = records::Person{taken<owned>(m.replyTo->name), taken<owned>(m.replyTo->address)};
  view.dateMs = instant_ms(m.date);
  view.isSeen = m.isSeen;
  view.isFlagged = m.isFlagged;
  view.snippet = taken<owned>(m.snippet);
  view.bodyLoaded = m.isBodyLoaded;
  for (auto& a : entry.attachments) {
    // Inline parts go into the page that handle_message_body renders and aren't listed as
    // attachments.
    if (a.isInline) continue;
    // A negative size becomes 0: cast directly, -1 would turn into 18446744073709551615. A size of
    // 2048 stays 2048.
    view.attachments.push_back(records::AttachmentView{taken<owned>(a.id), taken<owned>(a.filename),
                                                       taken<owned>(a.mimeType),
                                                       a.size < 0 ? 0 : static_cast<std::uint64_t>(a.size), false});
  }
  if (m.authentication) {
    auto& r = *m.authentication;
    view.authentication =
        records::AuthenticationView{r.spf, r.dkim, r.dmarc, taken<owned>(r.mailedBy), taken<owned>(r.signedBy)};
  }
  view.isBulk = m.isBulk;
  // The https form wins when both exist; otherwise the mailto one is taken, which may be unset as
  // well.
  if (m.unsubscribe)
    view.unsubscribeUrl =
        m.unsubscribe->https ? taken<owned>(m.unsubscribe->https) : taken<owned>(m.unsubscribe->mailto);
  view.isFromMe = entry.isFromMe;
  view.isDraft = entry.isDraft;
  return view;
}

}  // namespace

records::ThreadMessageView thread_message_view(const store::ThreadMessage& entry) { return message_view_of(entry); }
// entry has a name and so is an lvalue here; without std::move its texts would be copied.
// opened_thread uses this overload, as it has no further need of the messages.
records::ThreadMessageView thread_message_view(store::ThreadMessage&& entry) {
  return message_view_of(std::move(entry));
}

// Only folder and category use the mailbox's id; the other kinds name a fixed view. A kind that
// matches no case ends up as the inbox.
store::ThreadFilter mailbox_filter(const records::Mailbox& mailbox) {
  using K = records::Mailbox::Kind;
  using V = store::MailboxView;
  switch (mailbox.kind) {
    case K::inbox: return store::ThreadFilter::of_view(V::inbox);
    case K::flagged: return store::ThreadFilter::of_view(V::flagged);
    case K::snoozed: return store::ThreadFilter::of_view(V::snoozed);
    case K::sent: return store::ThreadFilter::of_view(V::sent);
    case K::drafts: return store::ThreadFilter::of_view(V::drafts);
    case K::archive: return store::ThreadFilter::of_view(V::archive);
    case K::junk: return store::ThreadFilter::of_view(V::junk);
    case K::trash: return store::ThreadFilter::of_view(V::trash);
    case K::folder: return store::ThreadFilter::folder(mailbox.id);
    case K::waitingOn: return store::ThreadFilter::of_view(V::waitingOn);
    case K::category: return store::ThreadFilter::category(mailbox.id);
  }
  return store::ThreadFilter::of_view(V::inbox);
}

}  // namespace qm::api
