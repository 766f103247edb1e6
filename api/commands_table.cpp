// The command catalogue, in its fixed order. A row names its argument record (NoArgs for the
// commands that take only null), the form of its answer and the subsystem that owns its
// handler; a command area that builds its handler adds it to its row.
#include <array>

#include "api/accounts/account_handlers.hpp"
#include "api/assistant_handlers.hpp"
#include "api/attachment_handlers.hpp"
#include "api/commands.hpp"
#include "api/compose/compose_attach.hpp"
#include "api/compose/compose_checks.hpp"
#include "api/compose/compose_drafts.hpp"
#include "api/compose/compose_outbox.hpp"
#include "api/compose/compose_settings.hpp"
#include "api/compose/identity_handlers.hpp"
#include "api/compose/reply_reminders.hpp"
#include "api/compose/template_handlers.hpp"
#include "api/desktop/desktop_handlers.hpp"
#include "api/detection/calendar_files.hpp"
#include "api/detection/detection_handlers.hpp"
#include "api/detection/invite_replies.hpp"
#include "api/mailbox/folder_handlers.hpp"
#include "api/hygiene/category_handlers.hpp"
#include "api/hygiene/hygiene_handlers.hpp"
#include "api/hygiene/rule_handlers.hpp"
#include "api/hygiene/subscription_handlers.hpp"
#include "api/intelligence/brief.hpp"
#include "api/intelligence/cloud_handlers.hpp"
#include "api/intelligence/drafting.hpp"
#include "api/intelligence/insights.hpp"
#include "api/intelligence/intelligence_handlers.hpp"
#include "api/intelligence/questions.hpp"
#include "api/intelligence/rule_suggestions.hpp"
#include "api/intelligence/today.hpp"
#include "api/message/attachment_commands.hpp"
#include "api/message/print.hpp"
#include "api/message/privacy.hpp"
#include "api/message/remote_images.hpp"
#include "api/accounts/microsoft_handlers.hpp"
#include "records/catalog.hpp"
#include "api/mailbox/search_handlers.hpp"
#include "api/mailbox/triage_handlers.hpp"
#include "api/mailbox/view_handlers.hpp"

namespace qm::api {

namespace {

// The template arguments of a row tie an argument record to its handler at compile time, and
// std::array takes its length from the rows, so they must all produce the same entry type. A row
// whose form carries no record leaves the record name out, as folder.count does with a plain
// number. Some records link two rows: triage.move answers an UndoToken and triage.undo takes one
// back, and categories.remove, triage.mute, waiting.stop and senders.setNotifications have
// partners that work the same way. Changing what one of these answers therefore means changing
// what its partner accepts. Names are unique, since lookup goes by name.
constexpr std::array catalogue{
    command<NoArgs, &handle_app_info>("app.info", {ResultForm::record, "AppInfoView"}, 8),
    command<NoArgs, &handle_accounts_list>("accounts.list", {ResultForm::record_list, "AccountView"}, 8),
    command<NoArgs, &handle_accounts_presets>("accounts.presets", {ResultForm::record_list, "ProviderPresetView"}, 8),
    command<records::NewAccount, &handle_accounts_add>("accounts.add", {ResultForm::record, "AccountView"}, 8),
    command<records::IdArgs, &handle_accounts_remove>("accounts.remove", {ResultForm::null}, 8),
    command<NoArgs, &handle_sidebar_get>("sidebar.get", {ResultForm::record, "SidebarView"}, 8),
    command<records::ListArgs, &handle_threads_list>("threads.list", {ResultForm::record_list, "ThreadRowView"}, 8),
    command<records::IdArgs, &handle_thread_open>("thread.open", {ResultForm::record, "ThreadView"}, 8),
    command<records::BodyArgs, &handle_message_body>("message.body", {ResultForm::record, "MessageBodyView"}, 8),
    command<records::SeenArgs, &handle_messages_set_seen>("messages.setSeen", {ResultForm::null}, 8),
    command<records::FlagArgs, &handle_messages_set_flagged>("messages.setFlagged", {ResultForm::null}, 8),
    command<records::MoveArgs, &handle_triage_move>("triage.move", {ResultForm::record, "UndoToken"}, 8),
    command<records::UndoToken, &handle_triage_undo>("triage.undo", {ResultForm::null}, 8),
    command<records::ThreadsArgs, &handle_triage_delete_forever>("triage.deleteForever", {ResultForm::record, "UndoToken"}, 8),
    command<records::SnoozeArgs, &handle_triage_snooze>("triage.snooze", {ResultForm::null}, 8),
    command<records::PinArgs, &handle_messages_set_pinned>("messages.setPinned", {ResultForm::null}, 8),
    command<records::IdArgs, &handle_folder_count>("folder.count", {ResultForm::number}, 8),
    command<records::IdArgs, &handle_folder_empty>("folder.empty", {ResultForm::number}, 8),
    command<records::SignInArgs, &handle_accounts_sign_in>("accounts.signIn", {ResultForm::record, "AccountView"}, 8),
    command<records::LinkArgs, &handle_link_open>("link.open", {ResultForm::null}, 8),
    command<records::SearchArgs, &handle_search_local>("search.local", {ResultForm::record_list, "ThreadRowView"}, 8),
    command<records::SearchArgs, &handle_search_server>("search.server", {ResultForm::number_or_null}, 8),
    command<records::AccountArgs, &handle_sync_refresh>("sync.refresh", {ResultForm::null}, 8),
    command<records::IdArgs, &handle_sync_folder>("sync.folder", {ResultForm::null}, 8),
    command<records::FoldersArgs, &handle_sync_load_older>("sync.loadOlder", {ResultForm::number}, 8),
    command<records::IdArgs, &handle_attachment_save>("attachment.save", {ResultForm::text}, 8),
    command<records::ComposeStartArgs, &handle_compose_start>("compose.start", {ResultForm::record, "ComposeDraft"}, 12),
    command<records::IdArgs, &handle_compose_open>("compose.open", {ResultForm::record, "ComposeDraft"}, 12),
    command<records::SaveDraftArgs, &handle_compose_save>("compose.save", {ResultForm::null}, 12),
    command<records::AttachArgs, &handle_compose_attach>("compose.attach", {ResultForm::record, "DraftAttachmentView"}, 12),
    command<records::ComposeDraft, &handle_compose_checks>("compose.checks", {ResultForm::record_list, "SendIssueView"}, 12),
    command<records::QuietChecksArgs, &handle_compose_quiet_checks>("compose.quietChecks", {ResultForm::null}, 12),
    command<records::SendArgs, &handle_compose_send>("compose.send", {ResultForm::record, "SendResultView"}, 12),
    command<records::IdArgs, &handle_compose_undo_send>("compose.undoSend", {ResultForm::record_or_null, "ComposeDraft"}, 12),
    command<records::IdArgs, &handle_compose_discard>("compose.discard", {ResultForm::null}, 12),
    command<NoArgs, &handle_outbox_list>("outbox.list", {ResultForm::record_list, "OutboxItemView"}, 12),
    command<records::IdArgs, &handle_outbox_retry>("outbox.retry", {ResultForm::null}, 12),
    command<NoArgs, &handle_identities_list>("identities.list", {ResultForm::record_list, "IdentityView"}, 12),
    command<records::IdentityView, &handle_identities_save>("identities.save", {ResultForm::null}, 12),
    command<NoArgs, &handle_templates_list>("templates.list", {ResultForm::record_list, "TemplateView"}, 12),
    command<records::TemplateView, &handle_templates_save>("templates.save", {ResultForm::null}, 12),
    command<records::IdArgs, &handle_templates_delete>("templates.delete", {ResultForm::null}, 12),
    command<records::ContactSearchArgs, &handle_contacts_search>("contacts.search", {ResultForm::record_list, "Person"}, 12),
    command<NoArgs, &handle_settings_compose>("settings.compose", {ResultForm::record, "ComposeSettings"}, 12),
    command<records::ComposeSettings, &handle_settings_set_compose>("settings.setCompose", {ResultForm::null}, 12),
    command<records::MicrosoftSignInArgs, &handle_accounts_add_microsoft>("accounts.addMicrosoft", {ResultForm::record, "AccountView"}, 8),
    command<records::IdArgs, &handle_accounts_sign_in_microsoft>("accounts.signInMicrosoft", {ResultForm::record, "AccountView"}, 8),
    command<NoArgs, &handle_accounts_cancel_microsoft>("accounts.cancelMicrosoft", {ResultForm::null}, 8),
    command<records::IdArgs, &handle_thread_detections>("thread.detections", {ResultForm::record, "ThreadDetectionsView"}, 13),
    command<records::RespondArgs, &handle_invite_respond>("invite.respond", {ResultForm::record, "InviteResponseView"}, 13),
    command<records::CalendarAddArgs, &handle_calendar_add>("calendar.add", {ResultForm::record, "CalendarAddView"}, 13),
    command<records::ThreadsArgs, &handle_phishing_mark_safe>("phishing.markSafe", {ResultForm::null}, 13),
    command<records::IdArgs, &handle_detected_dismiss>("detected.dismiss", {ResultForm::null}, 13),
    command<records::IdArgs, &handle_detected_restore>("detected.restore", {ResultForm::null}, 13),
    command<records::IdArgs, &handle_identities_delete>("identities.delete", {ResultForm::null}, 12),
    command<records::RelayPasswordArgs, &handle_identities_set_relay_password>("identities.setRelayPassword", {ResultForm::null}, 12),
    command<records::RemindAgainArgs, &handle_reminders_remind_again>("reminders.remindAgain", {ResultForm::null}, 12),
    command<NoArgs, &handle_rules_list>("rules.list", {ResultForm::record_list, "RuleView"}, 13),
    command<records::RulesArgs, &handle_rules_save>("rules.save", {ResultForm::number_or_null}, 13),
    command<records::RulePreviewArgs, &handle_rules_preview>("rules.preview", {ResultForm::record, "RulePreviewView"}, 13),
    command<records::RuleView, &handle_rules_apply_to_inbox>("rules.applyToInbox", {ResultForm::number}, 13),
    command<records::IdArgs, &handle_rules_from_sender>("rules.fromSender", {ResultForm::record, "RuleView"}, 13),
    command<NoArgs, &handle_categories_list>("categories.list", {ResultForm::record_list, "CategoryView"}, 13),
    command<records::CategoryEditorArgs, &handle_categories_editor>("categories.editor", {ResultForm::record, "CategoryEditorView"}, 13),
    command<records::CategorySaveArgs, &handle_categories_save>("categories.save", {ResultForm::record, "CategoryView"}, 13),
    command<records::IdArgs, &handle_categories_delete>("categories.delete", {ResultForm::null}, 13),
    command<records::CategoryThreadsArgs, &handle_categories_set>("categories.set", {ResultForm::null}, 13),
    command<records::CategoryThreadsArgs, &handle_categories_remove>("categories.remove", {ResultForm::record, "CategoryRemovalToken"}, 13),
    command<records::CategoryRemovalToken, &handle_categories_undo_remove>("categories.undoRemove", {ResultForm::null}, 13),
    command<records::IdArgs, &handle_categories_apply_rules>("categories.applyRules", {ResultForm::number}, 13),
    command<records::IdArgs, &handle_categories_skip_sorting>("categories.skipSorting", {ResultForm::null}, 13),
    command<records::SilenceArgs, &handle_triage_mute>("triage.mute", {ResultForm::record, "SilenceToken"}, 13),
    command<records::SilenceArgs, &handle_triage_block>("triage.block", {ResultForm::record, "SilenceToken"}, 13),
    command<records::SilenceToken, &handle_triage_undo_silence>("triage.undoSilence", {ResultForm::null}, 13),
    command<records::BlockArgs, &handle_senders_set_blocked>("senders.setBlocked", {ResultForm::null}, 13),
    command<NoArgs, &handle_subscriptions_list>("subscriptions.list", {ResultForm::record_list, "SubscriptionView"}, 13),
    command<records::IdArgs, &handle_subscriptions_for_thread>("subscriptions.forThread", {ResultForm::record_or_null, "SubscriptionView"}, 13),
    command<records::UnsubscribeArgs, &handle_subscriptions_unsubscribe>("subscriptions.unsubscribe", {ResultForm::record, "UnsubscribeOutcomeView"}, 13),
    command<records::IdArgs, &handle_subscriptions_archive_all>("subscriptions.archiveAll", {ResultForm::record_or_null, "UndoToken"}, 13),
    command<records::ThreadsArgs, &handle_waiting_stop>("waiting.stop", {ResultForm::record, "WaitingToken"}, 13),
    command<records::WaitingToken, &handle_waiting_restore>("waiting.restore", {ResultForm::null}, 13),
    command<NoArgs, &handle_settings_hygiene>("settings.hygiene", {ResultForm::record, "HygieneSettings"}, 13),
    command<records::HygieneSettings, &handle_settings_set_hygiene>("settings.setHygiene", {ResultForm::null}, 13),
    command<NoArgs, &handle_desktop_get>("desktop.get", {ResultForm::record, "DesktopView"}, 12),
    command<records::DesktopSettings, &handle_desktop_set>("desktop.set", {ResultForm::record, "DesktopView"}, 12),
    command<records::ShellLabels, &handle_desktop_set_labels>("desktop.setLabels", {ResultForm::null}, 12),
    command<NoArgs, &handle_desktop_make_default_mail_app>("desktop.makeDefaultMailApp", {ResultForm::record, "DesktopView"}, 12),
    command<NoArgs, &handle_desktop_quit>("desktop.quit", {ResultForm::null}, 12),
    command<NoArgs, &handle_updates_check>("updates.check", {ResultForm::record, "UpdateState"}, 12),
    command<NoArgs, &handle_updates_restart>("updates.restart", {ResultForm::null}, 12),
    command<NoArgs, &handle_app_about>("app.about", {ResultForm::record, "AboutView"}, 12),
    command<NoArgs, &handle_assistants_get>("assistants.get", {ResultForm::record, "AssistantsView"}, 15),
    command<records::AssistantsSettingsArgs, &handle_assistants_set>("assistants.set", {ResultForm::record, "AssistantsView"}, 15),
    command<records::AssistantMarkArgs, &handle_assistants_mark>("assistants.mark", {ResultForm::record_or_null, "AssistantMarkView"}, 15),
    command<NoArgs, &handle_intelligence_status>("intelligence.status", {ResultForm::record, "IntelligenceStatusView"}, 15),
    command<records::IntelligenceSettings, &handle_intelligence_set_settings>("intelligence.setSettings", {ResultForm::record, "IntelligenceStatusView"}, 15),
    command<records::IntelligenceLocale, &handle_intelligence_set_locale>("intelligence.setLocale", {ResultForm::null}, 15),
    command<records::ServerArgs, &handle_intelligence_server_models>("intelligence.serverModels", {ResultForm::text_list}, 15),
    command<records::IntelligenceSettings, &handle_intelligence_test_server>("intelligence.testServer", {ResultForm::record, "ModelTestView"}, 15),
    command<records::CloudKeyArgs, &handle_cloud_connect>("cloud.connect", {ResultForm::record, "IntelligenceStatusView"}, 15),
    command<NoArgs, &handle_cloud_remove>("cloud.remove", {ResultForm::record, "IntelligenceStatusView"}, 15),
    command<records::CloudAccessArgs, &handle_cloud_set_access>("cloud.setAccess", {ResultForm::record, "IntelligenceStatusView"}, 15),
    command<NoArgs, &handle_cloud_reload_models>("cloud.reloadModels", {ResultForm::record, "IntelligenceStatusView"}, 15),
    command<NoArgs, &handle_cloud_test>("cloud.test", {ResultForm::record, "ModelTestView"}, 15),
    command<records::IdArgs, &handle_ai_insights>("ai.insights", {ResultForm::record_or_null, "ThreadInsightsView"}, 15),
    command<records::SummarizeArgs, &handle_ai_summarize>("ai.summarize", {ResultForm::record_or_null, "ThreadInsightsView"}, 15),
    command<records::AiDraftArgs, &handle_ai_draft>("ai.draft", {ResultForm::null}, 15),
    command<records::RequestArgs, &handle_ai_cancel_draft>("ai.cancelDraft", {ResultForm::null}, 15),
    command<records::RewriteArgs, &handle_ai_rewrite>("ai.rewrite", {ResultForm::text}, 15),
    command<records::TodayArgs, &handle_today_get>("today.get", {ResultForm::record, "TodayView"}, 15),
    command<records::BriefArgs, &handle_today_write_brief>("today.writeBrief", {ResultForm::record, "BriefView"}, 15),
    command<NoArgs, &handle_settings_morning_brief>("settings.morningBrief", {ResultForm::record, "MorningBriefSettings"}, 15),
    command<records::MorningBriefSettings, &handle_settings_set_morning_brief>("settings.setMorningBrief", {ResultForm::null}, 15),
    command<NoArgs, &handle_senders_notifications>("senders.notifications", {ResultForm::text_list}, 13),
    command<records::NotificationSenderArgs, &handle_senders_set_notifications>("senders.setNotifications", {ResultForm::record, "NotificationSenderToken"}, 13),
    command<records::NotificationSenderToken, &handle_senders_undo_notifications>("senders.undoNotifications", {ResultForm::null}, 13),
    command<records::AskArgs, &handle_ai_ask>("ai.ask", {ResultForm::record, "AskView"}, 15),
    command<records::RuleSuggestArgs, &handle_rules_suggest>("rules.suggest", {ResultForm::record, "RuleSuggestionView"}, 15),
    command<NoArgs, &handle_intelligence_receipt>("intelligence.receipt", {ResultForm::record, "IntelligenceReceiptView"}, 15),
    command<NoArgs, &handle_settings_remote_images>("settings.remoteImages", {ResultForm::record, "RemoteImagesSettings"}, 12),
    command<records::RemoteImagesSettings, &handle_settings_set_remote_images>("settings.setRemoteImages", {ResultForm::null}, 12),
    command<records::IdArgs, &handle_images_load_message>("images.loadMessage", {ResultForm::null}, 12),
    command<records::IdArgs, &handle_images_always_for_sender>("images.alwaysForSender", {ResultForm::null}, 12),
    command<records::IdArgs, &handle_images_failures>("images.failures", {ResultForm::record, "PictureFailuresView"}, 12),
    command<records::AttachmentOpenArgs, &handle_attachment_open>("attachment.open", {ResultForm::record, "AttachmentOpenView"}, 12),
    command<records::IdArgs, &handle_attachment_show_in_folder>("attachment.showInFolder", {ResultForm::null}, 12),
    command<records::IdArgs, &handle_attachment_save_as>("attachment.saveAs", {ResultForm::text_or_null}, 12),
    command<records::PrintArgs, &handle_thread_print>("thread.print", {ResultForm::record, "PrintView"}, 12),
    command<records::IdArgs, &handle_accounts_settings>("accounts.settings", {ResultForm::record, "AccountSettingsView"}, 8),
    command<records::AccountUpdate, &handle_accounts_update>("accounts.update", {ResultForm::record, "AccountView"}, 8),
    command<NoArgs, &handle_privacy_week>("privacy.week", {ResultForm::record, "PrivacyWeekView"}, 12),
};

// Because the array's length is deduced, a row dropped or pasted twice would otherwise still
// compile. This stops the build until the number is changed on purpose. It sees the total and
// nothing else: replacing one row by another passes here. A new row also has to be carried into
// the tests, which repeat the total, tally rows by argument record and by result form, and name
// the first and last rows. For example, a new command with IdArgs and a null answer raises the
// total to 132, the IdArgs tally to 30 and the null tally to 45.
static_assert(catalogue.size() == 131);

}  // namespace

// Hands out a view of the constexpr array and copies nothing. The array has static storage, so the
// span and pointers to its entries stay valid for the whole run, and the const element type keeps
// callers from altering a row. Entry addresses matter: the tests expect find_command to return the
// address of the very entry seen through this span, which a fresh copy per call would break. The
// span's type doesn't carry the row count, so adding a row leaves this signature and its callers
// as they are.
std::span<const CommandEntry> command_catalogue() { return catalogue; }

}  // namespace qm::api
