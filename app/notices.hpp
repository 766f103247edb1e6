#pragma once
// What the desktop notifications say: new mail as one notification per new conversation (or
// one summary when five or more arrive at once) and the morning brief. Pure: the app services
// task loads the messages and shows the result.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "records/compose_args.hpp"
#include "core/time.hpp"
#include "store/records/message.hpp"

namespace qm::app {

// What a click on a notification does: show the window and open a conversation (or only show
// the window when there is no thread id), or show the window and open Today.
struct NoticeClick {
  enum class Kind { open_thread, open_today };
  Kind kind = Kind::open_thread;
  std::optional<std::string> thread_id;
  friend bool operator==(const NoticeClick&, const NoticeClick&) = default;
};

// One notification: three lines and its click.
struct DesktopNotice {
  std::string title;
  std::string subtitle;  // may be empty
  std::string body;
  NoticeClick click;
  friend bool operator==(const DesktopNotice&, const DesktopNotice&) = default;
};

// What one new message contributes.
struct NewMailNotice {
  std::string thread_id;
  std::string sender_name;
  std::string sender_address;
  std::string subject;
  std::string snippet;
  std::string category_id;
  core::Instant date;
  bool seen = false;
  bool from_self = false;
};

// The notice of a stored message; `own_addresses` are lower-case.
NewMailNotice new_mail_notice(const store::Message& message, const std::set<std::string>& own_addresses);

// The notifications for one "newMail" event's notices in the event's order: seen, from-self,
// promotions and updates dropped; the newest per conversation (the first on equal dates);
// newest first; one each for up to four, one summary for five or more.
std::vector<DesktopNotice> plan_new_mail(const std::vector<NewMailNotice>& notices,
                                         const api::records::ShellLabels& labels);

// The morning-brief notification, or nothing when it has neither counts nor written text.
// `counts`: needs reply, meetings, deadlines, waiting on, parcels, trips.
std::optional<DesktopNotice> plan_morning_brief(const std::vector<std::uint32_t>& counts, const std::string& written,
                                                const api::records::ShellLabels& labels);

// The body text handed to the notification server: the subtitle heading the body on a line of
// its own (three lines where the server shows two), with "&", "<", ">" and quotes escaped.
// Notification servers read the body as markup (links, pictures, formatting), and the
// sender's name, the subject and the preview are the sender's own text.
std::string notification_body_markup(const DesktopNotice& notice);

// `label` with every "%lld" and then every "%d" replaced by `count` in decimal digits.
std::string fill_count_placeholder(std::string label, std::uint64_t count);

}  // namespace qm::app
