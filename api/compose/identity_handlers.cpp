/*
 * Converts sending identities between their stored and view forms, and carries out the commands
 * that list them, save one, delete one and set its relay password. Each handler first asks for the
 * opened state, then holds its own shared pointers and works inside in_store. A save reads the
 * stored record, lays the view over it, drops the password if the login changed, and writes the
 * record last. Password store and database are tied by the identity's id alone, so the order of
 * steps across the two matters. A password for a changed server has to be set after the save,
 * because that save removes what is stored under the id.
 */
#include "api/compose/identity_handlers.hpp"

#include "api/command_helpers.hpp"
#include "api/compose/compose_common.hpp"
#include "core/markdown.hpp"
#include "core/records.hpp"
#include "core/test_mode.hpp"
#include "core/unicode.hpp"
#include "store/accounts/account_store.hpp"
#include "store/db/statement_steps.hpp"

namespace qm::api {


namespace compose {

// Save, delete and the password command all build the key here; a different prefix would leave
// passwords already stored out of reach.
std::string relay_password_key(std::string_view identity_id) { return "identity:" + std::string(identity_id); }

std::expected<store::Identity, ApiError> edited_identity(const std::optional<store::Identity>& stored,
                                                         const records::IdentityView& view, const TestMode& test_mode) {
  const std::string address(core::trim_whitespace(view.address));
  if (!core::is_plausible_address(address)) return std::unexpected(ApiError::plain(std::string(address_example_text)));
  store::Identity identity;
  if (stored) {
    // Starting from the stored copy keeps any field not set below. The view's id and accountId are
    // ignored here, so a save can't move an identity to another account.
    identity = *stored;
  } else {
    identity.id = view.id;
    identity.accountId = view.accountId;
  }
  identity.name = std::string(core::trim_whitespace(view.name));
  identity.address = address;
  // A reply-to of nothing but whitespace becomes none; any other is kept as given, untrimmed.
  identity.replyTo = core::trim_whitespace(view.replyTo.value_or("")).empty() ? std::nullopt : view.replyTo;
  identity.signatureHtml = view.signatureHtml;
  // The default mark can be set here but not cleared: a stored default saved with isDefault false
  // stays the default.
  identity.isDefault = view.isDefault || (stored && stored->isDefault);
  // The user name goes together with the server, even if the view still carries one, so no name is
  // kept without a server.
  if (!view.smtp) {
    identity.smtpOverride.reset();
    identity.smtpUsername.reset();
  } else {
    const std::string host(core::trim_whitespace(view.smtp->host));
    if (host.empty()) return std::unexpected(ApiError::plain("Enter the outgoing server's name."));
    if (auto allowed = core::check_test_server(test_mode.active, test_mode.emulator_host, host); !allowed)
      return std::unexpected(ApiError::plain(allowed.error()));
    // Port 0 counts as not given and becomes 587; any other port, such as 465, is kept.
    identity.smtpOverride = core::ServerEndpoint{host, view.smtp->port == 0 ? std::uint16_t{587} : view.smtp->port,
                                                 view.smtp->security};
    // A blank user name is stored as none, so that blank and missing are equal when
    // relay_login_changed compares them.
    const std::string user(core::trim_whitespace(view.smtpUsername.value_or("")));
    identity.smtpUsername = user.empty() ? std::nullopt : std::optional(user);
  }
  return identity;
}

// Hosts are compared in lower case and user names exactly. "SMTP.example.com" against
// "smtp.example.com" is no change, while "Ann" against "ann" is one. Port and security don't
// count: going from 587 to 465 on the same host keeps the password.
bool relay_login_changed(const std::optional<store::Identity>& before, const store::Identity& after) {
  if (!before) return true;
  auto host = [](const store::Identity& i) {
    return i.smtpOverride ? std::optional(core::to_lower(i.smtpOverride->host)) : std::nullopt;
  };
  // An identity without a server gives nullopt, so adding or removing the server counts as a
  // change.
  return host(*before) != host(after) || before->smtpUsername != after.smtpUsername;
}

}  // namespace compose

namespace {

records::IdentityView identity_view(const store::Identity& i) {
  records::IdentityView v;
  v.id = i.id;
  v.accountId = i.accountId;
  v.name = i.name;
  v.address = i.address;
  v.replyTo = i.replyTo;
  v.signatureHtml = i.signatureHtml;
  v.isDefault = i.isDefault;
  if (i.smtpOverride) v.smtp = records::Endpoint{i.smtpOverride->host, i.smtpOverride->port, i.smtpOverride->security};
  v.smtpUsername = i.smtpUsername;
  return v;
}

// ASCII letters compared without regard to case, every other byte exactly.
bool same_address_ascii_folded(std::string_view a, std::string_view b) {
  // Equal lengths are also what keeps b[i] in range in the loop.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

HandlerResult<std::vector<records::IdentityView>> handle_identities_list(std::shared_ptr<ApiCore> core) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto st = (*opened)->store;
  // The lambda may capture by reference because the locals live in the coroutine's frame, which
  // stays in place while it waits. The first store error ends the listing, so a partial list is
  // never answered.
  co_return co_await in_store([&]() -> std::expected<std::vector<records::IdentityView>, ApiError> {
    auto accounts = store::accounts(*st);
    if (!accounts) return std::unexpected(store_error_to_api_error(accounts.error()));
    std::vector<records::IdentityView> out;
    for (const auto& account : *accounts) {
      auto identities = store::account_identities(*st, account.id);
      if (!identities) return std::unexpected(store_error_to_api_error(identities.error()));
      for (const auto& i : *identities) out.push_back(identity_view(i));
    }
    return out;
  });
}

HandlerResult<void> handle_identities_save(std::shared_ptr<ApiCore> core, records::IdentityView args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto st = (*opened)->store;
  auto secrets = (*opened)->secrets;
  co_return co_await in_store([&]() -> std::expected<void, ApiError> {
    // The address is tested before anything is read.
    if (!core::is_plausible_address(core::trim_whitespace(args.address)))
      return std::unexpected(ApiError::plain(std::string(compose::address_example_text)));
    // An unknown id is not an error: the inner optional is empty and edited_identity makes a new
    // identity from the view.
    auto stored = store::identity(*st, args.id);
    if (!stored) return std::unexpected(store_error_to_api_error(stored.error()));
    auto edited = compose::edited_identity(*stored, args, core->test_mode);
    if (!edited) return std::unexpected(std::move(edited.error()));
    // If the removal fails, the save stops with the old record untouched. If the write below fails
    // instead, the old record stays but its password is already gone.
    if (compose::relay_login_changed(*stored, *edited)) {
      // Removed before the new server is recorded, so no send can pair them.
      if (auto removed = secrets->remove(compose::relay_password_key(edited->id)); !removed)
        return std::unexpected(ApiError::plain("The password couldn't be saved: " + removed.error().message()));
    }
    if (auto saved = store::save_identity(*st, *edited); !saved)
      return std::unexpected(store_error_to_api_error(saved.error()));
    return {};
  });
}

HandlerResult<void> handle_identities_delete(std::shared_ptr<ApiCore> core, records::IdArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto st = (*opened)->store;
  auto secrets = (*opened)->secrets;
  co_return co_await in_store([&]() -> std::expected<void, ApiError> {
    auto identity = store::identity(*st, args.id);
    if (!identity) return std::unexpected(store_error_to_api_error(identity.error()));
    // Deleting an id that isn't there succeeds, so the command can be repeated.
    if (!*identity) return {};
    auto accounts = store::accounts(*st);
    if (!accounts) return std::unexpected(store_error_to_api_error(accounts.error()));
    const auto& i = **identity;
    // Only the identity's own account is compared: an address equal to that of a different account
    // doesn't keep the identity from being deleted.
    bool own_address = false;
    for (const auto& a : *accounts)
      if (a.id == i.accountId && same_address_ascii_folded(a.address, i.address)) own_address = true;
    if (i.isDefault || own_address)
      return std::unexpected(ApiError::plain("The account's own address and the default address stay."));
    // The password is removed only once the row is gone, so a failed delete leaves the identity
    // with its login.
    auto deleted = st->write([&](store::Connection& c) {
      return store::steps::run_cached(c, "DELETE FROM identity WHERE id = ?", args.id);
    });
    if (!deleted) return std::unexpected(store_error_to_api_error(deleted.error()));
    (void)secrets->remove(compose::relay_password_key(args.id));
    return {};
  });
}

HandlerResult<void> handle_identities_set_relay_password(std::shared_ptr<ApiCore> core,
                                                         records::RelayPasswordArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // An empty password succeeds without writing, so this command can't clear a stored one. The id
  // is trimmed only for this test; the key below uses it as given.
  if (core::trim_whitespace(args.identityId).empty() || args.password.empty()) co_return std::expected<void, ApiError>{};
  auto secrets = (*opened)->secrets;
  co_return co_await in_store([&]() -> std::expected<void, ApiError> {
    if (auto set = secrets->set(compose::relay_password_key(args.identityId), args.password); !set)
      return std::unexpected(ApiError::plain("The password couldn't be saved: " + set.error().message()));
    return {};
  });
}

}  // namespace qm::api
