#include "mime/safety.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace qm::mime {
namespace {

using Kind = AttachmentVerdict::Kind;

const std::string programs_sentence =
    "Programs sent by email are a common way to spread malware, so Quillmarch doesn't download or open them.";
const std::string program_text =
    "It's a program, installer or script. " + programs_sentence + " If you expected it, ask the sender to share it another way.";
const std::string unreadable = "It's an archive Quillmarch couldn't look inside, so it can't check what's in it.";

struct ZipEntry {
  std::string name;
  std::uint8_t host = 0;
  std::uint16_t flags = 0;
  std::uint32_t external = 0;
};

void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// A ZIP archive holding only its central directory (enough for the inspection) after a
// local-header signature. `declared` overrides the entry count of the end record.
std::string zip(const std::vector<ZipEntry>& entries, std::optional<std::uint32_t> declared = {},
                std::optional<std::uint32_t> directory_offset = {}) {
  std::string out = "PK\x03\x04";
  out.append(26, '\0');
  std::uint32_t offset = static_cast<std::uint32_t>(out.size());
  for (const auto& e : entries) {
    out += "PK\x01\x02";
    out.push_back(20);
    out.push_back(static_cast<char>(e.host));
    put16(out, 20);
    put16(out, e.flags);
    out.append(18, '\0');  // method, time, date, crc, sizes
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);  // extra
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    put32(out, e.external);
    put32(out, 0);  // local header offset
    out += e.name;
  }
  std::uint32_t size = static_cast<std::uint32_t>(out.size()) - offset;
  out += "PK\x05\x06";
  put16(out, 0);
  put16(out, 0);
  std::uint32_t count = declared.value_or(static_cast<std::uint32_t>(entries.size()));
  put16(out, count);
  put16(out, count);
  put32(out, size);
  put32(out, directory_offset.value_or(offset));
  put16(out, 0);
  return out;
}

TEST(AttachmentNameVerdict, Table) {
  struct Case {
    std::string name;
    std::string type;
    Kind kind;
    std::string text;
  } cases[] = {
      {"Invoice.PDF.exe", "", Kind::Blocked, "It's a program named to look like a document. " + programs_sentence},
      {"setup.exe", "", Kind::Blocked, program_text},
      {"setup.exe.", "", Kind::Blocked, program_text},
      {"setup.exe ", "", Kind::Blocked, program_text},
      {"run", "", Kind::Blocked, program_text},
      {"desktop", "", Kind::Blocked, program_text},
      {"report.pdf", "Application/X-MSDownload", Kind::Blocked, program_text},
      {"report\u202Efdp.exe", "", Kind::Blocked, program_text},
      {"photo\u202Egpj.txt", "", Kind::Caution,
       "Its name is written to look like something else. Its real name is \u201Cphotogpj.txt\u201D."},
      {"page.html", "", Kind::Caution,
       "It's a web page. Opened in a browser, it can load things from the internet and ask for passwords as if it "
       "were a real site."},
      {"image", "image/svg+xml", Kind::Caution,
       "It's a web page. Opened in a browser, it can load things from the internet and ask for passwords as if it "
       "were a real site."},
      {"budget.XLSM", "", Kind::Caution,
       "It's an Office document with macros, which can run code. Leave macros off unless you trust the sender."},
      {"disk.dmg", "", Kind::Caution,
       "It's a disk image, which can hold apps. Your computer checks any app in it when it's opened."},
      {"x", "application/x-apple-diskimage", Kind::Caution,
       "It's a disk image, which can hold apps. Your computer checks any app in it when it's opened."},
      {"backup.tar.gz", "", Kind::Caution, "It's an archive Quillmarch can't look inside, so it can't check what's in it."},
      {"site.webloc", "", Kind::Caution, "It's a shortcut that opens a web address."},
      {"report.pdf", "application/pdf", Kind::Safe, ""},
      {"", "", Kind::Safe, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attachment_name_verdict(c.name, c.type), (AttachmentVerdict{c.kind, c.text})) << c.name;
  }
}

TEST(AttachmentVerdict, ProgramSignatures) {
  std::string pe(128, '\0');
  pe[0] = 'M';
  pe[1] = 'Z';
  pe[60] = 64;
  pe.replace(64, 4, std::string("PE\0\0", 4));
  EXPECT_EQ(attachment_verdict(pe, "photo.jpg", "image/jpeg"),
            AttachmentVerdict::Blocked("It's a Windows program, whatever its name says. " + programs_sentence));
  EXPECT_EQ(attachment_verdict(pe.substr(0, 63), "photo.jpg", "image/jpeg").kind, Kind::Safe);
  std::string bad_offset = pe;
  bad_offset[60] = 126;  // offset + 4 lies past the end
  EXPECT_EQ(attachment_verdict(bad_offset, "photo.jpg", "").kind, Kind::Safe);

  struct Case {
    std::string bytes;
    std::string kind;
  } cases[] = {
      {"xar!....", "an installer"},
      {"\x7F" "ELF\x02\x01", "a Linux program"},
      {"\xCA\xFE\xBA\xBE", "a Mac program"},
      {"\xCF\xFA\xED\xFE", "a Mac program"},
      {"\xFE\xED\xFA\xCE", "a Mac program"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attachment_verdict(c.bytes, "notes.txt", "text/plain"),
              AttachmentVerdict::Blocked("It's " + c.kind + ", whatever its name says. " + programs_sentence));
  }
  EXPECT_EQ(attachment_verdict("MZ", "notes.txt", "").kind, Kind::Safe);  // fewer than 4 bytes
}

TEST(AttachmentVerdict, ZipInspection) {
  auto blocked_inside = [](const std::string& component) {
    return AttachmentVerdict::Blocked("It's an archive with a program inside (" + component + "). " +
                                      programs_sentence);
  };
  EXPECT_EQ(attachment_verdict(zip({{"docs/readme.txt"}, {"tools/setup.exe"}}), "files.zip", ""),
            blocked_inside("setup.exe"));
  EXPECT_EQ(attachment_verdict(zip({{"MyApp.app/Contents/Info.plist"}}), "files.zip", ""), blocked_inside("MyApp.app"));
  EXPECT_EQ(attachment_verdict(zip({{"__MACOSX/._setup.exe"}, {"readme.txt"}}), "files.zip", "").kind, Kind::Safe);
  EXPECT_EQ(attachment_verdict(zip({{"bin/tool", 3, 0, 0100755u << 16}}), "files.zip", ""), blocked_inside("tool"));
  EXPECT_EQ(attachment_verdict(zip({{"bin/tool", 3, 0, 0100644u << 16}}), "files.zip", "").kind, Kind::Safe);
  EXPECT_EQ(attachment_verdict(zip({{"secret.txt", 0, 1}}), "files.zip", ""),
            AttachmentVerdict::Caution("It's a password-protected archive, so Quillmarch can't check what's inside. "
                                       "Malware is often sent this way."));
  EXPECT_EQ(attachment_verdict(zip({{"inner.7z"}}), "files.zip", ""),
            AttachmentVerdict::Caution("It's an archive with another archive inside, which Quillmarch doesn't open "
                                       "to check."));
  EXPECT_EQ(attachment_verdict(zip({{"word/document.xml"}, {"word/vbaProject.bin"}}), "letter.docx", ""),
            AttachmentVerdict::Caution("It's an Office document with macros, which can run code. Leave macros off "
                                       "unless you trust the sender."));
  // A program after an earlier caution still blocks.
  EXPECT_EQ(attachment_verdict(zip({{"inner.7z"}, {"x.js"}}), "files.zip", ""), blocked_inside("x.js"));
  // The name's caution stands when the content has nothing to say.
  EXPECT_EQ(attachment_verdict(zip({{"index.txt"}}), "page.html", "").kind, Kind::Caution);
  EXPECT_EQ(attachment_verdict(zip({}), "empty.zip", "").kind, Kind::Safe);
}

TEST(AttachmentVerdict, UnreadableArchives) {
  std::string whole = zip({{"a.txt"}});
  EXPECT_EQ(attachment_verdict(whole.substr(0, whole.size() - 22), "a.zip", "").text, unreadable);  // no end record
  EXPECT_EQ(attachment_verdict(zip({{"a.txt"}}, {}, 0xFFFFFFFFu), "a.zip", "").text, unreadable);
  EXPECT_EQ(attachment_verdict(zip({{"a.txt"}}, 0xFFFF), "a.zip", "").text, unreadable);
  EXPECT_EQ(attachment_verdict(zip({{"a.txt"}}, 5), "a.zip", "").text, unreadable);  // entries missing
  EXPECT_EQ(attachment_verdict("PK\x03\x04" "short", "a.zip", "").text, unreadable);
  // The directory is walked by its size, not by the count the end record claims: a count
  // that hides entries, or a directory that does not end at the end record, is not safe.
  EXPECT_EQ(attachment_verdict(zip({{"a.txt"}, {"b.exe"}}, 1), "a.zip", "").kind, Kind::Blocked);
  EXPECT_EQ(attachment_verdict(zip({{"a.txt"}, {"b.txt"}}, 1), "a.zip", "").text, unreadable);
  EXPECT_EQ(attachment_verdict(zip({{"a.txt"}}, 0), "a.zip", "").text, unreadable);
  EXPECT_EQ(attachment_verdict(zip({{"a.txt"}}, {}, 4), "a.zip", "").text, unreadable);  // offset points before it
  std::string in_front = whole;  // bytes put in front of the archive, offsets left as they were
  in_front.insert(4, 10, 'x');
  EXPECT_EQ(attachment_verdict(in_front, "a.zip", "").text, unreadable);
  // The end record is not looked for further back than the longest comment allows.
  std::string far = whole + std::string(70'000, 'c');
  EXPECT_EQ(attachment_verdict(far, "a.zip", "").text, unreadable);
}

// Bytes before the first entry (a self-extracting archive, an archive appended to another
// file): the archive is still looked at, whatever the first bytes are.
TEST(AttachmentVerdict, ArchiveBehindOtherBytes) {
  const std::string archive = zip({{"a.txt"}, {"b.exe"}});
  for (const std::string& prefix : {std::string("#!/bin/sh\nexit 0\n"), std::string(5000, '\x90'),
                                    std::string("GIF89a") + std::string(300, '\0')}) {
    EXPECT_EQ(attachment_verdict(prefix + archive, "setup.bin", ""), AttachmentVerdict::Caution(unreadable))
        << prefix.substr(0, 8);
    EXPECT_EQ(attachment_verdict(prefix + zip({{"a.txt"}}), "notes.txt", ""), AttachmentVerdict::Caution(unreadable));
    // Offsets that count the bytes in front (as an archiver writes them for a self-extractor).
    const auto adjusted = static_cast<std::uint32_t>(prefix.size() + 30);
    EXPECT_EQ(attachment_verdict(prefix + zip({{"a.txt"}, {"b.exe"}}, {}, adjusted), "setup.bin", "").kind,
              Kind::Blocked);
  }
  // A file that merely holds the signature somewhere is no archive.
  EXPECT_EQ(attachment_verdict("text PK\x05\x06 text", "notes.txt", "").kind, Kind::Safe);
}

TEST(AttachmentVerdict, ArchiveTooLargeToReadWholeIsNotSafe) {
  std::vector<ZipEntry> entries(max_zip_entries + 1, ZipEntry{"file.txt"});
  entries.back().name = "payload.exe";
  // Every entry that is read is harmless; the program stands after the reading limit.
  EXPECT_EQ(attachment_verdict(zip(entries), "bundle.zip", "application/zip"), AttachmentVerdict::Caution(unreadable));
  entries.pop_back();
  EXPECT_EQ(attachment_verdict(zip(entries), "bundle.zip", "application/zip").kind, Kind::Safe);
}

TEST(AttachmentBlockReason, OnlyForBlocked) {
  EXPECT_EQ(attachment_block_reason("", "setup.exe", ""), program_text);
  EXPECT_FALSE(attachment_block_reason("", "page.html", ""));
  EXPECT_FALSE(attachment_block_reason("", "a.pdf", ""));
}

}  // namespace
}  // namespace qm::mime
