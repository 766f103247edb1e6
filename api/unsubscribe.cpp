#include "api/unsubscribe.hpp"

#include "api/api_core.hpp"

namespace qm::api {

namespace {

// Until the HTTP transport exists every request fails with this text.
class UnbuiltUnsubscriber final : public Unsubscriber {
 public:
  std::string describe() const override { return "unsubscriber (not built)"; }
  asio::awaitable<std::expected<std::uint16_t, std::string>> one_click(std::string) override {
    co_return std::unexpected(std::string("This part of Quillmarch isn't built yet."));
  }
};

}  // namespace

std::shared_ptr<Unsubscriber> unsubscriber_for(ApiCore& core) {
  std::lock_guard lock(core.unsubscriber.mu);
  if (!core.unsubscriber.unsubscriber) core.unsubscriber.unsubscriber = std::make_shared<UnbuiltUnsubscriber>();
  return core.unsubscriber.unsubscriber;
}

}  // namespace qm::api
