/*
 * Checks the asset lookup on two kinds of table: a small one compressed on the spot, which pins
 * the fallback order, the policy text and the refusal of damaged streams, and the one packed into
 * the build. For the packed table the script hashes are computed again from the decompressed bytes
 * and compared with the stored ones, so a mismatch between packed scripts and policy fails here.
 */
#include "app/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

#include "app/config.hpp"

namespace qm::app {
namespace {

std::vector<unsigned char> brotli(std::string_view plain) {
  // `size` goes in as the buffer's capacity and comes back as the compressed length, which is why
  // `out` is cut to it afterwards.
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
  std::vector<unsigned char> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const uint8_t*>(plain.data()), &size, out.data()));
  out.resize(size);
  return out;
}

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // A 32-byte digest encodes to 44 characters plus a terminating zero, so 64 bytes are enough; the
  // returned length leaves the zero out.
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

constexpr std::string_view policy = "default-src 'none'; script-src 'self'; style-src 'self'";

// A small table: a page, a stylesheet, a script, a page in a folder, and a broken stream.
struct Fixture {
  // The table's rows hold spans into these buffers, so the streams must live as long as the table.
  // A copied Fixture would still point at the buffers of the first one.
  std::vector<std::vector<unsigned char>> streams;
  AssetTable table;
  Fixture() {
    const std::pair<const char*, std::string> files[] = {
        {"/index.html", "<!doctype html><div id=\"root\"></div>"},
        {"/assets/index-abc.css", "body{color:red}"},
        {"/assets/index-abc.js", std::string(100000, 'x')},  // many decompression buffers
        {"/help/index.html", "<p>help</p>"},
    };
    for (const auto& f : files) streams.push_back(brotli(f.second));
    streams.push_back({0x1b, 0xff, 0xff});  // not a brotli stream
    for (std::size_t i = 0; i < 4; ++i) table.rows.push_back({files[i].first, streams[i]});
    table.rows.push_back({"/broken.js", streams[4]});
    table.script_hashes = {"'sha256-A'", "'sha256-B'"};
    // An entry without hashes: the start page gets only the shared script hashes, while the help
    // page below adds one of its own.
    table.page_hashes["/index.html"] = {};
    table.page_hashes["/help/index.html"] = {"'sha256-inline'"};
  }
};

TEST(Assets, EveryPathIsAnswered) {
  Fixture f;
  const struct {
    const char* uri;
    const char* type;
    const char* body_start;
  } cases[] = {
      {"quillmarch://app/", "text/html", "<!doctype"},
      {"quillmarch://app", "text/html", "<!doctype"},
      {"quillmarch://app/index.html#mock", "text/html", "<!doctype"},
      {"quillmarch://app/settings/accounts", "text/html", "<!doctype"},  // an interface view, after a reload
      {"quillmarch://app/assets/index-abc.css?v=2", "text/css", "body{"},
      {"quillmarch://app/assets/index%2Dabc.css", "text/css", "body{"},
      {"quillmarch://app/assets/index-abc.js", "text/javascript", "xxxx"},
      {"quillmarch://app/help", "text/html", "<p>help"},
      {"quillmarch://app/help/", "text/html", "<p>help"},
      {"quillmarch://app/broken.js", "text/html", "<!doctype"},  // a broken stream counts as missing
      {"quillmarch://app/../../etc/passwd", "text/html", "<!doctype"},
  };
  for (const auto& c : cases) {
    const auto r = serve_asset(f.table, c.uri, policy);
    EXPECT_EQ(r.status, 200) << c.uri;
    EXPECT_EQ(r.content_type, c.type) << c.uri;
    EXPECT_TRUE(r.body.starts_with(c.body_start)) << c.uri;
    // The policy header must be there exactly when the answer is HTML, including the cases where a
    // missing or broken file falls back to the start page.
    EXPECT_EQ(r.content_security_policy.has_value(), std::string_view(c.type) == "text/html") << c.uri;
  }
  // 100000 bytes need at least 25 rounds of the 4096-byte output buffer, so this catches output
  // lost or repeated between rounds.
  EXPECT_EQ(serve_asset(f.table, "quillmarch://app/assets/index-abc.js", policy).body.size(), 100000u);
}

TEST(Assets, PagesCarryThePolicyWithTheScriptHashes) {
  Fixture f;
  EXPECT_EQ(*serve_asset(f.table, "quillmarch://app/", policy).content_security_policy,
            "default-src 'none'; script-src 'self' 'sha256-A' 'sha256-B'; style-src 'self'");
  EXPECT_EQ(*serve_asset(f.table, "quillmarch://app/help/", policy).content_security_policy,
            "default-src 'none'; script-src 'self' 'sha256-A' 'sha256-B' 'sha256-inline'; style-src 'self'");
  // Blanks before ";" and doubled blanks collapse, and since this policy has no "script-src", the
  // directive is added at the end with the hash as its only source.
  EXPECT_EQ(policy_with_hashes("default-src 'none' ;  img-src  data: ", {"'h'"}),
            "default-src 'none'; img-src data:; script-src 'h'");
}

TEST(Assets, LookupNeedsTheWholeStream) {
  Fixture f;
  const auto whole = f.streams[2];
  // One byte short: the decoder asks for more input and the lookup gives nothing. `cut` and
  // `extra` are named variables because the rows only refer to their bytes.
  std::vector<unsigned char> cut(whole.begin(), whole.end() - 1);
  AssetTable t;
  t.rows.push_back({"/cut.js", cut});
  EXPECT_EQ(lookup_asset(t, "/cut.js"), std::nullopt);
  std::vector<unsigned char> extra = whole;
  // Here the stream itself decodes fully, but one input byte remains, and that alone makes the
  // lookup fail.
  extra.push_back(0);
  t.rows.push_back({"/extra.js", extra});
  EXPECT_EQ(lookup_asset(t, "/extra.js"), std::nullopt);
  EXPECT_EQ(lookup_asset(t, "/missing.js"), std::nullopt);
}

TEST(Assets, TheBuiltInterfaceIsPackedWithItsOwnHashes) {
  const auto context = create_generated_context(embedded_assets());
  const auto& table = context.assets;
  const auto page = serve_asset(table, "quillmarch://app/", context.config.production_policy);
  ASSERT_TRUE(page.content_security_policy);
  EXPECT_NE(page.body.find("id=\"root\""), std::string::npos);
  // Only the bare tag is searched for; a script tag with attributes, such as one with a source,
  // does not match.
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);  // no inline script
  std::vector<std::string> hashes;
  for (const auto& row : table.rows) {
    if (!row.key.ends_with(".js")) continue;
    const auto bytes = lookup_asset(table, row.key);
    ASSERT_TRUE(bytes) << row.key;
    hashes.push_back(sha256_source(*bytes));
    // Each script's hash must appear in the header actually served, not just in the table.
    EXPECT_NE(page.content_security_policy->find(hashes.back()), std::string::npos) << row.key;
  }
  // The stored list is sorted by text, so the computed one is sorted too. Equality also rules out
  // stored hashes that belong to no packed script.
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(table.script_hashes, hashes);
  EXPECT_EQ(table.page_hashes.at("/index.html"), std::vector<std::string>{});
}

}  // namespace
}  // namespace qm::app
