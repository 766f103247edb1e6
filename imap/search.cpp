// Searching on the server: the user's criteria, and messages by Message-ID.
#include <algorithm>
#include <functional>

#include "imap/client.hpp"

namespace qm::imap {

// Each criterion that is set becomes one term, in a fixed order of kinds and, within a list, in
// the caller's order. Joined with spaces, the terms must all match. An empty result means nothing
// was asked for, which search() uses to stop early.
std::vector<std::string> build_search_criteria(const ServerSearch& search) {
  std::vector<std::string> terms;
  for (const auto& t : search.text) terms.push_back("TEXT " + imap_quote(t));
  for (const auto& t : search.not_text) terms.push_back("NOT TEXT " + imap_quote(t));
  for (const auto& t : search.from) terms.push_back("FROM " + imap_quote(t));
  for (const auto& t : search.to_or_cc) {
    const auto q = imap_quote(t);
    // OR takes exactly two keys, so the quoted text is written twice, once for each header.
    terms.push_back("OR TO " + q + " CC " + q);
  }
  for (const auto& t : search.subject) terms.push_back("SUBJECT " + imap_quote(t));
  // Presence is tested before the value: unset writes no term, while false writes UNSEEN.
  if (search.seen) terms.push_back(*search.seen ? "SEEN" : "UNSEEN");
  if (search.flagged) terms.push_back("FLAGGED");
  if (search.since) terms.push_back("SINCE " + imap_date(*search.since));
  // Only the day is written, so the instant 23:59:59 UTC on 4 March 2024 gives BEFORE 4-Mar-2024,
  // which leaves out that whole day.
  if (search.before) terms.push_back("BEFORE " + imap_date(*search.before));
  return terms;
}

namespace {

// Sorts largest first without repeats and keeps at most `keep`.
void keep_largest(std::vector<std::uint32_t>& uids, std::uint32_t keep) {
  std::sort(uids.begin(), uids.end(), std::greater<>());
  // Repeats go before the cut so that they take up no places: 3 10 7 3 with `keep` 2 becomes 10 7
  // 3, then 10 7.
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  if (uids.size() > keep) uids.resize(keep);
}

}  // namespace

// A long answer arrives as several SEARCH responses (the reader hands long lines on in pieces),
// all of them counted against the command's limit. With `keep` only that many of the largest
// UIDs are held at any time, so a search for the newest few never holds every hit.
asio::awaitable<std::expected<std::vector<std::uint32_t>, SessionFailure>> ImapClient::uid_search(
    ImapSession& session, std::string query, std::optional<std::uint32_t> keep) {
  std::vector<std::uint32_t> uids;
  ProtocolSession::OnUntagged take = [&](Response& r) {
    if (r.is_data("SEARCH")) {
      for (const auto& v : r.args)
        if (const auto n = v.number()) uids.push_back(*n);
      // A UID cut here has `keep` larger ones ahead of it, so no later answer can bring it back.
      // The slack of 4096 saves sorting after each short answer: with `keep` 3, the first cut
      // comes once more than 4102 are held.
      if (keep && uids.size() > 2 * static_cast<std::size_t>(*keep) + 4096) keep_largest(uids, *keep);
    }
    return ProtocolSession::Untagged::taken;
  };
  std::optional<std::string> command = "UID SEARCH " + query;
  ProtocolSession::OnContinuation none;
  auto r = co_await run_command(session, "UID SEARCH", std::move(command), std::move(none), std::move(take));
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (keep) {
    keep_largest(uids, *keep);
    // The cut leaves the largest first; turning it round gives ascending UIDs, as on the path
    // without `keep`.
    std::reverse(uids.begin(), uids.end());
    co_return uids;
  }
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  co_return uids;
}

asio::awaitable<std::expected<std::vector<std::uint32_t>, SessionFailure>> ImapClient::run_server_search(
    ImapSession& session, const std::vector<std::string>& terms, std::string folder, std::uint32_t limit) {
  if (auto sel = co_await select_if_needed(session, std::move(folder)); !sel)
    co_return std::unexpected(std::move(sel.error()));
  std::string joined;
  for (const auto& t : terms) joined += (joined.empty() ? "" : " ") + t;
  // Where char is signed, no byte would compare as 128 or more without the cast.
  const bool eight_bit = std::any_of(joined.begin(), joined.end(), [](char c) { return static_cast<unsigned char>(c) >= 128; });
  std::string query = eight_bit ? "CHARSET UTF-8 " + joined : joined;
  auto found = co_await uid_search(session, std::move(query), limit);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // uid_search() hands back ascending UIDs, and callers of a search get the newest first: 7 10
  // becomes 10 7.
  std::reverse(found->begin(), found->end());
  co_return std::move(*found);
}

asio::awaitable<std::expected<std::vector<std::uint32_t>, ImapError>> ImapClient::search(ServerSearch criteria,
                                                                                         std::string folder,
                                                                                         std::uint32_t limit) {
  auto terms = build_search_criteria(criteria);
  if (terms.empty() || limit == 0) co_return std::vector<std::uint32_t>{};
  // The closure holds its own copies, so the same search can be run again on a retry.
  // run_server_search() takes the terms by reference, so the closure must outlive the awaitable it
  // returns.
  Body<std::vector<std::uint32_t>> body = [this, terms, folder, limit](ImapSession& s) {
    return run_server_search(s, terms, folder, limit);
  };
  auto result = co_await run_operation<std::vector<std::uint32_t>>(RetryRule::read, false, std::move(body));
  co_return result;
}

asio::awaitable<std::expected<std::vector<std::uint32_t>, ImapError>> ImapClient::find_uid_by_message_id(
    std::vector<std::string> message_ids, std::string folder) {
  auto self = shared_from_this();
  // The lock is held over all the IDs, so no other holder can select a different folder between
  // two searches.
  auto guard = co_await session_lock_.lock();
  std::vector<std::uint32_t> out;
  for (const auto& id : message_ids) {
    Attempt<std::vector<std::uint32_t>> attempt =
        [&]() -> asio::awaitable<std::expected<std::vector<std::uint32_t>, SessionFailure>> {
      // Checked inside the attempt, since a retry may find the folder no longer open.
      if (auto sel = co_await select_if_needed(session_, folder); !sel) co_return std::unexpected(std::move(sel.error()));
      std::string query = "HEADER Message-ID " + imap_quote(id);
      co_return co_await uid_search(session_, std::move(query));
    };
    auto r = co_await run_with_retry<std::vector<std::uint32_t>>(RetryRule::read, std::move(attempt));
    if (!r) co_return std::unexpected(map_session_error(r.error(), false));
    out.insert(out.end(), r->begin(), r->end());
  }
  // Two IDs can hit the same message, so the joined list is sorted and stripped of repeats again.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  co_return out;
}

}  // namespace qm::imap
