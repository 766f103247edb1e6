/*
 * Turns a sentence into a proposed mail rule by asking a model and then checking its reply against
 * what the user has. plan_rule first gathers folders, categories and the engine in one blocking
 * store call; the handler sends their names with the request and passes the parsed reply to
 * check_rule_suggestion. The same RuleTargets serve both ends, but under a cloud engine the model
 * sees a shorter folder list than the check uses. The check is tolerant: parts it can't use are
 * dropped or reported as problems, and a rule is returned when at least one condition and one
 * action remain.
 */
#include "api/intelligence/rule_suggestions.hpp"

#include <algorithm>
#include <cctype>

#include "api/command_helpers.hpp"
#include "api/hygiene/hygiene_common.hpp"
#include "api/intel/intel.hpp"
#include "api/intelligence/engine_choice.hpp"
#include "api/intelligence/intelligence_view.hpp"
#include "api/mailbox/view_rows.hpp"
#include "core/unicode.hpp"
#include "intel/ai/engine.hpp"
#include "store/accounts/account_store.hpp"
#include "store/insights/categories.hpp"
#include "store/mail/folder_queries.hpp"

namespace qm::api {

namespace ai = intel::ai;
using ai::AiFeature;
using RuleProblem = records::RuleProblemView;

namespace {

constexpr std::string_view no_engine_text =
    "Writing needs a model server on this computer, or a cloud model you've allowed (Settings \u203a Intelligence).";

// The word "none" keeps the list readable in the prompt when there is nothing to name.
std::string joined_or_none(std::vector<std::string> names) {
  if (names.empty()) return "none";
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Maps the model's word for a field, in any letter case, to a stored one; "cc" shares the
// recipient field with "to". An unknown word gives no field, and the caller then drops that
// condition.
std::optional<core::ConditionField> condition_field(std::string_view word) {
  const std::string w = core::to_lower(word);
  if (w == "from" || w == "sender") return core::ConditionField::from;
  if (w == "to" || w == "cc") return core::ConditionField::to;
  if (w == "subject") return core::ConditionField::subject;
  if (w == "list" || w == "listid" || w == "mailing list") return core::ConditionField::listID;
  return std::nullopt;
}

// Unlike an unknown field, an unknown match word doesn't lose the condition: it falls back to
// contains, so "starts with" is stored as contains.
core::ConditionMatch condition_match(std::string_view word) {
  const std::string w = core::to_lower(word);
  if (w == "is" || w == "equals") return core::ConditionMatch::equals;
  if (w == "endswith" || w == "ends with") return core::ConditionMatch::endsWith;
  return core::ConditionMatch::contains;
}

std::string new_rule_id() {
  return core::to_upper(new_uuid_text());
}

}  // namespace

std::expected<RulePlan, ApiError> plan_rule(const std::shared_ptr<Intel>& intel) {
  if (!intel->store()) return std::unexpected(ApiError::plain(std::string(no_engine_text)));
  store::Store& db = *intel->store();
  auto accounts = store::accounts(db);
  if (!accounts) return std::unexpected(store_error_to_api_error(accounts.error()));
  RuleTargets targets;
  for (const auto& account : *accounts) {
    auto folders = store::folders(db, account.id);
    if (!folders) return std::unexpected(store_error_to_api_error(folders.error()));
    for (auto& folder : *folders) {
      // Only junk and ordinary folders are move targets; a request to move into a folder with
      // another role, such as the inbox, ends as noFolderNamed.
      if (folder.role != store::FolderRole::junk && folder.role != store::FolderRole::other) continue;
      std::string display = rule_folder_display_name(folder.name);
      targets.folders.push_back(RuleFolder{std::move(folder), std::move(display)});
    }
  }
  auto categories = store::list_categories(db);
  if (!categories) return std::unexpected(store_error_to_api_error(categories.error()));
  targets.categories = std::move(*categories);
  auto states = db.read([](store::Connection& c) { return store::user_categories(c); });
  if (!states) return std::unexpected(store_error_to_api_error(states.error()));
  // Both unsorted states count, with or without a definition. The check later refuses these
  // categories as targets, though their names still appear in the list the model gets.
  for (const auto& [id, state] : *states)
    if (state == store::CategorySortState::unsorted_with_definition ||
        state == store::CategorySortState::unsorted_without_definition)
      targets.unsorted.insert(id);

  // Chosen last, so a store error is reported ahead of a missing engine.
  auto engine = engine_for(intel, AiFeature::writeRule, std::nullopt, std::nullopt);
  if (!engine) return std::unexpected(ApiError::plain(std::string(no_engine_text)));
  // A cloud model sees only the folders of accounts the user didn't exclude; the suggestion
  // is still matched against every folder here.
  std::vector<RuleFolder> listed;
  if (engine->cloud()) {
    const auto excluded = intel->snapshot().cloud.excludedAccounts;
    for (const auto& f : targets.folders)
      if (!excluded.contains(f.folder.accountID)) listed.push_back(f);
  }
  RulePlan plan{std::move(targets), {}, {}, std::move(*engine)};
  // `targets` and `engine` were moved into the plan just above, so both must be read from there.
  // `listed` was filled only for a cloud engine; a local one gets all the targets.
  plan.folder_list = rule_folder_list(plan.engine.cloud() ? listed : plan.targets.folders);
  plan.category_list = rule_category_list(plan.targets.categories);
  return plan;
}

std::string rule_folder_display_name(std::string_view server_name) {
  // Decoding comes first, so the inbox comparison sees the readable name; it ignores ASCII case.
  std::string decoded = folder_display_name(server_name);
  if (core::iequals_ascii(decoded, "INBOX")) return "Inbox";
  return decoded;
}

std::string rule_folder_list(const std::vector<RuleFolder>& folders) {
  std::vector<std::string> names;
  for (const auto& f : folders) names.push_back(f.display);
  // unique removes only neighbouring repeats, so the sort must come first: Work, Bills, Work
  // becomes "Bills, Work". Folders of the same name in two accounts therefore show once.
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return joined_or_none(std::move(names));
}

std::string rule_category_list(const std::vector<core::Category>& categories) {
  // Categories keep the order they were stored in, and repeats aren't removed.
  std::vector<std::string> names;
  for (const auto& c : categories) names.push_back(c.name);
  return joined_or_none(std::move(names));
}

records::RuleSuggestionView check_rule_suggestion(ai::RuleSuggestion suggestion, std::string_view request,
                                                  const RuleTargets& targets) {
  // The names the user has: a condition value that is in neither the request nor these is the
  // model's own and is dropped.
  std::vector<std::string> names;
  // All targets count here, including folders a cloud model wasn't shown, since the user may have
  // named one of them in the request.
  for (const auto& f : targets.folders) names.push_back(f.display);
  for (const auto& c : targets.categories) names.push_back(c.name);
  suggestion = ai::clean_rule_suggestion(std::move(suggestion), request, names);
  records::RuleSuggestionView view;
  core::MailRule rule;

  for (const auto& c : suggestion.conditions) {
    const auto field = condition_field(c.field);
    const std::string value(core::trim(c.value));
    // A condition with an unknown field or a blank value is skipped without a problem of its own;
    // only when none is left is noCondition reported.
    if (!field || value.empty()) continue;
    rule.conditions.push_back(core::RuleCondition::make(*field, condition_match(c.match), value));
  }
  if (rule.conditions.empty()) view.problems.push_back(RuleProblem{RuleProblem::Kind::noCondition, {}});

  // The suggestion has a single target, which move and category share. A reply with both actions
  // looks up the same name among folders and among categories.
  const std::string target(core::trim(suggestion.target));
  const std::string lowered_target = core::to_lower(target);
  // Action words outside this chain are ignored. Each failed target lookup reports its problem and
  // moves on, so the other actions survive: flag plus a move to an unknown folder gives a rule
  // that flags, along with noFolderNamed.
  for (const std::string& action : suggestion.actions) {
    const std::string word = core::to_lower(action);
    if (word == "flag") {
      rule.actions.push_back(core::StoredAction::flag());
    } else if (word == "markread") {
      rule.actions.push_back(core::StoredAction::markRead());
    } else if (word == "trash") {
      rule.actions.push_back(core::StoredAction::trash());
    } else if (word == "archive") {
      rule.actions.push_back(core::StoredAction::archive());
    } else if (word == "move") {
      if (target.empty()) {
        view.problems.push_back(RuleProblem{RuleProblem::Kind::noFolder, {}});
        continue;
      }
      // The name may be the displayed or the server one, in any case. When two accounts have a
      // folder of that name, the first in stored order wins.
      auto found = std::ranges::find_if(targets.folders, [&](const RuleFolder& f) {
        return core::to_lower(f.display) == lowered_target || core::to_lower(f.folder.name) == lowered_target;
      });
      if (found == targets.folders.end()) {
        view.problems.push_back(RuleProblem{RuleProblem::Kind::noFolderNamed, target});
        continue;
      }
      rule.actions.push_back(core::StoredAction::move(found->folder.id));
      // A folder belongs to one account, so a move ties the whole rule to that account. The other
      // actions leave the account unset.
      rule.accountID = found->folder.accountID;
    } else if (word == "category") {
      if (target.empty()) {
        view.problems.push_back(RuleProblem{RuleProblem::Kind::noCategory, {}});
        continue;
      }
      auto found = std::ranges::find_if(targets.categories, [&](const core::Category& c) {
        return !targets.unsorted.contains(c.id) && core::to_lower(c.name) == lowered_target;
      });
      if (found == targets.categories.end()) {
        view.problems.push_back(RuleProblem{RuleProblem::Kind::noCategoryNamed, target});
        continue;
      }
      rule.actions.push_back(core::StoredAction::category(found->id));
    }
  }
  // At this point a problem other than noCondition can only come from a failed target lookup,
  // which already explains why an action is missing. The unsupported note must be added after this
  // test, or it would hide noAction.
  const bool reported_target_problem =
      std::ranges::any_of(view.problems, [](const RuleProblem& p) { return p.kind != RuleProblem::Kind::noCondition; });
  if (rule.actions.empty() && !reported_target_problem) view.problems.push_back(RuleProblem{RuleProblem::Kind::noAction, {}});
  const std::string note(core::trim(suggestion.unsupported));
  if (!note.empty()) view.problems.push_back(RuleProblem{RuleProblem::Kind::unsupported, note});

  // Repeats are dropped while the first of each stays in place: flag, markread, flag becomes flag,
  // markread.
  std::vector<core::StoredAction> distinct;
  for (auto& action : rule.actions)
    if (std::ranges::find(distinct, action) == distinct.end()) distinct.push_back(std::move(action));
  rule.actions = std::move(distinct);

  // A rule needs both halves; otherwise the view carries only problems. A rule and problems can
  // also be returned together.
  if (!rule.conditions.empty() && !rule.actions.empty()) {
    rule.id = new_rule_id();
    rule.name = std::string(core::trim(suggestion.name));
    rule.isEnabled = true;
    rule.matchAll = suggestion.matchAll;
    view.rule = rule_view(rule);
  }
  return view;
}

HandlerResult<records::RuleSuggestionView> handle_rules_suggest(std::shared_ptr<ApiCore> core,
                                                                records::RuleSuggestArgs args) {
  auto got = co_await core->intel();
  if (!got) co_return std::unexpected(std::move(got.error()));
  const std::shared_ptr<Intel> intel = std::move(*got);
  co_await probe_local_server(intel, false);
  const std::string request(core::trim(args.text));
  // An empty request is refused before the store is read or a model is asked.
  if (request.empty()) co_return std::unexpected(ApiError::plain("Say what the rule should do."));
  auto plan_it = [&] { return plan_rule(intel); };
  auto planned = co_await in_store(plan_it);
  if (!planned) co_return std::unexpected(std::move(planned.error()));

  UserJob job(intel);
  std::string system = ai::rule_system_text(planned->engine.context.language);
  std::string user = ai::rule_user_text(planned->folder_list, planned->category_list, request);
  // A reply without a JSON object yields nothing, which tells structured_request that it couldn't
  // be read.
  ai::ReplyReader<ai::RuleSuggestion> reader = [](std::string_view reply) -> std::optional<ai::RuleSuggestion> {
    auto value = ai::extract_json_object(reply);
    if (!value) return std::nullopt;
    return ai::parse_rule_suggestion(*value);
  };
  std::string schema_name = "mail_rule";
  core::json::Value schema = ai::rule_request_prompt();
  // The engine is passed without a move because `planned` is still needed afterwards: its targets
  // check the reply.
  auto suggestion = co_await ai::structured_request<ai::RuleSuggestion>(
      planned->engine, std::move(system), std::move(user), std::move(schema_name), std::move(schema), std::move(reader));
  job.end();
  if (!suggestion) co_return std::unexpected(ApiError::plain(suggestion.error().user_message()));
  co_return check_rule_suggestion(std::move(*suggestion), request, planned->targets);
}

}  // namespace qm::api
