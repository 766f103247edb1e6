#pragma once
// Small steps that the store's query files share: preparing and binding in one go, running
// to the end, and binding lists of texts into "IN (?, ?, ...)" statements. Every error comes
// back as the StoreError of the failing call.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "store/db/sqlite.hpp"
#include "store/db/store.hpp"

namespace qm::store::steps {

template <class T>
std::unexpected<StoreError> fail(T&& error) {
  return std::unexpected(StoreError(std::forward<T>(error)));
}

// An SQLite call's result as the store's: nothing, or its error as StoreError::Sqlite.
inline StoreResult<void> sql(SqlResult<void> result) {
  if (!result) return fail(std::move(result.error()));
  return {};
}

// A statement from the connection's cache with `args` bound to ?1, ?2, ... in order.
template <class... Args>
StoreResult<Statement> cached(Connection& c, std::string_view sql, const Args&... args) {
  auto st = c.prepare_cached(sql);
  if (!st) return fail(std::move(st.error()));
  if (auto bound = st->bind_all(args...); !bound) return fail(std::move(bound.error()));
  return std::move(*st);
}

// As `cached`, prepared afresh (for statements whose text is built per call).
template <class... Args>
StoreResult<Statement> fresh(Connection& c, std::string_view sql, const Args&... args) {
  auto st = c.prepare(sql);
  if (!st) return fail(std::move(st.error()));
  if (auto bound = st->bind_all(args...); !bound) return fail(std::move(bound.error()));
  return std::move(*st);
}

// Runs a statement to its end, ignoring any rows; an error from preparing it passes through.
inline StoreResult<void> run(StoreResult<Statement> st) {
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto ran = st->run(); !ran) return fail(std::move(ran.error()));
  return {};
}

// `cached` and `run` in one go.
template <class... Args>
StoreResult<void> run_cached(Connection& c, std::string_view sql, const Args&... args) {
  return run(cached(c, sql, args...));
}

inline StoreResult<bool> step(Statement& st) {
  auto more = st.step();
  if (!more) return fail(std::move(more.error()));
  return *more;
}

// "?, ?, ?" for n placeholders.
inline std::string placeholders(std::size_t n) {
  std::string out;
  out.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// Binds `texts` to the parameters from `first` on.
inline StoreResult<void> bind_texts(Statement& st, std::span<const std::string> texts, int first = 1) {
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (auto bound = st.bind(first + static_cast<int>(i), texts[i]); !bound) return fail(std::move(bound.error()));
  return {};
}

// Lists of ids are asked about this many at a time.
inline constexpr std::size_t max_ids_per_statement = 500;

}  // namespace qm::store::steps
