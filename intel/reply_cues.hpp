#pragma once
// Whether a sent message waits for an answer, as far as cheap rules can tell: who it went to,
// its subject and the writer's own words. What the rules cannot settle goes to a model.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/address.hpp"

namespace qm::intel {

struct ReplyCueInput {
  std::string subject;
  std::string ownText;                      // extract_own_text of the message
  std::vector<core::Contact> recipients;    // To, then Cc
  std::unordered_set<std::string> ownAddresses;  // lower-cased
  bool threadHasBulk = false;
};

// The numbers are the order of the values.
enum class ReplyCue : std::uint8_t {
  noRecipients,
  autoReply,
  acknowledgement,
  machineRecipients,
  bulkConversation,
  mayExpectReply,
};

std::string_view reply_cue_name(ReplyCue cue);

ReplyCue reply_cues(const ReplyCueInput& input);

// The text without stock closing phrases ("let me know if you have any questions", "feel
// free to reach out", ...), each with the white space before it, the rest of its word and
// any "." and "!" after it; in any letter case. One linear pass per phrase.
std::string strip_polite_closers(std::string_view text);

}  // namespace qm::intel
