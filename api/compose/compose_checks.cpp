/*
 * Gathers what the pre-send checks need, runs them and turns their findings into command records.
 * The handler takes the preferences first; then, inside one store job, it merges the window's
 * draft with the stored one, reads the user's addresses, the conversation, the outbox and the
 * sent-mail counts, and hands all of it to send_check_input. A read that fails ends the job with
 * its error, so no findings come from partial data. send_check_input reads neither the store nor
 * the clock: its result rests on its arguments, so a test can build the sources by hand.
 */
#include "api/compose/compose_checks.hpp"

#include <limits>
#include <string_view>
#include <utility>

#include "api/compose/compose_common.hpp"
#include "api/command_helpers.hpp"
#include "core/unicode.hpp"
#include "intel/own_text.hpp"
#include "store/accounts/contacts.hpp"
#include "store/accounts/draft_store.hpp"
#include "store/mail/thread_view.hpp"
#include "store/records/own_addresses.hpp"

namespace qm::api {

namespace compose {

namespace {

// The command records and the check run name the same kinds in the same order.
static_assert(static_cast<int>(records::SendCheckKind::attachment) == static_cast<int>(intel::SendCheckKind::attachment));
static_assert(static_cast<int>(records::SendCheckKind::replyAll) == static_cast<int>(intel::SendCheckKind::replyAll));
static_assert(static_cast<int>(records::SendCheckKind::sensitive) == static_cast<int>(intel::SendCheckKind::sensitive));
static_assert(static_cast<int>(records::SendCheckKind::recipients) == static_cast<int>(intel::SendCheckKind::recipients));
static_assert(static_cast<int>(records::SendCheckKind::unfinished) == static_cast<int>(intel::SendCheckKind::unfinished));
static_assert(static_cast<int>(records::SendCheckKind::duplicate) == static_cast<int>(intel::SendCheckKind::duplicate));

// Both casts go by number and hold only while the asserts above do. A kind added to the enums
// needs an assert of its own, or a difference in order would pass the build and show one finding
// under another's name.
intel::SendCheckKind to_intel(records::SendCheckKind kind) { return static_cast<intel::SendCheckKind>(kind); }
records::SendCheckKind to_record(intel::SendCheckKind kind) { return static_cast<records::SendCheckKind>(kind); }

std::set<intel::SendCheckKind> to_intel(const std::set<records::SendCheckKind>& kinds) {
  std::set<intel::SendCheckKind> out;
  for (auto kind : kinds) out.insert(to_intel(kind));
  return out;
}

// The last non-empty piece of the address cut at every "@"; the whole address without "@";
// empty when every piece is empty.
std::string domain_key(std::string_view address) {
  if (address.find('@') == std::string_view::npos) return std::string(address);
  std::string_view last;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = address.find('@', start);
    // With no further "@" the length is npos, which takes the rest. After a trailing "@" the start
    // equals the size, where substr gives an empty piece and doesn't throw.
    const std::string_view piece = address.substr(start, at == std::string_view::npos ? at : at - start);
    if (!piece.empty()) last = piece;
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return std::string(last);
}

// The message the draft answers: the newest whose Message-ID is the draft's In-Reply-To,
// else the newest of all.
const store::ThreadMessage& answered_message(const std::vector<store::ThreadMessage>& messages,
                                             const std::optional<std::string>& in_reply_to) {
  if (in_reply_to)
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
      if (it->message.messageID && *it->message.messageID == *in_reply_to) return *it;
  // Needs at least one message: back() on an empty list is undefined, so the caller tests for that
  // first.
  return messages.back();
}

}  // namespace

intel::SendCheckInput send_check_input(const core::Draft& draft, const CheckSources& sources,
                                       const records::ComposePrefs& prefs, core::Instant now) {
  intel::SendCheckInput in;
  in.subject = draft.subject;
  in.ownWords = intel::extract_own_text(draft.body, std::nullopt);
  in.to = draft.to;
  in.cc = draft.cc;
  in.bcc = draft.bcc;
  // Lower-cased here because the senders below are looked up in lower case.
  for (const auto& address : sources.ownAddresses) in.ownAddresses.insert(core::to_lower(address));

  const auto& conversation = sources.conversation;
  if (conversation && !conversation->messages.empty()) {
    const store::Message& answered = answered_message(conversation->messages, draft.inReplyTo).message;
    // Sender first, then To, then Cc. Nothing is filtered out, so the user's own address and
    // repeated people stay in the list.
    in.answeredPeople.push_back(core::Contact{answered.fromName, answered.fromAddress});
    in.answeredPeople.insert(in.answeredPeople.end(), answered.to.begin(), answered.to.end());
    in.answeredPeople.insert(in.answeredPeople.end(), answered.cc.begin(), answered.cc.end());
  }

  // The handler leaves the outbox unread under this same condition, so the two must change
  // together.
  const bool duplicate_off = prefs.sendChecks.off.kinds.contains(records::SendCheckKind::duplicate);
  if (conversation && !duplicate_off) {
    const core::Instant cut_off = store::days_before(now, 1);
    // Only the user's own recent, visible messages are looked at: the others keep no body here.
    std::vector<intel::ComposeConversationMessage> messages;
    messages.reserve(conversation->messages.size());
    for (const auto& m : conversation->messages) {
      intel::ComposeConversationMessage c;
      c.date = m.message.date;
      c.isOwn = in.ownAddresses.contains(core::to_lower(m.message.fromAddress));
      c.isHidden = m.isDraft;
      // A message dated exactly at the cut-off still counts as recent.
      if (c.isOwn && !c.isHidden && c.date >= cut_off) {
        c.html = m.message.bodyHTML;
        c.text = m.message.bodyText;
      }
      messages.push_back(std::move(c));
    }
    // The draft's own id goes along so that its copy in the outbox isn't taken for an earlier
    // reply.
    auto replies = intel::own_text_for_compose(sources.outbox, conversation->threadID, draft.id, messages, cut_off);
    while (auto item = replies.next()) in.recentReplies.push_back({std::move(item->text), item->queued});
  }

  constexpr std::uint64_t count_max = std::numeric_limits<std::uint32_t>::max();
  for (const auto& [address, count] : sources.writtenTo) {
    // Skipped before the map is touched, so no zero entry appears; a negative count would turn
    // into a huge one in the unsigned sum below.
    if (count <= 0) continue;
    auto& sum = in.writtenTo[core::to_lower(address)];
    // Added in 64 bits and capped, so that a large total can't wrap round to a small one:
    // 4294967295 plus 9 stays 4294967295.
    sum = static_cast<std::uint32_t>(std::min<std::uint64_t>(count_max, std::uint64_t{sum} + std::uint64_t(count)));
  }
  // The lists by domain come out in ascending order whatever the order of the map. The views point
  // into the keys of in.writtenTo, which must not change while they are in use.
  std::set<std::string_view> ascending;
  for (const auto& [address, count] : in.writtenTo) ascending.insert(address);
  for (const auto address : ascending) in.writtenToByDomain[domain_key(address)].emplace_back(address);

  in.attachmentCount = draft.attachments.size();
  in.checksOff = to_intel(prefs.sendChecks.off.kinds);
  in.replyAllLimit = prefs.sendChecks.replyAllLimit.value;
  // The recipients are copied as they were stored, without lower-casing.
  for (const auto& [recipient, kinds] : prefs.sendChecks.quiet.entries) in.quiet[recipient] = to_intel(kinds.kinds);
  // Taken from the draft and not from the conversation, so a reply whose conversation has no
  // messages is still a reply.
  in.isReply = draft.replyThreadId.has_value();
  return in;
}

}  // namespace compose

HandlerResult<std::vector<records::SendIssueView>> handle_compose_checks(std::shared_ptr<ApiCore> core,
                                                                         records::ComposeDraft args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto st = (*opened)->store;
  // One snapshot serves the whole run: the choice to read the outbox and the choice to look for
  // duplicates can't disagree if the preferences change meanwhile.
  const records::ComposePrefs prefs = compose::compose_prefs_snapshot(*core);
  // The job borrows the locals by reference; they stay alive because this coroutine waits for it
  // to end.
  auto found = co_await compose::in_store([&]() -> std::expected<std::vector<intel::SendIssue>, ApiError> {
    auto merged = compose::merge_compose_draft(*st, args);
    if (!merged) return std::unexpected(std::move(merged.error()));
    const core::Instant now = st->wall_now();
    compose::CheckSources sources;
    auto own = compose::as_api(store::read_own_addresses(*st));
    if (!own) return std::unexpected(std::move(own.error()));
    sources.ownAddresses = std::move(*own);
    if (merged->replyThreadId) {
      auto conversation = compose::as_api(store::thread_messages(*st, *merged->replyThreadId));
      if (!conversation) return std::unexpected(std::move(conversation.error()));
      sources.conversation = std::move(*conversation);
    }
    // The outbox matters only for the duplicate check of a reply.
    if (sources.conversation && !prefs.sendChecks.off.kinds.contains(records::SendCheckKind::duplicate)) {
      auto outbox = compose::as_api(store::outbox_drafts(*st));
      if (!outbox) return std::unexpected(std::move(outbox.error()));
      sources.outbox = std::move(*outbox);
    }
    // Read for new messages and replies alike, so a failure here fails every run that gets this
    // far.
    auto written = compose::as_api(store::written_to_counts(*st));
    if (!written) return std::unexpected(std::move(written.error()));
    sources.writtenTo = std::move(*written);
    return intel::check_before_send(compose::send_check_input(*merged, sources, prefs, now));
  });
  if (!found) co_return std::unexpected(std::move(found.error()));
  std::vector<records::SendIssueView> views;
  views.reserve(found->size());
  for (auto& issue : *found)
    views.push_back({compose::to_record(issue.check), std::move(issue.title), std::move(issue.detail),
                     std::move(issue.recipients)});
  co_return views;
}

}  // namespace qm::api
