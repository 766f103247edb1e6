/*
 * Builds JSON values in memory, looks members up in parsed ones and writes a tree out as text. The
 * builders fill in a kind and the one field that goes with it. The lookups return pointers into
 * the value they were given, so that value must outlive them.
 */
#include "intel/ai/json_value.hpp"

#include "core/json_record.hpp"
#include "core/json_writer.hpp"

namespace qm::intel::ai::jv {

Value text(std::string_view s) {
  Value v;
  v.kind = Kind::string;
  v.string = std::string(s);
  return v;
}
Value boolean(bool b) {
  Value v;
  v.kind = Kind::boolean;
  v.boolean = b;
  return v;
}
Value integer(std::uint64_t n) {
  Value v;
  v.kind = Kind::unsigned_integer;
  v.unsigned_integer = n;
  return v;
}
Value number(double d) {
  Value v;
  v.kind = Kind::floating;
  v.floating = d;
  return v;
}
Value null() { return Value{}; }
Value array(std::vector<Value> items) {
  Value v;
  v.kind = Kind::array;
  v.items = std::move(items);
  return v;
}
Value object(std::vector<std::pair<std::string, Value>> members) {
  Value v;
  v.kind = Kind::object;
  // Keys and items are parallel lists: keys[i] names items[i]. Repeated keys are kept, in the
  // order given.
  for (auto& [k, m] : members) {
    v.keys.push_back(std::move(k));
    v.items.push_back(std::move(m));
  }
  return v;
}

const Value* get(const Value& v, std::string_view key) {
  if (v.kind != Kind::object) return nullptr;
  // The scan runs to the end instead of stopping at a match, so {"a":1,"a":2} gives 2 for "a".
  const Value* found = nullptr;
  for (std::size_t i = 0; i < v.items.size(); ++i)
    if (v.keys[i] == key) found = &v.items[i];
  return found;
}

const std::string* get_text(const Value& v, std::string_view key) {
  const Value* m = get(v, key);
  return m && m->kind == Kind::string ? &m->string : nullptr;
}

bool is(const Value* v, Kind k) { return v && v->kind == k; }

std::string sorted_text(const Value& v) {
  core::json::Writer w(core::json::Writer::KeyOrder::sorted);
  core::json::write_tree(w, v);
  return w.take();
}

}  // namespace qm::intel::ai::jv
