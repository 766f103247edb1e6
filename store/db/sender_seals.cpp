/*
 * Works in two passes: a scan collects the results whose flag has to go, already turned back into
 * JSON, and then one cached UPDATE per row writes them. A database error in either pass is
 * returned at once, and undoing rows already written is up to the caller's transaction.
 */
#include "store/db/sender_seals.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/message_records.hpp"
#include "core/sender_trust.hpp"
#include "store/db/statement_steps.hpp"

namespace qm::store {

StoreResult<void> clear_unproven_sender_seals(Connection& connection) {
  struct Cleared {
    std::int64_t seq;
    std::string authentication;
  };
  // Collected first so that the SELECT is finished before the table it walks over is updated.
  std::vector<Cleared> cleared;
  {
    // Only results that hold a set flag can lose it; the rest are not read.
    auto st = steps::fresh(connection,
                           "SELECT seq, authentication, fromAddress FROM message WHERE authentication IS NOT NULL "
                           "AND json_valid(authentication) AND json_extract(authentication, '$.dmarc') IS 1");
    if (!st) return std::unexpected(std::move(st.error()));
    for (;;) {
      auto more = steps::step(*st);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto seq = st->column_int64(0);
      auto text = st->column_text(1);
      auto from = st->column_text(2);
      if (!seq || !text || !from) return steps::fail(std::move(!seq ? seq.error() : !text ? text.error() : from.error()));
      auto result = core::json::read_json<core::AuthenticationResult>(*text);
      // The order matters: a result that couldn't be read must be skipped before it is
      // dereferenced.
      if (!result || core::stored_dmarc_flag_stands(*result, *from)) continue;
      result->dmarc = false;
      cleared.push_back({*seq, core::json::write_json(*result)});
    }
  }
  for (const Cleared& row : cleared) {
    if (auto ran = steps::run_cached(connection, "UPDATE message SET authentication = ? WHERE seq = ?",
                                     row.authentication, row.seq);
        !ran)
      return ran;
  }
  return {};
}

}  // namespace qm::store
