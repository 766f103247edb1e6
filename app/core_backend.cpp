/*
 * Answers the page's commands by handing them to the core's dispatcher, unless a test build claims
 * a "dev." name first. Events made by the test commands leave through send_app_event into the
 * core's own channel, so subscribers receive them as they would other events. Commands that run at
 * the same time share the named gates under mu_; the core pointer and the build flag are fixed at
 * construction.
 */
#include "app/core_backend.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "api/commands.hpp"
#include "api/message/images.hpp"

namespace qm::app {

CoreBackend::CoreBackend(std::shared_ptr<api::ApiCore> core, bool test_build)
    : core_(std::move(core)), test_build_(test_build) {}

void CoreBackend::set_launch_mailto(std::string link) {
  std::lock_guard lock(core_->launch.mu);
  core_->launch.mailto = std::move(link);
}

// Creates the gate on first use, so a hold and its release get the same event whichever asks
// first. Entries stay in the map, and mu_ is held for the lookup alone.
std::shared_ptr<runtime::Event> CoreBackend::gate(const std::string& name) {
  std::lock_guard lock(mu_);
  auto& g = gates_[name];
  if (!g) g = std::make_shared<runtime::Event>();
  return g;
}

asio::awaitable<CommandOutcome> CoreBackend::dispatch_command(std::string name, std::string args_json) {
  if (test_build_ && name.starts_with("dev.")) co_return co_await dev_command(name, args_json);
  // The dispatcher keeps `name` only for the call; the coroutine frame owns it until then.
  co_return co_await api::dispatch_command_text(core_, name, args_json);
}

asio::awaitable<CommandOutcome> CoreBackend::dev_command(const std::string& name, const std::string& args_json) {
  {
    // Malformed text gives a discarded value instead of an exception; is_object is then false, and
    // the two readers below fall back to 0 and an empty string. A negative or fractional number
    // also reads as 0.
    const auto args = nlohmann::json::parse(args_json, nullptr, false);
    const auto number = [&](const char* key) -> std::uint64_t {
      return args.is_object() && args.contains(key) && args[key].is_number_unsigned() ? args[key].get<std::uint64_t>() : 0;
    };
    const auto text = [&](const char* key) -> std::string {
      return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : "";
    };
    if (name == "dev.echo") co_return args_json;
    if (name == "dev.blob") {
      // At most 67108864 characters, with the two quotes on top: a size of 3 replies with five
      // characters, "xxx" in its quotes.
      const auto size = std::min<std::uint64_t>(number("bytes"), 64u << 20);
      std::string out;
      out.reserve(size + 2);
      out += '"';
      out.append(size, 'x');
      out += '"';
      co_return out;
    }
    if (name == "dev.fail") throw std::runtime_error("the test command failed on purpose");
    if (name == "dev.hold") {
      // The returned pointer keeps the event alive until the wait ends, and mu_ is already free
      // when this suspends, so dev.release can reach the gate.
      co_await gate(text("gate"))->wait();
      co_return "\"released\"";
    }
    if (name == "dev.release") {
      gate(text("gate"))->set();
      co_return "null";
    }
    if (name == "dev.newMail") {
      // A "newMail" event for messages already in the store (the desktop notification tests).
      event::NewMail mail{text("accountId"), {}};
      if (args.is_object() && args.contains("messageIds") && args["messageIds"].is_array())
        for (const auto& id : args["messageIds"])
          if (id.is_string()) mail.messageIds.push_back(id.get<std::string>());
      send_app_event(AppEvent{std::move(mail)});
      co_return "null";
    }
    if (name == "dev.sendEvents") {
      const auto count = std::min<std::uint64_t>(number("count"), 100000);
      for (std::uint64_t i = 1; i <= count; ++i)
        send_app_event(AppEvent{event::OpenThread{std::to_string(i)}});
      co_return std::to_string(count);
    }
  }
  co_return std::unexpected(api::no_such_command(name));
}

asio::awaitable<std::optional<Picture>> CoreBackend::fetch_remote_picture(std::string query) {
  if (test_build_ && query == "u=dev-picture") co_return Picture{"image/png", dev_picture_png()};
  // Every refusal is the same 404 to the page; the reason stays here.
  auto fetched = co_await api::fetch_remote_picture(std::move(query), core_);
  if (!fetched) co_return std::nullopt;
  co_return Picture{std::move(fetched->media_type), std::move(fetched->bytes)};
}

std::string dev_picture_png() {
  static constexpr unsigned char png[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
      0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
      0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // The length is given because the ninth byte is zero; read as a C string, the picture would end
  // after eight bytes.
  return std::string(reinterpret_cast<const char*>(png), sizeof png);
}

}  // namespace qm::app
