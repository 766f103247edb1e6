#pragma once
// What the store commands share: opening the database of an existing data folder without
// creating one, and reporting a store error.

#include <memory>
#include <string>

#include "store/db/store.hpp"

namespace qm::dev {

// The store of DIR/mail.sqlite, or null with the reason printed to stderr when there is no
// such file or it cannot be opened. Looking must not create a database.
std::shared_ptr<store::Store> open_existing_store(const std::string& folder);

// Prints the error's text (with the read prefix) to stderr; returns 1.
int store_failed(const store::StoreError& error);

}  // namespace qm::dev
