#pragma once
// Shared set-up of the command tests against the peers (header-only; peer tests only): an ApiCore
// on a temporary folder, outside test-only mode so that its passwords go to the Secret Service
// that keyring.sh runs beside the test, with real IMAP clients that trust the peers' certificate
// authorities; commands called through the dispatcher; and waits on what the back end reports.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "runtime/runtime.hpp"
#include "store/db/test_support.hpp"
#include "tests/peers/dovecot_peer.hpp"
#include "tests/peers/smtp_peer.hpp"

namespace qm::api::peers {

using Json = nlohmann::json;

// One PEM file holding every given authority: the IMAP clients and the SMTP test take one file.
inline std::string joined_ca_file(const std::filesystem::path& folder, const std::vector<std::string>& files) {
  const auto path = folder / "peers-ca.pem";
  std::ofstream out(path, std::ios::binary);
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    out << in.rdbuf() << "\n";
  }
  return path.string();
}

struct ApiPeerRig {
  store::testing::TempFolder scratch;
  runtime::Runtime rt{2};
  std::shared_ptr<ApiCore> core;

  // `cas`: the certificate authorities to trust; `here`: which addresses count as this computer
  // for the IMAP clients (loopback when empty).
  void open(const std::vector<std::string>& cas, std::function<bool(const asio::ip::address&)> here = {}) {
    const std::string ca = joined_ca_file(scratch.path(), cas);
    imap::ImapClientEnvironment env;
    auto tls = runtime::make_tls_client_context(ca);
    ASSERT_TRUE(tls) << tls.error();
    env.tls = *tls;
    env.is_this_computer = std::move(here);
    TestMode mode;  // not test-only: the Secret Service keeps the passwords
    OpenOptions options;
    options.executor = rt.executor();
    auto factory = std::make_unique<imap::ImapClientFactory>(rt.executor(), false, false, std::nullopt, std::move(env));
    auto opened = ApiCore::open(mode, scratch.path() / "data", scratch.path(), std::move(factory), SyncSettings{},
                                std::move(options));
    ASSERT_TRUE(opened) << opened.error();
    core = *opened;
    core->opened->smtp_transport.tls = *tls;
  }

  // Stops every worker before the runtime goes.
  void close() {
    if (!core || !core->opened) return;
    auto listed = store::accounts(*core->opened->store);
    if (listed)
      for (const auto& a : *listed) runtime::block_on(rt.executor(), core->opened->workers->stop_account(a.id));
    core.reset();
  }
  ~ApiPeerRig() { close(); }

  CommandAnswer call(std::string_view name, const Json& args) {
    return runtime::block_on(rt.executor(), dispatch_command_text(core, name, args.dump()));
  }
  Json ok(std::string_view name, const Json& args = nullptr) {
    auto answer = call(name, args);
    EXPECT_TRUE(answer) << name << ": " << answer.error().message;
    return answer ? Json::parse(*answer) : Json();
  }
  std::string error(std::string_view name, const Json& args) {
    auto answer = call(name, args);
    EXPECT_FALSE(answer) << name << " answered " << (answer ? *answer : "");
    return answer ? std::string() : answer.error().message;
  }

  // What the Secret Service holds under `key`, read through a store of its own.
  static std::optional<std::string> keyring_value(const std::string& key) {
    auto read = sync::open_secret_store(false, app_id)->get(key);
    EXPECT_TRUE(read) << read.error().message();
    return read ? *read : std::nullopt;
  }

  // The account's state as "accounts.list" shows it ("" when it is not listed).
  std::string listed_state(const std::string& id) {
    for (const auto& view : ok("accounts.list"))
      if (view["id"] == id) return view["state"]["kind"];
    return {};
  }
};

// Waits until `done` holds, asking again every 20 ms; false when it still doesn't after `limit`
// (a bound on a hang, not a measure of speed).
inline bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The add-account form for a server of the peers, signing in as `user`.
inline Json account_form(const std::string& address, const std::string& user, const std::string& password,
                         std::uint16_t imap_port, const std::string& imap_security, std::uint16_t smtp_port,
                         const std::string& smtp_security) {
  return {{"name", "Peer"},
          {"address", address},
          {"provider", "custom"},
          {"username", user},
          {"password", password},
          {"imap", {{"host", "127.0.0.1"}, {"port", imap_port}, {"security", imap_security}}},
          {"smtp", {{"host", "127.0.0.1"}, {"port", smtp_port}, {"security", smtp_security}}}};
}

}  // namespace qm::api::peers
