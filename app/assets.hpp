#pragma once
// The interface's built files, carried inside the executable: each one brotli-compressed,
// decompressed on every request (nothing is cached), and served from memory under the shell's
// own origin. HTML pages get a Content-Security-Policy header: the production policy with the
// SHA-256 hashes of the interface's scripts added to "script-src".

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::app {

struct EmbeddedAsset {
  std::string_view key;                 // path below the origin, beginning with "/"
  std::span<const unsigned char> data;  // one brotli stream, no header of its own
};

struct AssetTable {
  std::vector<EmbeddedAsset> rows;
  // "'sha256-<base64>'" of every script's plain bytes, sorted by text.
  std::vector<std::string> script_hashes;
  // Per HTML page: the hashes of its inline scripts.
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes;
};

// The table the build packed from the interface's production build (generated source).
AssetTable embedded_assets();

// The plain bytes of the row with exactly this key; nothing when there is none or its stream
// does not decompress completely.
std::optional<std::string> lookup_asset(const AssetTable& table, std::string_view key);

// The script hashes followed by the page's own inline-script hashes.
std::vector<std::string> page_hashes(const AssetTable& table, std::string_view key);

// `policy` with `hashes` appended to the sources of "script-src" (added as a directive when the
// policy has none); directives joined by "; ", name and sources by blanks.
std::string policy_with_hashes(std::string_view policy, const std::vector<std::string>& hashes);

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // HTML pages only
  std::string body;
};

// Answers one request of the interface origin: the path of `uri` (query and fragment cut,
// scheme and host removed, one trailing "/" removed, percent escapes decoded) is looked up as
// is, then with ".html", then with "/index.html", and last "/index.html": every path is
// answered, a path that names no file with the page.
AssetResponse serve_asset(const AssetTable& table, std::string_view uri, std::string_view production_policy);

}  // namespace qm::app
