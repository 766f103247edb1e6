/*
 * Turns a stored conversation into an unsaved draft. build_reply_draft reads the user's addresses
 * and the thread, lets pick_reply_target choose one message, then fills the recipients by kind.
 * Replies and follow-ups share one ending that adds threading and a quote, while a forward and a
 * message sent again return early after add_attachments. That helper has to run once the copied
 * HTML is in place, because it edits this HTML to fit the attachments carried. The thread read at
 * the start owns the message data that the later pointers and views refer to.
 */
#include "store/accounts/draft_factory.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "core/html_escape.hpp"
#include "core/mailto.hpp"
#include "core/regex.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "mime/file_names.hpp"
#include "store/accounts/account_store.hpp"
#include "store/records/draft_attachments.hpp"
#include "store/records/message_queries.hpp"
#include "store/records/quoting_text.hpp"
#include "store/records/record_text.hpp"
#include "store/mail/thread_loader.hpp"
#include "store/mail/thread_view.hpp"

namespace qm::store {

namespace {

// Sunday must stay at index 0, since date_parts computes the index with that start of the week.
constexpr std::array<std::string_view, 7> day_abbreviations{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> month_names{"January", "February", "March",     "April",
                                                       "May",     "June",     "July",      "August",
                                                       "September", "October", "November", "December"};

// Day and month names come from our own tables, never from the process's locale: the quote
// headers are part of the message the user sends and must read the same on every computer.
struct DateParts {
  core::LocalDateTime local;
  // Views into the constant tables above, so they stay valid when the struct is returned or
  // copied.
  std::string_view day;
  std::string_view month;
  std::string year;
  std::string clock;  // HH:MM
};

DateParts date_parts(core::Instant at, const date::time_zone* zone) {
  DateParts p;
  p.local = core::instant_to_local(zone ? zone : core::local_zone(), at);
  const std::int64_t days = core::days_from_civil(p.local.year, p.local.month, p.local.day);
  // The remainder of a negative day count is negative, so 7 is added before the last remainder.
  // Day -1 gives -1 + 7 + 4 = 10, and 10 % 7 = 3, a Wednesday.
  p.day = day_abbreviations[static_cast<std::size_t>(((days % 7) + 7 + 4) % 7)];  // 1970-01-01 was a Thursday
  p.month = month_names[(p.local.month - 1) % 12];
  char buffer[32];
  // The sign is written apart so that the digits are still padded to four: year -5 becomes
  // "-0005", where "%04d" alone would count the sign and give "-005".
  if (p.local.year >= 0)
    std::snprintf(buffer, sizeof buffer, "%04d", p.local.year);
  else
    std::snprintf(buffer, sizeof buffer, "-%04d", -p.local.year);
  p.year = buffer;
  std::snprintf(buffer, sizeof buffer, "%02u:%02u", p.local.hour % 100, p.local.minute % 100);
  p.clock = buffer;
  return p;
}

// Without a sanitiser the sender's HTML is shown as text rather than carried as markup.
std::string sanitized_body(const Message& message, const QuoteSanitizer& sanitize) {
  if (!sanitize) return core::escape_html(message_body_html(message));
  return sanitize(message_body_html(message));
}

// The picture pattern; one of its three groups holds the content id.
const core::Regex& picture_pattern() {
  // Compiled once, on the first call. The raw string needs its own delimiter because the pattern
  // contains a closing parenthesis followed by a double quote, which would end a plain raw string
  // early.
  static const core::Regex pattern(
      R"re((?i)<img\b[^>]*?\bsrc\s*=\s*(?:"\s*cid:([^"'\s>]+)"|'\s*cid:([^"'\s>]+)'|\s*cid:([^"'\s>]+))[^>]*>)re");
  return pattern;
}

// Inserts each address as it stands, without lower-casing; build_reply_draft adds and looks up
// lower-cased addresses in the result.
OwnAddresses own_set(const std::set<std::string>& addresses) {
  OwnAddresses own;
  for (const auto& a : addresses) own.insert(a);
  return own;
}

// Continues the reference chain of the answered message: its own references in order, then its
// Message-ID unless the chain already has it. Without a Message-ID, inReplyTo stays empty and the
// old references are kept.
void add_threading(core::Draft& draft, const Message& m, std::string_view thread_id, std::string_view subject) {
  draft.subject = prefixed_subject("Re:", subject);
  draft.inReplyTo = m.messageID;
  draft.references = split_at_spaces(m.referenceIDs);
  if (m.messageID && std::ranges::find(draft.references, *m.messageID) == draft.references.end())
    draft.references.push_back(*m.messageID);
  draft.replyThreadId = std::string(thread_id);
}

// Carries the attachments whose bytes are stored, drops pictures that would be left without
// theirs, and names in the body what could not be carried.
void add_attachments(core::Draft& draft, const ThreadMessage& target, bool into_quote,
                     const std::map<std::string, std::vector<std::byte>, std::less<>>& fetched) {
  ReferencedContentIds referenced;
  for (auto& ref : collect_cid_references(target.message.bodyHTML.value_or(""))) referenced.insert(ref.contentId);
  // Worked on as a copy, because the fetched bytes are filled in below and the thread's message is
  // const. Bytes from the store win; `fetched` is consulted just for attachments without any.
  std::vector<Attachment> attachments = target.attachments;
  for (auto& a : attachments)
    if (!a.data)
      if (auto it = fetched.find(a.id); it != fetched.end()) a.data = it->second;
  draft.attachments = draft_attachments_from_message(std::span<const Attachment>(attachments), referenced);

  // Lower-cased like the ids from collect_cid_references, so a stored "LOGO.1" matches
  // "cid:Logo%2E1" in the HTML.
  std::set<std::string, std::less<>> available;
  for (const auto& a : draft.attachments)
    if (a.contentId) available.insert(core::to_lower(*a.contentId));
  // A forward holds the message in quotedHtml, a message sent again holds it in body, so the
  // pictures are cut from whichever has it.
  if (into_quote) {
    if (draft.quotedHtml) draft.quotedHtml = rewrite_inline_images(*draft.quotedHtml, available);
  } else {
    draft.body = rewrite_inline_images(draft.body, available);
  }

  // Inline parts without bytes are pictures of the message itself; their img tags are gone
  // above. Everything else the user could see listed is named.
  std::vector<std::string> missing;
  // A picture the HTML refers to but whose attachment isn't marked inline is both cut above and
  // named here.
  for (const auto& a : attachments)
    if (!a.data && !a.isInline) missing.push_back(a.filename);
  draft.body += not_attached_paragraph(missing);
}

}  // namespace

// The result points into `messages` and lives no longer than they do. An id that isn't in the list
// is treated like no id at all.
const ThreadMessage* pick_reply_target(std::span<const ThreadMessage> messages,
                                       const std::optional<std::string>& message_id) {
  if (message_id)
    for (const auto& m : messages)
      if (m.message.id == *message_id) return &m;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (!it->isFromMe) return &*it;
  return messages.empty() ? nullptr : &messages.back();
}

std::string prefixed_subject(std::string_view prefix, std::string_view subject) {
  if (core::to_lower(subject).starts_with(core::to_lower(prefix))) return std::string(subject);
  std::string out(prefix);
  out += ' ';
  out += subject;
  return out;
}

std::string reply_quote_date(core::Instant at, const date::time_zone* zone) {
  const DateParts p = date_parts(at, zone);
  // Cutting to three letters turns "March" into "Mar"; the shortest name, "May", is exactly that
  // long.
  return std::string(p.day) + ", " + std::to_string(p.local.day) + " " + std::string(p.month.substr(0, 3)) + " " +
         p.year + " at " + p.clock;
}

std::string forward_date(core::Instant at, const date::time_zone* zone) {
  const DateParts p = date_parts(at, zone);
  return std::to_string(p.local.day) + " " + std::string(p.month) + " " + p.year + " at " + p.clock;
}

// The name is escaped once and used both as text and inside a quoted attribute, so its double
// quotes must be escaped too. The date needs no escaping, being built from the fixed tables,
// digits and plain punctuation.
std::string reply_quote_html(const Message& message, const date::time_zone* zone, const QuoteSanitizer& sanitize) {
  const std::string name = core::escape_html(message.fromName);
  const std::string when = reply_quote_date(message.date, zone);
  std::string out = "<p data-quillmarch-own=\"reply\" data-quillmarch-from=\"" + name + "\" data-quillmarch-when=\"" +
                    when + "\">On " + when + ", " + name + " &lt;" + core::escape_html(message.fromAddress) +
                    "&gt; wrote:</p><blockquote type=\"cite\">";
  out += sanitized_body(message, sanitize);
  out += "</blockquote>";
  return out;
}

std::string forward_block_html(const Message& message, std::string_view subject, const date::time_zone* zone,
                               const QuoteSanitizer& sanitize) {
  // Joined raw and escaped once as a whole below; escaping the parts here as well would show
  // entities to the reader.
  std::string to;
  for (const auto& c : message.to) {
    if (!to.empty()) to += ", ";
    to += c.name + " <" + c.address + ">";
  }
  std::string out = "<p data-quillmarch-own=\"forward\">---------- Forwarded message ----------<br>From: " +
                    core::escape_html(message.fromName) + " &lt;" + core::escape_html(message.fromAddress) +
                    "&gt;<br>Date: " + forward_date(message.date, zone) + "<br>Subject: " + core::escape_html(subject) +
                    "<br>To: " + core::escape_html(to) + "</p>";
  out += sanitized_body(message, sanitize);
  return out;
}

std::vector<CidReference> collect_cid_references(std::string_view html) {
  std::vector<CidReference> out;
  // A cheap search that spares the regular expression for HTML without such references.
  if (!core::find_ascii_case_insensitive(html, "cid:")) return out;
  picture_pattern().for_each(html, [&](const core::RegexMatch& m) {
    // The pattern has one group for each way of quoting, and just the one that matched is set.
    for (std::size_t g = 1; g <= 3; ++g) {
      if (!m.has_group(g)) continue;
      // Decoding comes before lower-casing, so that an escaped capital such as "%4C" for "L" is
      // lowered too.
      out.push_back({m.start(), m.end(), core::to_lower(core::decode_or_keep(m.group(g)))});
      break;
    }
    return true;
  });
  return out;
}

std::string rewrite_inline_images(std::string_view html, const std::set<std::string, std::less<>>& available) {
  std::vector<CidReference> gone;
  for (auto& ref : collect_cid_references(html))
    if (!available.contains(ref.contentId)) gone.push_back(std::move(ref));
  std::string out(html);
  // From the last to the first, so the recorded positions of the others stay valid.
  for (auto it = gone.rbegin(); it != gone.rend(); ++it) out.erase(it->start, it->end - it->start);
  return out;
}

std::string not_attached_paragraph(std::span<const std::string> filenames) {
  // The empty result lets add_attachments append the paragraph without a check of its own.
  if (filenames.empty()) return {};
  std::string out = "<p data-quillmarch-own=\"not-attached\">Not attached (not downloaded yet): ";
  for (std::size_t i = 0; i < filenames.size(); ++i) {
    if (i) out += ", ";
    // A sender's direction override or isolate in a name would turn the rest of the
    // paragraph around (and disguise the name's own extension): such characters are dropped.
    out += core::escape_html(mime::strip_invisible_and_collapse(filenames[i]));
  }
  out += "</p>";
  return out;
}

StoreResult<core::Draft> build_reply_draft(Store& store, const ReplyDraftRequest& request) {
  auto own_read = read_own_addresses(store);
  if (!own_read) return std::unexpected(std::move(own_read.error()));
  OwnAddresses own = own_set(*own_read);

  // Must outlive the rest of the function: `messages`, `target`, `m`, `thread_id` and `subject`
  // all refer into it.
  std::optional<ThreadMessages> thread;
  if (request.threadId) {
    auto loaded = thread_messages(store, *request.threadId);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    thread = std::move(*loaded);
  }
  const std::span<const ThreadMessage> messages =
      thread ? std::span<const ThreadMessage>(thread->messages) : std::span<const ThreadMessage>();

  const DraftKind kind = request.kind;
  std::optional<std::string> target_id = request.messageId;
  // These two kinds are about the user's own message, so the search runs from the end for the last
  // one sent by the user. If there is none, the id stays empty and pick_reply_target falls back to
  // its usual choice.
  if (!target_id && (kind == DraftKind::sendAgain || kind == DraftKind::followUp)) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (it->isFromMe || own.contains(core::to_lower(it->message.fromAddress))) {
        target_id = it->message.id;
        break;
      }
    }
  }

  const date::time_zone* zone = request.zone ? request.zone : core::local_zone();
  core::Draft draft = core::Draft::make(request.identity.accountId);
  draft.identityId = request.identity.id;
  // The sending identity counts as the user's own even if the store didn't list it, so replying to
  // all doesn't address it.
  own.insert(core::to_lower(request.identity.address));

  const std::string signature = signature_html(request.identity.signatureHtml);
  const ThreadMessage* target = pick_reply_target(messages, target_id);
  if (!target || kind == DraftKind::new_message) {
    draft.body = signature;
    return draft;
  }
  const Message& m = target->message;
  // A target that isn't null came out of `messages`, so `thread` holds a value here and the list
  // has a first element.
  const std::string_view thread_id = thread->threadID;
  // The conversation's subject is that of its oldest message, as the thread list shows it.
  const std::string_view subject = messages.front().message.subject;

  switch (kind) {
    case DraftKind::reply:
    case DraftKind::replyAll:
      // Answering one's own message continues it to its first recipient rather than writing to
      // oneself; with an empty To the draft gets no recipient.
      if (target->isFromMe) {
        if (!m.to.empty()) draft.to.push_back(m.to.front());
      } else if (m.replyTo) {
        draft.to.push_back(*m.replyTo);
      } else {
        draft.to.push_back({m.fromName, m.fromAddress});
      }
      // Runs after `to` is filled, because those addresses are left out of Cc along with the
      // user's own.
      if (kind == DraftKind::replyAll) {
        std::vector<core::Contact> to_then_cc = m.to;
        to_then_cc.insert(to_then_cc.end(), m.cc.begin(), m.cc.end());
        draft.cc = reply_all_recipients(to_then_cc, own, draft.to);
      }
      break;
    case DraftKind::followUp:
      draft.to = without_own_addresses(m.to, own);
      draft.cc = without_own_addresses(m.cc, own);
      break;
    // Returns before add_threading, so a forward starts a conversation of its own, without
    // references.
    case DraftKind::forward:
      draft.subject = prefixed_subject("Fwd:", subject);
      draft.body = signature;
      draft.quotedHtml = forward_block_html(m, subject, zone, request.sanitize);
      add_attachments(draft, *target, true, request.fetched);
      return draft;
    // Recipients and subject are taken unchanged, own addresses included, and no signature is
    // added because the message itself fills the body.
    case DraftKind::sendAgain: {
      draft.to = m.to;
      draft.cc = m.cc;
      draft.subject = std::string(subject);
      draft.body = sanitized_body(m, request.sanitize);
      // Remembers the server copy the draft came from; a UID below 1 is not taken for one.
      if (target->folderRole == FolderRole::drafts && m.uid >= 1) {
        draft.serverDraftUid = m.uid;
        draft.serverDraftAccountId = m.accountID;
      }
      add_attachments(draft, *target, false, request.fetched);
      // The target may be a copy from another folder, so the one in the drafts folder is looked up
      // by Message-ID. Finding none is no error and leaves the fields empty.
      if (!draft.serverDraftUid && target->isDraft && m.messageID) {
        auto copy = find_draft_copy(store, *m.messageID, m.accountID);
        if (!copy) return std::unexpected(std::move(copy.error()));
        if (*copy) {
          draft.serverDraftUid = (*copy)->first;
          draft.serverDraftAccountId = std::move((*copy)->second);
        }
      }
      return draft;
    }
    case DraftKind::new_message:
      break;
  }
  // Reached by a reply, a reply to all and a follow-up.
  add_threading(draft, m, thread_id, subject);
  draft.body = signature;
  draft.quotedHtml = reply_quote_html(m, zone, request.sanitize);
  return draft;
}

}  // namespace qm::store
