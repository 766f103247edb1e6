#pragma once
// Which record each command answers with, and sample answers for the developer tool and the
// interface's simulated back end: `results()` names, per command, the record its handler
// returns and whether the answer is one record, a list of them or one record or null.

#include <span>
#include <string>
#include <string_view>

#include "records/convert.hpp"

namespace qm::api::records {

enum class AnswerShape : std::uint8_t {
  one,       // the record
  list,      // an array of records, in the handler's order
  optional,  // the record, or null
};

struct ResultEntry {
  std::string_view command;  // "desktop.get"
  std::string_view type;     // "DesktopView"; "string" for a text
  AnswerShape shape = AnswerShape::one;
  // The answer for `json` (the handler's record in declaration or any order; for a list an
  // array of them; "null" for an absent optional) as the command writes it: keys in byte
  // order, absent values as null.
  Result<std::string> (*write)(std::string_view json);
  // A small sample answer: every optional value present, one element in every list, the
  // first value of every tagged enumeration.
  std::string (*sample)();
};

std::span<const ResultEntry> results();
const ResultEntry* find_result(std::string_view command);

}  // namespace qm::api::records
