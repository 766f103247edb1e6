/*
 * Tracks the sign-in that is waiting and the accounts' token sources, and makes the values a
 * browser sign-in needs. A sign-in takes a number and a cancel signal from begin and gives the
 * number back to end; a newer begin or a cancel takes its slot away earlier. Random text goes
 * through code_challenge into sign_in_address, and the finished address goes to open_sign_in_page.
 * The slot and the source map share one mutex, while the value functions keep no state.
 */
#include "api/microsoft/oauth.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <variant>

#include "api/microsoft/loopback.hpp"
#include "core/codec.hpp"
#include "core/json_reader.hpp"
#include "core/test_mode.hpp"
#include "core/unicode.hpp"
#include "runtime/task.hpp"

namespace qm::api::microsoft {

// --- the waiting slot and the token sources -------------------------------------------------

MicrosoftState::Waiting MicrosoftState::begin() {
  const std::uint64_t sequence = counter_.fetch_add(1);
  // Room for one value is enough: cancel sends once and then empties the slot, and its try_send
  // must not wait under the lock.
  auto [sender, receiver] = runtime::make_channel<bool>(1);
  auto shared_sender = std::make_shared<runtime::ChannelSender<bool>>(std::move(sender));
  // Holds the replaced slot until the lock is released, so that whatever its sender's end sets off
  // doesn't run under mu_.
  std::optional<Slot> older;
  {
    std::lock_guard lock(mu_);
    older = std::move(slot_);
    slot_ = Slot{sequence, std::move(shared_sender)};
  }
  // The older sign-in's sender goes without sending: its wait ends as cancelled.
  older.reset();
  return Waiting{sequence, std::move(receiver)};
}

void MicrosoftState::end(std::uint64_t sequence) {
  // Declared before the lock and therefore destroyed after it, so the sender is let go with the
  // mutex free.
  std::optional<Slot> dropped;
  std::lock_guard lock(mu_);
  // The number guards a newer sign-in: if 5 has replaced 4, a late end(4) finds 5 in the slot and
  // leaves it there.
  if (slot_ && slot_->sequence == sequence) dropped = std::exchange(slot_, std::nullopt);
}

void MicrosoftState::cancel() {
  std::lock_guard lock(mu_);
  if (!slot_) return;
  bool fire = true;
  (void)slot_->sender->try_send(fire);
  // Emptied after the send, so the waiting side finds the value before the channel's end and can
  // tell a cancel from a replacement.
  slot_.reset();
}

void MicrosoftState::put_token_source(const std::string& account_id, std::shared_ptr<AccountTokenSource> source) {
  std::lock_guard lock(mu_);
  sources_[account_id] = std::move(source);
}

void MicrosoftState::remove_token_source(const std::string& account_id) {
  std::lock_guard lock(mu_);
  sources_.erase(account_id);
}

std::shared_ptr<AccountTokenSource> MicrosoftState::token_source(const std::string& account_id) const {
  std::lock_guard lock(mu_);
  auto it = sources_.find(account_id);
  // The caller gets a share of its own, so the source stays alive even if it is removed from the
  // map meanwhile. An unknown account gives null.
  return it == sources_.end() ? nullptr : it->second;
}

// --- the sign-in's values ------------------------------------------------------------------

namespace {

// 16 bytes, for example, encode to 24 characters, of which two are padding, which leaves 22.
std::string base64url(std::string_view bytes) {
  std::string text = core::base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  std::string padded(text);
  for (char& c : padded) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // One character over a multiple of four carries 6 bits, too few for a byte, so no valid text has
  // this length.
  if (padded.size() % 4 == 1) return std::nullopt;
  while (padded.size() % 4) padded += '=';
  std::string out(padded.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  // EVP_DecodeBlock counts padding as zero bytes. "TQ" becomes "TQ==", which decodes to 3 bytes;
  // taking off 2 leaves the single byte "M". The caller strips "=" first, so at most two are
  // counted here.
  for (std::size_t i = padded.size(); i > 0 && padded[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// application/x-www-form-urlencoded as the authorization query writes it: a blank is "+".
void form_encode(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    // Unsigned, because a negative char would give a negative index into hex below. The two bytes
    // of "é" come out as "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

}  // namespace

std::expected<std::string, ApiError> pkce_random_text(std::size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
    return std::unexpected(ApiError{"Couldn't start the Microsoft sign-in: no random numbers.", std::nullopt});
  return base64url(bytes);
}

std::string code_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The hash is taken over the verifier's text, not over the random bytes behind it. The 32-byte
  // digest gives 43 characters.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::expected<std::string, ApiError> sign_in_address(std::string_view authority, std::string_view client_id,
                                                     std::string_view redirect_uri, std::string_view challenge,
                                                     std::string_view state, std::optional<std::string_view> login_hint) {
  const std::string base = std::string(authority) + "/authorize";
  auto parsed = boost::urls::parse_absolute_uri(base);
  if (!parsed) return std::unexpected(ApiError{"Couldn't build the Microsoft sign-in address.", std::nullopt});
  std::vector<std::pair<std::string_view, std::string>> pairs = {
      {"client_id", std::string(client_id)},     {"response_type", "code"},
      {"redirect_uri", std::string(redirect_uri)}, {"response_mode", "query"},
      {"scope", token_scope()},                  {"code_challenge", std::string(challenge)},
      {"code_challenge_method", "S256"},         {"state", std::string(state)},
      {"prompt", "select_account"}};
  if (login_hint) {
    // A hint of nothing but blanks is left out, as if none had been given.
    const auto hint = core::trim(*login_hint);
    if (!hint.empty()) pairs.emplace_back("login_hint", std::string(hint));
  }
  std::string query(parsed->encoded_query());
  for (const auto& [key, value] : pairs) {
    // The pairs go after a query the parsed address may already have, so "&" is written only when
    // something stands before it.
    if (!query.empty()) query += '&';
    form_encode(query, key);
    query += '=';
    form_encode(query, value);
  }
  boost::urls::url u(*parsed);
  // The query is already percent-encoded; the plain set_query would encode its percent signs
  // again.
  u.set_encoded_query(query);
  return std::string(u.buffer());
}

std::optional<std::string> id_token_address(std::string_view id_token) {
  const auto first = id_token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = id_token.substr(first + 1);
  // The payload lies between the first and second dots; without a second dot it is the rest of the
  // text.
  payload = payload.substr(0, payload.find('.'));
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto bytes = base64url_decode(payload);
  if (!bytes) return std::nullopt;
  auto tree = core::json::parse(*bytes);
  if (!tree || tree->kind != core::json::Kind::object) return std::nullopt;
  for (const char* claim : {"email", "preferred_username"}) {
    for (std::size_t i = 0; i < tree->keys.size(); ++i) {
      if (tree->keys[i] != claim) continue;
      // The first entry with the claim's name decides. If it isn't a string, a later duplicate is
      // not tried and the search moves on to the next claim, so a numeric "email" falls back to
      // "preferred_username".
      if (tree->items[i].kind == core::json::Kind::string) return tree->items[i].string;
      break;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> find_error_parameter(const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (std::size_t i = 0; i < pairs.size(); ++i)
    if (pairs[i].first == "error") return i;
  return std::nullopt;
}

std::expected<void, ApiError> open_sign_in_page(const SignInContext& context, const std::string& address) {
  if (!context.config.test_only) {
    if (!context.link_opener)
      return std::unexpected(ApiError{"Quillmarch couldn't open Microsoft's sign-in page in the browser.", std::nullopt});
    context.link_opener(address);
    return {};
  }
  // Test-only mode: no browser. The page is fetched from inside the program, so that a test
  // authority on this computer can redirect to the loopback listener as a browser would.
  const bool emulator = context.config.emulator_host;
  // From here on, a missing executor, a client that can't be made or a host that isn't allowed
  // ends without an error and without a fetch.
  if (!context.executor) return {};
  auto client = http::HttpClient::create(context.config.http);
  if (!client) return {};
  const std::string host = url_host(address);
  if (host.empty() || !core::check_test_server(true, emulator, host)) return {};
  http::RequestOptions options;
  options.time_limit = std::chrono::seconds(30);
  // Asked about redirect targets while the fetch runs, after this function has returned, so the
  // flag is captured by value. A target must pass the same host test as the first address.
  options.redirects = [emulator](std::string_view target, std::size_t visited) {
    if (visited >= 5) return false;
    auto parsed = boost::urls::parse_absolute_uri(target);
    if (!parsed || parsed->scheme() != "http") return false;
    const std::string h = url_host(target);
    return !h.empty() && core::check_test_server(true, emulator, h).has_value();
  };
  auto c = *client;
  // The fetch runs on its own and its result is dropped; what matters is the request that the
  // redirect brings to the listener.
  runtime::spawn(context.executor, [c, address, options]() -> asio::awaitable<void> {
    http::HttpRequest request{"GET", address};
    (void)co_await c->send(std::move(request), options);
  });
  return {};
}

}  // namespace qm::api::microsoft
