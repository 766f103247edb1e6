#pragma once
// A correspondent {name, address}: the address form of recipient lists, senders and a
// detected meeting's organizer. As JSON both keys are always written, as strings (a missing
// display name is "", never null), and both are required on reading.

#include <string>
#include <string_view>
#include <tuple>

#include "core/json_record.hpp"

namespace qm::core {

struct Contact {
  std::string name;  // may be empty
  std::string address;

  static Contact make(std::string_view name, std::string_view address) {
    return Contact{std::string(name), std::string(address)};
  }
  friend bool operator==(const Contact&, const Contact&) = default;
};

}  // namespace qm::core

template <>
struct qm::core::json::Record<qm::core::Contact> {
  static constexpr std::string_view name = "Contact";
  static constexpr auto fields = std::tuple{field("name", &Contact::name), field("address", &Contact::address)};
};
