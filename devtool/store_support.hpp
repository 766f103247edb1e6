#pragma once
// What the store commands share: opening the database of an existing data folder without
// creating one, and reporting a store error.

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "store/db/store.hpp"

namespace qm::dev {

// Whether DIR/mail.sqlite is there with something in it; the reason printed to stderr when
// not. An empty file holds no store: SQLite takes it for a new database, so a command that
// works on the mail there would make a fresh store in its place.
bool has_store_file(const std::string& folder);

// The store of DIR/mail.sqlite, or null with the reason printed to stderr when there is no
// such file, it is empty or it cannot be opened. Looking must not create a database.
std::shared_ptr<store::Store> open_existing_store(const std::string& folder);
// As open_existing_store, for a command that only reads: one query-only connection, no writer.
std::shared_ptr<store::Store> open_existing_store_for_queries(const std::string& folder);

// The time a time-dependent command takes as now: "--now" with an RFC 3339 time when given
// (checks pass it, so what they see never depends on how long the machine takes), else the
// system clock. The parse error's text when the value does not read.
std::expected<core::Instant, std::string> now_option(std::span<const std::string> args);

// The arguments without "--now" and its value.
std::vector<std::string> without_now_option(std::span<const std::string> args);

// Prints the error's text (with the read prefix) to stderr; returns 1.
int store_failed(const store::StoreError& error);

}  // namespace qm::dev
