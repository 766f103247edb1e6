/*
 * Decides where updates may come from and whether a downloaded package is genuine.
 * update_feed_settings picks the feed and its key at the start, using check_https_url for a
 * developer's feed address. verify_minisign later takes such a key with the package bytes and the
 * signature text, and accepts only if the key id, the package signature and the signed comment all
 * match. Failures come back as texts or reasons in the result, and the functions keep no state
 * between calls.
 */
#include "app/update_feed.hpp"

#include <sodium.h>

#include <cstdlib>
#include <vector>

#include "http/address.hpp"
#include "core/test_mode.hpp"

namespace qm::app {

namespace {

std::string trim(std::string_view s) {
  // Text of nothing but whitespace gives an empty string, which update_feed_settings treats as no
  // key.
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

std::expected<std::vector<unsigned char>, std::string> from_base64(std::string_view text, std::string_view what) {
  // Base64 turns four characters into at most three bytes, so a buffer as long as the text is
  // enough; it is cut to the real length afterwards.
  std::vector<unsigned char> out(text.size());
  std::size_t len = 0;
  // The null end pointer makes sodium refuse text with anything left over after the Base64;
  // spaces, tabs and line ends are skipped.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::unexpected("the " + std::string(what) + " isn't valid Base64");
  out.resize(len);
  return out;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  // A final line feed leaves an empty last line: "a\nb\n" gives "a", "b" and "". Callers therefore
  // check for a minimum number of lines, not an exact one.
  while (at <= text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(at, end - at));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    at = end + 1;
  }
  return lines;
}

}  // namespace

InstallKind install_kind(const std::filesystem::path& executable, bool flatpak) {
  if (flatpak) return InstallKind::flatpak;
  // Normalizing works on the text alone, so "/usr/../home/x" counts as "/home/x", but symbolic
  // links aren't followed.
  const std::string text = executable.lexically_normal().string();
  if (text.starts_with("/usr/") || text.starts_with("/opt/")) return InstallKind::system_package;
  return InstallKind::self_managed;
}

bool is_flatpak() {
  std::error_code ec;
  // With the error code, a failed lookup counts as absent instead of throwing.
  return std::getenv("FLATPAK_ID") != nullptr || std::filesystem::exists("/.flatpak-info", ec);
}

std::expected<void, std::string> check_https_url(std::string_view address, bool test_only, bool emulator_host) {
  // Judged on the host the connection will be made to.
  const auto url = api::http::read_address(address);
  if (!url) return std::unexpected(std::string(address) + " isn't a web address.");
  if (auto ok = core::check_test_server(test_only, emulator_host, url->host); !ok) return ok;
  if (url->scheme == "https") return {};
  if (url->scheme == "http" && core::is_loopback_host(url->host)) return {};
  return std::unexpected("Updates must come over https.");
}

api::UpdateFeed update_feed_settings(bool test_only, bool test_build, bool emulator_host, Args args,
                                     std::string_view feed_address, std::string_view configured_key) {
  using R = api::UnavailableReason;
  if (test_only) {
    const auto feed = arg_value_after(args, "--dev-update-feed");
    const auto key = arg_value_after(args, "--dev-update-key");
    // Test-only mode never falls back to the real feed: a missing flag, a blank key or a refused
    // address all end in testOnly.
    if (test_build && feed && key && !trim(*key).empty() && check_https_url(*feed, true, emulator_host))
      return api::FeedSettings{*feed, trim(*key)};
    return R::testOnly;
  }
  const std::string key = trim(configured_key);
  // Searches for the placeholder anywhere in the key, so extra text around it doesn't make it pass
  // as real.
  if (key.empty() || key.find(placeholder_update_key) != std::string::npos) return R::notConfigured;
  return api::FeedSettings{std::string(feed_address), key};
}

std::expected<void, std::string> verify_minisign(std::string_view bytes, std::string_view signature_text,
                                                 std::string_view public_key) {
  if (sodium_init() < 0) return std::unexpected("the signature check couldn't start");
  // The key: Base64 of the key file (comment line, key line), or the key line itself.
  std::string key_line = trim(public_key);
  // A key line decodes to 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key. Any
  // other length is taken as a whole key file, whose second line is the key line.
  if (auto file = from_base64(key_line, "public key"); file && file->size() != 42) {
    const auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
    if (lines.size() < 2) return std::unexpected("the public key isn't a minisign key");
    key_line = trim(lines[1]);
  }
  auto key = from_base64(key_line, "public key");
  if (!key) return std::unexpected(key.error());
  if (key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd') return std::unexpected("the public key isn't a minisign key");

  const auto lines = lines_of(signature_text);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
    return std::unexpected("the signature isn't a minisign signature");
  auto sig = from_base64(trim(lines[1]), "signature");
  if (!sig) return std::unexpected(sig.error());
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. The length must
  // be checked before the pointers past byte 10 are used.
  if (sig->size() != 74 || (*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D'))
    return std::unexpected("the signature isn't a minisign signature");
  // Compares the key ids first, so that a wrong key gets its own message and not a general
  // mismatch.
  if (!std::equal(sig->begin() + 2, sig->begin() + 10, key->begin() + 2))
    return std::unexpected("the package was signed with another key");
  const unsigned char* pk = key->data() + 10;
  const unsigned char* signature = sig->data() + 10;

  // "ED" signs the BLAKE2b-512 hash of the file; "Ed" the file itself.
  int ok;
  if ((*sig)[1] == 'D') {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(signature, hash, sizeof hash, pk);
  } else {
    ok = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), pk);
  }
  if (ok != 0) return std::unexpected("the package's signature doesn't match");

  // The trusted comment is signed together with the signature.
  auto global = from_base64(trim(lines[3]), "signature");
  if (!global || global->size() != crypto_sign_BYTES) return std::unexpected("the signature isn't a minisign signature");
  const std::string comment = lines[2].substr(std::string_view("trusted comment: ").size());
  // Signed are the 64 raw signature bytes followed by the comment without its prefix, so a comment
  // can't be moved to another signature.
  std::string signed_part(reinterpret_cast<const char*>(signature), 64);
  signed_part += comment;
  if (crypto_sign_verify_detached(global->data(), reinterpret_cast<const unsigned char*>(signed_part.data()),
                                  signed_part.size(), pk) != 0)
    return std::unexpected("the signature's trusted comment doesn't match");
  return {};
}

}  // namespace qm::app
