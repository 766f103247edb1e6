#pragma once
// Encoded words (RFC 2047) of header values, before the parser decodes them.
//
// The parser decodes a run of adjacent Base64 encoded words in one charset as one continuous
// Base64 text, so that a character split across two words still decodes. Its decoder stops at
// the first padding "=", so everything after a word that ends in padding was lost
// ("=?utf-8?b?5Zub5Y2K?= ..." kept, "=?utf-8?b?YQ==?= =?utf-8?b?Yg==?=" read as "a"). Every
// header value that the parser decodes for us (subjects, address fields, Content-Type and
// Content-Disposition parameters) goes through `join_base64_word_runs` first.

#include <optional>
#include <string>
#include <string_view>

namespace qm::mime {

// `raw` with every run of Base64 encoded words in the same charset (letter case ignored),
// separated only by blanks, tabs and line breaks, in which a word before the last ends in
// padding, written as one encoded word: each word decoded on its own, the bytes joined and
// encoded again (so a character split across the words still decodes). Nothing when `raw` has
// no such run; it is then left as the parser would read it. Words whose text holds anything but
// Base64 letters and trailing padding are left alone. Linear in the input; never fails.
std::optional<std::string> join_base64_word_runs(std::string_view raw);

}  // namespace qm::mime
