#pragma once
// Questions over the mailbox: "ai.ask" searches the full-text index for the question's
// keywords, numbers up to six conversations (under a cloud engine only cleared ones of allowed
// accounts) and hands them with the question to the ask job.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/commands.hpp"
#include "api/intel/intel.hpp"
#include "records/app_views.hpp"
#include "records/intelligence_args.hpp"
#include "intel/ai/generator.hpp"
#include "store/records/message.hpp"

namespace qm::api {

// Conversations numbered into one request, at most; characters of each excerpt, at most.
inline constexpr std::size_t max_ask_emails = 6;
inline constexpr std::size_t ask_excerpt_chars = 900;
// Messages the search answers, at most.
inline constexpr std::int64_t ask_search_limit = 30;

HandlerResult<records::AskView> handle_ai_ask(std::shared_ptr<ApiCore> core, records::AskArgs args);

// The full-text terms of the keywords: each a quoted prefix term with its own quotes removed,
// so nothing the user typed is read as query syntax.
std::vector<std::string> ask_search_terms(const std::vector<std::string>& keywords);
// The text of one numbered message: its body (else its snippet) with each pair of line breaks
// made one, the attachment text after it, cut to 900 characters.
std::string ask_excerpt(const store::Message& message);
// A cited number as the answer carries it: larger numbers become the largest 32-bit one.
std::uint32_t narrow_citation(std::uint64_t number);

// What the question is put to: the numbered conversations, the engine and, under a cloud
// engine, its provider. Blocking (store and password-store calls).
struct AskPlan {
  std::optional<intel::ai::AiEngine> engine;
  std::optional<intel::ai::CloudProvider> cloud;
  std::vector<intel::ai::AskEmail> emails;
};
AskPlan plan_ask(const std::shared_ptr<Intel>& intel, std::string_view trimmed_question);

}  // namespace qm::api
