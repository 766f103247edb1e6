#include "core/json_record.hpp"

namespace qm::core::json {

Status read_instant(Instant& out, const Value& v, const ReadContext& ctx) {
  if (v.kind != Kind::string) return std::unexpected(ctx.invalid_type(v, "an RFC 3339 date and time"));
  auto at = parse_rfc3339(v.string);
  if (!at) return std::unexpected(ctx.custom(std::move(at.error()), v));
  out = *at;
  return {};
}

}  // namespace qm::core::json
