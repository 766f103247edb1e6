#include "mime/encoded_words.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mime/header.hpp"
#include "mime/message.hpp"

namespace qm::mime {
namespace {

std::string base64(std::string_view bytes) {
  std::unique_ptr<gchar, decltype(&g_free)> text(
      g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()), &g_free);
  return text.get();
}

std::string subject_of(std::string_view value) {
  return parse_message_header("Subject:" + std::string(value) + "\r\n\r\n", FetchFacts{}, core::Instant{0, 0}).subject;
}

// The subject: a first word of 38 bytes ending in "=" padding, folded onto a second.
TEST(EncodedWords, FoldedSubjectKeepsTheWordAfterPadding) {
  const std::string value =
      " =?utf-8?b?0J7RgtGH0ZHRgiDQt9CwINC60LLQsNGA0YLQsNC7IOKAlCDlm5vljYo=?=\r\n"
      " =?utf-8?b?5pyf44Os44Od44O844OIIPCfk4rinIjvuI8=?=";
  EXPECT_EQ(subject_of(value), "Отчёт за квартал — 四半期レポート 📊✈️");
}

// A first word of every length from 30 to 41 bytes (no padding when a multiple of three, else
// one or two "="), followed by a second word with and without padding of its own: the subject
// is always both texts.
TEST(EncodedWords, EveryPaddingOfTheFirstWordKeepsTheNext) {
  for (std::size_t length = 30; length <= 41; ++length) {
    const std::string first(length, 'a');
    for (const std::string second : {"next", "next!", "next!!"}) {
      const std::string value = " =?utf-8?b?" + base64(first) + "?= =?utf-8?b?" + base64(second) + "?=";
      EXPECT_EQ(subject_of(value), first + second) << "first word of " << length << " bytes, then " << second;
    }
  }
}

TEST(EncodedWords, Runs) {
  struct Case {
    const char* name;
    std::string raw;
    std::optional<std::string> joined;  // nothing: left as it is
    std::string subject;
  };
  const Case cases[] = {
      {"no padding inside the run", " =?utf-8?b?YWJj?= =?utf-8?b?ZA==?=", std::nullopt, "abcd"},
      {"one word", " =?utf-8?b?YQ==?=", std::nullopt, "a"},
      {"plain text", " hello =?x", std::nullopt, "hello =?x"},
      {"two padded words", " =?utf-8?b?YQ==?= =?utf-8?b?Yg==?=", " =?utf-8?B?YWI=?=", "ab"},
      {"three words, folded with a tab", " =?utf-8?b?YQ==?=\r\n\t=?utf-8?b?Yg==?=\r\n =?utf-8?b?Yw==?= after",
       " =?utf-8?B?YWJj?= after", "abc after"},
      {"charset names differ only in case", " =?UTF-8?B?YQ==?= =?utf-8?b?Yg==?=", " =?UTF-8?B?YWI=?=", "ab"},
      {"a character split across two padded words", " =?utf-8?b?4oA=?= =?utf-8?b?lA==?=", " =?utf-8?B?4oCU?=",
       "\u2014"},
      {"text before and between runs", " x =?utf-8?b?YQ==?= =?utf-8?b?Yg==?= y =?utf-8?b?Yw==?= =?utf-8?b?ZA==?=",
       " x =?utf-8?B?YWI=?= y =?utf-8?B?Y2Q=?=", "x ab y cd"},
      {"a word in another charset ends the run", " =?utf-8?b?YQ==?= =?iso-8859-1?b?6Q==?=", std::nullopt, "aé"},
      {"a quoted-printable word joins the run", " =?utf-8?b?YQ==?= =?utf-8?q?b?=", " =?utf-8?B?YWI=?=", "ab"},
      {"a Latin-1 run", " =?iso-8859-1?b?6Q==?= =?iso-8859-1?b?6Q==?=", " =?iso-8859-1?B?6ek=?=", "éé"},
      {"a language suffix", " =?utf-8*en?b?YQ==?= =?utf-8*en?b?Yg==?=", " =?utf-8*en?B?YWI=?=", "ab"},
      {"a word with a letter outside Base64 reads as it came", " =?utf-8?b?YQ==?= =?utf-8?b?Y!==?=",
       " =?utf-8?b?YQ==?= =?utf-8?Q?=20=3D=3Futf=2D8=3Fb=3FY=21=3D=3D=3F=3D?=", "a =?utf-8?b?Y!==?="},
      {"three padding letters is no word", " =?utf-8?b?YQ===?= =?utf-8?b?Yg==?=",
       " =?utf-8?Q?=3D=3Futf=2D8=3Fb=3FYQ=3D=3D=3D=3F=3D=20?= =?utf-8?b?Yg==?=", "=?utf-8?b?YQ===?= b"},
      {"a clean run of one spelling stays as it is", " =?utf-8?q?caf=C3=A9?= =?UTF-8?Q?_au_lait?=", std::nullopt,
       "café au lait"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join_base64_word_runs(c.raw), c.joined) << c.name;
    if (!c.subject.empty()) {
      EXPECT_EQ(subject_of(c.raw), c.subject) << c.name;
    }
  }
}

// What a person reads for every shape of encoded word that mail in the wild writes: the whole
// text, and a word that can't be decoded kept as it came with the blanks around it.
TEST(EncodedWords, WholeText) {
  struct Case {
    const char* name;
    std::string raw;
    std::string subject;
  };
  const Case cases[] = {
      {"a lone word without padding", " =?utf-8?b?YWI?=", "ab"},
      {"a lone word without padding, one letter short", " =?utf-8?b?0J7RgtGH0ZHRgg?=", "Отчёт"},
      {"a word without padding, then a padded one", " =?utf-8?b?YWI?= =?utf-8?b?Yw==?=", "abc"},
      {"a padded word, then one without padding", " =?utf-8?b?YQ==?= =?utf-8?b?YmM?=", "abc"},
      {"the issue's words without their padding",
       " =?utf-8?b?0J7RgtGH0ZHRgiDQt9CwINC60LLQsNGA0YLQsNC7IOKAlCDlm5vljYo?=\r\n"
       " =?utf-8?b?5pyf44Os44Od44O844OIIPCfk4rinIjvuI8?=",
       "Отчёт за квартал — 四半期レポート 📊✈️"},
      {"utf8 after utf-8", " =?utf-8?b?YQ==?= =?utf8?b?Yg==?=", "ab"},
      {"three spellings of UTF-8", " =?UTF-8?b?YQ==?= =?Utf8?b?Yg==?= =?utf-8?b?Yw==?=", "abc"},
      {"a character split across two spellings", " =?utf-8?b?4oA=?= =?UTF8?b?lA==?=", "\u2014"},
      {"latin1 and iso-8859-1", " =?latin1?b?6Q==?= =?ISO-8859-1?b?6Q==?=", "éé"},
      {"a language tag on a lone word without padding", " =?utf-8*en?b?YWI?=", "ab"},
      {"a language tag on the first word only", " =?utf-8*en?b?YQ==?= =?utf-8?b?Yg==?=", "ab"},
      {"two language tags in a Q and B run", " =?UTF-8*de?q?Gr=C3=BC?= =?utf-8*de-CH?b?w59l?=", "Grüße"},
      {"a character split between a Q and a B word", " =?utf-8?q?caf=C3?= =?utf-8?b?qQ==?=", "café"},
      {"B, Q, then B without padding", " =?utf-8?b?YQ==?= =?utf-8?q?b_c?= =?utf-8?b?ZA?=", "ab cd"},
      {"a broken word between good ones", " =?utf-8?b?YQ==?= =?utf-8?b?Y!==?= =?utf-8?b?Yg==?=",
       "a =?utf-8?b?Y!==?= b"},
      {"a broken word between plain words", " x =?utf-8?b?Y!==?= y", "x =?utf-8?b?Y!==?= y"},
      {"two broken words", " =?utf-8?b?Y!?= =?utf-8?b?Z!?=", "=?utf-8?b?Y!?= =?utf-8?b?Z!?="},
      {"a language without a charset is no word", " =?*en?b?YQ?= x", "=?*en?b?YQ?= x"},
      {"a broken word on a folded line", " =?utf-8?b?YWI?=\r\n =?utf-8?b?Y!==?=", "ab =?utf-8?b?Y!==?="},
      {"a marked UTF-16 word, then a padded UTF-8 one", " =?UTF-16?B?/v8AQQ==?= =?utf-8?B?eQ==?=", "Ay"},
      {"a padded UTF-8 word, then a UTF-16 one", " =?utf-8?B?eA==?= =?UTF-16?B?/v8AQQ==?=", "xA"},
      {"a UTF-16 word, then a UTF-32 one", " =?UTF-16?B?/v8AQQ==?= =?UTF-32?B?AAAAQg==?=", "AB"},
      {"two UTF-8 letters, then three UTF-16 ones", " =?utf-8?B?eHk=?= =?UTF-16?B?AEEAQgBD?=", "xyABC"},
      {"UTF-16 without a mark is big-endian", " =?utf-16?b?AGgAaQ==?=", "hi"},
      {"UTF-16 with a little-endian mark", " =?UTF-16?b?//5oAGkA?=", "hi"},
      {"UTF-16 split across two words", " =?utf-16?b?AGg=?= =?utf-16?b?AGk=?=", "hi"},
      {"UCS-2 without a mark", " =?ucs-2?b?AGgAaQ==?=", "hi"},
      // Each word's own byte-order mark decides the order of that word and of the words after it
      // without one, and is no text.
      {"a big-endian mark in every word", " =?UTF-16?B?/v8AaABp?= =?UTF-16?B?/v8AdABo?=", "hith"},
      {"a little-endian mark in every word", " =?utf-16?b?//5oAGkA?= =?utf-16?b?//50AGgA?=", "hith"},
      {"a little-endian mark, then a word without one", " =?utf-16?b?//5oAGkA?= =?utf-16?b?IQA=?=", "hi!"},
      {"a word without a mark, then a little-endian one", " =?utf-16?b?AGgAaQ==?= =?utf-16?b?//50AGgA?=", "hith"},
      {"a little-endian mark in a later word only", " =?utf-16?b?/v8AaABp?=\r\n =?utf-16?b?//50AGgA?= x", "hith x"},
      {"a mark inside a word", " =?utf-16?b?AGj+/wBp?=", "hi"},
      {"a word that is only a mark", " a =?utf-16?b?/v8=?= =?utf-16?b?AGk=?= b", "a i b"},
      {"a word that is only a mark, alone", " a =?utf-16?b?/v8=?= b", "a  b"},
      {"a character split across two words", " =?utf-16?b?2D0=?= =?utf-16?b?3gA=?=", "\U0001F600"},
      {"UTF-32 with a little-endian mark in a later word",
       " =?utf-32?b?AAAAaA==?= =?utf-32?b?//4AAGkAAAA=?=", "hi"},
      // A unit the decoder rejects is one U+FFFD; the rest of the header stays.
      {"a lone surrogate", " =?utf-16?b?AGjYAABp?= =?utf-16?b?ACE=?= after", "h\uFFFDi! after"},
      {"an odd byte count", " =?utf-16?b?AGgA?= after", "h\uFFFD after"},
      // A word's bytes are its own: a partial unit at the end of a word in the middle of a run is
      // one U+FFFD, and the next word starts in step.
      {"an odd byte count in a middle word", " =?utf-16?b?AGgA?= =?utf-16?b?AGkAIQ==?= after", "h\uFFFDi! after"},
      {"a UTF-32 middle word of six bytes", " =?utf-32?b?AAAAaAAA?= =?utf-32?b?AAAAaQ==?= after", "h\uFFFDi after"},
      {"a little-endian word with a stray byte, then one without a mark", " =?utf-16?b?//5oAGkAIQ==?= =?utf-16?b?dAA=?=",
       "hi\uFFFDt"},
      {"a character split across two words after an odd one", " =?utf-16?b?AGgA?= =?utf-16?b?2D0=?= =?utf-16?b?3gA=?=",
       "h\uFFFD\U0001F600"},
      {"a UTF-32 unit beyond Unicode", " =?utf-32?b?AAAAaAARAAAAAABp?= after", "h\uFFFDi after"},
      {"a NUL", " =?utf-16?b?AGgAAABp?= after", "h\uFFFDi after"},
      // A "BE" or "LE" label with the opposite mark is text in the mark's order; a mark in the
      // label's own order is no text either.
      {"UTF-16BE with a little-endian mark", " =?UTF-16BE?b?//5oAGkA?=", "hi"},
      {"UTF-16LE with a big-endian mark", " =?utf-16le?b?/v8AaABp?=", "hi"},
      {"UTF-16BE with its own mark", " =?utf-16be?b?/v8AaABp?=", "hi"},
      {"UTF-16LE without a mark", " =?utf-16le?b?aABpAA==?=", "hi"},
      {"UTF-32LE with a little-endian mark", " =?utf-32le?b?//4AAGgAAAA=?=", "h"},
      {"a charset that can't be read", " =?x-unknown?q?caf=E9?=", "=?x-unknown?q?caf=E9?="},
      {"a charset that can't be read between good words", " =?utf-8?b?YQ==?= =?x-unknown*de?b?Y2Fm6Q==?= =?utf-8?b?Yg==?=",
       "a =?x-unknown*de?b?Y2Fm6Q==?= b"},
  };
  for (const Case& c : cases) EXPECT_EQ(subject_of(c.raw), c.subject) << c.name;

  const std::string raw = "From: =?utf8?b?w4k=?= =?utf-8*fr?b?bGlzZQ?= <elise@example.test>\r\nSubject: x\r\n\r\n";
  EXPECT_EQ(parse_message_header(raw, FetchFacts{}, core::Instant{0, 0}).from.name, "Élise");
}

// A whole message as the store reads it: a subject and a sender's name in UTF-16 words with a
// mark in each word, in both orders, a word without a mark that goes on in the order of the one
// before, and a bad unit in the middle of the subject.
TEST(EncodedWords, WideCharsetMessage) {
  const std::string raw =
      "From: =?UTF-16?B?//7JAGwAaQBzAGUA?= =?UTF-16?B?IABNAPwAbABsAGUAcgA=?= <elise@example.test>\r\n"
      "To: =?utf-16be?b?//5oAGkA?= <hi@example.test>\r\n"
      "Subject: =?utf-16?b?/v8AUgBhAHAAcABvAHIAdA==?=\r\n =?utf-16?b?//4gAHQAcgBpAG0AZQBzAHQAcgBpAGUAbAA=?=\r\n"
      " =?utf-16?b?IABoAADYaQA=?= 2024\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-16be\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n"
      "//5oAGkA\r\n";
  const MessageHeader header = parse_message_header(raw, FetchFacts{}, core::Instant{0, 0});
  EXPECT_EQ(header.subject, "Rapport trimestriel h\uFFFDi 2024");
  EXPECT_EQ(header.from.name, "Élise Müller");
  EXPECT_EQ(header.from.address, "elise@example.test");
  ASSERT_EQ(header.to.size(), 1u);
  EXPECT_EQ(header.to[0].name, "hi");
  EXPECT_EQ(parse_raw_message(raw).text, "hi");
}

TEST(EncodedWords, HostileInputStaysLinear) {
  // Half a megabyte of word starts that never close, then a run of 20,000 padded words.
  std::string raw;
  for (int i = 0; i < 100'000; ++i) raw += "=?u?b?";
  EXPECT_EQ(join_base64_word_runs(raw), std::nullopt);
  std::string run;
  for (int i = 0; i < 20'000; ++i) run += "=?utf-8?b?YQ==?= ";
  const auto joined = join_base64_word_runs(run);
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(*joined, "=?utf-8?B?" + base64(std::string(20'000, 'a')) + "?= ");
  // 20,000 UTF-16 words, each with its own mark in alternating order: one word of their text.
  std::string wide;
  for (int i = 0; i < 10'000; ++i) wide += "=?utf-16?b?/v8AaABp?= =?utf-16?b?//5oAGkA?= ";
  const auto decoded = join_base64_word_runs(wide);
  ASSERT_TRUE(decoded.has_value());
  std::string text;
  for (int i = 0; i < 20'000; ++i) text += "hi";
  EXPECT_EQ(*decoded, "=?utf-8?B?" + base64(text) + "?= ");
}

// Display names and attachment names are read through the same joining.
TEST(EncodedWords, NamesAndFileNames) {
  const std::string raw =
      "From: =?utf-8?b?w4lsaXNl?= =?utf-8?b?IE3DvGxsZXI=?= =?utf-8?b?IEpy?= <elise@example.test>\r\n"
      "To: =?utf-8?b?QQ==?= =?utf-8?b?Qg==?= <ab@example.test>, c@example.test\r\n"
      "Subject: files\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nSee the files.\r\n"
      "--b\r\nContent-Type: application/pdf\r\n"
      "Content-Disposition: attachment; filename=\"=?utf-8?b?UsOpc3Vtw6k=?= =?utf-8?b?IDIwMjQucGRm?=\"\r\n\r\n"
      "%PDF\r\n"
      "--b\r\nContent-Type: text/plain; name=\"=?utf-8?b?5YaZ?= =?utf-8?b?55yfLnR4dA==?=\"\r\n\r\nx\r\n"
      "--b--\r\n";
  const MessageHeader header = parse_message_header(raw, FetchFacts{}, core::Instant{0, 0});
  EXPECT_EQ(header.from.name, "Élise Müller Jr");
  ASSERT_EQ(header.to.size(), 2u);
  EXPECT_EQ(header.to[0].name, "AB");
  EXPECT_EQ(header.to[1].address, "c@example.test");
  const WalkedMessage walked = walk_raw_message(raw);
  ASSERT_EQ(walked.parts.size(), 3u);
  EXPECT_EQ(walked.parts[1].filename, "Résumé 2024.pdf");
  EXPECT_EQ(walked.parts[2].filename, "写真.txt");
}

}  // namespace
}  // namespace qm::mime
