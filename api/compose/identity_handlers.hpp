#pragma once
// The sending identities: listing every account's identities, saving one (name, address,
// reply-to, signature, an outgoing server of its own with a user name, the default mark),
// deleting one, and storing the password of its outgoing server in the password store under
// "identity:" + its id (never in the database or a file).
//
// A saved identity whose outgoing server or user name changed loses its stored password
// before the new record is written: a password typed for one server never goes to another.

#include <memory>
#include <optional>
#include <vector>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "records/compose_args.hpp"
#include "store/records/identity.hpp"

namespace qm::api {

HandlerResult<std::vector<records::IdentityView>> handle_identities_list(std::shared_ptr<ApiCore> core);
HandlerResult<void> handle_identities_save(std::shared_ptr<ApiCore> core, records::IdentityView args);
HandlerResult<void> handle_identities_delete(std::shared_ptr<ApiCore> core, records::IdArgs args);
HandlerResult<void> handle_identities_set_relay_password(std::shared_ptr<ApiCore> core, records::RelayPasswordArgs args);

namespace compose {

inline constexpr std::string_view address_example_text = "Enter the whole email address, like name@example.com.";

// The password-store key of an identity's outgoing-server password.
std::string relay_password_key(std::string_view identity_id);

// The identity as saved from the view over the stored one (none: a new one under the view's
// id and account), or the first refusal. Tests only; writes nothing.
std::expected<store::Identity, ApiError> edited_identity(const std::optional<store::Identity>& stored,
                                                         const records::IdentityView& view, const TestMode& test_mode);

// True when the password stored for `before` must not be used for `after`: the outgoing
// server's host or the user name differs (a new identity counts as changed).
bool relay_login_changed(const std::optional<store::Identity>& before, const store::Identity& after);

}  // namespace compose

}  // namespace qm::api
