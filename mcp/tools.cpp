/*
 * Checks a tool call that came over the wire, runs it against a back end and shapes the answer as
 * text. call_tool leads: it asks whether assistants may be served, takes a place in the sliding
 * window of recent calls, notes the contact and passes the request to run_tool. run_tool picks the
 * tool by name and checks its arguments before it asks the back end. Afterwards the readiness is
 * asked again, except for a saved draft, and a successful call may enter the tally by day and
 * client. One lock guards the window of calls and another the assistants' record, which is saved
 * at the end of the call.
 */
#include "mcp/tools.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include <date/date.h>
#include <fmt/format.h>

#include "api/assistants/backend.hpp"
#include "api/command_helpers.hpp"
#include "core/regex.hpp"
#include "mcp/results.hpp"
#include "store/accounts/account_store.hpp"

namespace qm::mcp {

namespace {

using core::json::Kind;
using core::json::Value;

// Null means the name is absent; an argument given as JSON null is found and has the kind null,
// and callers treat the two differently. The pointer lasts as long as `args`.
const Value* find_arg(const ToolArguments& args, std::string_view name) {
  auto found = args.arguments.find(std::string(name));
  return found == args.arguments.end() ? nullptr : &found->second;
}

// Control characters and the invisible format characters a client name may not carry.
bool is_hidden(UChar32 c) {
  // Tab and line breaks are in the first range, so a label can't spread over several lines.
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xAD || (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x180E) return true;
  // The first range holds the zero-width joiner, U+200D, so an emoji joined from several falls
  // apart into its parts.
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064)) return true;
  if ((c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return true;
  return false;
}

// The code points of UTF-8 text; an invalid sequence becomes U+FFFD.
std::vector<UChar32> code_points(std::string_view text) {
  std::vector<UChar32> out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    // Moves i on by at least one byte even for a broken sequence, so the loop ends on any input; c
    // is then negative.
    U8_NEXT(s, i, length, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

// Encodes the points from `from` up to but not including `to`. A point that has no UTF-8 form,
// such as a lone surrogate, is left out.
std::string utf8(const std::vector<UChar32>& points, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    char buffer[4];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buffer), n, 4, points[i], error);
    if (!error) out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string trim(std::string_view text) {
  const auto points = code_points(text);
  std::size_t from = 0, to = points.size();
  while (from < to && u_isUWhiteSpace(points[from])) ++from;
  while (to > from && u_isUWhiteSpace(points[to - 1])) --to;
  // Text with nothing to trim comes back byte for byte. Only trimmed text is encoded anew, which
  // turns its broken sequences into U+FFFD.
  if (from == 0 && to == points.size()) return std::string(text);
  return utf8(points, from, to);
}

// What a call counts as in the tally. Tools without a kind here, such as list_accounts, aren't
// counted.
enum class Tally { none, conversation, lookup, draft };

Tally tally_kind(std::string_view tool) {
  if (tool == "read_conversation") return Tally::conversation;
  if (tool == "search_mail" || tool == "get_today" || tool == "list_waiting_on" || tool == "list_deadlines")
    return Tally::lookup;
  if (tool == "save_draft") return Tally::draft;
  return Tally::none;
}

// The leading zeros make text order the same as date order, which count_in_tally relies on to drop
// old days: "03" sorts before "10", but "3" wouldn't.
std::string day_key(int year, unsigned month, unsigned day) { return fmt::format("{:04d}-{:02d}-{:02d}", year, month, day); }

// The calendar date `back` days before the local date of `at`, as a tally key.
std::string local_day_key(core::Instant at, int back) {
  const auto local = core::instant_to_local(core::local_zone(), at);
  // Subtracting from a day number takes care of month and year ends: 6 back from the 2nd of a
  // month lands in the month before. Whole dates are counted, so a 23-hour or 25-hour day shifts
  // nothing.
  const auto days = core::days_from_civil(local.year, local.month, local.day) - back;
  const date::year_month_day ymd{date::sys_days(date::days(static_cast<int>(days)))};
  return day_key(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

core::Instant wall_now(const api::ApiCore& core) {
  // An open store's clock goes first, so the tally's times follow the store's.
  if (core.opened && core.opened->store) return core.opened->store->wall_now();
  return core::now();
}

// The caller holds the lock of core.assistants.
void save_locked(api::ApiCore& core) {
  // A failed save changes no answer; memory keeps the values.
  api::records::save_assistants_locked(core.assistants);
}

ToolOutput ok(std::string text) { return ToolOutput{std::move(text), false}; }

// Returns none when the result holds a value and the caller may go on; otherwise the error's own
// message, or the general text when it has none.
template <class T>
std::optional<ToolOutput> failed(const BackendResult<T>& result) {
  if (result) return std::nullopt;
  return error_output(result.error().message ? *result.error().message : std::string(general_failure_text));
}

std::string too_long(std::string_view what, int max) {
  return fmt::format("That {} is too long: {} characters at most.", what, max);
}

}  // namespace

ToolArguments tool_arguments(const WireRequest& request) {
  ToolArguments args{request.tool, {}};
  // Arguments of another kind count as none given, so a tool with required ones refuses by naming
  // what it needs.
  if (request.arguments.kind != Kind::object) return args;
  for (std::size_t i = 0; i < request.arguments.items.size(); ++i)
    args.arguments.emplace(request.arguments.keys[i], request.arguments.items[i]);  // the first of a repeat
  return args;
}

// Refuses a misspelt argument instead of ignoring it. If several are unknown, the message names
// the first in the map's order, whatever order the client sent them in.
ArgResult check_param_names(const ToolArguments& args, const std::vector<std::string_view>& allowed) {
  for (const auto& [name, value] : args.arguments)  // ascending byte order
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
      return std::unexpected(fmt::format("{} doesn't take {}.", args.tool, name));
  return {};
}

// Null is refused like a missing argument, but empty text passes: a tool that can't use empty text
// has to check for it, as search_mail does.
std::expected<std::string, std::string> required_text_param(const ToolArguments& args, std::string_view name) {
  const Value* v = find_arg(args, name);
  if (!v || v->kind != Kind::string) return std::unexpected(fmt::format("{} needs {}, as text.", args.tool, name));
  return v->string;
}

std::expected<std::optional<std::string>, std::string> optional_text_param(const ToolArguments& args,
                                                                           std::string_view name) {
  const Value* v = find_arg(args, name);
  if (!v || v->kind == Kind::null) return std::nullopt;
  if (v->kind != Kind::string) return std::unexpected(fmt::format("{} must be text.", name));
  // Absent, null and empty text all become none, so a client that fills unused arguments with ""
  // is served as if it had left them out.
  if (v->string.empty()) return std::nullopt;
  return v->string;
}

std::expected<std::uint64_t, std::string> count_param(const ToolArguments& args, std::string_view name,
                                                      std::uint64_t fallback, std::uint64_t most) {
  const Value* v = find_arg(args, name);
  if (!v || v->kind == Kind::null) return fallback;
  // Only an integer written without fraction or exponent, 1 to 2^63 - 1.
  if (v->kind != Kind::unsigned_integer || v->unsigned_integer < 1 ||
      v->unsigned_integer > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected(fmt::format("{} must be a whole number, 1 or more.", name));
  // A number above the maximum is lowered, not refused: with a maximum of 50, 500 gives 50, while
  // 0 was refused above. The fallback is returned as it stands, so callers must pass one within
  // the maximum.
  return std::min(v->unsigned_integer, most);
}

namespace {

std::expected<std::vector<std::string>, std::string> address_list(const Value& v, std::string_view name) {
  // A single text is taken as a list of one, for clients that leave out the brackets.
  if (v.kind == Kind::string) return std::vector<std::string>{v.string};
  if (v.kind != Kind::array) return std::unexpected(fmt::format("{} must be a list of addresses.", name));
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    // The first element that can't be used refuses the whole list; no shortened list is returned.
    auto text = api::address_list_element(item, name);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> address_list_param(const ToolArguments& args,
                                                                        std::string_view name) {
  const Value* v = find_arg(args, name);
  // Only an absent argument gets this message. Null goes on to address_list and is refused there
  // as not being a list, whereas cc_param takes null as an empty list.
  if (!v) return std::unexpected(fmt::format("{} needs {}.", args.tool, name));
  return address_list(*v, name);
}

std::expected<std::vector<std::string>, std::string> cc_param(const ToolArguments& args) {
  const Value* v = find_arg(args, "cc");
  if (!v || v->kind == Kind::null) return std::vector<std::string>{};
  return address_list(*v, "cc");
}

bool has_in_operator(std::string_view text) {
  // "in" has to stand at the start or after something other than a letter, digit or underscore,
  // and blanks may come before the colon. So "IN :trash" and "(in:junk" match and "begin:"
  // doesn't. The pattern is built once, at the first call.
  static const core::Regex in_operator("(?i)(^|[^\\p{L}\\p{N}_])in\\s*:");
  return in_operator.search(text);
}

std::string client_label(std::string_view client) {
  auto points = code_points(client);
  // Hidden characters go before the trimming, so white space behind one of them is trimmed as
  // well.
  std::erase_if(points, is_hidden);
  std::size_t from = 0, to = points.size();
  while (from < to && u_isUWhiteSpace(points[from])) ++from;
  while (to > from && u_isUWhiteSpace(points[to - 1])) --to;
  // At most 40 code points, not bytes, so the cut can't fall inside a character's encoding.
  to = std::min(to, from + 40);
  // A name of nothing but blanks and hidden characters would leave an empty label.
  if (from == to) return "An assistant";
  return utf8(points, from, to);
}

// Returns the reason for refusing, or none when calls may be served. The switch is asked first, so
// while it's off the answer says nothing about accounts.
std::optional<std::string> assistant_readiness(api::ApiCore& core) {
  bool on = false;
  {
    std::lock_guard lock(core.assistants.mu);
    // The lock covers only this copy and isn't held while the store is read.
    on = core.assistants.record.settings.isOn;
  }
  if (!on) return std::string(switched_off_text);
  if (!core.opened || !core.opened->store) return std::string(no_account_text);
  auto accounts = store::accounts(*core.opened->store);  // accounts hidden from assistants count too
  // Accounts that can't be read are treated like having none.
  if (!accounts || accounts->empty()) return std::string(no_account_text);
  return std::nullopt;
}

// The back end, request and label are references, so the caller must keep them alive until the
// coroutine ends; call_tool holds them in its own frame. In each branch, all argument checks come
// before the back end is asked, so a refused call has no effect there.
asio::awaitable<ToolOutput> run_tool(AssistantBackend& backend, const WireRequest& request, const std::string& label) {
  const ToolArguments args = tool_arguments(request);
  const std::string& tool = request.tool;
  const auto refuse = [](std::string text) { return error_output(std::move(text)); };

  if (tool == "list_accounts") {
    if (auto names = check_param_names(args, {}); !names) co_return refuse(names.error());
    co_return ok(json_text(accounts_json(backend.list_accounts())));
  }
  if (tool == "search_mail") {
    if (auto names = check_param_names(args, {"query", "account_id", "limit"}); !names) co_return refuse(names.error());
    auto query = required_text_param(args, "query");
    if (!query) co_return refuse(query.error());
    // The trimmed text is what gets measured, checked and searched, so a query of blanks counts as
    // empty.
    std::string trimmed = trim(*query);
    if (trimmed.empty()) co_return refuse("Say what to search for.");
    if (char_count(trimmed) > 500) co_return refuse(too_long("search", 500));
    if (has_in_operator(trimmed))
      co_return refuse("in: isn't available here: assistants can't search Trash, Junk or every folder.");
    auto limit = count_param(args, "limit", 20, 50);
    if (!limit) co_return refuse(limit.error());
    auto account = optional_text_param(args, "account_id");
    if (!account) co_return refuse(account.error());
    auto op = backend.search_mail(std::move(trimmed), std::move(*account), *limit);
    auto result = co_await std::move(op);
    if (auto e = failed(result)) co_return *e;
    const auto n = result->conversations.size();
    // The summary is made of counts alone; whatever comes from mail goes into the JSON part that
    // wrap_untrusted marks off.
    std::string summary = n == 1 ? "1 conversation." : fmt::format("{} conversations.", n);
    if (result->still_checking > 0)
      summary += fmt::format(" {} more matched but are still being checked: search again in a moment.",
                             result->still_checking);
    co_return ok(wrap_untrusted(summary, json{{"conversations", search_results_json(result->conversations)}}));
  }
  if (tool == "read_conversation") {
    if (auto names = check_param_names(args, {"thread_id", "max_chars"}); !names) co_return refuse(names.error());
    auto thread = required_text_param(args, "thread_id");
    if (!thread) co_return refuse(thread.error());
    auto max_chars = count_param(args, "max_chars", 8000, 20000);
    if (!max_chars) co_return refuse(max_chars.error());
    auto op = backend.read_conversation(std::move(*thread));
    auto result = co_await std::move(op);
    if (auto e = failed(result)) co_return *e;
    // max_chars applies here, when the answer is shaped; the back end isn't told about it.
    co_return ok(wrap_untrusted("One conversation.", conversation_json(*result, *max_chars)));
  }
  if (tool == "get_today") {
    if (auto names = check_param_names(args, {}); !names) co_return refuse(names.error());
    auto op = backend.get_today();
    auto result = co_await std::move(op);
    if (auto e = failed(result)) co_return *e;
    co_return ok(wrap_untrusted("What needs the user today.", today_json(*result)));
  }
  if (tool == "list_waiting_on") {
    if (auto names = check_param_names(args, {"limit"}); !names) co_return refuse(names.error());
    auto limit = count_param(args, "limit", 20, 50);
    if (!limit) co_return refuse(limit.error());
    auto op = backend.list_waiting_on(*limit);
    auto result = co_await std::move(op);
    if (auto e = failed(result)) co_return *e;
    const auto n = result->size();
    const std::string summary = n == 1 ? "Waiting on 1 conversation." : fmt::format("Waiting on {} conversations.", n);
    co_return ok(wrap_untrusted(summary, json{{"conversations", waiting_on_json(*result)}}));
  }
  if (tool == "list_deadlines") {
    if (auto names = check_param_names(args, {"days"}); !names) co_return refuse(names.error());
    auto days = count_param(args, "days", 7, 30);
    if (!days) co_return refuse(days.error());
    auto op = backend.list_deadlines(*days);
    auto result = co_await std::move(op);
    if (auto e = failed(result)) co_return *e;
    const auto n = result->size();
    // Names the days really searched: a request for 90 is lowered to 30, and the text then says
    // 30.
    const std::string summary = n == 1 ? fmt::format("1 deadline in the next {} days.", *days)
                                       : fmt::format("{} deadlines in the next {} days.", n, *days);
    co_return ok(wrap_untrusted(summary, json{{"deadlines", deadlines_json(*result)}}));
  }
  if (tool == "save_draft") {
    if (auto names = check_param_names(args, {"to", "cc", "subject", "body", "reply_to_thread_id", "account_id"});
        !names)
      co_return refuse(names.error());
    auto body = required_text_param(args, "body");
    if (!body) co_return refuse(body.error());
    // Body and subject are measured untrimmed, and empty ones pass here.
    if (char_count(*body) > 20000) co_return refuse(too_long("body", 20000));
    auto subject = required_text_param(args, "subject");
    if (!subject) co_return refuse(subject.error());
    if (char_count(*subject) > 500) co_return refuse(too_long("subject", 500));
    auto to = address_list_param(args, "to");
    if (!to) co_return refuse(to.error());
    auto cc = cc_param(args);
    if (!cc) co_return refuse(cc.error());
    // Copies alone don't make a draft: `to` needs at least one address even when cc has some.
    if (to->empty()) co_return refuse("A draft needs someone to go to.");
    // Both lists count together, so 45 in `to` and 6 in cc are one too many.
    if (to->size() + cc->size() > 50) co_return refuse("Too many recipients: 50 at most.");
    auto reply = optional_text_param(args, "reply_to_thread_id");
    if (!reply) co_return refuse(reply.error());
    auto account = optional_text_param(args, "account_id");
    if (!account) co_return refuse(account.error());
    DraftRequest draft{std::move(*to), std::move(*cc), std::move(*subject), std::move(*body), std::move(*reply),
                       std::move(*account)};
    auto op = backend.save_draft(std::move(draft), label);
    auto result = co_await std::move(op);
    if (auto e = failed(result)) co_return *e;
    // Both endings are successes and count as a draft in the tally; they differ only in whether
    // the copy has reached Drafts yet.
    if (result->in_drafts)
      co_return ok(fmt::format(
          "Saved in Drafts for {}. Nothing was sent: the user reads it and sends it themselves.", result->saved_for));
    co_return ok(fmt::format(
        "Saved on {} for {}, but not yet in Drafts, because the mail server couldn't take a copy just now: "
        "Quillmarch tries again for the next ten minutes. Nothing was sent: the user reads it and sends it "
        "themselves.",
        this_place, result->saved_for));
  }
  co_return refuse("Unknown tool: " + tool);
}

// Only looks at the window and takes no place in it. A later call_tool may still be refused, since
// other calls can fill the window in between.
std::optional<ToolOutput> call_window_refusal(api::ApiCore& core) {
  const auto now = core.clock->now();
  std::lock_guard lock(core.assistant_calls.mu);
  auto& times = core.assistant_calls.times;
  while (!times.empty() && times.front() <= now - call_window) times.pop_front();
  if (times.size() >= call_limit) return error_output(too_many_text());
  return std::nullopt;
}

std::string too_many_text() {
  return fmt::format("That's too many requests: Quillmarch takes {} a minute. Wait a moment, then try again.",
                     call_limit);
}

void count_in_tally(api::records::Tally& tally, core::Instant called, std::string_view label, std::string_view tool) {
  const Tally kind = tally_kind(tool);
  if (kind == Tally::none) return;
  // The day is that of the call's start, so a call running past midnight counts for the day it
  // began. The entry is made if the day is new.
  auto& clients = tally.days[local_day_key(called, 0)];
  std::string key(label);
  if (!clients.contains(key)) {
    // The collective label doesn't use up one of the named places. Once max_tally_labels names are
    // taken, a new client is counted under the collective label, while clients already listed keep
    // their own counts.
    const auto named = clients.size() - (clients.contains(std::string(other_assistants_label)) ? 1 : 0);
    if (named >= max_tally_labels) key = other_assistants_label;
  }
  auto& counts = clients[key];
  auto& count = kind == Tally::conversation ? counts.conversations
                : kind == Tally::lookup     ? counts.lookups
                                            : counts.drafts;
  // Stops at the largest value instead of wrapping to 0.
  if (count < UINT32_MAX) ++count;
  // Keeps seven days, the call's own and the six before it; earlier keys compare as smaller text
  // and are removed.
  const std::string oldest = local_day_key(called, 6);
  std::erase_if(tally.days, [&](const auto& day) { return day.first < oldest; });
}

asio::awaitable<ToolOutput> call_tool(std::weak_ptr<api::ApiCore> weak, WireRequest request,
                                      std::shared_ptr<AssistantBackend> backend) {
  // Held until the answer, so the back end can't be dropped under a running call.
  std::shared_ptr<api::ApiCore> core = weak.lock();
  if (!core) co_return error_output(std::string(closing_text));
  api::ApiCore& c = *core;
  auto ready_check = [&] { return assistant_readiness(c); };
  // The check reads accounts from the store, so it runs through in_store. A call refused here
  // takes no place in the window.
  auto not_ready = co_await api::in_store(ready_check);
  if (not_ready) co_return error_output(std::move(*not_ready));

  {
    // Checking and taking the place happen under one lock, so two calls can't both get the last
    // one. A call refused for the limit adds no time and so doesn't prolong the wait; one refused
    // later for its arguments keeps its place.
    const auto now = c.clock->now();
    std::lock_guard lock(c.assistant_calls.mu);
    auto& times = c.assistant_calls.times;
    while (!times.empty() && times.front() <= now - call_window) times.pop_front();
    if (times.size() >= call_limit) co_return error_output(too_many_text());
    times.push_back(now);
  }

  // The contact is noted at once; the file is written once, when the call ends, with the
  // tally of a counted call.
  const std::string label = client_label(request.client);
  const core::Instant called = wall_now(c);
  {
    std::lock_guard lock(c.assistants.mu);
    c.assistants.record.tally.lastConnected = called;
  }

  // A caller may pass its own back end; otherwise one is made on this core for the call.
  if (!backend) backend = std::make_shared<api::assistants::CoreAssistantBackend>(core);
  auto op = run_tool(*backend, request, label);
  ToolOutput output = co_await std::move(op);

  if (request.tool != "save_draft") {
    // Assistants may have been switched off, or the last account removed, while the tool ran; what
    // it found is then replaced by the refusal. save_draft is left out because its draft is
    // already saved, and a refusal would hide that from the user.
    auto again = co_await api::in_store(ready_check);
    if (again) output = error_output(std::move(*again));
  }
  // Held to the end, as both the tally and save_locked need it; no wait follows that would keep it
  // locked across a suspension.
  std::lock_guard lock(c.assistants.mu);
  if (!output.isError) count_in_tally(c.assistants.record.tally, called, label, request.tool);
  // Saved after a failed call too, because the time of the last contact has changed.
  save_locked(c);
  co_return output;
}

}  // namespace qm::mcp
