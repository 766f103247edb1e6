/*
 * Turns stored mail into the records assistants read, and filters by a verdict map that the caller
 * has already computed. Conversations pass through one shared walk, which checks the verdict,
 * loads the thread afresh from the store, checks again, and hands it to a callback that decides
 * whether to go on. Deadlines are filtered by the same verdict test but need no load. The
 * recipient check stands apart and uses only the store and a set of known addresses. Nothing is
 * kept between calls.
 */
#include "api/assistants/conversions.hpp"

#include <algorithm>

#include "api/intel_helpers.hpp"
#include "core/strings.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "store/accounts/contacts.hpp"
#include "store/mail/thread_view.hpp"

namespace qm::api::assistants {

namespace {

std::string readable_text(const store::Message& m) {
  if (m.bodyText && !core::trim(*m.bodyText).empty()) {
    // Paragraphs split at blank lines and joined again with one blank line.
    const auto paragraphs = core::split_paragraphs(*m.bodyText);
    std::string out;
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
      // The separator goes before each paragraph but the first, so the text neither starts nor
      // ends with a blank line: two paragraphs "a" and "b" give "a\n\nb".
      if (i) out += "\n\n";
      out += paragraphs[i];
    }
    return out;
  }
  if (!m.bodyHTML) return m.snippet;
  if (!core::trim(*m.bodyHTML).empty()) return core::html_to_text(*m.bodyHTML);
  return m.snippet;
}

// A thread with no entry in the map counts as not visible, so a verdict that was never reached
// hides the thread instead of showing it.
bool usable(const VisibilityMap& verdicts, const std::string& id) {
  const auto it = verdicts.find(id);
  return it != verdicts.end() && it->second == AssistantVisibility::visible;
}

// Shared by both conversation lists. `take` receives ownership of each loaded thread and returns
// false to end the walk, so later rows are not loaded.
template <class Take>
void walk(std::span<const store::ThreadMessages> rows, const VisibilityMap& verdicts, store::Store& store,
          const StillVisible& recheck, Take&& take) {
  for (const auto& row : rows) {
    if (!usable(verdicts, row.threadID)) continue;
    auto loaded = store::thread_messages(store, row.threadID);
    // A failed load, a thread that is gone and one without messages are all skipped alike, and the
    // walk goes on with the next row.
    if (!loaded || !*loaded || (*loaded)->messages.empty()) continue;
    const auto& messages = (*loaded)->messages;
    if (std::all_of(messages.begin(), messages.end(), [](const store::ThreadMessage& m) { return m.isDraft; })) continue;
    // Must stay after the load: asked earlier, it would not cover mail that arrived before the
    // messages were read. An empty function skips this check.
    if (recheck && !recheck((*loaded)->threadID)) continue;
    if (!take(std::move(**loaded))) return;
  }
}

}  // namespace

mcp::AssistantConversation to_assistant_conversation(const store::ThreadMessages& thread) {
  mcp::AssistantConversation out;
  out.waiting_since = thread.waitingSince;
  out.thread_id = thread.threadID;
  out.account_id = thread.accountId;
  out.subject = thread.subject;
  out.date = thread.latestAt;
  out.unread = thread.hasUnread;
  out.has_attachments = thread.hasAttachments;
  for (const store::ThreadMessage& tm : thread.messages) {
    const store::Message& m = tm.message;
    mcp::AssistantMessage message;
    message.from = core::Contact{m.fromName, m.fromAddress};
    message.to = m.to;
    message.cc = m.cc;
    message.body = readable_text(m);
    message.snippet = m.snippet;
    // Inline parts are left out; only the file names of the others are passed on.
    for (const auto& a : tm.attachments)
      if (!a.isInline) message.attachments.push_back(a.filename);
    message.date = m.date;
    message.is_from_me = tm.isFromMe;
    // Drafts stay in the record, marked as such; the walk drops a thread only when all its
    // messages are drafts.
    message.is_draft = tm.isDraft;
    out.messages.push_back(std::move(message));
  }
  return out;
}

std::vector<mcp::AssistantConversation> next_assistant_conversation(std::span<const store::ThreadMessages> rows,
                                                                    const VisibilityMap& verdicts, store::Store& store,
                                                                    std::uint64_t limit, const StillVisible& recheck) {
  std::vector<mcp::AssistantConversation> out;
  // The callback adds before it compares, so without this exit a limit of 0 would still give one
  // conversation.
  if (limit == 0) return out;
  walk(rows, verdicts, store, recheck, [&](store::ThreadMessages&& thread) {
    out.push_back(to_assistant_conversation(thread));
    // With a limit of 2, the first thread gives 1 < 2 and the walk goes on; the second gives 2 < 2
    // and ends it. Skipped rows don't count towards the limit.
    return out.size() < limit;
  });
  return out;
}

std::vector<store::ThreadMessages> next_thread_with_visible_message(std::span<const store::ThreadMessages> rows,
                                                                    const VisibilityMap& verdicts, store::Store& store,
                                                                    const StillVisible& recheck) {
  std::vector<store::ThreadMessages> out;
  walk(rows, verdicts, store, recheck, [&](store::ThreadMessages&& thread) {
    out.push_back(std::move(thread));
    return true;
  });
  return out;
}

std::vector<mcp::AssistantDeadline> relative_day_label(std::span<const store::DueTask> tasks,
                                                       const VisibilityMap& verdicts, core::Instant now,
                                                       const date::time_zone* zone) {
  std::vector<mcp::AssistantDeadline> out;
  for (const auto& task : tasks) {
    if (!usable(verdicts, task.threadID)) continue;
    out.push_back({task.startsAt, task.title, due_text(now, task.startsAt, task.isAllDay, zone), task.threadID});
  }
  return out;
}

std::vector<std::string> collect_never_written_recipients(std::span<const core::Contact> to,
                                                          std::span<const core::Contact> cc,
                                                          const std::set<std::string>& known, store::Store& store) {
  std::vector<std::string> out;
  const auto consider = [&](const core::Contact& contact) {
    // Entries of `known` must be in the form own_address_key gives, or they will not match here.
    if (known.contains(store::own_address_key(contact.address))) return;
    const auto written = store::has_written_to(store, contact.address);
    if (written && *written) return;
    out.push_back(contact.address);
  };
  for (const auto& c : to) consider(c);
  for (const auto& c : cc) consider(c);
  return out;
}

}  // namespace qm::api::assistants
