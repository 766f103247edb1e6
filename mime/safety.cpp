/*
 * Turns an attachment's name, declared MIME type and bytes into a verdict with a sentence for the
 * user. attachment_verdict starts from attachment_name_verdict and, unless that already blocks,
 * checks the bytes for a program signature and then walks the directory of a ZIP archive.
 * inspect_zip gives Blocked, Caution or nothing, and nothing leaves the name's verdict standing,
 * so content never makes a verdict milder than the name did. The lists are in lower case, so
 * callers lower-case a value before looking it up.
 */
#include "mime/safety.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "core/unicode.hpp"
#include "mime/file_names.hpp"

namespace qm::mime {
namespace {

// blocked_program, archive_program_text and the document look-alike case append this sentence,
// while program_text spells the same words out again. The tests compare whole messages, so a new
// wording has to go into all of these places.
constexpr std::string_view programs_sentence =
    "Programs sent by email are a common way to spread malware, so Quillmarch doesn't download or open them.";
constexpr std::string_view program_text =
    "It's a program, installer or script. Programs sent by email are a common way to spread malware, so Quillmarch "
    "doesn't download or open them. If you expected it, ask the sender to share it another way.";
constexpr std::string_view web_page_text =
    "It's a web page. Opened in a browser, it can load things from the internet and ask for passwords as if it were a "
    "real site.";
constexpr std::string_view macro_text =
    "It's an Office document with macros, which can run code. Leave macros off unless you trust the sender.";
constexpr std::string_view disk_image_text =
    "It's a disk image, which can hold apps. Your computer checks any app in it when it's opened.";
constexpr std::string_view uninspected_archive_text =
    "It's an archive Quillmarch can't look inside, so it can't check what's in it.";
constexpr std::string_view shortcut_text = "It's a shortcut that opens a web address.";
constexpr std::string_view unreadable_archive_text =
    "It's an archive Quillmarch couldn't look inside, so it can't check what's in it.";
constexpr std::string_view encrypted_archive_text =
    "It's a password-protected archive, so Quillmarch can't check what's inside. Malware is often sent this way.";
constexpr std::string_view nested_archive_text =
    "It's an archive with another archive inside, which Quillmarch doesn't open to check.";

// Entries are lower case and without the dot, because in() compares exactly. The array size must
// match the number of entries: a larger one still compiles and pads the array with empty strings,
// and an attachment with no name, whose extension is empty, would then be blocked as a program.
constexpr std::array<std::string_view, 77> program_extensions = {
    "app", "command", "tool", "terminal", "pkg", "mpkg", "prefpane", "saver", "wdgt", "workflow", "action",
    "fileloc", "scpt", "scptd", "applescript", "osax", "kext", "dylib", "plugin", "bundle", "jar", "jnlp", "exe",
    "msi", "msp", "msix", "appx", "bat", "cmd", "com", "scr", "pif", "cpl", "dll", "vbs", "vbe", "jse", "wsf",
    "wsh", "ws", "hta", "lnk", "ps1", "psm1", "reg", "msc", "gadget", "application", "appref-ms", "inf", "sct",
    "xll", "js", "vb", "wsc", "chm", "msh", "msh1", "msh2", "mshxml", "scf", "ps1xml", "psc1",
    "settingcontent-ms", "library-ms", "search-ms", "searchconnector-ms", "diagcab", "xbap", "one", "py", "pyw",
    "deb", "rpm", "appimage", "run", "desktop"};
constexpr std::array<std::string_view, 15> program_mime_types = {
    "application/x-msdownload", "application/x-msdos-program", "application/x-ms-installer", "application/x-msi",
    "application/x-executable", "application/x-mach-binary", "application/x-mach-o-executable",
    "application/x-sharedlib", "application/vnd.apple.installer+xml", "application/java-archive",
    "application/x-java-archive", "application/x-java-jnlp-file", "application/hta", "application/x-ms-shortcut",
    "application/x-bat"};
constexpr std::array<std::string_view, 22> document_extensions = {
    "pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "rtf", "csv", "jpg",
    "jpeg", "png", "gif", "heic", "mp3", "mp4", "mov", "zip", "pages", "numbers", "key"};
constexpr std::array<std::string_view, 8> web_page_extensions = {"html", "htm", "xhtml", "shtml",
                                                                 "mht",  "mhtml", "svg", "svgz"};
constexpr std::array<std::string_view, 3> web_page_mime_types = {"text/html", "application/xhtml+xml", "image/svg+xml"};
constexpr std::array<std::string_view, 11> macro_document_extensions = {
    "docm", "dotm", "xlsm", "xltm", "xlam", "xlsb", "pptm", "potm", "ppsm", "ppam", "sldm"};
constexpr std::array<std::string_view, 7> disk_image_extensions = {"dmg", "iso", "img", "sparseimage",
                                                                   "toast", "vhd", "vhdx"};
constexpr std::array<std::string_view, 17> uninspected_archive_extensions = {
    "rar", "7z", "tar", "gz", "tgz", "bz2", "tbz", "xz", "txz", "zst", "cab", "arj", "lzh", "ace", "cpio", "sit", "sitx"};
constexpr std::array<std::string_view, 3> shortcut_extensions = {"webloc", "inetloc", "url"};
constexpr std::array<std::string_view, 4> nested_archive_extensions = {"zip", "dmg", "iso", "img"};
constexpr std::array<char32_t, 7> direction_overrides = {U'\u202A', U'\u202B', U'\u202D', U'\u202E',
                                                         U'\u2066', U'\u2067', U'\u2068'};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Needs the name as it was received, since the copy cleaned for display may no longer hold these
// marks. decode_utf8 moves pos on to the next character, which is what ends the loop.
bool has_direction_override(std::string_view name) {
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t c = core::decode_utf8(name, pos);
    if (std::find(direction_overrides.begin(), direction_overrides.end(), c) != direction_overrides.end()) return true;
  }
  return false;
}

std::string blocked_program(std::string_view kind) {
  return "It's " + std::string(kind) + ", whatever its name says. " + std::string(programs_sentence);
}

// Each byte goes through uint8_t first because char may be signed, and 0xFF would then widen to a
// negative number. The bytes 34 12 give 0x1234. There is no bounds check: the caller must know
// that at + 1 lies inside the view, and at + 3 for le32.
std::uint32_t le16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 1])) << 8;
}
std::uint32_t le32(std::string_view bytes, std::size_t at) { return le16(bytes, at) | le16(bytes, at + 2) << 16; }

std::optional<std::string_view> program_signature(std::string_view bytes) {
  auto begins = [&](std::string_view magic) { return bytes.starts_with(magic); };
  if (begins("MZ") && bytes.size() >= 64) {
    // The 64-bit type keeps offset + 4 from wrapping: in 32 bits 0xFFFFFFFF + 4 would give 3 and
    // pass the size test. That test also keeps substr from throwing, and the minimum of 64 bytes
    // covers the four read at 60.
    std::uint64_t offset = le32(bytes, 60);
    if (offset != 0 && offset + 4 <= bytes.size() && bytes.substr(offset, 4) == std::string_view("PE\0\0", 4)) {
      return "a Windows program";
    }
  }
  if (begins("xar!")) return "an installer";
  if (begins("\x7F" "ELF")) return "a Linux program";
  for (std::string_view mac : {"\xCA\xFE\xBA\xBE", "\xCA\xFE\xBA\xBF", "\xCE\xFA\xED\xFE", "\xCF\xFA\xED\xFE",
                               "\xFE\xED\xFA\xCE", "\xFE\xED\xFA\xCF"}) {
    if (begins(mac)) return "a Mac program";
  }
  return std::nullopt;
}

std::string archive_program_text(std::string_view component) {
  return "It's an archive with a program inside (" + std::string(component) + "). " + std::string(programs_sentence);
}

// A component without an extension gives an empty string, which matches none of the lists.
// attachment_name_verdict differs: there a name without a dot is its own extension, so an
// attachment called run is blocked.
std::string extension_lower(std::string_view name) {
  auto extension = extension_of(name);
  return extension ? core::to_lower(*extension) : std::string();
}

// Nothing when the archive holds nothing worth a word.
std::optional<AttachmentVerdict> inspect_zip(std::string_view bytes) {
  const auto unreadable = AttachmentVerdict::Caution(std::string(unreadable_archive_text));
  if (bytes.size() < 22) return unreadable;
  std::size_t lowest = bytes.size() > zip_end_search_bytes ? bytes.size() - zip_end_search_bytes : 0;
  std::optional<std::size_t> end_record;
  // Searches backwards, so the record nearest the end wins. The test against lowest comes before
  // the decrement, since at is unsigned and would wrap below 0. Starting 22 bytes from the end
  // keeps the fixed fields read afterwards in range.
  for (std::size_t at = bytes.size() - 22;; --at) {
    if (bytes.substr(at, 4) == "PK\x05\x06") {
      end_record = at;
      break;
    }
    if (at == lowest) break;
  }
  if (!end_record) return unreadable;
  std::uint32_t count = le16(bytes, *end_record + 10);
  std::uint32_t size = le32(bytes, *end_record + 12);
  std::uint32_t offset = le32(bytes, *end_record + 16);
  // All-ones fields are how ZIP says that the real figures stand in ZIP64 records, which are not
  // read here, so the archive counts as unreadable.
  if (count == 0xFFFF || offset == 0xFFFFFFFF || size == 0xFFFFFFFF || offset >= bytes.size()) return unreadable;
  // The directory is walked by its size and offset, never by the claimed count: a count that
  // is too small would hide the entries after it. The directory must end where the end
  // record starts; otherwise bytes stand in front of the archive (or between) that the
  // offsets do not account for.
  if (std::size_t{offset} + size != *end_record) return unreadable;
  if (count == 0 && size == 0) return std::nullopt;

  std::optional<std::string> finding;
  std::size_t at = offset;
  const std::size_t directory_end = *end_record;
  std::size_t walked = 0;
  while (at < directory_end) {
    // Entries past the reading limit were never looked at: a program could stand there.
    if (walked == max_zip_entries) return unreadable;
    if (at + 46 > directory_end || bytes.substr(at, 4) != "PK\x01\x02") return unreadable;
    std::size_t name_length = le16(bytes, at + 28);
    // Only the name is checked against the end here. An extra field or comment that runs over
    // pushes at past directory_end, which ends the loop and fails the comparison after it.
    if (at + 46 + name_length > directory_end) return unreadable;
    ++walked;
    unsigned host = static_cast<std::uint8_t>(bytes[at + 5]);
    bool encrypted = (le16(bytes, at + 8) & 1) != 0;
    std::size_t extra_length = le16(bytes, at + 30);
    std::size_t comment_length = le16(bytes, at + 32);
    std::uint32_t attributes = le32(bytes, at + 38);
    std::string name = core::to_valid_utf8(bytes.substr(at + 46, name_length));
    // Moved on before the entry is judged, so that each continue below lands on the next header
    // and not on the same one again.
    at += 46 + name_length + extra_length + comment_length;
    if (name.size() > 8 && name.starts_with("__MACOSX/")) continue;

    auto components = clean_path_components(name, '/');
    for (const auto& component : components) {
      if (in(program_extensions, extension_lower(component))) {
        return AttachmentVerdict::Blocked(archive_program_text(component));
      }
    }
    // Host 3 is Unix, where the upper 16 bits of the attributes hold the file mode. The test wants
    // a regular file with at least one execute bit: 0100755 & 0111 is 0111, so it blocks, while
    // 0100644 & 0111 is 0. Folders commonly carry execute bits too, and the file type test leaves
    // them out.
    std::uint32_t mode = attributes >> 16;
    if (host == 3 && (mode & 0170000) == 0100000 && (mode & 0111) != 0) {
      return AttachmentVerdict::Blocked(archive_program_text(components.empty() ? name : components.back()));
    }
    // The first finding stays, but the walk goes on, since a program further along must still
    // block the archive.
    if (finding) continue;
    std::string extension = components.empty() ? std::string() : extension_lower(components.back());
    if (encrypted) {
      finding = std::string(encrypted_archive_text);
    } else if (in(nested_archive_extensions, extension) || in(uninspected_archive_extensions, extension)) {
      finding = std::string(nested_archive_text);
    } else if (!components.empty() && core::iequals_ascii(components.back(), "vbaproject.bin")) {
      finding = std::string(macro_text);
    }
  }
  // The last entry must end where the directory does, and the count must be what is there.
  if (at != directory_end || walked != count) return unreadable;
  if (finding) return AttachmentVerdict::Caution(std::move(*finding));
  return std::nullopt;
}

// An archive's end record closing the bytes (its comment running exactly to the end), in a
// file that does not begin like an archive: bytes stand in front of it, as in a
// self-extracting archive (a program with an archive after it) or a file with an archive
// appended. Such an archive is inspected too.
bool ends_with_zip_end_record(std::string_view bytes) {
  if (bytes.size() < 22) return false;
  const std::size_t lowest = bytes.size() > zip_end_search_bytes ? bytes.size() - zip_end_search_bytes : 0;
  for (std::size_t at = bytes.size() - 22;; --at) {
    // The comment length stands at offset 20 of the record, and record and comment together must
    // reach the last byte: at 70 with a comment of 8 in a 100-byte file, 70 + 22 + 8 = 100. A
    // signature inside other data fails this unless its length bytes happen to fit.
    if (bytes.substr(at, 4) == "PK\x05\x06" && at + 22 + le16(bytes, at + 20) == bytes.size()) return true;
    if (at == lowest) return false;
  }
}

}  // namespace

AttachmentVerdict attachment_name_verdict(std::string_view name, std::string_view mime_type) {
  std::string shown = strip_invisible_and_collapse(name);
  std::string cleaned = core::to_lower(strip_controls_and_trailing_dots(shown));
  std::vector<std::string_view> pieces;
  // Splits at each dot, so invoice.pdf.exe gives invoice, pdf and exe. A piece is pushed before
  // the loop can end, so back() is valid even for an empty name. The pieces are views into
  // cleaned, which must stay unchanged while they are used.
  for (std::size_t start = 0;;) {
    std::size_t dot = cleaned.find('.', start);
    pieces.push_back(std::string_view(cleaned).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::string_view extension = pieces.back();
  std::string type = core::to_lower(mime_type);

  // Either the extension or the declared type is enough. A report.pdf declared as
  // application/x-msdownload gets the general text, because the piece before its extension is
  // report, which is not a document extension.
  if (in(program_extensions, extension) || in(program_mime_types, type)) {
    if (pieces.size() >= 2 && in(document_extensions, pieces[pieces.size() - 2])) {
      return AttachmentVerdict::Blocked("It's a program named to look like a document. " +
                                        std::string(programs_sentence));
    }
    return AttachmentVerdict::Blocked(std::string(program_text));
  }
  if (in(web_page_extensions, extension) || in(web_page_mime_types, type)) {
    return AttachmentVerdict::Caution(std::string(web_page_text));
  }
  if (in(macro_document_extensions, extension)) return AttachmentVerdict::Caution(std::string(macro_text));
  if (in(disk_image_extensions, extension) || type == "application/x-apple-diskimage") {
    return AttachmentVerdict::Caution(std::string(disk_image_text));
  }
  if (in(uninspected_archive_extensions, extension)) {
    return AttachmentVerdict::Caution(std::string(uninspected_archive_text));
  }
  if (in(shortcut_extensions, extension)) return AttachmentVerdict::Caution(std::string(shortcut_text));
  // Tested last, so a name that already earned a warning above keeps that one.
  if (has_direction_override(name)) {
    return AttachmentVerdict::Caution("Its name is written to look like something else. Its real name is \u201C" +
                                      shown + "\u201D.");
  }
  return AttachmentVerdict::Safe();
}

AttachmentVerdict attachment_verdict(std::string_view bytes, std::string_view name, std::string_view mime_type) {
  AttachmentVerdict verdict = attachment_name_verdict(name, mime_type);
  // A blocked name is final. With fewer than 4 bytes the signatures cannot be complete, so the
  // name's verdict stands.
  if (verdict.kind == AttachmentVerdict::Kind::Blocked || bytes.size() < 4) return verdict;
  if (auto kind = program_signature(bytes)) return AttachmentVerdict::Blocked(blocked_program(*kind));
  // A file that starts with PK\x05\x06 is an empty archive, and the third test finds an archive
  // behind other bytes. The name plays no part, so a .docx, itself a ZIP, is searched for macros
  // as well.
  if (bytes.starts_with("PK\x03\x04") || bytes.starts_with("PK\x05\x06") || ends_with_zip_end_record(bytes)) {
    if (auto finding = inspect_zip(bytes)) return std::move(*finding);
  }
  return verdict;
}

std::optional<std::string> attachment_block_reason(std::string_view bytes, std::string_view name,
                                                   std::string_view mime_type) {
  AttachmentVerdict verdict = attachment_verdict(bytes, name, mime_type);
  if (verdict.kind != AttachmentVerdict::Kind::Blocked) return std::nullopt;
  return std::move(verdict.text);
}

}  // namespace qm::mime
