#pragma once
// FETCH answers turned into the client's own record of them, body structures into message
// parts, and the record into the message header summary. Synchronous; never fails.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "imap/fetch.hpp"
#include "imap/response.hpp"
#include "mime/header.hpp"
#include "mime/parts.hpp"

namespace qm::imap {

struct FetchedItem {
  std::optional<core::Instant> internal_date;
  std::string header;                                // RFC822.HEADER or BODY[HEADER]; empty when neither
  std::optional<std::vector<mime::BodyPart>> parts;  // absent without BODYSTRUCTURE
  std::optional<std::uint32_t> size;
  std::uint32_t uid = 0;
  bool is_seen = false;
  bool is_flagged = false;
  bool is_answered = false;
};

// Nothing when the answer carries no UID.
std::optional<FetchedItem> fetched_item_from_fetch(const FetchAnswer& answer);
std::vector<FetchedItem> collect_fetched_items(const std::vector<FetchAnswer>& answers);
// Only items whose UID was asked for: unsolicited answers about other messages are dropped.
std::vector<FetchedItem> collect_fetched_items_for_uids(const std::vector<FetchAnswer>& answers,
                                                        const std::vector<std::uint32_t>& uids);

// Appends the leaf parts of `s` in walk order; multiparts deeper than 50 levels are not visited.
void walk_bodystructure(const BodyStructure& s, const std::string& prefix, unsigned depth,
                        std::vector<mime::BodyPart>& out);
mime::BodyPart body_part_from_structure(const BodyStructure& leaf, std::string section);

// What the fetch answer says beside the header block: receipt date, size, UID, flags and the
// names of the attachment parts. header_from_fetch is the header block parsed with these,
// which is the same as parsing it with only the receipt date and UID and then applying
// them (mime::apply_fetch_facts).
mime::FetchFacts fetch_facts(const FetchedItem& item);
mime::MessageHeader header_from_fetch(const FetchedItem& item);

}  // namespace qm::imap
