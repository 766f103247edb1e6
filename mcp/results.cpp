#include "mcp/results.hpp"

#include <fmt/format.h>

#include "core/regex.hpp"

namespace qm::mcp {

namespace {

// Kept messages: every one that is not a draft, oldest first.
std::vector<const AssistantMessage*> kept_messages(const AssistantConversation& c) {
  std::vector<const AssistantMessage*> kept;
  for (const auto& m : c.messages)
    if (!m.is_draft) kept.push_back(&m);
  return kept;
}

json person(const core::Contact& c) {
  json out = json::object();
  out["address"] = c.address;
  if (!c.name.empty()) out["name"] = c.name;
  return out;
}

json people(const std::vector<core::Contact>& list) {
  json out = json::array();
  for (const auto& c : list) out.push_back(person(c));
  return out;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string_view first_chars(std::string_view text, std::uint64_t n, std::uint64_t* taken) {
  std::size_t i = 0;
  std::uint64_t count = 0;
  while (i < text.size() && count < n) {
    ++i;
    while (i < text.size() && is_continuation(static_cast<unsigned char>(text[i]))) ++i;
    ++count;
  }
  if (taken) *taken = count;
  return text.substr(0, i);
}

std::uint64_t char_count(std::string_view text) {
  std::uint64_t count = 0;
  for (const char c : text)
    if (!is_continuation(static_cast<unsigned char>(c))) ++count;
  return count;
}

std::string rfc3339_time(core::Instant at, const date::time_zone* zone) {
  const auto local = core::instant_to_local(zone, at);
  const std::int64_t offset = core::utc_offset_seconds(zone, at);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.year, local.month, local.day,
                                local.hour, local.minute, local.second);
  if (offset == 0) return out + "Z";
  const std::int64_t minutes = (offset < 0 ? -offset : offset) / 60;
  return out + fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string rfc3339_time(core::Instant at) { return rfc3339_time(at, core::local_zone()); }

json accounts_json(const std::vector<AssistantAccount>& accounts) {
  json out = json::array();
  for (const auto& a : accounts) out.push_back({{"account_id", a.id}, {"address", a.address}, {"name", a.name}});
  return out;
}

json search_results_json(const std::vector<AssistantConversation>& conversations) {
  json out = json::array();
  for (const auto& c : conversations) {
    const auto kept = kept_messages(c);
    json row = {{"account_id", c.account_id},
                {"date", rfc3339_time(c.date)},
                {"has_attachments", c.has_attachments},
                {"message_count", kept.size()},
                {"subject", c.subject},
                {"thread_id", c.thread_id},
                {"unread", c.unread}};
    if (!kept.empty()) {
      const auto& newest = *kept.back();
      row["from"] = person(newest.from);
      std::uint64_t taken = 0;
      const auto head = first_chars(newest.snippet, 200, &taken);
      row["snippet"] = head.size() < newest.snippet.size() ? std::string(head) + "\u2026" : newest.snippet;
    }
    out.push_back(std::move(row));
  }
  return out;
}

json conversation_json(const AssistantConversation& c, std::uint64_t max_chars) {
  const auto kept = kept_messages(c);
  const std::size_t earlier = kept.size() > 20 ? kept.size() - 20 : 0;
  const std::vector<const AssistantMessage*> listed(kept.begin() + static_cast<std::ptrdiff_t>(earlier), kept.end());
  std::vector<std::string_view> bodies(listed.size());
  std::uint64_t budget = max_chars;
  bool cut = false;
  for (std::size_t i = listed.size(); i-- > 0;) {
    std::uint64_t taken = 0;
    bodies[i] = first_chars(listed[i]->body, budget, &taken);
    if (bodies[i].size() < listed[i]->body.size()) cut = true;
    budget -= taken;
  }
  json messages = json::array();
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& m = *listed[i];
    json row = {{"body", std::string(bodies[i])},
                {"date", rfc3339_time(m.date)},
                {"from", person(m.from)},
                {"is_from_me", m.is_from_me},
                {"to", people(m.to)}};
    if (!m.attachments.empty()) row["attachments"] = m.attachments;
    if (!m.cc.empty()) row["cc"] = people(m.cc);
    messages.push_back(std::move(row));
  }
  return {{"account_id", c.account_id}, {"earlier_messages_left_out", earlier}, {"messages", std::move(messages)},
          {"subject", c.subject},       {"text_cut_short", cut},             {"thread_id", c.thread_id}};
}

json today_json(const AssistantToday& today) {
  json sections = json::array();
  for (const auto& s : today.sections) {
    json rows = json::array();
    for (const auto& r : s.rows) rows.push_back({{"detail", r.detail}, {"thread_id", r.thread_id}, {"title", r.title}});
    sections.push_back({{"rows", std::move(rows)}, {"title", s.title}, {"total", s.total}});
  }
  json out = {{"sections", std::move(sections)}, {"trips", json::array()}};
  if (!today.summary.empty()) out["summary"] = today.summary;
  return out;
}

json waiting_on_json(const std::vector<AssistantConversation>& conversations) {
  json out = json::array();
  for (const auto& c : conversations) {
    const auto kept = kept_messages(c);
    json row = {{"account_id", c.account_id}, {"subject", c.subject}, {"thread_id", c.thread_id}};
    if (!kept.empty()) row["to"] = people(kept.back()->to);
    if (c.waiting_since) row["waiting_since"] = rfc3339_time(*c.waiting_since);
    out.push_back(std::move(row));
  }
  return out;
}

json deadlines_json(const std::vector<AssistantDeadline>& deadlines) {
  json out = json::array();
  for (const auto& d : deadlines) {
    json row = {{"thread_id", d.thread_id}, {"title", d.title}, {"when", d.when}};
    if (d.due) row["due"] = rfc3339_time(*d.due);
    out.push_back(std::move(row));
  }
  return out;
}

std::string wrap_untrusted(std::string_view summary, const json& value) {
  static const core::Regex look_alike("(?i)untrusted[\\W_]{0,3}mail");
  std::string text = json_text(value);
  if (look_alike.ok()) {
    text = look_alike.replace_all(text, "mail text");
  } else {
    for (std::size_t at = 0; (at = text.find("untrusted", at)) != std::string::npos; at += 9)
      text.replace(at, 9, "mail text");
  }
  std::string out(summary);
  out += ' ';
  out += untrusted_warning;
  out += "\n<untrusted_mail>\n";
  out += text;
  out += "\n</untrusted_mail>";
  return out;
}

}  // namespace qm::mcp
