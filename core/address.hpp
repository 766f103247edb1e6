#pragma once
// Address lists typed by a person or passed by an outside assistant, read strictly: every
// piece must be a plausible address, and the first bad piece fails the whole call.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_record.hpp"

namespace qm::core {

// A correspondent. `name` may be empty. As JSON both keys are always written, as strings (a
// missing display name is "", never null), and both are required on reading.
struct Contact {
  std::string name;
  std::string address;

  static Contact make(std::string_view name, std::string_view address);
  friend bool operator==(const Contact&, const Contact&) = default;
};

// Reads each text in turn (each may hold several addresses separated by "," or ";" outside
// double quotes) and returns all their contacts in order, duplicates kept. Fails, returning
// no contact at all, with "That isn't an address: it has a line break in it." when a text
// holds a control character, or "That isn't an address: " and the first bad piece.
std::expected<std::vector<Contact>, std::string> parse_address_list(std::span<const std::string> texts);

// True when `text` holds a character from U+0000 to U+001F or U+007F to U+009F.
bool has_control_character(std::string_view text);

}  // namespace qm::core

template <>
struct qm::core::json::Record<qm::core::Contact> {
  static constexpr std::string_view name = "Contact";
  static constexpr auto fields = std::tuple{field("name", &Contact::name), field("address", &Contact::address)};
};

// Read and written by one compiled copy, in core/address.cpp.
namespace qm::core::json {
QM_JSON_EXTERN(qm::core::Contact);
QM_JSON_EXTERN(std::vector<qm::core::Contact>);
}  // namespace qm::core::json
