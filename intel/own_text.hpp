#pragma once
// The user's own words in a message: what its writer typed, without the quoted earlier
// message, attribution lines ("On ... wrote:"), forwarded headers, signatures and phone
// footers. Line-based rules over plain text; the only HTML structure used is the program's
// own signature block. Every function is pure, never fails and runs in time linear in its
// input (apart from a three-line look-ahead after "From:" lines).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/draft.hpp"
#include "core/time.hpp"

namespace qm::intel {

// The quoted part cut from a list of paragraphs (texts without "\n\n"). The answer is a
// prefix of the input, possibly with its last paragraph shortened, or the whole input. A
// first pass cuts at the first quote mark below the writer's text; when that leaves no
// letter or digit, a second pass takes the reply from the bottom instead.
std::vector<std::string> strip_quoted_text(std::span<const std::string> paragraphs);

// The own words of a message body: the HTML before the program's signature block when it
// has one, else the plain text when it is present and not empty (or there is no HTML), else
// the text of the whole HTML; split into trimmed, non-empty paragraphs, stripped of quotes
// and joined with "\n\n".
std::string extract_own_text(const std::optional<std::string>& html, const std::optional<std::string>& text);

// A trimmed line ends with "wrote:" or its German, French, Spanish, Italian, Dutch or
// Scandinavian form.
bool is_attribution_line(std::string_view trimmed_line);
// A trimmed line of fewer than 80 characters starting "Sent from my", "Get Outlook for", ...
bool is_phone_footer(std::string_view trimmed_line);
// Holds a Unicode letter or number.
bool has_letter_or_digit(std::string_view text);
// The paragraph's lines trimmed of horizontal white space, empty ones dropped.
std::vector<std::string_view> nonempty_trimmed_lines(std::string_view paragraph);

// One text the compose checks compare a draft with.
struct OwnTextItem {
  std::string text;
  bool queued = false;  // from a draft waiting in (or failed from) the outbox
};

// One message of the conversation as the compose checks prepare it.
struct ComposeConversationMessage {
  std::optional<std::string> html;
  std::optional<std::string> text;
  core::Instant date;
  bool isOwn = false;   // the user's own mail
  bool isHidden = false;
};

// The own words of the user's recent replies in a conversation, one at a time, so a caller
// that has found what it looks for stops without extracting the rest: first every outbox
// draft that answers `thread_id` (other than `draft_id`), queued; then every own, visible
// message of the conversation dated at or after `cut_off`. The spans must outlive the
// sequence.
class OwnTextForCompose {
 public:
  OwnTextForCompose(std::span<const core::Draft> outbox, std::string_view thread_id, std::string_view draft_id,
                    std::span<const ComposeConversationMessage> messages, core::Instant cut_off);

  // The next item; nothing once both sources are used up.
  std::optional<OwnTextItem> next();

 private:
  std::span<const core::Draft> outbox_;
  std::string thread_id_;
  std::string draft_id_;
  std::span<const ComposeConversationMessage> messages_;
  core::Instant cut_off_;
  std::size_t draft_pos_ = 0;
  std::size_t message_pos_ = 0;
};

OwnTextForCompose own_text_for_compose(std::span<const core::Draft> outbox, std::string_view thread_id,
                                       std::string_view draft_id,
                                       std::span<const ComposeConversationMessage> messages, core::Instant cut_off);

}  // namespace qm::intel
