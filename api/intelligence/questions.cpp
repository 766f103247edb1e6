/*
 * Answers a question about the mailbox from what a search of the store finds. The handler trims
 * the question, then runs plan_ask as one blocking store call that picks the engine, searches,
 * screens the hits when a cloud engine would see them, and numbers the conversations kept. Those
 * numbers tie the result together: the view's sources carry them and the written answer cites
 * them. Sources are copied into the view before the engine and emails are moved into the ask job,
 * so a view without a written answer can still list them.
 */
#include "api/intelligence/questions.hpp"

#include <set>

#include "api/command_helpers.hpp"
#include "api/intel_helpers.hpp"
#include "api/intelligence/engine_choice.hpp"
#include "api/intelligence/intelligence_view.hpp"
#include "core/unicode.hpp"
#include "store/accounts/account_store.hpp"
#include "store/lists/ranked_search.hpp"

namespace qm::api {

namespace ai = intel::ai;
using ai::AiFeature;

std::vector<std::string> ask_search_terms(const std::vector<std::string>& keywords) {
  std::vector<std::string> terms;
  terms.reserve(keywords.size());
  for (const std::string& keyword : keywords) {
    // The star goes outside the closing quote, where it makes the whole quoted text a prefix:
    // invoice becomes "invoice"* and also finds invoices.
    std::string term = "\"";
    for (char c : keyword)
      if (c != '"') term += c;
    term += "\"*";
    terms.push_back(std::move(term));
  }
  return terms;
}

std::string ask_excerpt(const store::Message& message) {
  const std::string& source = message.bodyText && !message.bodyText->empty() ? *message.bodyText : message.snippet;
  std::string text;
  text.reserve(source.size());
  // A matched pair is consumed together, so three newlines in a row leave two, not one. Only
  // directly adjacent newlines count; a carriage return between them keeps both.
  for (std::size_t i = 0; i < source.size(); ++i) {
    text += source[i];
    if (source[i] == '\n' && i + 1 < source.size() && source[i + 1] == '\n') ++i;
  }
  if (!message.attachmentText.empty()) {
    text += "\r\nAttachment: ";
    text += message.attachmentText;
  }
  // The cut comes last and covers body and attachment together, so a body that already fills the
  // limit leaves no room for attachment text.
  return ai::first_chars(text, ask_excerpt_chars);
}

std::uint32_t narrow_citation(std::uint64_t number) {
  return number > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(number);
}

AskPlan plan_ask(const std::shared_ptr<Intel>& intel, std::string_view trimmed_question) {
  AskPlan plan;
  // No account or date is known yet, so this is a general choice; under a cloud engine each hit is
  // checked against its own account and date further down.
  plan.engine = engine_for(intel, AiFeature::ask, std::nullopt, std::nullopt);
  if (!intel->store()) return plan;
  store::Store& db = *intel->store();

  // Under a cloud engine: the accounts the cloud may see.
  std::optional<std::set<std::string>> allowed;
  if (plan.engine && plan.engine->cloud()) {
    const auto excluded = intel->snapshot().cloud.excludedAccounts;
    std::set<std::string> ids;
    if (auto accounts = store::accounts(db))
      for (const auto& account : *accounts)
        if (!excluded.contains(account.id)) ids.insert(account.id);
    // An empty set means that no account may be shown to the cloud, or that the accounts couldn't
    // be read. Then `allowed` and `plan.cloud` stay unset and the local engine, if on, replaces
    // the cloud one, which also turns off the screening below.
    if (!ids.empty()) {
      allowed = std::move(ids);
      plan.cloud = plan.engine->cloud()->client.provider;
    } else {
      plan.engine = make_local_engine_if_on(*intel);
    }
  }

  const auto keywords = question_keywords(core::to_lower(trimmed_question));
  if (keywords.empty()) return plan;
  const auto terms = ask_search_terms(keywords);
  auto found = db.read([&](store::Connection& c) { return store::search_messages_ranked(c, terms, ask_search_limit); });
  // A failed search looks the same to the caller as one without hits: a plan with no emails.
  if (!found) return plan;
  std::vector<store::Message> messages = std::move(*found);

  // Under a cloud engine only conversations the screening clears go: each message of an allowed
  // account and date, unchecked mail checked for phishing first (once per conversation).
  std::map<std::string, store::ThreadGuard> verdicts;
  if (allowed) {
    std::erase_if(messages, [&](const store::Message& m) {
      return !allowed->contains(m.accountID) || !intel->cloud_allows_mail(AiFeature::ask, m.accountID, m.date);
    });
    std::vector<std::string> ids;
    for (const auto& m : messages) ids.push_back(m.threadID);
    verdicts = thread_verdicts(*intel, ids);
  }
  // One read of the sent mail for every conversation checked below.
  const KnownDomainsSource known_domains = written_to_domains_once(*intel);
  auto cleared = [&](const std::string& thread_id) {
    // A conversation without a verdict counts as not cleared. The outcome of a check is written
    // back into `verdicts`, so a second hit in the same conversation reuses it.
    auto state = verdicts.find(thread_id);
    if (state == verdicts.end()) return false;
    if (state->second == store::ThreadGuard::unscreened) {
      screen_thread_for_phishing(*intel, thread_id, known_domains);
      auto again = thread_verdicts(*intel, std::span<const std::string>(&thread_id, 1));
      auto now = again.find(thread_id);
      state->second = now == again.end() ? store::ThreadGuard::blocked : now->second;
      // Checked once: a conversation still unscreened stays out.
      if (state->second == store::ThreadGuard::unscreened) state->second = store::ThreadGuard::blocked;
    }
    return state->second == store::ThreadGuard::cleared;
  };

  std::set<std::string> numbered;
  // Hits are taken in search order and the first usable one of a conversation supplies its
  // excerpt: hits in t1, t1, t2 give number 1 to t1 and 2 to t2. The limit is tested before
  // cleared(), so a full plan starts no further phishing checks.
  for (const store::Message& m : messages) {
    if (plan.emails.size() >= max_ask_emails) break;
    if (numbered.contains(m.threadID)) continue;
    if (allowed && !cleared(m.threadID)) continue;
    numbered.insert(m.threadID);
    plan.emails.push_back(ai::AskEmail{m.threadID, m.subject, m.fromName, ask_excerpt(m), plan.emails.size() + 1,
                                       m.date});
  }
  return plan;
}

HandlerResult<records::AskView> handle_ai_ask(std::shared_ptr<ApiCore> core, records::AskArgs args) {
  auto got = co_await core->intel();
  if (!got) co_return std::unexpected(std::move(got.error()));
  const std::shared_ptr<Intel> intel = std::move(*got);
  co_await probe_local_server(intel, false);
  const std::string question(core::trim(args.question));
  records::AskView view;
  if (question.empty()) {
    view.answer = records::AskNothingFound{};
    co_return view;
  }
  auto plan_it = [&] { return plan_ask(intel, question); };
  AskPlan plan = co_await in_store(plan_it);
  // Dates go out in milliseconds: 1 second and 500,000,000 nanoseconds become 1500. This loop must
  // run before `plan.emails` is moved into the job.
  for (const ai::AskEmail& e : plan.emails)
    view.sources.push_back(records::AskSourceView{narrow_citation(e.number), e.id, e.subject, e.sender,
                                                  e.date.seconds * 1000 + e.date.nanos / 1'000'000});
  if (plan.emails.empty()) {
    view.answer = records::AskNothingFound{plan.cloud};
    co_return view;
  }
  // Tested after the sources are filled, so the user still gets the matching conversations when no
  // engine can write.
  if (!plan.engine || !engine_available(*intel, AiFeature::ask, std::nullopt, std::nullopt)) {
    view.answer = records::Unit<2>{};
    co_return view;
  }
  // The cast relies on SummaryWriter listing the cloud providers in CloudProvider's order, one
  // place later: provider 0 is writer 1. Reordering either enum alone would name the wrong writer.
  // It is read here because the engine is moved away below.
  const records::SummaryWriter writer =
      plan.engine->cloud() ? static_cast<records::SummaryWriter>(static_cast<int>(plan.engine->cloud()->client.provider) + 1)
                           : records::SummaryWriter::modelServer;
  UserJob job(intel);
  auto answer = co_await ai::run_ask(std::move(*plan.engine), question, std::move(plan.emails));
  job.end();
  if (!answer) {
    std::string reason = answer.error().user_message();
    // An empty message is sent as no reason at all, so the client never receives a blank one.
    view.answer = records::AskFailed{reason.empty() ? std::nullopt : std::optional(std::move(reason))};
    co_return view;
  }
  records::AskWritten written;
  written.text = std::move(answer->answer);
  for (std::uint64_t n : answer->sources) written.citations.push_back(narrow_citation(n));
  written.isAnswered = answer->answered;
  written.writer = writer;
  view.answer = std::move(written);
  co_return view;
}

}  // namespace qm::api
