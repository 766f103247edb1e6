/*
 * Gives command handlers a common way to reach the store through the opened core, to turn stored
 * accounts and presets into outgoing records, and to check or fill in small texts. The functions
 * that report errors for a core that isn't opened get them from require_opened and pass them on;
 * account_ids and the announcements test core.opened themselves and give up silently. Only the
 * user name outlives a call, in a static kept for the life of the process.
 */
#include "api/command_helpers.hpp"

#include <sys/random.h>

#include <array>
#include <cstdlib>

#include "core/time.hpp"
#include "core/unicode.hpp"
#include "store/accounts/account_store.hpp"
#include "store/insights/detections.hpp"
#include "store/mail/thread_lookups.hpp"

namespace qm::api {

std::expected<const OpenedCore*, ApiError> require_opened(const ApiCore& core) {
  if (!core.opened) return std::unexpected(not_ready_error());
  // The pointer leads into core.opened itself, so it is good only until the opened parts are reset
  // or the core goes away.
  return &*core.opened;
}

std::expected<std::set<std::string>, ApiError> thread_account_ids(const ApiCore& core,
                                                                   std::span<const std::string> thread_ids) {
  auto opened = require_opened(core);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto ids = store::thread_account_ids(*(*opened)->store, thread_ids);
  if (!ids) return std::unexpected(store_error_to_api_error(ids.error()));
  return std::move(*ids);
}

std::vector<std::string> account_ids(const ApiCore& core) {
  if (!core.opened) return {};
  auto accounts = store::accounts(*core.opened->store);
  if (!accounts) return {};
  std::vector<std::string> ids;
  ids.reserve(accounts->size());
  for (auto& account : *accounts) ids.push_back(std::move(account.id));
  return ids;
}

std::expected<std::set<std::string>, ApiError> own_address_set(const ApiCore& core) {
  auto opened = require_opened(core);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto accounts = store::accounts(*(*opened)->store);
  if (!accounts) return std::unexpected(store_error_to_api_error(accounts.error()));
  std::set<std::string> addresses;
  // Accounts whose addresses differ only in case fall together here, so the set can be smaller
  // than the account list.
  for (const auto& account : *accounts) addresses.insert(core::to_lower(account.address));
  return addresses;
}

void announce_mailbox_changed_all(ApiCore& core) {
  for (auto& id : account_ids(core)) core.send_event(event::MailboxChanged{std::move(id)});
}

void announce_detected_item_change(ApiCore& core, std::string_view item_id) {
  if (!core.opened) return;
  auto item = store::detected_item(*core.opened->store, item_id);
  // The outer test is for a failed read, the inner one for a read that found no such item.
  if (!item || !*item) return;
  core.send_event(event::MailboxChanged{(*item)->source.accountId});
}

AccountView account_summary(const store::Account& account, const std::optional<SyncState>& state) {
  return AccountView{account.id,    account.name, account.address, account.configuration.provider,
                     account.color, state.value_or(SyncState::idle())};
}

store::AccountConnection connection_settings(const store::Account& account) {
  const auto& c = account.configuration;
  return store::AccountConnection{account.id, account.address, c.username, c.imap, c.smtp, c.auth, c.provider};
}

ProviderPresetView preset_view(const core::ProviderPreset& preset) {
  // The preset's lists and optional texts are string views; these helpers copy them into strings
  // that the returned view owns.
  auto endpoint = [](const core::PresetEndpoint& e) { return records::Endpoint{std::string(e.host), e.port, e.security}; };
  auto texts = [](std::span<const std::string_view> list) { return std::vector<std::string>(list.begin(), list.end()); };
  auto optional_text = [](const std::optional<std::string_view>& t) -> std::optional<std::string> {
    if (!t) return std::nullopt;
    return std::string(*t);
  };
  ProviderPresetView view;
  view.provider = preset.provider;
  view.name = std::string(preset.name);
  view.summary = std::string(preset.summary);
  view.imap = endpoint(preset.imap);
  view.smtp = endpoint(preset.smtp);
  view.domains = texts(preset.domains);
  view.passwordLabel = std::string(preset.passwordLabel);
  view.passwordHelp = std::string(preset.passwordHelp);
  view.passwordHelpUrl = optional_text(preset.passwordHelpUrl);
  view.helpTitle = optional_text(preset.helpTitle);
  view.steps = texts(preset.steps);
  view.asksUsername = preset.asksUsername;
  return view;
}

CalendarDate local_date_of(core::Instant at) {
  // The zone is applied before the time of day is dropped: 23:30 UTC falls on the next date in a
  // zone two hours ahead.
  const auto local = core::instant_to_local(core::local_zone(), at);
  return CalendarDate{local.year, local.month, local.day};
}

CalendarDate local_now() { return local_date_of(core::now()); }

namespace {

// Searches only the source text, not what it has inserted, so a value that holds the marker itself
// isn't expanded again. `from` must not be empty, because an empty match would never move `at`
// forward.
std::string replace_every(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  // For "%@!" the hit is at 0, `at` moves to 2, and the remaining "!" is appended after the loop.
  for (std::size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out.append(to);
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

std::string fill_text_placeholder(std::string_view localised, std::string_view value) {
  // One numbered marker decides for the whole template: any plain "%@" beside it then stays as it
  // is.
  if (localised.find("%1$@") != std::string_view::npos) return replace_every(localised, "%1$@", value);
  return replace_every(localised, "%@", value);
}

std::optional<ApiError> problem_to_api_error(const std::optional<Problem>& problem) {
  if (!problem) return std::nullopt;
  return ApiError::plain(problem->message);
}

bool find_account_by_address(std::span<const store::Account> accounts, std::string_view address) {
  // Folds ASCII letters only, unlike own_address_set: "É" and "é" differ here but are the same
  // there.
  for (const auto& account : accounts)
    if (core::iequals_ascii(account.address, address)) return true;
  return false;
}

std::optional<std::string> non_blank_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // decode_utf8 moves `pos` past the character it reads, so the loop has no step of its own. The
  // first visible character ends it, and the text goes back untrimmed.
  for (std::size_t pos = 0; pos < text->size();)
    if (!core::is_white_space(core::decode_utf8(*text, pos))) return text;
  return std::nullopt;
}

std::string uuid_text(const std::array<unsigned char, 16>& uuid) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // A dash goes in before bytes 4, 6, 8 and 10; with two digits for each of the 16 bytes that
    // makes 32 + 4 = 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[uuid[i] >> 4]);
    text.push_back(digits[uuid[i] & 0x0f]);
  }
  return text;
}

std::string new_uuid_text() {
  std::array<unsigned char, 16> bytes{};
  // getrandom may give fewer bytes than asked for or be interrupted, so each round asks for the
  // rest from `got` on. A failed call adds nothing and is repeated.
  for (std::size_t got = 0; got < bytes.size();) {
    const auto n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  // Byte 6 keeps its low four bits and byte 8 its low six, leaving 122 random bits: 0xAB in byte 6
  // becomes 0x4B, 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuid_text(bytes);
}

std::expected<core::ServerEndpoint, ApiError> check_server_name_port(const records::Endpoint& entry) {
  const auto host = core::trim(entry.host);
  // The length is counted in bytes after trimming, so blanks around a host of 253 bytes don't make
  // it too long.
  bool usable = !host.empty() && host.size() <= max_host_name_bytes;
  // A control character can't be part of a host name and would reach the resolver and the logs.
  for (std::size_t pos = 0; usable && pos < host.size();) {
    const char32_t c = core::decode_utf8(host, pos);
    usable = !core::is_white_space(c) && !core::is_control(c);
  }
  if (!usable) return std::unexpected(ApiError::plain(std::string(server_name_text)));
  if (entry.port == 0) return std::unexpected(ApiError::plain(std::string(server_port_text)));
  return core::ServerEndpoint{std::string(host), entry.port, entry.security};
}

namespace {

std::optional<std::string> name_from(const char* value) {
  // The null test has to come first, since the other two read through the pointer.
  if (value == nullptr || *value == '\0' || !core::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> user_name_from_env() {
  // Read once: a function-local static is initialised exactly once even when several tasks ask.
  static const std::optional<std::string> name = [] {
    // A USERNAME that name_from refuses falls through to USER. If that is refused too, the static
    // keeps the empty result as well, and the environment isn't asked again.
    if (auto from_username = name_from(std::getenv("USERNAME"))) return from_username;
    return name_from(std::getenv("USER"));
  }();
  return name;
}

std::optional<ApiError> folder_error_message(const std::optional<std::string>& failure) {
  if (!failure) return std::nullopt;
  return ApiError::plain("Its folder couldn't be shown: " + *failure);
}

std::expected<std::string, std::string> address_list_element(const core::json::Value& element,
                                                             std::string_view name) {
  // Only the JSON kind is tested: an empty string passes, and whether the text is a usable address
  // is left to the caller.
  if (element.kind == core::json::Kind::string) return element.string;
  return std::unexpected(std::string(name) + " must be a list of addresses.");
}

}  // namespace qm::api
