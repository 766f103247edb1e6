/*
 * Sorts mail threads into blocked, unscreened or cleared. A grouped query first judges each thread
 * by the flags and folders of its messages and by its account. The threads not blocked by that are
 * then searched for sign-in secrets in their text, and a find blocks them too. SignInMemo keeps
 * the verdict per message so that unchanged bodies need not be read again; it holds for one
 * generation of the data, which is fetched at the start of the same read transaction. Values that
 * come back as NULL count against the thread.
 */
#include "store/mail/thread_guard.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include "core/sign_in_secrets.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "store/db/statement_steps.hpp"
#include "store/records/message_queries.hpp"

namespace qm::store {

namespace {

// The danger test and the conditions, as constant SQL; only the number of placeholders varies.
constexpr std::string_view guard_danger =
    "message.isPhishing = 1 OR message.isSpam = 1 OR folder.role IN ('trash', 'junk') "
    "OR (message.pendingAction IS NOT NULL AND message.pendingAction <> 'restore') "
    "OR message.signInCode IS NOT NULL OR message.magicLink IS NOT NULL";

// Gives the SQL for the second MAX of guard_statement. It refers to the `message` and `folder`
// tables joined there and works in no other statement without them.
std::string_view guard_condition_sql(GuardCondition condition) {
  switch (condition) {
    case GuardCondition::undecided_in_ordinary_folder:
      return "message.decidedAt IS NULL AND folder.role IN ('inbox', 'archive', 'other')";
    case GuardCondition::phishing_unscreened:
      return phishing_pending_condition;
  }
  // Keeps the statement valid for a value that is none of the enumerators: the condition then
  // counts as not met.
  return "0";
}

// Returns one row per thread. MAX over a yes/no expression means "at least one message": 0, 1, 0
// gives 1. The text depends on the condition and the number of placeholders alone, so the cached
// statement can be used again with other ids.
std::string guard_statement(GuardCondition condition, std::size_t placeholders) {
  std::string text = "SELECT message.threadID, message.accountID, MAX(";
  text += guard_danger;
  text += "), MAX(";
  text += guard_condition_sql(condition);
  text += ") FROM message JOIN folder ON folder.id = message.folderID WHERE message.threadID IN (";
  text += steps::placeholders(placeholders);
  text += ") GROUP BY message.threadID";
  return text;
}

// Bounds the parameters of one statement: 1200 ids run as 500, 500 and 200. Full batches share the
// same statement text.
constexpr std::size_t batch_size = 500;

// `head` must end inside an open "IN (", which is filled and closed here. No ids means no query
// and success. The first error, from the database or from `each`, ends the whole run.
template <class Each>
StoreResult<void> for_each_row(Connection& c, std::string_view head, std::span<const std::string> ids, Each&& each) {
  for (std::size_t at = 0; at < ids.size(); at += batch_size) {
    const auto batch = ids.subspan(at, std::min(batch_size, ids.size() - at));
    auto statement = c.prepare_cached(std::string(head) + steps::placeholders(batch.size()) + ")");
    if (!statement) return std::unexpected(StoreError(statement.error()));
    if (auto bound = steps::bind_texts(*statement, batch); !bound) return bound;
    for (;;) {
      auto row = steps::step(*statement);
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      if (auto done = each(*statement); !done) return done;
    }
  }
  return {};
}

// The threads among `threads` that hold a message with a sign-in secret in its text.
StoreResult<std::set<std::string>> threads_with_sign_in_secrets(Connection& c, const std::vector<std::string>& threads,
                                                                SignInMemo* memo, std::uint64_t generation) {
  // Works in three passes, each over fewer messages: the subject, snippet and memo first, then the
  // plain text, and the HTML last, for the messages that still need it.
  std::set<std::string> found;
  std::vector<std::string> unread;  // bodies not judged yet
  std::map<std::string, std::string> thread_of;
  auto keys = for_each_row(
      c, "SELECT message.id, message.threadID, message.isBodyLoaded, message.subject, message.snippet FROM message "
         "WHERE message.threadID IN (",
      threads, [&](Statement& st) -> StoreResult<void> {
        auto id = st.column_text(0);
        auto thread = st.column_text(1);
        auto loaded = st.column_bool(2);
        auto subject = st.column_text(3);
        auto snippet = st.column_text(4);
        if (!id || !thread || !loaded || !subject || !snippet)
          return std::unexpected(StoreError(!id ? id.error() : !thread ? thread.error() : !loaded ? loaded.error()
                                                               : !subject ? subject.error() : snippet.error()));
        // One secret is enough to settle a thread, so its remaining messages need no judging in
        // this pass.
        if (found.contains(*thread)) return {};
        if (!*loaded) {
          // No body yet: what the list shows of it is judged, every time.
          if (core::holds_sign_in_secret(*subject, *snippet, std::nullopt)) found.insert(*thread);
          return {};
        }
        // The first test asks whether a verdict exists, the second what it says. A remembered "no"
        // spares the read of the body just as a "yes" does.
        if (const auto known = memo ? memo->find(*id, generation) : std::nullopt) {
          if (*known) found.insert(*thread);
          return {};
        }
        // Copies the id as the key before the next line moves it away.
        thread_of.emplace(*id, *thread);
        unread.push_back(std::move(*id));
        return {};
      });
  if (!keys) return std::unexpected(std::move(keys.error()));
  // A message may have been queued before a later row settled its thread, because the rows come in
  // no set order. Its body need not be read any more.
  std::erase_if(unread, [&](const std::string& id) { return found.contains(thread_of[id]); });

  // The bodies, the HTML only of a message whose text may hold a secret or that has no text.
  std::vector<std::string> with_html;
  std::map<std::string, std::pair<std::string, std::string>> texts;  // id -> subject, text
  auto bodies = for_each_row(
      c, "SELECT message.id, message.subject, message.bodyText, message.snippet, message.bodyHTML IS NOT NULL "
         "FROM message WHERE message.id IN (",
      unread, [&](Statement& st) -> StoreResult<void> {
        auto id = st.column_text(0);
        auto subject = st.column_text(1);
        auto body = st.column_optional_text(2);
        auto snippet = st.column_text(3);
        auto has_html = st.column_bool(4);
        if (!id || !subject || !body || !snippet || !has_html)
          return std::unexpected(StoreError(!id ? id.error() : !subject ? subject.error() : !body ? body.error()
                                                              : !snippet ? snippet.error() : has_html.error()));
        // Text that is nothing but white space counts as none, so such a message is judged by its
        // HTML instead.
        const bool has_text = *body && !core::trim(**body).empty();
        // A first test on the subject and plain text. If it rules a secret out, the verdict is
        // remembered and the HTML is not loaded.
        if (has_text && !core::may_hold_sign_in_secret(*subject, **body)) {
          if (memo) memo->remember(*id, false, generation);
          return {};
        }
        // A loaded message with neither text nor HTML leaves just the subject and snippet to
        // judge. Unlike a message without a body, its verdict is remembered.
        if (!has_text && !*has_html) {
          const bool holds = core::holds_sign_in_secret(*subject, *snippet, std::nullopt);
          if (memo) memo->remember(*id, holds, generation);
          if (holds) found.insert(thread_of[*id]);
          return {};
        }
        // An empty text marks the message for the last pass as one whose text has to be taken from
        // the HTML.
        texts.emplace(*id, std::pair{std::move(*subject), has_text ? std::move(**body) : std::string()});
        with_html.push_back(std::move(*id));
        return {};
      });
  if (!bodies) return std::unexpected(std::move(bodies.error()));
  auto judged = for_each_row(c, "SELECT message.id, message.bodyHTML FROM message WHERE message.id IN (", with_html,
                             [&](Statement& st) -> StoreResult<void> {
                               auto id = st.column_text(0);
                               auto html = st.column_optional_text(1);
                               if (!id || !html) return std::unexpected(StoreError(!id ? id.error() : html.error()));
                               // The id comes from `with_html`, which was filled together with
                               // `texts`, so the entry exists. The references point into the map,
                               // and the text made from the HTML is written there.
                               auto& [subject, text] = texts[*id];
                               if (text.empty() && *html) text = core::html_to_text(**html);
                               const bool holds = core::holds_sign_in_secret(
                                   subject, text, *html ? std::optional<std::string_view>(**html) : std::nullopt);
                               if (memo) memo->remember(*id, holds, generation);
                               if (holds) found.insert(thread_of[*id]);
                               return {};
                             });
  if (!judged) return std::unexpected(std::move(judged.error()));
  return found;
}

}  // namespace

// Must run inside the read transaction whose results are to be remembered. The generation it
// returns belongs to that reader and has to be passed on to find and remember.
StoreResult<std::uint64_t> SignInMemo::begin_read(Connection& c) {
  auto generation = changes_.current(c);
  if (!generation) return generation;
  std::lock_guard lock(mu_);
  // The memo moves forward and not back. If it stands at 7 and a reader still sees 6, the entries
  // stay; that reader's lookups find nothing and its verdicts are dropped.
  if (*generation > generation_) {
    holds_.clear();
    generation_ = *generation;
  }
  return generation;
}

// No value means "not known", either because the message was not judged or because the memo holds
// another generation. It must not be read as "no secret".
std::optional<bool> SignInMemo::find(const std::string& message_id, std::uint64_t generation) const {
  std::lock_guard lock(mu_);
  if (generation != generation_) return std::nullopt;
  const auto it = holds_.find(message_id);
  if (it == holds_.end()) return std::nullopt;
  return it->second;
}

// Answers from whatever the memo holds at the moment, without checking it against a reader's
// generation.
std::optional<bool> SignInMemo::find(const std::string& message_id) const {
  std::lock_guard lock(mu_);
  const auto it = holds_.find(message_id);
  if (it == holds_.end()) return std::nullopt;
  return it->second;
}

// A verdict reached on older data is discarded here, since another reader may have moved the memo
// on while this one was judging.
void SignInMemo::remember(const std::string& message_id, bool holds, std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation == generation_) holds_.insert_or_assign(message_id, holds);
}

// Drops the verdicts but keeps the generation, so readers already under way can go on adding
// theirs.
void SignInMemo::clear() {
  std::lock_guard lock(mu_);
  holds_.clear();
}

std::size_t SignInMemo::size() const {
  std::lock_guard lock(mu_);
  return holds_.size();
}

// Blocked outranks unscreened, which outranks cleared. A thread id without messages gets no entry
// in the result, so a caller has to treat an absent id as a case of its own.
StoreResult<std::map<std::string, ThreadGuard>> thread_guard_flags(Store& store, std::span<const std::string> thread_ids,
                                                                          const std::set<std::string>& allowed_accounts,
                                                                          GuardCondition condition, SignInMemo* memo) {
  // The set drops repeated ids, so each thread is bound once and falls into one batch.
  const std::set<std::string> ids(thread_ids.begin(), thread_ids.end());
  if (ids.empty()) return std::map<std::string, ThreadGuard>{};
  return store.read([&](Connection& connection) -> StoreResult<std::map<std::string, ThreadGuard>> {
    // First in the transaction, so that the memo's generation is that of what is read here.
    std::uint64_t generation = 0;
    if (memo) {
      auto begun = memo->begin_read(connection);
      if (!begun) return std::unexpected(std::move(begun.error()));
      generation = *begun;
    }
    std::map<std::string, ThreadGuard> flags;
    auto next = ids.begin();
    while (next != ids.end()) {
      const auto batch = std::min<std::size_t>(batch_size, static_cast<std::size_t>(std::distance(next, ids.end())));
      auto statement = connection.prepare_cached(guard_statement(condition, batch));
      if (!statement) return std::unexpected(StoreError(statement.error()));
      // `next` moves on with each bind and stands at the start of the following batch afterwards.
      // SQL parameters count from 1, hence i + 1.
      for (std::size_t i = 0; i < batch; ++i, ++next)
        if (auto bound = statement->bind(static_cast<int>(i + 1), *next); !bound)
          return std::unexpected(StoreError(bound.error()));
      for (;;) {
        auto row = statement->step();
        if (!row) return std::unexpected(StoreError(row.error()));
        if (!*row) break;
        auto thread = statement->column_text(0);
        auto account = statement->column_text(1);
        auto danger = statement->column_optional_bool(2);
        auto meets = statement->column_optional_bool(3);
        if (!thread) return std::unexpected(StoreError(thread.error()));
        if (!account) return std::unexpected(StoreError(account.error()));
        if (!danger) return std::unexpected(StoreError(danger.error()));
        if (!meets) return std::unexpected(StoreError(meets.error()));
        ThreadGuard guard = ThreadGuard::cleared;
        // MAX skips NULL, so a NULL here means that no message of the thread gave a value. It is
        // taken as danger, and below as the condition being met, so an unknown does not clear a
        // thread.
        if (danger->value_or(true) || !allowed_accounts.contains(*account))
          guard = ThreadGuard::blocked;
        else if (meets->value_or(true))
          guard = ThreadGuard::unscreened;
        flags[*thread] = guard;
      }
    }
    // Blocked threads are left out because a secret could not change their result, which saves
    // reading their bodies.
    std::vector<std::string> open;
    for (const auto& [thread, guard] : flags)
      if (guard != ThreadGuard::blocked) open.push_back(thread);
    if (open.empty()) return flags;
    auto secrets = threads_with_sign_in_secrets(connection, open, memo, generation);
    if (!secrets) return std::unexpected(std::move(secrets.error()));
    // The threads found are a subset of `open`, so this raises existing entries to blocked and
    // adds none.
    for (const auto& thread : *secrets) flags[thread] = ThreadGuard::blocked;
    return flags;
  });
}

}  // namespace qm::store
