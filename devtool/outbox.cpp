// qm-dev outbox run: one pass of the outbox sender over a data folder's mail store: fails the
// sends an earlier run left unfinished, sends every due draft through its account's outgoing
// server, files it, and prints each event as one JSON line as it happens. When the due drafts
// couldn't be claimed (the database busy past its time-out), it says why and exits with 1.
//
// Account passwords come from the system's password store under the account id, or, for
// tests, from the environment variable named by --password-env (never from an argument).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>

#include "core/json_writer.hpp"
#include "core/test_mode.hpp"
#include "devtool/registry.hpp"
#include "devtool/tls_option.hpp"
#include "devtool/store_support.hpp"
#include "runtime/runtime.hpp"
#include "smtp/sender.hpp"
#include "sync/outbox_standalone_host.hpp"
#include "sync/secret_store.hpp"

namespace qm::dev {
namespace {

constexpr std::string_view run_usage =
    "outbox run --data DIR [--now RFC3339] [--ca FILE] [--password-env VAR] [--claim N]  sends what is due "
    "and prints the events as JSON lines";
constexpr std::string_view app_id = "org.quillmarch.Quillmarch";

std::string event_json(const sync::OutboxEvent& event) {
  std::string out;
  auto field = [&](std::string_view key, std::string_view value) {
    out += ",\"";
    out += key;
    out += "\":";
    core::json::append_string(out, value);
  };
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, sync::OutboxMailboxChanged>) {
          out = "{\"kind\":\"mailboxChanged\"";
          field("accountId", e.account_id);
        } else if constexpr (std::is_same_v<T, sync::OutboxChanged>) {
          out = "{\"kind\":\"outboxChanged\"";
        } else if constexpr (std::is_same_v<T, sync::OutboxSent>) {
          out = "{\"kind\":\"sent\"";
          field("draftId", e.draft_id);
        } else if constexpr (std::is_same_v<T, sync::OutboxSendWaiting>) {
          out = "{\"kind\":\"sendWaiting\"";
          field("draftId", e.draft_id);
          field("message", e.message);
          out += e.announce ? ",\"announce\":true" : ",\"announce\":false";
        } else {
          out = "{\"kind\":\"sendFailed\"";
          field("draftId", e.draft_id);
          field("message", e.message);
        }
      },
      event);
  return out + "}";
}

std::uint32_t fresh_claim_id() {
  std::random_device device;
  std::uint32_t id = 0;
  while (id == 0) id = device();
  return id;
}

int cmd_run(std::span<const std::string> args) {
  const std::string data = option(args, "--data");
  if (data.empty()) return usage_error(run_usage);
  auto now = now_option(args);
  if (!now) return usage_error("--now: " + now.error());
  const bool fixed_now = !option(args, "--now").empty();
  std::uint32_t claim = fresh_claim_id();
  if (const std::string c = option(args, "--claim"); !c.empty()) {
    if (c.size() > 10 || c.find_first_not_of("0123456789") != std::string::npos || std::stoull(c) == 0 ||
        std::stoull(c) > 0xFFFFFFFFull)
      return usage_error("--claim is a number from 1 to 4294967295");
    claim = static_cast<std::uint32_t>(std::stoull(c));
  }
  auto store = open_existing_store(data);
  if (!store) return 1;

  std::optional<runtime::TlsContext> tls;
  if (!read_ca_option(args, tls)) {
    return 1;
  }

  // Passwords: one for every account from the environment, or the password store's.
  std::function<std::optional<std::string>(std::string_view)> lookup;
  if (const std::string var = option(args, "--password-env"); !var.empty()) {
    const char* value = std::getenv(var.c_str());
    if (!value) return usage_error("--password-env: " + var + " is not set");
    lookup = [password = std::string(value)](std::string_view key) -> std::optional<std::string> {
      if (key.starts_with("identity:")) return std::nullopt;
      return password;
    };
  } else {
    auto secrets = sync::open_secret_store(false, app_id);
    lookup = [secrets](std::string_view key) -> std::optional<std::string> {
      auto value = secrets->get(key);
      return value ? *value : std::nullopt;  // a store that refuses counts as no password
    };
  }

  runtime::Runtime rt(2);
  smtp::SmtpTransport transport;
  transport.tls = tls;
  auto smtp_factory = std::make_shared<smtp::SmtpClientSenderFactory>(core::TestOnly{}, std::nullopt, lookup, transport);
  imap::ImapClientEnvironment imap_env;
  imap_env.tls = tls;
  auto imap_factory = std::make_shared<imap::ImapClientFactory>(rt.executor(), false, false, std::nullopt, imap_env);

  std::mutex out_mu;
  sync::StandaloneOutboxSettings settings;
  settings.store = store;
  settings.smtp = smtp_factory;
  settings.imap = imap_factory;
  settings.password = lookup;
  settings.claim_id = claim;
  settings.notice = [&](sync::OutboxEvent e) {
    std::lock_guard lock(out_mu);
    std::cout << event_json(e) << std::endl;  // flushed: a run stopped half-way still shows what it did
  };
  auto host = std::make_shared<sync::StandaloneOutboxHost>(settings);

  sync::OutboxEnvironment env;
  if (fixed_now) {
    const core::Instant start = *now;
    const runtime::Instant mono_start = runtime::system_clock().now();
    env.wall = [start, mono_start] {
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(runtime::system_clock().now() - mono_start).count();
      std::int64_t s = start.seconds + ns / 1'000'000'000;
      std::int64_t n = start.nanos + ns % 1'000'000'000;
      if (n >= 1'000'000'000) ++s, n -= 1'000'000'000;
      return core::Instant{s, static_cast<std::int32_t>(n)};
    };
  }
  std::expected<std::size_t, std::string> passed;
  runtime::block_on(rt.executor(), [&]() -> asio::awaitable<void> {
    passed = co_await sync::run_outbox_pass(host, env);
    co_await host->close();
  }());
  // A claim that failed sent nothing: said, and not counted as a pass that found nothing due.
  if (!passed) {
    std::cerr << "qm-dev: " << passed.error() << "\n";
    return 1;
  }
  return 0;
}

const Register run_command("outbox run", run_usage, cmd_run);

}  // namespace
}  // namespace qm::dev
