/*
 * Joins an account's settings and credential with the factory's own executor, switches, time limit
 * and environment to create an IMAP client, and marks which folder changes may be echoes.
 */
#include "imap/provider.hpp"

#include "imap/client.hpp"

namespace qm::imap {

MicrosoftTokenSource::~MicrosoftTokenSource() = default;
ImapProvider::~ImapProvider() = default;
ImapProviderFactory::~ImapProviderFactory() = default;

// Everything but NewMail is marked: Removed gives {Removed, true}, NewMail gives {NewMail, false}.
WatchReport watch_report(FolderChange change) {
  return {change, change != FolderChange::NewMail};
}

ImapClientFactory::ImapClientFactory(asio::any_io_executor executor, bool test_only, bool allow_emulator_host,
                                     std::optional<runtime::Duration> command_time_limit,
                                     ImapClientEnvironment environment)
    : executor_(std::move(executor)),
      test_only_(test_only),
      allow_emulator_host_(allow_emulator_host),
      command_time_limit_(command_time_limit),
      environment_(std::move(environment)) {}

std::shared_ptr<ImapProvider> ImapClientFactory::new_provider(const ImapConnectionSettings& settings,
                                                              MailCredential credential) const {
  // Of the inputs only the credential is moved, as it belongs to this call. The factory's members
  // must stay intact to serve the next account.
  ImapClientSettings s;
  s.endpoint = settings.endpoint;
  s.username = settings.username;
  s.address = settings.address;
  s.test_only = test_only_;
  s.allow_emulator_host = allow_emulator_host_;
  s.credential = std::move(credential);
  s.command_time_limit = command_time_limit_;
  s.provider = settings.provider;
  return ImapClient::create(executor_, std::move(s), environment_);
}

}  // namespace qm::imap
