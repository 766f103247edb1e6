// qm-dev pictures --data DIR MESSAGE_ID [--ca FILE]: renders the message as "message.body"
// does when its pictures are asked for, then fetches every remote picture of the page through
// the picture fetcher and prints one line per picture: "200 TYPE SIZE ADDRESS", or "404 " and
// the refusal. qm-dev unsubscribe URL [--ca FILE]: sends the one-click unsubscribe request and
// prints the final status (exit 0) or the error (exit 1). --ca FILE trusts that authority
// besides the system's (a test server's).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "api/message/images.hpp"
#include "api/unsubscribe.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "devtool/registry.hpp"
#include "runtime/runtime.hpp"

namespace qm::dev {
namespace {

std::optional<std::string> env(std::string_view name) {
  if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
  return std::nullopt;
}

std::vector<std::string> positional(std::span<const std::string> args) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--data" || args[i] == "--ca") {
      ++i;
      continue;
    }
    words.push_back(args[i]);
  }
  return words;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// The picture addresses of a rendered page: each attribute value that starts with the scheme's
// prefix, its "&amp;" read back as "&".
std::vector<std::string> picture_addresses(const std::string& page, std::string_view prefix) {
  std::vector<std::string> out;
  for (std::size_t at = page.find(prefix); at != std::string::npos; at = page.find(prefix, at + 1)) {
    const auto end = page.find_first_of("\"' )", at);
    std::string address = page.substr(at, end == std::string::npos ? std::string::npos : end - at);
    replace_all(address, "&amp;", "&");
    out.push_back(std::move(address));
  }
  return out;
}

int cmd_pictures(std::span<const std::string> args) {
  const auto words = positional(args);
  const std::string data = option(args, "--data");
  if (words.size() != 1 || data.empty()) return usage_error("usage: qm-dev pictures --data DIR MESSAGE_ID [--ca FILE]");
  auto test_mode = core::make_test_only(env, api::app_id, false, std::filesystem::temp_directory_path(), ::getpid());
  runtime::Runtime rt(2);
  api::OpenOptions options;
  options.executor = rt.executor();
  options.secrets = std::make_shared<sync::MemorySecrets>();
  auto core = api::ApiCore::open(std::move(test_mode), std::filesystem::path(data), std::filesystem::path(data) / "Downloads",
                                 nullptr, api::SyncSettings{}, std::move(options));
  if (!core) {
    std::cerr << "qm-dev: " << core.error() << "\n";
    return 3;
  }
  if (auto ca = option(args, "--ca"); !ca.empty()) (*core)->web_client.extra_ca_file = ca;
  std::string request = R"({"id":)";
  core::json::append_string(request, words[0]);
  request += R"(,"loadImages":true,"dark":false})";
  const auto body = runtime::block_on(rt.executor(), api::dispatch_command_text(*core, "message.body", request));
  if (!body) {
    std::cout << api::to_json(body.error()) << "\n";
    return 1;
  }
  auto parsed = core::json::parse(*body);
  const core::json::Value* html = nullptr;
  if (parsed && parsed->kind == core::json::Kind::object)
    for (std::size_t i = 0; i < parsed->keys.size(); ++i)
      if (parsed->keys[i] == "html" && parsed->items[i].kind == core::json::Kind::string) html = &parsed->items[i];
  if (!html) {
    std::cerr << "qm-dev: message.body gave no page\n";
    return 1;
  }
  const std::string scheme = (*core)->opened->picture_proxy_prefix.substr(0, (*core)->opened->picture_proxy_prefix.find('?'));
  for (const auto& address : picture_addresses(html->string, scheme)) {
    const auto q = address.find('?');
    const std::string query = q == std::string::npos ? std::string() : address.substr(q + 1);
    const std::string remote = api::picture_query_value(query, 'u').value_or("");
    auto got = runtime::block_on(rt.executor(), api::fetch_remote_picture(query, *core));
    if (got)
      std::cout << "200 " << got->media_type << " " << got->bytes.size() << " " << remote << "\n";
    else
      std::cout << "404 " << got.error() << " " << remote << "\n";
  }
  return 0;
}

int cmd_unsubscribe(std::span<const std::string> args) {
  const auto words = positional(args);
  if (words.size() != 1) return usage_error("usage: qm-dev unsubscribe URL [--ca FILE]");
  auto test_mode = core::make_test_only(env, api::app_id, false, std::filesystem::temp_directory_path(), ::getpid());
  api::http::HttpClientSettings settings;
  if (auto ca = option(args, "--ca"); !ca.empty()) settings.extra_ca_file = ca;
  auto unsubscriber = std::make_shared<api::HttpUnsubscriber>(std::move(test_mode), settings);
  runtime::Runtime rt(2);
  const auto status = runtime::block_on(rt.executor(), unsubscriber->one_click(words[0]));
  if (!status) {
    std::cout << status.error() << "\n";
    return 1;
  }
  std::cout << *status << "\n";
  return 0;
}

const Register pictures{"pictures", "--data DIR MESSAGE_ID [--ca FILE]   fetches the message's remote pictures", cmd_pictures};
const Register unsubscribe{"unsubscribe", "URL [--ca FILE]   sends a one-click unsubscribe request", cmd_unsubscribe};

}  // namespace
}  // namespace qm::dev
