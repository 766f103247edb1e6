#pragma once
// "compose.start", "compose.open" and "compose.save": a draft is stored from the moment the
// compose window opens, reopened as it was, and saved only while it is still being edited
// (a draft the outbox holds keeps its queued content).

#include <filesystem>
#include <memory>
#include <optional>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "api/compose/compose_state.hpp"
#include "records/compose_args.hpp"
#include "core/draft.hpp"

namespace qm::api {

// Makes a draft of the asked kind (new, reply, reply to all, forward, send again, follow-up)
// for the conversation's account (else the given account, else the first), with its default
// identity; a forward or a message sent again brings the source message's attachments that
// were never downloaded (30 s each, one after another). A mailto link and a shared item fill
// the draft on top. Stores it and answers it.
HandlerResult<records::ComposeDraft> handle_compose_start(std::shared_ptr<ApiCore> core,
                                                          records::ComposeStartArgs args);
// The stored draft in whatever state, or "This draft isn't here any more. ..." when gone.
HandlerResult<records::ComposeDraft> handle_compose_open(std::shared_ptr<ApiCore> core, records::IdArgs args);
// Writes the window's edits while the stored draft is editing (null either way); with
// `mirror`, starts the upload to the account's Drafts folder without waiting for it.
HandlerResult<void> handle_compose_save(std::shared_ptr<ApiCore> core, records::SaveDraftArgs args);

namespace compose {

// The folder where whatever hands shared items to this program stages their files: "Shared"
// beside the mail database; none for a database in memory. Only files inside it are ever
// deleted after use.
std::optional<std::filesystem::path> share_staging_folder(const ApiCore& core);

// The draft with a mailto link applied (To, Cc and Bcc replaced, the subject replaced, a body
// put above the signature, In-Reply-To and References from the link); unchanged when the
// text is no mailto link. The link's parts are made safe for header lines first.
void apply_mailto(core::Draft& draft, std::string_view link);

// The draft with the shared item applied (title, text and files), each file deleted
// afterwards when it lies inside `staging` and is no symbolic link.
void apply_shared_item(core::Draft& draft, const SharedItem& item, const std::optional<std::filesystem::path>& staging);

}  // namespace compose

}  // namespace qm::api
