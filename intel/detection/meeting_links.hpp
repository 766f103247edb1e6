#pragma once
// The video-meeting link of a meeting: an https link to Zoom, Google Meet, Microsoft Teams,
// Webex, Whereby, Jitsi Meet or FaceTime, found in invitations, meeting mails and model
// answers alike.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::intel::detection {

// The first link of the first text that has one, without leading or trailing ". , ; ) >".
// Host names are matched case-sensitively and only over https.
std::optional<std::string> find_meeting_link(std::span<const std::string_view> texts);

}  // namespace qm::intel::detection
