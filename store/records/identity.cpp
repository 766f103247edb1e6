#include "store/records/identity.hpp"

#include "core/ids.hpp"

namespace qm::store {

Identity Identity::make(std::string_view account_id, std::string_view name, std::string_view address) {
  Identity identity;
  identity.id = core::new_uuid_string();
  identity.accountId = account_id;
  identity.name = name;
  identity.address = address;
  identity.isDefault = true;
  return identity;
}

std::string Identity::serialize() const { return core::json::write_json(*this); }

std::expected<Identity, StoreError> Identity::deserialize(std::string_view text) {
  auto identity = core::json::read_json<Identity>(text);
  if (!identity) return std::unexpected(StoreError(std::move(identity.error())));
  return std::move(*identity);
}

}  // namespace qm::store

// The one compiled copy of the reading and writing of the records declared in identity.hpp.
namespace qm::core::json {
QM_JSON_INSTANTIATE(qm::store::Identity);
}  // namespace qm::core::json
