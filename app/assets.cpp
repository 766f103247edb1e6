/*
 * Answers a request in one pass: serve_asset reduces the URI to a table key, tries that key and
 * its fallbacks through lookup_asset, then labels the bytes by the key that matched. For an HTML
 * match it also joins page_hashes and policy_with_hashes into the policy header. Nothing is kept
 * between calls, and the table is only read, so its rows must stay valid for the length of a call.
 */
#include "app/assets.hpp"

#include <brotli/decode.h>

#include <memory>

#include "core/unicode.hpp"

namespace qm::app {

namespace {

// Decodes once, left to right: "%2D" gives 2 * 16 + 13 = 45, a "-", while "%2541" becomes "%41"
// and is not decoded again. A "%" without two hex digits after it is copied as it stands.
std::string percent_decoded(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The query and fragment go first, so a "://" inside a query is not taken for the scheme's. The
// result is a view into `uri`, and it is empty when nothing follows the host.
std::string_view path_of(std::string_view uri) {
  uri = uri.substr(0, uri.find_first_of("?#"));
  if (const auto scheme_end = uri.find("://"); scheme_end != std::string_view::npos) {
    uri.remove_prefix(scheme_end + 3);
    const auto slash = uri.find('/');
    return slash == std::string_view::npos ? std::string_view{} : uri.substr(slash);
  }
  return uri;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string content_type_of(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},  {".js", "text/javascript"},   {".css", "text/css"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},      {".woff2", "font/woff2"},
      {".json", "application/json"},
  };
  for (const auto& [ext, type] : types)
    if (ends_with(key, ext)) return std::string(type);
  return "application/octet-stream";
}

std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    const auto start = at;
    while (at < text.size() && !(text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    if (at > start) out.push_back(text.substr(start, at - start));
  }
  return out;
}

}  // namespace

std::optional<std::string> lookup_asset(const AssetTable& table, std::string_view key) {
  // The scan does not stop at a match, so with duplicate keys the last row wins.
  const EmbeddedAsset* row = nullptr;
  for (const auto& r : table.rows)
    if (r.key == key) row = &r;
  if (!row) return std::nullopt;
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(row->data.size());
  const std::uint8_t* next_in = row->data.data();
  std::size_t avail_in = row->data.size();
  unsigned char buffer[4096];
  for (;;) {
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    const auto result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Append before looking at the result, because the final piece of output arrives together with
    // SUCCESS. The decoder advances next_in and avail_in itself; only the output buffer is reset
    // each round.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    // Bytes left over after the end of the stream make the row count as missing, just like a
    // stream that is cut short.
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return avail_in == 0 ? std::optional(std::move(out)) : std::nullopt;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or input ended before the stream did
  }
}

std::vector<std::string> page_hashes(const AssetTable& table, std::string_view key) {
  std::vector<std::string> out = table.script_hashes;
  if (const auto row = table.page_hashes.find(key); row != table.page_hashes.end())
    out.insert(out.end(), row->second.begin(), row->second.end());
  return out;
}

std::string policy_with_hashes(std::string_view policy, const std::vector<std::string>& hashes) {
  std::vector<std::vector<std::string>> directives;
  bool has_script_src = false;
  std::size_t at = 0;
  // The "<=" is harmless for an empty policy: it gives one empty piece, which is skipped. After
  // the last directive `end` is the policy's size, so `at` passes it and the loop ends.
  while (at <= policy.size()) {
    const auto end = std::min(policy.find(';', at), policy.size());
    const auto words = split_blanks(policy.substr(at, end - at));
    if (!words.empty()) {
      directives.emplace_back(words.begin(), words.end());
      if (words.front() == "script-src") {
        has_script_src = true;
        directives.back().insert(directives.back().end(), hashes.begin(), hashes.end());
      }
    }
    at = end + 1;
  }
  if (!has_script_src && !hashes.empty()) {
    directives.push_back({"script-src"});
    directives.back().insert(directives.back().end(), hashes.begin(), hashes.end());
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    for (std::size_t i = 0; i < d.size(); ++i) {
      if (i) out += ' ';
      out += d[i];
    }
  }
  return out;
}

AssetResponse serve_asset(const AssetTable& table, std::string_view uri, std::string_view production_policy) {
  // The trailing "/" is cut before decoding, so an escaped "%2F" at the end stays part of the
  // path.
  std::string path = percent_decoded([&] {
    auto p = path_of(uri);
    if (!p.empty() && p.back() == '/') p.remove_suffix(1);
    return p;
  }());
  if (path.empty() || path == "/") path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);
  const std::string key = "/" + path;

  std::optional<std::string> body;
  std::string found;
  // "/help" is tried as "/help", "/help.html" and "/help/index.html" before the start page. Keys
  // are compared as plain text: ".." is not resolved, and such a path simply matches no row and
  // gets the start page.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    body = lookup_asset(table, candidate);
    if (body) {
      found = candidate;
      break;
    }
  }
  AssetResponse out;
  if (!body) {  // only when the table itself is broken
    out.status = 404;
    out.content_type = "text/plain";
    return out;
  }
  out.content_type = content_type_of(found);
  // Type and hashes follow `found`, not the requested path: a missing ".js" answered with the
  // start page is sent as HTML with that page's own hashes.
  if (ends_with(found, ".html")) {
    out.content_security_policy = policy_with_hashes(production_policy, page_hashes(table, found));
    *body = core::to_valid_utf8(*body);
  }
  out.body = std::move(*body);
  return out;
}

}  // namespace qm::app
