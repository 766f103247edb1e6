#pragma once
// Rule suggestions: "rules.suggest" has a model turn the user's sentence into a mail rule, then
// keeps only what the user's own words, folders and categories support, and reports the rest
// as problems. Nothing is stored.

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/commands.hpp"
#include "records/app_views.hpp"
#include "api/intel/intel.hpp"
#include "records/intelligence_args.hpp"
#include "core/hygiene.hpp"
#include "intel/ai/engine.hpp"
#include "intel/ai/prompts.hpp"
#include "store/records/folder.hpp"

namespace qm::api {

HandlerResult<records::RuleSuggestionView> handle_rules_suggest(std::shared_ptr<ApiCore> core,
                                                                records::RuleSuggestArgs args);

// A folder as rules.suggest lists and matches it: the name the user sees (decoded, INBOX as
// Inbox) beside the stored one.
struct RuleFolder {
  store::Folder folder;
  std::string display;
};
std::string rule_folder_display_name(std::string_view server_name);

// The user's folders and categories as the suggestion is checked against them: move targets
// (junk and ordinary folders, accounts in stored order, folders by name) and categories in
// sort order with the ids of those marked unsorted.
struct RuleTargets {
  std::vector<RuleFolder> folders;
  std::vector<core::Category> categories;
  std::set<std::string> unsorted;
};
// "Folders: ..." and "Categories: ..." lists: display names sorted without repeats, joined by
// ", "; "none" for an empty list.
std::string rule_folder_list(const std::vector<RuleFolder>& folders);
std::string rule_category_list(const std::vector<core::Category>& categories);

// What the command reads before the model request: the targets, the two lists as the model
// sees them (under a cloud engine only folders of accounts not excluded) and the engine.
// Blocking (store and password-store calls); the store's and the missing engine's errors.
struct RulePlan {
  RuleTargets targets;
  std::string folder_list;
  std::string category_list;
  intel::ai::AiEngine engine;
};
std::expected<RulePlan, ApiError> plan_rule(const std::shared_ptr<Intel>& intel);

// The suggestion checked against the trimmed request and the targets: the proposed rule (a
// new upper-case id) or none, and the problems in the order found.
records::RuleSuggestionView check_rule_suggestion(intel::ai::RuleSuggestion suggestion, std::string_view request,
                                                  const RuleTargets& targets);

}  // namespace qm::api
