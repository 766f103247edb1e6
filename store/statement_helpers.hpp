#pragma once
// Small steps that most store queries repeat: a cached statement with its values bound, a
// cached statement run to its end, and the "?, ?, ?" list of an IN clause bound with texts.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace qm::store {

// Lookups by lists of ids take at most this many values per statement.
inline constexpr std::size_t id_batch = 500;

// The statement from the connection's cache with `args` bound to parameters 1, 2, ...
template <class... Args>
StoreResult<Statement> cached_statement(Connection& c, std::string_view sql, const Args&... args) {
  auto st = c.prepare_cached(sql);
  if (!st) return std::unexpected(StoreError(std::move(st.error())));
  if (auto bound = st->bind_all(args...); !bound) return std::unexpected(StoreError(std::move(bound.error())));
  return std::move(*st);
}

// Runs a cached statement with `args` bound, ignoring any rows.
template <class... Args>
StoreResult<void> run_cached(Connection& c, std::string_view sql, const Args&... args) {
  auto st = cached_statement(c, sql, args...);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto ran = st->run(); !ran) return std::unexpected(StoreError(std::move(ran.error())));
  return {};
}

// "?, ?, ?" with `count` marks; empty for 0.
inline std::string placeholder_list(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// Binds the texts to parameters first, first + 1, ...
inline StoreResult<void> bind_texts(Statement& st, std::span<const std::string> texts, int first = 1) {
  for (const auto& text : texts)
    if (auto bound = st.bind(first++, text); !bound) return std::unexpected(StoreError(std::move(bound.error())));
  return {};
}

}  // namespace qm::store
