#pragma once
// Which engine runs a model job: a cloud model of the connected provider (after the cloud gate
// and, for a conversation, the screening), the model server on this computer, or none; the
// two kinds of engine; the screening of conversations before they may go to a cloud model;
// and the writer's name prompts use.
//
// Every operation here is blocking (store and password-store calls): commands and jobs run
// them on the blocking pool. None fails: a store or password-store failure narrows the
// answer (no engine, no verdicts, an empty name). The settings lock is taken only to copy.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/intel/intel.hpp"
#include "intel/ai/prompts.hpp"
#include "intel/phishing.hpp"
#include "store/mail/thread_guard.hpp"
#include "store/records/thread_records.hpp"

namespace qm::api {

// The API base address of a named provider (empty for custom).
std::string_view provider_base_address(intel::ai::CloudProvider provider);

// Some engine may run the feature now: the cloud gate holds, or the model server is on.
bool engine_available(Intel& intel, intel::ai::AiFeature feature, const std::optional<std::string>& account,
                      const std::optional<core::Instant>& mail_date);
// The engine for one job: the cloud when the gate holds and the key loads, else the model
// server as the rules allow (always when the cloud isn't set up for the feature; only while
// it answers when the cloud would serve the feature but not this account, mail or key).
std::optional<intel::ai::AiEngine> engine_for(const std::shared_ptr<Intel>& intel, intel::ai::AiFeature feature,
                                              const std::optional<std::string>& account,
                                              const std::optional<core::Instant>& mail_date);
// The provider's connection with the stored custom provider.
std::optional<intel::ai::CloudClient> make_cloud_engine(Intel& intel, intel::ai::CloudProvider provider,
                                                        std::string key);
// The connection: the provider's base address (the custom provider's baseURL; none without
// it), replaced by the developer cloud server in test-only mode (a custom baseURL's path kept
// after it).
std::optional<intel::ai::CloudClient> cloud_base_url(Intel& intel, intel::ai::CloudProvider provider,
                                                     const std::optional<intel::ai::CustomProvider>& custom,
                                                     std::string key);
// The developer cloud server as the base for `provider`: its trailing "/" removed, and for
// custom the path of the custom baseURL (without "/" at either end) after one "/".
std::string dev_cloud_base(std::string_view dev_server, intel::ai::CloudProvider provider,
                           const std::optional<intel::ai::CustomProvider>& custom);
std::optional<intel::ai::AiEngine> make_local_engine(Intel& intel);
std::optional<intel::ai::AiEngine> make_local_engine_if_on(Intel& intel);
// Whether the background runner runs summaries or detection, by the local switches.
bool background_feature_on(Intel& intel, intel::ai::AiFeature feature);
// A cloud engine only for a conversation that may go to the cloud (screened first when
// needed); otherwise the model server while it answers, or none. A local engine passes.
std::optional<intel::ai::AiEngine> engine_for_thread(Intel& intel, intel::ai::AiEngine engine,
                                                     std::string_view thread_id);
// The screening state of each conversation that has messages; empty when the store fails.
std::map<std::string, store::ThreadGuard> thread_verdicts(Intel& intel, std::span<const std::string> thread_ids);
// Checks the conversation's unchecked, loaded messages for phishing and stores the verdicts
// in one write; mailboxChanged for each account whose phishing mark changed. Answers whether
// verdicts were stored.
bool screen_thread_for_phishing(Intel& intel, std::string_view thread_id);
// The same with the written-to domains from `known_domains`, asked only when the conversation
// has messages to check (nothing when they can't be read: no verdicts stored). Callers that
// check several conversations in one go read the sent mail once for all of them.
using KnownDomainsSource = std::function<const intel::KnownDomains*()>;
bool screen_thread_for_phishing(Intel& intel, std::string_view thread_id, const KnownDomainsSource& known_domains);
// A source that reads the written-to domains on its first use and keeps them (or the failure).
KnownDomainsSource written_to_domains_once(Intel& intel);
// The user's name for prompts: the system user's, else the account's first identity's name.
std::string user_display_name(Intel& intel, std::string_view account_id);

// A conversation's messages as a prompt takes them, in order, drafts left out: id, sender's
// name, the plain-text body's paragraphs (none without one), snippet, date, from the user.
std::vector<intel::ai::PromptMessage> prompt_messages_from(std::span<const store::ThreadMessage> messages);

}  // namespace qm::api
