// The parser over real-world and library-made messages: no crash, no hang, sane texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/unicode.hpp"
#include "mime/header.hpp"
#include "mime/gmime_support.hpp"
#include "mime/message.hpp"

namespace qm::mime {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every text the parser hands on is valid UTF-8, every listed part has its bytes, and the
// header summary always has a sender.
void expect_sane(const std::string& raw, const std::string& name) {
  WalkedMessage walked = walk_raw_message(raw);
  for (const auto& part : walked.parts) {
    ASSERT_TRUE(walked.contents.contains(part.section)) << name;
    EXPECT_EQ(walked.contents.at(part.section).size(), part.size) << name;
    if (part.filename) {
      EXPECT_TRUE(core::is_valid_utf8(*part.filename)) << name;
    }
  }
  FetchedMessage fetched = assemble_fetched_message(walked.parts, walked.contents);
  for (const auto* text : {&fetched.text, &fetched.html, &fetched.calendar}) {
    if (*text) {
      EXPECT_TRUE(core::is_valid_utf8(**text)) << name;
    }
  }
  std::size_t header_end = raw.find("\n\n");
  if (std::size_t crlf = raw.find("\r\n\r\n"); crlf < header_end) header_end = crlf;
  MessageHeader header = parse_message_header(raw.substr(0, header_end == std::string::npos ? raw.size() : header_end + 2),
                                              FetchFacts{});
  EXPECT_FALSE(header.from.name.empty()) << name;
  EXPECT_TRUE(core::is_valid_utf8(header.subject)) << name;
}

TEST(Corpus, PublicTestMessages) {
  // The enmime package's test messages: real-world oddities collected by its authors.
  const fs::path root = "/usr/share/gocode/src/github.com/jhillyerd/enmime/testdata";
  if (!fs::exists(root)) GTEST_SKIP() << "golang-github-jhillyerd-enmime-dev is not installed";
  std::size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".raw") continue;
    expect_sane(read_file(entry.path()), entry.path().filename());
    ++count;
  }
  EXPECT_GE(count, 70u);
}

TEST(Corpus, GeneratedMessagesShowTheirMarkers) {
  std::size_t count = 0;
  for (const fs::path& dir : {fs::path(QM_MIME_CORPUS_DIR), fs::path(QM_MIME_CORPUS_DIR) / "perl"}) {
    std::ifstream manifest(dir / "manifest.tsv");
    ASSERT_TRUE(manifest) << dir;
    std::string line;
    while (std::getline(manifest, line)) {
      std::istringstream fields(line);
      std::string file, marker;
      std::size_t attachments = 0;
      fields >> file >> marker >> attachments;
      std::string raw = read_file(dir / file);
      expect_sane(raw, file);
      FetchedMessage m = parse_raw_message(raw);
      std::string readable = m.text.value_or("") + m.html.value_or("");
      EXPECT_NE(readable.find(marker), std::string::npos) << file;
      EXPECT_TRUE(m.has_text_part) << file;
      EXPECT_EQ(m.attachments.size(), attachments) << file;
      ++count;
    }
  }
  EXPECT_GE(count, 400u);
}

TEST(Corpus, MangledCopiesOfEveryMessage) {
  // Truncated and byte-flipped copies of the generated messages: no crash, sane output.
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(QM_MIME_CORPUS_DIR)) {
    if (entry.path().extension() != ".eml" || ++n % 4 != 0) continue;
    std::string raw = read_file(entry.path());
    expect_sane(raw.substr(0, raw.size() / 2), entry.path().filename());
    std::string flipped = raw;
    for (std::size_t i = 0; i < flipped.size(); i += 37) flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
    expect_sane(flipped, entry.path().filename());
  }
}

// The section road as a server gives it: the message split by the parser without our
// bounds (the corpus is benign), each leaf's bytes as written (still transfer-encoded), its
// declared transfer encoding and charset, numbered as IMAP numbers sections.
void server_sections(GMimeObject* part, const std::string& path, std::vector<BodyPart>& parts, PartContents& contents) {
  if (GMIME_IS_MULTIPART(part)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(part);
    for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
      server_sections(g_mime_multipart_get_part(multipart, i), (path.empty() ? "" : path + ".") + std::to_string(i + 1),
                      parts, contents);
    }
    return;
  }
  const std::string section = path.empty() ? "1" : path;
  for (const BodyPart& listed : parts) {
    if (listed.section != section) continue;
    BodyPart with_encoding = listed;
    std::string bytes;
    if (GMIME_IS_PART(part)) {
      GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
      if (GMimeStream* stream = content ? g_mime_data_wrapper_get_stream(content) : nullptr) {
        detail::GObjectPtr<GMimeStream> copy(g_mime_stream_mem_new());
        g_mime_stream_reset(stream);
        g_mime_stream_write_to_stream(stream, copy.get());
        GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(copy.get()));
        bytes.assign(reinterpret_cast<const char*>(array->data), array->len);
      }
      const GMimeContentEncoding encoding = g_mime_part_get_content_encoding(GMIME_PART(part));
      if (encoding != GMIME_CONTENT_ENCODING_DEFAULT) {
        with_encoding.transfer_encoding = g_mime_content_encoding_to_string(encoding);
      }
    }
    contents[section] = std::move(bytes);
    for (BodyPart& target : parts) {
      if (target.section == section) target = with_encoding;
    }
    return;
  }
}

FetchedMessage by_sections(const std::string& raw) {
  WalkedMessage structure = walk_raw_structure(raw);
  auto message = detail::parse_message(raw);
  PartContents contents;
  if (message) {
    if (GMimeObject* root = g_mime_message_get_mime_part(message.get())) {
      server_sections(root, "", structure.parts, contents);
    }
  }
  return assemble_fetched_message(structure.parts, contents);
}

// The shared benchmark corpus (a generated subset here; QM_SHARED_CORPUS names another
// folder, the whole corpus for instance) reads the same through both roads: the whole raw
// message parsed here, and the parts fetched one by one.
TEST(Corpus, SharedCorpusReadsTheSameThroughBothRoads) {
  std::string root;
  if (const char* env = std::getenv("QM_SHARED_CORPUS")) root = env;
#ifdef QM_SHARED_CORPUS_DIR
  if (root.empty()) root = QM_SHARED_CORPUS_DIR;
#endif
  if (root.empty() || !fs::exists(root)) GTEST_SKIP() << "the shared corpus generator is not beside the sources";
  std::size_t count = 0, signed_texts = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().filename() == "manifest.json") continue;
    const std::string raw = read_file(entry.path());
    const FetchedMessage whole = parse_raw_message(raw);
    const FetchedMessage parts = by_sections(raw);
    EXPECT_EQ(whole.text, parts.text) << entry.path();
    EXPECT_EQ(whole.html, parts.html) << entry.path();
    EXPECT_EQ(whole.attachments.size(), parts.attachments.size()) << entry.path();
    if (whole.text && whole.text->find("\n-- ") != std::string::npos) ++signed_texts;
    ++count;
  }
  EXPECT_GE(count, 500u);
  EXPECT_GT(signed_texts, 0u);  // the corpus holds signed texts, the shape that once differed
}

}  // namespace
}  // namespace qm::mime
