#pragma once
// The cases of splitting long values, run over any store that holds the entries: the unit tests
// run them over `MemorySecrets`, the peer tests over the real keyring. Each case works under a key
// of its own, so one store serves every case; after each write the case checks every entry under
// its key and part keys, so a stale part left behind fails it as surely as a wrong one.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sync/split_secrets.hpp"

namespace qm::sync::testing {

// Every key the inner store holds, in byte order.
using ListKeys = std::function<std::vector<std::string>()>;

inline std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

inline const std::string grin = "\U0001F600";  // above U+FFFF: 2 UTF-16 units, 4 bytes

inline std::string marker(std::string_view rest) { return std::string(part_marker) + std::string(rest); }

struct WriteCase {
  std::string name;
  std::vector<std::string> before;            // values set (through the split store) first, in order
  std::string value;                          // then this one
  std::map<std::string, std::string> stored;  // entries expected afterwards; "k" stands for the case's key
};

inline std::vector<WriteCase> write_cases() {
  const std::string a1200 = repeat("a", 1200);
  return {
      {"1200 units stay whole", {}, a1200, {{"k", a1200}}},
      {"1201 units make two parts", {}, a1200 + "b", {{"k", marker("2")}, {"k#1", a1200}, {"k#2", "b"}}},
      {"units are counted, not bytes", {}, repeat("é", 1201),
       {{"k", marker("2")}, {"k#1", repeat("é", 1200)}, {"k#2", "é"}}},
      {"a character above U+FFFF is never divided", {}, repeat("a", 1199) + grin,
       {{"k", marker("2")}, {"k#1", repeat("a", 1199)}, {"k#2", grin}}},
      {"a character above U+FFFF counts two units", {}, repeat("a", 1198) + grin, {{"k", repeat("a", 1198) + grin}}},
      {"the empty value is stored whole", {}, "", {{"k", ""}}},
      {"a value starting with the marker is stored split", {}, marker("2"), {{"k", marker("1")}, {"k#1", marker("2")}}},
      {"shrinking from 3 parts to a whole value deletes the parts", {repeat("c", 3000)}, "short", {{"k", "short"}}},
      {"shrinking from 7 to 5 parts leaves no stale part", {repeat("d", 8000)}, repeat("e", 5500),
       {{"k", marker("5~1")},
        {"k#1~1", repeat("e", 1200)},
        {"k#2~1", repeat("e", 1200)},
        {"k#3~1", repeat("e", 1200)},
        {"k#4~1", repeat("e", 1200)},
        {"k#5~1", repeat("e", 700)}}},
      {"growing a split value takes the other generation", {repeat("f", 1500)}, repeat("g", 2500),
       {{"k", marker("3~1")}, {"k#1~1", repeat("g", 1200)}, {"k#2~1", repeat("g", 1200)}, {"k#3~1", repeat("g", 100)}}},
      {"generations alternate", {repeat("h", 1500), repeat("i", 2500)}, repeat("j", 1300),
       {{"k", marker("2")}, {"k#1", repeat("j", 1200)}, {"k#2", repeat("j", 100)}}},
      {"a whole value replaced by a split one", {"old"}, repeat("l", 1201),
       {{"k", marker("2")}, {"k#1", repeat("l", 1200)}, {"k#2", "l"}}},
  };
}

// The entries under `key` and its part keys, with `key` written as "k".
inline std::map<std::string, std::string> entries_of(SecretStore& inner, const ListKeys& list, const std::string& key) {
  std::map<std::string, std::string> out;
  for (const auto& k : list()) {
    if (k != key && !k.starts_with(key + "#")) continue;
    auto value = inner.get(k);
    EXPECT_TRUE(value && *value) << k;
    if (value && *value) out["k" + k.substr(key.size())] = **value;
  }
  return out;
}

inline void run_write_cases(SecretStore& inner, const ListKeys& list) {
  SplitSecrets split(std::shared_ptr<SecretStore>(&inner, [](SecretStore*) {}));
  int n = 0;
  for (const auto& c : write_cases()) {
    SCOPED_TRACE(c.name);
    const std::string key = "write-" + std::to_string(++n);
    for (const auto& v : c.before) ASSERT_TRUE(split.set(key, v));
    ASSERT_TRUE(split.set(key, c.value));
    EXPECT_EQ(entries_of(inner, list, key), c.stored);
    const auto back = split.get(key);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, std::optional<std::string>(c.value));
    ASSERT_TRUE(split.remove(key));
    EXPECT_TRUE(entries_of(inner, list, key).empty());
  }
}

struct ReadCase {
  std::string name;
  std::map<std::string, std::string> stored;  // raw entries; "k" stands for the case's key
  std::optional<std::string> value;           // what reading the key gives
};

inline std::vector<ReadCase> read_cases() {
  return {
      {"nothing stored", {}, std::nullopt},
      {"the plain form", {{"k", marker("2")}, {"k#1", "ab"}, {"k#2", "cd"}}, "abcd"},
      {"a leading plus", {{"k", marker("+2")}, {"k#1", "ab"}, {"k#2", "cd"}}, "abcd"},
      {"a generation", {{"k", marker("2~1")}, {"k#1~1", "ab"}, {"k#2~1", "cd"}, {"k#1", "xx"}}, "abcd"},
      {"a missing part reads as none", {{"k", marker("2")}, {"k#1", "ab"}}, std::nullopt},
      {"parts of the other generation don't count", {{"k", marker("2~1")}, {"k#1", "ab"}, {"k#2", "cd"}}, std::nullopt},
      {"no number is no parts", {{"k", marker("")}}, ""},
      {"a letter after the marker", {{"k", marker("x")}}, marker("x")},
      {"a lone plus", {{"k", marker("+")}}, marker("+")},
      {"a minus", {{"k", marker("-1")}, {"k#1", "ab"}}, marker("-1")},
      {"a number that overflows", {{"k", marker("18446744073709551616")}}, marker("18446744073709551616")},
      {"generation zero is not written", {{"k", marker("1~0")}, {"k#1", "ab"}}, marker("1~0")},
      {"a marker not at the start", {{"k", " " + marker("1")}, {"k#1", "ab"}}, " " + marker("1")},
  };
}

inline void run_read_cases(SecretStore& inner) {
  SplitSecrets split(std::shared_ptr<SecretStore>(&inner, [](SecretStore*) {}));
  int n = 0;
  for (const auto& c : read_cases()) {
    SCOPED_TRACE(c.name);
    const std::string key = "read-" + std::to_string(++n);
    for (const auto& [k, v] : c.stored) ASSERT_TRUE(inner.set(key + k.substr(1), v));
    const auto got = split.get(key);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.value);
  }
}

}  // namespace qm::sync::testing
