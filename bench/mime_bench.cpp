// Message parsing throughput: header blocks per second, whole messages per second and MB/s.
// Uses the shared benchmark corpus when it is there (QM_BENCH_CORPUS, default
// /tmp/qm-corpus-2000, as written by gen_corpus.py), else a mixed corpus made here.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mime/header.hpp"
#include "mime/message.hpp"
#include "mime/safety.hpp"

namespace {

namespace fs = std::filesystem;

// Measures how fast header blocks and whole messages are parsed, and how long the attachment check
// takes on a large zip directory. The two parsing benchmarks draw on corpus(), which is filled
// once: load_maildir reads messages from disk, and generated_message supplies them when none are
// found. They walk the list round and round, adding up the bytes handled, since messages differ in
// size. The zip benchmark builds its own archive in memory and doesn't use the corpus.
std::vector<std::string> load_maildir(const fs::path& root, std::size_t limit) {
  std::vector<std::string> messages;
  std::error_code ec;
  // The limit counts accepted messages, not files visited. Directory order is unspecified, so
  // which messages are taken from a larger corpus depends on the file system.
  for (fs::recursive_directory_iterator it(root, ec), end; it != end && messages.size() < limit; it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file() || it->path().filename() == "manifest.json") continue;
    std::string parent = it->path().parent_path().filename();
    // In a maildir, delivered messages are in "cur" and "new"; "tmp" holds those still being
    // written and is passed over.
    if (parent != "cur" && parent != "new") continue;
    // Binary mode keeps the line ends as stored, which header_of and the parser then see
    // unchanged.
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    messages.push_back(out.str());
  }
  return messages;
}

// Ends without the empty line that closes a header block, because generated_message still has to
// add Content-Type. The fields mix encoded words, an address group and a time zone offset, so
// parsing takes more than plain splitting.
std::string header_block(int n) {
  return "Received: from mx" + std::to_string(n) + ".example.net by mail.example.org; Mon, 1 Jul 2024 10:00:00 +0000\r\n"
         "Authentication-Results: mail.example.org; dkim=pass header.d=example.com; spf=pass "
         "smtp.mailfrom=bounce@example.com; dmarc=pass\r\n"
         "From: =?UTF-8?B?WsOvw6sgTGVmw6h2cmU=?= <sender" + std::to_string(n) + "@example.com>\r\n"
         "To: Sam Carter <sam@example.org>, team: a@example.org, b@example.org;\r\n"
         "Subject: =?UTF-8?Q?Quarterly_r=C3=A9sum=C3=A9?= " + std::to_string(n) + "\r\n"
         "Date: Mon, 1 Jul 2024 09:30:00 +0200\r\n"
         "Message-ID: <m" + std::to_string(n) + "@example.com>\r\n"
         "References: <a@example.com> <b@example.com>\r\n"
         "List-Unsubscribe: <mailto:leave@example.com>, <https://example.com/u>\r\n"
         "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"
         "MIME-Version: 1.0\r\n";
}

// n % 4 picks the shape, so the 400 generated messages hold 100 of each: plain text, text with an
// HTML alternative, a base64 attachment and a forwarded message.
std::string generated_message(int n) {
  std::string head = header_block(n);
  switch (n % 4) {
    case 0:
      return head + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(2000, 'a') + "\r\n";
    case 1:
      // The "=E9" in the text part has to be decoded from quoted-printable and then converted from
      // iso-8859-1, so both steps run.
      return head + "Content-Type: multipart/alternative; boundary=alt\r\n\r\n--alt\r\n"
                    "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
             std::string(3000, 'b') + "=E9\r\n--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>" +
             std::string(6000, 'c') + "</p>\r\n--alt--\r\n";
    case 2: {
      std::string attachment;
      // Each line has 64 base64 characters, which is 48 bytes, so the attachment decodes to 48,000
      // bytes from 66,000 with line ends.
      for (int i = 0; i < 1000; ++i) attachment += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2\r\n";
      return head + "Content-Type: multipart/mixed; boundary=mix\r\n\r\n--mix\r\nContent-Type: text/plain\r\n\r\n"
                    "See attached.\r\n--mix\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
                    "Content-Disposition: attachment; filename=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
             attachment + "--mix--\r\n";
    }
    default:
      // The inner message has a header block of its own, numbered one higher: n = 3 wraps m4. Its
      // text is raw 8-bit koi8-r with no transfer encoding.
      return head + "Content-Type: multipart/mixed; boundary=fwd\r\n\r\n--fwd\r\nContent-Type: text/plain\r\n\r\n"
                    "Forwarded.\r\n--fwd\r\nContent-Type: message/rfc822\r\n\r\n" +
             header_block(n + 1) + "Content-Type: text/plain; charset=koi8-r\r\n\r\n\xF0\xD2\xC9\xD7\xC5\xD4\r\n--fwd--\r\n";
  }
}

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> messages = [] {
    const char* env = std::getenv("QM_BENCH_CORPUS");
    fs::path root = env ? env : "/tmp/qm-corpus-2000";
    // A missing folder and one without usable messages both leave the list empty and lead to the
    // generated corpus. Results from the two sources aren't comparable; the message count in the
    // benchmark's label helps tell them apart.
    std::vector<std::string> loaded = fs::exists(root) ? load_maildir(root, 2000) : std::vector<std::string>{};
    if (loaded.empty()) {
      for (int n = 0; n < 400; ++n) loaded.push_back(generated_message(n));
    }
    return loaded;
  }();
  return messages;
}

// Keeps the empty line that ends the headers: "A: b\r\n\r\nhi" matches at 4 and gives the first 8
// bytes. Messages with bare line feeds are tried next, and one without an empty line is returned
// whole.
std::string header_of(const std::string& message) {
  std::size_t end = message.find("\r\n\r\n");
  if (end != std::string::npos) return message.substr(0, end + 4);
  end = message.find("\n\n");
  return end == std::string::npos ? message : message.substr(0, end + 2);
}

void BM_ParseHeaders(benchmark::State& state) {
  std::vector<std::string> headers;
  // The blocks are cut out before the loop, so only the parsing is timed.
  for (const auto& m : corpus()) headers.push_back(header_of(m));
  std::size_t i = 0, bytes = 0;
  qm::mime::FetchFacts facts;
  for (auto _ : state) {
    // The remainder wraps round to the first block. It can't divide by zero, because corpus()
    // always returns at least one message.
    const std::string& block = headers[i++ % headers.size()];
    benchmark::DoNotOptimize(qm::mime::parse_message_header(block, facts));
    bytes += block.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel(std::to_string(headers.size()) + " header blocks");
}
BENCHMARK(BM_ParseHeaders);

void BM_ParseMessages(benchmark::State& state) {
  const auto& messages = corpus();
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& raw = messages[i++ % messages.size()];
    benchmark::DoNotOptimize(qm::mime::parse_raw_message(raw));
    bytes += raw.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel(std::to_string(messages.size()) + " messages");
}
BENCHMARK(BM_ParseMessages);

void BM_AttachmentVerdictZip(benchmark::State& state) {
  // A central directory of 20,000 harmless entries: the longest inspection there is.
  std::string zip = "PK\x03\x04" + std::string(26, '\0');
  // The directory starts after the 4-byte signature and 26 zero bytes, so the offset is 30. It is
  // taken before any entry is added, as the end record needs it.
  std::uint32_t offset = static_cast<std::uint32_t>(zip.size());
  for (int i = 0; i < 20'000; ++i) {
    std::string name = "dir/file" + std::to_string(i) + ".txt";
    std::string entry = "PK\x01\x02" + std::string(24, '\0');
    // The name length sits at byte 28 of a directory entry, low byte first. The longest name,
    // "dir/file19999.txt", has 17 characters, so one byte is enough; the 17 zeros after it hold
    // the high byte and complete the fixed 46 bytes.
    entry += static_cast<char>(name.size());
    entry += std::string(17, '\0');
    zip += entry + name;
  }
  std::uint32_t size = static_cast<std::uint32_t>(zip.size()) - offset;
  zip += "PK\x05\x06" + std::string(4, '\0');
  // The end record gives the entry count twice, as two-byte little-endian numbers: 20,000 is
  // 0x4E20 and is written as 0x20, 0x4E. A count above 65,535 wouldn't fit.
  for (std::uint32_t v : {20'000u, 20'000u}) zip += std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  // Directory size and offset follow as four bytes each, lowest first, so the offset 30 is 1E 00
  // 00 00.
  for (std::uint32_t v : {size, offset}) {
    for (int b = 0; b < 4; ++b) zip += static_cast<char>((v >> (8 * b)) & 0xFF);
  }
  // A zero comment length completes the 22-byte end record, which puts it at the very end of the
  // archive.
  zip += std::string(2, '\0');
  for (auto _ : state) benchmark::DoNotOptimize(qm::mime::attachment_verdict(zip, "bundle.zip", "application/zip"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * zip.size()));
}
BENCHMARK(BM_AttachmentVerdictZip);

}  // namespace

BENCHMARK_MAIN();
