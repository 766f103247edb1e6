#pragma once
// The search box's query language: free words and quoted phrases, "-word" exclusions, field
// terms ("from:ann"), flags ("is:unread", "has:attachment"), folder scopes ("in:sent") and
// date limits ("after:2024-02-29", "newer_than:2w"). Reading never fails: whatever isn't a
// valid term is searched as free text.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"

namespace qm::core {

enum class SearchFolder { inbox, sent, archive, drafts, trash, junk, all };

struct SearchQuery {
  std::vector<std::string> terms;     // free words, phrases, and tokens that aren't valid terms
  std::vector<std::string> excluded;  // "-word"
  std::vector<std::string> from;
  std::vector<std::string> toOrCc;
  std::vector<std::string> subject;
  std::vector<std::string> fileNames;
  std::vector<SearchFolder> folders;  // in the order typed, repeats kept
  bool hasAttachment = false;
  bool flagged = false;
  std::optional<bool> seen;
  std::optional<Instant> after;   // inclusive
  std::optional<Instant> before;  // exclusive

  friend bool operator==(const SearchQuery&, const SearchQuery&) = default;
};

// Reads the query with the current time and the computer's time zone (UTC when it can't be
// determined), both taken once at the start.
SearchQuery parse_search_query(std::string_view text);
// The same with a given time and zone (dates are midnights and ages count back in `zone`).
SearchQuery parse_search_query(std::string_view text, Instant now, const date::time_zone* zone);
// The same, asking `zone` for the zone only when a date or an age needs it: finding the
// computer's zone reads the whole time zone database, which costs a plain word search more
// than the search itself.
SearchQuery parse_search_query(std::string_view text, Instant now, const std::function<const date::time_zone*()>& zone);

// The lower-case word of a folder scope ("inbox", ..., "junk", "all").
std::string_view search_folder_name(SearchFolder folder);

// The full-text MATCH expression of the query's text lists: each entry as an FTS5 prefix
// phrase, `from` entries qualified by "senderText : ", `toOrCc` by "recipientsText : ",
// `subject` by "subject : " and `fileNames` by "attachmentNames : ", joined with " AND " in
// the order terms, from, toOrCc, subject, fileNames. Entries in which the index's tokenizer
// finds no word (a lone "-", "&" or "@") are left out, so that they can't make the whole
// search find nothing; nothing when no entry is left.
std::optional<std::string> search_match_expression(const SearchQuery& query);
// The same for `excluded`, the phrases joined with " OR ".
std::optional<std::string> search_excluded_expression(const SearchQuery& query);

// True when the full-text tokenizer ("unicode61": letters, numbers and private-use
// characters make words, everything else separates them) finds at least one word in `text`.
bool has_fts_token(std::string_view text);

}  // namespace qm::core
