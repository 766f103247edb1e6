#pragma once
// Small builders of JSON values for request bodies and schemas, and the lenient lookups the
// reply readers use (a model's reply is never trusted: every member is read defensively).

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_reader.hpp"

namespace qm::intel::ai::jv {

using core::json::Kind;
using core::json::Value;

Value text(std::string_view s);
Value boolean(bool b);
Value integer(std::uint64_t n);
Value number(double d);
Value null();
Value array(std::vector<Value> items = {});
Value object(std::vector<std::pair<std::string, Value>> members = {});

// The member's value (the last of a repeated key), or null when `v` is no object or lacks it.
const Value* get(const Value& v, std::string_view key);
// The text of a member that is a text, else null.
const std::string* get_text(const Value& v, std::string_view key);
bool is(const Value* v, Kind k);

// Compact text with every object's keys in ascending byte order (request bodies: objects built
// as JSON values).
std::string sorted_text(const Value& v);

}  // namespace qm::intel::ai::jv
