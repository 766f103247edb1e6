#pragma once
// The composer's small helpers: message templates (list sorted by name, save, delete) and
// address suggestions while the user types ("contacts.search").

#include <memory>
#include <vector>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "records/compose_args.hpp"
#include "store/db/mail_template.hpp"

namespace qm::api {

HandlerResult<std::vector<records::TemplateView>> handle_templates_list(std::shared_ptr<ApiCore> core);
HandlerResult<void> handle_templates_save(std::shared_ptr<ApiCore> core, records::TemplateView args);
HandlerResult<void> handle_templates_delete(std::shared_ptr<ApiCore> core, records::IdArgs args);
HandlerResult<std::vector<records::Person>> handle_contacts_search(std::shared_ptr<ApiCore> core,
                                                                   records::ContactSearchArgs args);

namespace compose {

// Stable sort by the lower-cased name (bytes), then by the name itself.
void sort_templates(std::vector<store::MailTemplate>& templates);

// How many suggestions a search answers: 8 without a limit, at most 50.
std::uint32_t contact_limit(const std::optional<std::uint32_t>& asked);

}  // namespace compose

}  // namespace qm::api
