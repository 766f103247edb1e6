#include "core/json_record.hpp"

namespace qm::core::json {

Status read_instant(Instant& out, const Value& v, const ReadContext& ctx) {
  static constexpr std::string_view expecting = "an RFC 3339 date and time";
  if (v.kind != Kind::string) return std::unexpected(ctx.invalid_type(v, expecting));
  // A bare local time, a date alone and an instant outside the supported range all fail here.
  auto at = parse_rfc3339(v.string);
  if (!at) return std::unexpected(ctx.invalid_value(v, expecting));
  out = *at;
  return {};
}

}  // namespace qm::core::json
