#pragma once
// The interface's rows made from the store's conversations: one thread-list row per
// conversation summary, and the messages of an opened conversation.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.hpp"
#include "records/mailbox_views.hpp"
#include "store/db/store.hpp"
#include "store/lists/thread_filters.hpp"
#include "store/mail/thread_loader.hpp"
#include "store/records/folder.hpp"

namespace qm::api {

// One ThreadRowView from one conversation summary: participants from the leading contact and
// the contacts (an address met again, ASCII letters folded, is left out), times in
// milliseconds, counts held at 4,294,967,295, the sign-in code as the interface shows it; the
// rest copied.
records::ThreadRowView thread_list_item(const store::ThreadMessages& thread);
// thread_list_item of every summary, order kept.
std::vector<records::ThreadRowView> collect_thread_list_items(std::span<const store::ThreadMessages> threads);

// Writes thread_list_item(thread) as the records' writer does, straight from the conversation:
// the same text without making the row.
void write_thread_row(core::json::Writer& w, const store::ThreadMessages& thread);

// The answer text of a thread list, in one read transaction of `store`: the conversations
// `filter` lists (every account, at most `limit` besides the pinned ones), each written as its
// row as soon as the store hands it over, keys in byte order. The same text as write_result of
// collect_thread_list_items of list_threads' page, without holding the page or its rows; a
// failing read answers its error and no text.
store::StoreResult<std::string> write_thread_list(store::Store& store, const store::ThreadFilter& filter,
                                                  std::uint64_t limit);

// One message of an opened conversation as "thread.open" answers it: only the attachments
// that are not inline; the unsubscribe address is the web one, else the mail one.
records::ThreadMessageView thread_message_view(const store::ThreadMessage& message);
// The same, taking the message's texts and lists instead of copying them.
records::ThreadMessageView thread_message_view(store::ThreadMessage&& message);

// The store's role and the interface's role have the same names in the same order.
records::FolderRole folder_role_view(store::FolderRole role);

// The name the user sees and types for a folder the server calls `server_name`: decoded from
// modified UTF-7 ("&BB8EQAQ+BDUEOgRCBEs-" is "Проекты", "&-" is "&"); a name that is none (a
// server speaking UTF-8) as it stands. The stored name stays the folder's identity.
std::string folder_display_name(std::string_view server_name);
// The name the user sees for a stored folder (sync::shown_folder_name): as its listing gave it,
// without the server's personal namespace prefix and with "/" between its levels.
std::string folder_display_name(const store::Folder& folder);

// Orders one account's folders by their shown path, a folder's subfolders right after it
// ("Reisen", "Reisen/Überfahrt 2024", "Reisen 2023"): the interface nests on that order.
void order_by_display_path(std::vector<store::Folder>& folders);

// The store view a mailbox of the interface lists.
store::ThreadFilter mailbox_filter(const records::Mailbox& mailbox);

}  // namespace qm::api
