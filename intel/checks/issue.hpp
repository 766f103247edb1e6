#pragma once
// Building one finding of the pre-send checks (shared by the files of the run).

#include <string>
#include <vector>

#include "intel/checks/send_checks.hpp"

namespace qm::intel {

// A finding; its recipients are lower-cased (again) here.
SendIssue make_issue(SendCheckKind check, std::string title, std::string detail, std::vector<std::string> recipients);

}  // namespace qm::intel
