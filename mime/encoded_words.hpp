#pragma once
// Encoded words (RFC 2047) of header values, before the parser decodes them.
//
// The parser decodes a run of adjacent Base64 encoded words in one charset as one continuous
// Base64 text, so that a character split across two words still decodes. Its decoder stops at
// the first padding "=", so everything after a word that ends in padding was lost
// ("=?utf-8?b?5Zub5Y2K?= ..." kept, "=?utf-8?b?YQ==?= =?utf-8?b?Yg==?=" read as "a"); it drops a
// Base64 word whose letters don't fill whole groups of four (a word written without its
// padding), decodes the Q and B words of a run apart (a character split between them is lost),
// and drops a word whose Base64 text is broken. It reads UTF-16 and UTF-32 words with the
// system's decoder, which keeps a byte-order mark of a later word as text and ends the header
// at the first unit it rejects. Every header value that the parser decodes for
// us (subjects, address fields, Content-Type and Content-Disposition parameters) goes through
// `join_base64_word_runs` first.

#include <optional>
#include <string>
#include <string_view>

namespace qm::mime {

// `raw` with the encoded words the parser would misread written so that it reads them whole.
// A run is the encoded words separated only by blanks, tabs and line breaks whose charsets name
// the same charset, however spelled ("utf8", "UTF-8", "utf-8*en"). A run the parser reads as it
// is stays as it is; any other (a word before the last ending in padding, a Base64 word without
// its padding, Q and B words mixed, the charset spelled two ways) is written as one Base64 word
// in its first word's charset: each word decoded on its own, the bytes joined and encoded again
// (so a character split across the words still decodes). A run in a wide charset (UTF-16,
// UCS-2, UTF-32, UCS-4) is always decoded here (decode_word_run: each word's byte-order mark,
// bad units kept as U+FFFD) and written as one UTF-8 Base64 word, or as an empty word when no
// text is left. A Base64 word whose text is not Base64 letters and at most two "=" is no word to
// decode: it is written so that it reads as it came, with the blanks around it. Nothing when nothing needs writing again; `raw` is then read as the
// parser reads it. Linear in the input; never fails.
std::optional<std::string> join_base64_word_runs(std::string_view raw);

}  // namespace qm::mime
