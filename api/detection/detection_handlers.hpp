#pragma once
// What detection knows about one conversation ("thread.detections") and the user's
// corrections of it: hiding a detected item and bringing it back, and marking conversations
// as neither phishing nor spam.
//
// "thread.detections" runs the detection pass over the conversation first when one of its
// received messages with a loaded body has not been examined by the current detection
// version; everything else it shows comes from the store as it stands.

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "api/commands.hpp"
#include "api/detection/detection_pass.hpp"
#include "records/hygiene_args.hpp"
#include "records/mailbox_args.hpp"
#include "records/message_views.hpp"
#include "core/detected_item.hpp"
#include "core/invite.hpp"
#include "store/records/message.hpp"
#include "store/records/thread_records.hpp"

namespace qm::api {

HandlerResult<records::DetectionsView> handle_thread_detections(std::shared_ptr<ApiCore> core, records::IdArgs args);
HandlerResult<void> handle_detected_dismiss(std::shared_ptr<ApiCore> core, records::IdArgs args);
HandlerResult<void> handle_detected_restore(std::shared_ptr<ApiCore> core, records::IdArgs args);
HandlerResult<void> handle_phishing_mark_safe(std::shared_ptr<ApiCore> core, records::ThreadsArgs args);

// The messages the detection pass looks at: copies of those whose body is loaded and whose
// folder is an inbox, an archive or another folder (never Sent, Drafts, Trash or Junk), each
// with its folder's role.
std::vector<DetectionMessage> collect_detection_messages(std::span<const store::ThreadMessage> messages);

// The message's invitation when its calendar text reads as one (floating times in the
// computer's zone).
std::optional<std::pair<store::Message, core::Invite>> message_invitation(const store::Message& message);

// The invitations as the interface shows them, in the given order; `added` maps calendar
// keys to the milliseconds of their addition.
std::vector<records::InvitationView> collect_invitation_views(
    std::span<const std::pair<store::Message, core::Invite>> invitations, const std::map<std::string, std::int64_t>& added);

// One detected item as the interface shows it, found in the message `message_id`.
records::DetectedItemView detected_item_view(const core::DetectedItem& item, std::string message_id,
                                             std::optional<std::int64_t> added_at_ms);

}  // namespace qm::api
