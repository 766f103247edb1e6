#pragma once
// The screening of mail for outside assistants: fixed rules, no model. A conversation is
// shown only when none of its undecided messages (detection has not decided them yet) looks
// like phishing or spam or carries a sign-in code or a sign-in link; a message whose body is
// not on this computer yet leaves the conversation undecided.
//
// Every message is judged at most once per process: the verdict is kept in the memo the
// caller holds (the ApiCore's), and a later request reuses it even when the message changed.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "intel/phishing.hpp"
#include "store/db/change_generation.hpp"
#include "store/db/store.hpp"
#include "store/records/message.hpp"
#include "store/records/message_queries.hpp"

namespace qm::mcp {

// The verdict of one conversation.
enum class ScreenVerdict : std::uint8_t { show = 0, hide = 1, undecided = 2 };

// Message id -> hidden, behind the screening lock; empty at start, kept for the process.
// The lock is held for the whole of one conversation, memo reads and writes included. Readers
// of the store that keep what they find here start their reads with begin_screening_read: the
// memo holds only while the database is unchanged (a message may be replaced under its id).
struct ScreeningMemo {
  std::mutex mu;
  std::unordered_map<std::string, bool> hidden;
  std::uint64_t generation = 0;  // of the reads `hidden` was filled from
  store::ChangeGeneration changes;
};

// Called first in a read of messages to screen: the generation of what it reads. The memo is
// emptied when the database changed since its entries were read.
store::StoreResult<std::uint64_t> begin_screening_read(ScreeningMemo& memo, store::Connection& c);
// What the memo holds of `messages`, while it is still of `generation` (else nothing).
std::unordered_map<std::string, bool> remembered_verdicts(ScreeningMemo& memo, std::uint64_t generation,
                                                          std::span<const store::Message> messages);
// Adds `found` to the memo while it is still of `generation`.
void remember_verdicts(ScreeningMemo& memo, std::uint64_t generation,
                       const std::unordered_map<std::string, bool>& found);

// The domains the user has written to, prepared once for the conversations of one request:
// their registrable domains with their look-alike forms.
struct WrittenToDomains {
  WrittenToDomains() = default;
  explicit WrittenToDomains(const std::set<std::string>& domains) : known(domains) {}
  intel::KnownDomains known;
};

// What the rules found in one message.
struct MessageJudgement {
  int points = 0;             // phishing points
  bool phishing = false;      // 3 points or more
  bool spam = false;          // phishing, or two different spam phrases
  bool sign_in_code = false;  // also set when a rule could not be run to its end (see judge_message)
  bool sign_in_link = false;  // looked for only when no code was found
  // Whether the message must be hidden from assistants.
  bool hides() const { return phishing || spam || sign_in_code || sign_in_link; }
};

// The version of the rules whose verdicts the store keeps (assistantScreening): raised whenever
// a change of the rules or their lists can change a verdict, so that kept verdicts of older
// rules are judged again.
inline constexpr std::int64_t screening_rules_version = 4;

// Message id -> whether the message hides on its own: a verdict kept in the store under the
// current rules version, reached without the written-to look-alike rule.
using KeptVerdicts = std::unordered_map<std::string, bool>;

// Whether the sender's registrable domain imitates one the user has written to (without being
// one of them): the one rule of the judgement that depends on the written-to domains. A
// message is hidden exactly when judge_message with no written-to domains hides it or this
// holds.
bool imitates_written_to(std::string_view from_address, const WrittenToDomains& written_to);

// Judges one message with a loaded body. The expressions are compiled once per process.
// When an expression of the sign-in and link rules cannot be compiled, or gives up on this
// message's text (its match or depth limit), the message counts as carrying a sign-in code:
// what cannot be judged is never shown. Links are read from the whole HTML's tree.
MessageJudgement judge_message(const store::Message& message, const WrittenToDomains& written_to);

// One link of an HTML body as the screening reads it: an anchor of the tree a browser builds
// with its target (its first href attribute, references decoded) and the text shown inside it
// (reader::shown_anchors), both trimmed.
struct ScreenedLink {
  std::string text;
  std::string target;
  // The trimmed text of each element the parser made of the anchor, when it made several
  // (see reader::ShownAnchor); empty otherwise.
  std::vector<std::string> pieces = {};
  // Where an element inside the anchor starts or ends, in `text`, and the text under each
  // styling (see reader::ShownAnchor).
  std::vector<std::size_t> breaks = {};
  std::vector<std::string> styled = {};
  friend bool operator==(const ScreenedLink&, const ScreenedLink&) = default;
};
// Every link of `html`, in document order. Bounded by the reading view's parse limits.
std::vector<ScreenedLink> screened_links(std::string_view html);

// The phishing points of one message (the sum the judgement compares with 3).
int phishing_points(const store::Message& message, const WrittenToDomains& written_to,
                    const std::vector<ScreenedLink>& links, std::string_view body_start);

// The link's host: trimmed, after the first "://", cut at "/", "?", "#" (and "\" for the
// schemes browsers treat so), after the last "@", before the port; lower-cased. Nothing when
// empty or without "://".
std::optional<std::string> link_host(std::string_view link);

// The conversation's verdict: reads its undecided messages (outside the lock), then under
// the memo's lock judges each in order: a memoised hidden message or a new one that hides
// ends with hide; a message without a body makes the answer undecided unless a later one
// hides. No undecided message: show. A failing read: undecided.
ScreenVerdict screen_conversation_for_assistants(store::Store& store, ScreeningMemo& memo, std::string_view thread_id,
                                                 const WrittenToDomains& written_to);

// The same judgement over messages already read (oldest first), for callers and tests that
// hold them. With `kept`, a message the memo doesn't know but the store kept a verdict for
// takes that verdict with the look-alike rule added (no body needed: its fromAddress is read);
// with `judged`, each message judged afresh is added with whether it hides on its own, for the
// caller to keep in the store.
ScreenVerdict screen_messages(std::span<const store::Message> messages, ScreeningMemo& memo,
                              const WrittenToDomains& written_to, const KeptVerdicts* kept = nullptr,
                              std::vector<store::ScreeningVerdict>* judged = nullptr);

// What screen_messages over these messages (oldest first) would need, as far as the memo and
// the kept verdicts tell now: the ids of the loaded ones it would judge afresh (those neither
// knows, up to the first one either holds as hidden), and whether it would consult a kept
// verdict that needs the written-to domains. The memo only grows, so the answer never misses
// one. No ids and no such verdict: the written-to domains are not needed and the messages'
// bodies are not looked at.
struct ScreeningNeeds {
  std::vector<std::string> ids;
  bool written_to = false;
};
ScreeningNeeds messages_to_judge(std::span<const store::Message> messages, ScreeningMemo& memo,
                                 const KeptVerdicts* kept = nullptr);

}  // namespace qm::mcp
