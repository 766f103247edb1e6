#pragma once
// For the tests of this folder: one way to state a reading case, (type, JSON, expected),
// where expected is the record written back in declaration order or the exact message.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "records/catalog.hpp"

namespace qm::api::records::testing {

inline std::string outcome(std::string_view type, std::string_view json, ReadMode mode = ReadMode::argument) {
  const CatalogEntry* entry = find_in_catalog(type);
  if (!entry) return "no type named " + std::string(type);
  auto result = entry->read(json, mode, false);
  return result ? *result : result.error().message;
}

struct Case {
  std::string_view type;
  std::string json;
  std::string expected;
};

inline void expect_cases(std::span<const Case> cases, ReadMode mode = ReadMode::argument) {
  for (const Case& c : cases) EXPECT_EQ(outcome(c.type, c.json, mode), c.expected) << c.type << " " << c.json;
}

}  // namespace qm::api::records::testing
