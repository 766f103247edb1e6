#pragma once
// Categories: the senders filed under Notifications, the category list and editor, saving
// and deleting user categories with their own rules, sorting existing mail into them, and the
// user's corrections (filing conversations into a category, taking them out, and the undo).
//
// Every read, change and write-back of the whole mail rule list here runs under the core's
// rule-list lock, so two edits at the same moment can't drop each other's change. The undo of
// a Notifications switch takes back only that sender's rule, never other rules changed since.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/commands.hpp"
#include "records/hygiene_args.hpp"
#include "records/message_views.hpp"

namespace qm::api {

HandlerResult<std::vector<std::string>> handle_senders_notifications(std::shared_ptr<ApiCore> core);
HandlerResult<records::NotificationSenderToken> handle_senders_set_notifications(std::shared_ptr<ApiCore> core,
                                                                                 records::NotificationSenderArgs args);
HandlerResult<void> handle_senders_undo_notifications(std::shared_ptr<ApiCore> core,
                                                      records::NotificationSenderToken token);

HandlerResult<std::vector<records::CategoryView>> handle_categories_list(std::shared_ptr<ApiCore> core);
HandlerResult<records::CategoryEditorView> handle_categories_editor(std::shared_ptr<ApiCore> core,
                                                                    records::CategoryEditorArgs args);
HandlerResult<records::CategoryView> handle_categories_save(std::shared_ptr<ApiCore> core,
                                                            records::CategorySaveArgs args);
HandlerResult<void> handle_categories_delete(std::shared_ptr<ApiCore> core, records::IdArgs args);
HandlerResult<std::uint32_t> handle_categories_apply_rules(std::shared_ptr<ApiCore> core, records::IdArgs args);
HandlerResult<void> handle_categories_skip_sorting(std::shared_ptr<ApiCore> core, records::IdArgs args);

// Into a built-in category the sender's override is written too, except for one of the
// user's own addresses.
HandlerResult<void> handle_categories_set(std::shared_ptr<ApiCore> core, records::CategoryThreadsArgs args);
HandlerResult<records::CategoryRemovalToken> handle_categories_remove(std::shared_ptr<ApiCore> core,
                                                                      records::CategoryThreadsArgs args);
HandlerResult<void> handle_categories_undo_remove(std::shared_ptr<ApiCore> core, records::CategoryRemovalToken token);

}  // namespace qm::api
