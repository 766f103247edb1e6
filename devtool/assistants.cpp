// qm-dev assistants backend TOOL ['<json>'] --data DIR [--client NAME]: one operation of the
// outside assistants' back end on the mail store in DIR, its record printed as one line of
// JSON (keys in byte order, times in RFC 3339 UTC); a failure prints {"error": message or
// null} and exits 1. TOOL is list_accounts, search_mail {query, account_id, limit},
// read_conversation {thread_id}, get_today, list_waiting_on {limit}, list_deadlines {days}
// or save_draft {to, cc, subject, body, reply_to_thread_id, account_id}. No sync worker runs,
// so nothing is downloaded and drafts stay on this computer. With an "assistants.json" that
// turns assistants off, or that is damaged, every tool answers as the app does when they are
// off; a folder without that file is read with no account excluded.
//
// qm-dev assistants screen THREAD_ID --data DIR: the screening of one conversation: its
// verdict and, for each undecided message, its points and findings.
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <iostream>

#include <nlohmann/json.hpp>

#include "api/api_core.hpp"
#include "api/assistants/backend.hpp"
#include "api/assistants/visibility.hpp"
#include "devtool/registry.hpp"
#include "mcp/tools.hpp"
#include "runtime/runtime.hpp"
#include "store/records/message_queries.hpp"

namespace qm::dev {
namespace {

using nlohmann::json;

json time_json(const std::optional<core::Instant>& at) { return at ? json(core::format_rfc3339(*at)) : json(nullptr); }

json contact_json(const core::Contact& c) { return json{{"address", c.address}, {"name", c.name}}; }

json contacts_json(const std::vector<core::Contact>& list) {
  json out = json::array();
  for (const auto& c : list) out.push_back(contact_json(c));
  return out;
}

json conversation_json(const mcp::AssistantConversation& c) {
  json messages = json::array();
  for (const auto& m : c.messages)
    messages.push_back(json{{"attachments", m.attachments}, {"body", m.body}, {"cc", contacts_json(m.cc)},
                            {"date", time_json(m.date)}, {"from", contact_json(m.from)}, {"isDraft", m.is_draft},
                            {"isFromMe", m.is_from_me}, {"snippet", m.snippet}, {"to", contacts_json(m.to)}});
  return json{{"accountId", c.account_id}, {"date", time_json(c.date)}, {"hasAttachments", c.has_attachments},
              {"messages", messages},       {"subject", c.subject},     {"threadId", c.thread_id},
              {"unread", c.unread},         {"waitingSince", time_json(c.waiting_since)}};
}

json to_json(const std::vector<mcp::AssistantAccount>& accounts) {
  json out = json::array();
  for (const auto& a : accounts) out.push_back(json{{"address", a.address}, {"id", a.id}, {"name", a.name}});
  return out;
}
json to_json(const mcp::AssistantConversation& c) { return conversation_json(c); }
json to_json(const std::vector<mcp::AssistantConversation>& list) {
  json out = json::array();
  for (const auto& c : list) out.push_back(conversation_json(c));
  return out;
}
json to_json(const mcp::SearchOutcome& o) {
  return json{{"conversations", to_json(o.conversations)}, {"stillChecking", o.still_checking}};
}
json to_json(const mcp::AssistantToday& t) {
  json sections = json::array();
  for (const auto& s : t.sections) {
    json rows = json::array();
    for (const auto& r : s.rows) rows.push_back(json{{"detail", r.detail}, {"threadId", r.thread_id}, {"title", r.title}});
    sections.push_back(json{{"rows", rows}, {"title", s.title}, {"total", s.total}});
  }
  return json{{"sections", sections}, {"summary", t.summary}, {"trips", json::array()}};
}
json to_json(const std::vector<mcp::AssistantDeadline>& list) {
  json out = json::array();
  for (const auto& d : list)
    out.push_back(json{{"due", time_json(d.due)}, {"threadId", d.thread_id}, {"title", d.title}, {"when", d.when}});
  return out;
}
json to_json(const mcp::SavedDraft& s) { return json{{"inDrafts", s.in_drafts}, {"savedFor", s.saved_for}}; }

template <class T>
int print(const mcp::BackendResult<T>& result) {
  if (!result) {
    std::cout << json{{"error", result.error().message ? json(*result.error().message) : json(nullptr)}}.dump() << "\n";
    return 1;
  }
  std::cout << to_json(*result).dump() << "\n";
  return 0;
}

std::vector<std::string> words_of(std::span<const std::string> args) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--data" || args[i] == "--client") {
      ++i;
      continue;
    }
    words.push_back(args[i]);
  }
  return words;
}

std::shared_ptr<api::ApiCore> open_core(const std::string& data, runtime::Runtime& rt) {
  api::OpenOptions options;
  options.secrets = std::make_shared<sync::MemorySecrets>();
  options.executor = rt.executor();
  auto core = api::ApiCore::open(api::TestMode{}, std::filesystem::path(data), std::filesystem::path(data) / "Downloads",
                                 nullptr, api::SyncSettings{}, std::move(options));
  if (!core) {
    std::cerr << "qm-dev: " << core.error() << "\n";
    return nullptr;
  }
  return *core;
}

std::optional<std::string> text_field(const json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
  return args[key].get<std::string>();
}
std::uint64_t count_field(const json& args, const char* key, std::uint64_t fallback, std::uint64_t most) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_number_unsigned()) return fallback;
  return std::clamp<std::uint64_t>(args[key].get<std::uint64_t>(), 1, most);
}
std::vector<std::string> list_field(const json& args, const char* key) {
  std::vector<std::string> out;
  if (args.is_object() && args.contains(key) && args[key].is_array())
    for (const auto& v : args[key])
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Whether the back end may answer for the data folder: the app serves no assistant while its
// reading of "assistants.json" says they are off, and a damaged or unreadable file reads as
// off (the accounts it excluded are unknown). Only a folder without the file is read as it is:
// it has excluded nothing.
bool served_as_the_app_would(api::ApiCore& core) {
  std::lock_guard lock(core.assistants.mu);
  if (core.assistants.record.settings.isOn || !core.assistants.path) return true;
  std::error_code error;
  return std::filesystem::symlink_status(*core.assistants.path, error).type() == std::filesystem::file_type::not_found;
}

int cmd_backend(std::span<const std::string> args) {
  const auto words = words_of(args);
  const std::string data = option(args, "--data");
  if (words.empty() || words.size() > 2 || data.empty())
    return usage_error("usage: qm-dev assistants backend TOOL ['<json>'] --data DIR [--client NAME]");
  const json parsed = json::parse(words.size() == 2 ? words[1] : "{}", nullptr, false);
  if (parsed.is_discarded()) return usage_error("the arguments are not JSON");
  runtime::Runtime rt(2);
  auto core = open_core(data, rt);
  if (!core) return 3;
  if (!served_as_the_app_would(*core)) {
    std::cout << json{{"error", std::string(mcp::switched_off_text)}}.dump() << "\n";
    return 1;
  }
  api::assistants::CoreAssistantBackend backend(core);
  const std::string& tool = words[0];
  const auto run = [&](auto op) { return print(runtime::block_on(rt.executor(), std::move(op))); };
  if (tool == "list_accounts") {
    std::cout << to_json(backend.list_accounts()).dump() << "\n";
    return 0;
  }
  if (tool == "search_mail")
    return run(backend.search_mail(text_field(parsed, "query").value_or(""), text_field(parsed, "account_id"),
                                   count_field(parsed, "limit", 10, 50)));
  if (tool == "read_conversation") return run(backend.read_conversation(text_field(parsed, "thread_id").value_or("")));
  if (tool == "get_today") return run(backend.get_today());
  if (tool == "list_waiting_on") return run(backend.list_waiting_on(count_field(parsed, "limit", 10, 50)));
  if (tool == "list_deadlines") return run(backend.list_deadlines(count_field(parsed, "days", 7, 30)));
  if (tool == "save_draft") {
    mcp::DraftRequest request{list_field(parsed, "to"),          list_field(parsed, "cc"),
                              text_field(parsed, "subject").value_or(""), text_field(parsed, "body").value_or(""),
                              text_field(parsed, "reply_to_thread_id"), text_field(parsed, "account_id")};
    return run(backend.save_draft(std::move(request), option(args, "--client", "qm-dev")));
  }
  return usage_error("unknown tool: " + tool);
}

int cmd_screen(std::span<const std::string> args) {
  const auto words = words_of(args);
  const std::string data = option(args, "--data");
  if (words.size() != 1 || data.empty()) return usage_error("usage: qm-dev assistants screen THREAD_ID --data DIR");
  runtime::Runtime rt(1);
  auto core = open_core(data, rt);
  if (!core) return 3;
  store::Store& db = *core->opened->store;
  const auto written = api::assistants::written_to_domains(db);
  auto messages = db.read([&](store::Connection& c) { return store::undecided_thread_messages(c, words[0]); });
  if (!messages) {
    std::cerr << "qm-dev: " << messages.error().text() << "\n";
    return 1;
  }
  json rows = json::array();
  for (const auto& m : *messages) {
    json row{{"id", m.id}, {"bodyLoaded", m.isBodyLoaded}};
    if (m.isBodyLoaded) {
      const auto j = mcp::judge_message(m, written);
      row.update(json{{"points", j.points},
                      {"phishing", j.phishing},
                      {"spam", j.spam},
                      {"signInCode", j.sign_in_code},
                      {"signInLink", j.sign_in_link}});
    }
    rows.push_back(std::move(row));
  }
  const auto verdict = mcp::screen_messages(*messages, core->assistant_screening, written);
  const char* names[] = {"show", "hide", "undecided"};
  std::cout << json{{"messages", rows}, {"verdict", names[static_cast<int>(verdict)]}}.dump() << "\n";
  return 0;
}

const Register backend_command{"assistants backend",
                               "TOOL ['<json>'] --data DIR [--client NAME]   runs one operation of the assistants' back end",
                               cmd_backend};
const Register screen_command{"assistants screen", "THREAD_ID --data DIR   the screening verdict of one conversation",
                              cmd_screen};

}  // namespace
}  // namespace qm::dev
