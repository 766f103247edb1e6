#pragma once
#include <string>

namespace qm::core {

// A new record id: a random version 4 UUID in upper case, 36 characters.
std::string new_uuid_string();

}  // namespace qm::core
