#include "smtp/header_text.hpp"

#include <gtest/gtest.h>

#include "core/unicode.hpp"
#include "smtp/encoding.hpp"

namespace qm::smtp {
namespace {

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto at = s.find("\r\n"); at != std::string::npos; at = s.find("\r\n", start)) {
    out.push_back(s.substr(start, at - start));
    start = at + 2;
  }
  out.push_back(s.substr(start));
  return out;
}

TEST(HeaderText, Mailboxes) {
  struct Case {
    std::string name, address, expected;
  };
  const std::vector<Case> cases{
      {"Alex Smith", "alex@x.test", "Alex Smith <alex@x.test>"},
      {"O'Neil-Smith_2", "o@x.test", "O'Neil-Smith_2 <o@x.test>"},
      {"Smith, Alex", "alex@x.test", "\"Smith, Alex\" <alex@x.test>"},
      {"Two  Blanks", "a@x.test", "\"Two  Blanks\" <a@x.test>"},
      {"  ", "a@x.test", "a@x.test"},
      {"a@x.test", " a@x.test ", "a@x.test"},
      {"Say \"hi\"", "a@x.test", "=?UTF-8?B?U2F5ICJoaSI=?= <a@x.test>"},
      {"Zo\xc3\xab", "z@x.test", "=?UTF-8?B?Wm/Dqw==?= <z@x.test>"},
      // A line break in a name becomes a blank (not even an encoded word may carry one: a reader
      // refuses a line break in an address), in an address it is removed: neither starts a new
      // header.
      {"Eve\r\nBcc: all@x.test", "eve@x.test\r\nBcc: all@x.test", "\"Eve Bcc: all@x.test\" <eve@x.testBcc: all@x.test>"},
      {"Ann\xc2\x85Lee\x1b", "a@x.test", "Ann Lee <a@x.test>"},  // NEL a line break, ESC left out
      // Direction overrides and isolates are left out of names, encoded or not, and of addresses.
      {"Ann\xe2\x81\xa6Lee\xe2\x81\xa9", "a@x.test\xe2\x80\xae", "AnnLee <a@x.test>"},
      {"Zo\xc3\xab\xe2\x80\xae\x07", "z@x.test", "=?UTF-8?B?Wm/Dqw==?= <z@x.test>"},
      // text shaped like an encoded word reaches readers as typed, not decoded
      {"=?UTF-8?B?QmNjOiBldmlsQHguY29t?=", "a@x.test", "=?UTF-8?B?PT9VVEYtOD9CP1FtTmpPaUJsZG1sc1FIZ3VZMjl0Pz0=?= <a@x.test>"},
      {"a=?b", "a@x.test", "=?UTF-8?B?YT0/Yg==?= <a@x.test>"},
      {"a?=b = c", "a@x.test", "\"a?=b = c\" <a@x.test>"},
  };
  for (const auto& c : cases) EXPECT_EQ(mailbox(c.name, c.address), c.expected) << c.name;
}

TEST(HeaderText, AddressListFoldsWithin76) {
  std::vector<core::Contact> many;
  for (int i = 0; i < 12; ++i) many.push_back({"Person " + std::to_string(i), "person" + std::to_string(i) + "@x.test"});
  const std::string value = address_list(many, 4);
  const auto lines = lines_of("To: " + value);
  EXPECT_GT(lines.size(), 3u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), 76u) << lines[i];
    if (i > 0) {
      EXPECT_EQ(lines[i][0], ' ');
    }
  }
  EXPECT_EQ(address_list({{"", "a@x.test"}, {"B", "b@x.test"}}, 4), "a@x.test, B <b@x.test>");
}

// Where a long mailbox is folded: before the blanks (inside the quotes too) and before "<",
// from the column it starts at; what fits its line is written as before.
TEST(HeaderText, LongMailboxesFoldAtBlanks) {
  const std::string words = "Alexander Montgomery-Smythe Bartholomew Fitzgerald";  // 50 characters
  struct Case {
    std::string label, name;
    std::size_t column, trailing;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"fits at its column", words, 4, 1, words + " <a@x.test>"},
      {"one past 78", words, 18, 0, words + "\r\n <a@x.test>"},
      {"atoms from a fold", words + " " + words, 1, 0,
       "Alexander Montgomery-Smythe Bartholomew Fitzgerald Alexander\r\n Montgomery-Smythe Bartholomew Fitzgerald "
       "<a@x.test>"},
      {"quoted, blanks kept after the fold", "Smith, " + words + "  Fitzgerald-Montgomery", 6, 0,
       "\"Smith, " + words + "\r\n  Fitzgerald-Montgomery\" <a@x.test>"},
      {"encoded words keep their folds, the first one cut to fit beside its column",
       std::string(45, 'a') + "\xc3\xa9", 6, 0,
       "=?UTF-8?B?" + base64(std::string(42, 'a')) + "?=\r\n =?UTF-8?B?" + base64("aaa\xc3\xa9") + "?= <a@x.test>"},
      {"encoded words from column 4", std::string(45, 'a') + "\xc3\xa9", 4, 0,
       "=?UTF-8?B?" + base64(std::string(45, 'a')) + "?=\r\n =?UTF-8?B?w6k=?= <a@x.test>"},
      {"encoded, then a long line", std::string(45, 'a') + std::string(40, 'b') + "\xc3\xa9", 6, 1,
       "=?UTF-8?B?" + base64(std::string(42, 'a')) + "?=\r\n =?UTF-8?B?" +
           base64("aaa" + std::string(40, 'b') + "\xc3\xa9") + "?=\r\n <a@x.test>"},
      // 65 characters of the word, 11 of the address and a comma after it: 77.
      {"encoded, the address folded to keep the word's line within 76",
       std::string(45, 'a') + std::string(37, 'b') + "\xc3\xa9", 4, 1,
       "=?UTF-8?B?" + base64(std::string(45, 'a')) + "?=\r\n =?UTF-8?B?" + base64(std::string(37, 'b') + "\xc3\xa9") +
           "?=\r\n <a@x.test>"},
      {"a blank and a word of 900 stay plain", "Ann " + std::string(899, 'x'), 4, 0,
       "Ann\r\n " + std::string(899, 'x') + "\r\n <a@x.test>"},
      {"a run of blanks and a word of 901", "Ann" + std::string(451, ' ') + std::string(450, 'x'), 4, 0,
       encoded_words("Ann" + std::string(451, ' ') + std::string(450, 'x')) + " <a@x.test>"},
  };
  for (const auto& c : cases) EXPECT_EQ(mailbox(c.name, "a@x.test", c.column, c.trailing), c.expected) << c.label;

  EXPECT_EQ(fold_at_blanks("", 10, 0), "");
  EXPECT_EQ(fold_at_blanks(std::string(100, 'x'), 10, 0), std::string(100, 'x'));  // nowhere to fold
  // Blanks that end the text stay on the line before them: no line is blanks alone.
  EXPECT_EQ(fold_at_blanks(std::string(70, 'x') + " y   ", 10, 0), std::string(70, 'x') + "\r\n y   ");
  EXPECT_EQ(fold_at_blanks(std::string(70, 'x') + "     ", 10, 0), std::string(70, 'x') + "     ");
  EXPECT_EQ(fold_at_blanks("a\t" + std::string(80, 'x'), 0, 0), "a\r\n\t" + std::string(80, 'x'));
}

// A long name in a list: the separator is chosen as for any mailbox, then the name is folded
// from where the line is.
TEST(HeaderText, AddressListFoldsLongNamesWithin78) {
  std::string name;
  for (int i = 0; i < 40; ++i) name += (i ? " Word" : "Word") + std::to_string(i);
  const std::string value = address_list({{"Bob", "bob@x.test"}, {name, "n@x.test"}, {"Carol", "c@x.test"}}, 4);
  const auto lines = lines_of("To: " + value);
  EXPECT_EQ(lines[0], "To: Bob <bob@x.test>,");
  std::string unfolded;
  for (const auto& l : lines) {
    EXPECT_LE(l.size(), 78u) << l;
    unfolded += l;
  }
  EXPECT_EQ(unfolded, "To: Bob <bob@x.test>, " + name + " <n@x.test>, Carol <c@x.test>");
}

TEST(HeaderText, Subjects) {
  EXPECT_EQ(subject_value(""), "");
  EXPECT_EQ(subject_value("Lunch  on Friday"), "Lunch  on Friday");
  // Line breaks and tabs become blanks, other controls and direction overrides are left out,
  // also where the subject goes as encoded words (a reader decodes a CR LF back into the line).
  EXPECT_EQ(subject_value("Hello\r\nX-Injected: yes\tno"), "Hello X-Injected: yes no");
  EXPECT_EQ(subject_value("Gr\xc3\xbc\xc3\x9f" "e\r\nX-Injected:\x07 yes\xe2\x80\xae"),
            "=?UTF-8?B?" + base64("Gr\xc3\xbc\xc3\x9f" "e X-Injected: yes") + "?=");
  EXPECT_EQ(subject_value(std::string("=\x00?x?=", 6)), "=?UTF-8?B?" + base64("=?x?=") + "?=");  // shaped like a word once cleaned
  EXPECT_EQ(subject_value("=?UTF-8?B?SGk=?="), "=?UTF-8?B?PT9VVEYtOD9CP1NHaz0/PQ==?=");  // read as typed
  EXPECT_EQ(subject_value("2 + 2 = 4?"), "2 + 2 = 4?");

  std::string words;
  for (int i = 0; i < 200; ++i) words += (i ? " word" : "word") + std::to_string(i);
  const auto folded = lines_of("Subject: " + subject_value(words));
  for (const auto& l : folded) EXPECT_LE(l.size(), 76u) << l;
  std::string rejoined;
  for (std::size_t i = 0; i < folded.size(); ++i) rejoined += i ? folded[i] : folded[i].substr(9);
  EXPECT_EQ(rejoined, words);  // each fold took the place of one blank

  const std::string long_word(1000, 'x');
  EXPECT_TRUE(subject_value(long_word).starts_with("=?UTF-8?B?"));
  EXPECT_FALSE(subject_value(std::string(900, 'x')).starts_with("=?UTF-8?B?"));

  // é (two bytes) at the edges of the pieces (39 bytes beside "Subject: ", 45 after) is never cut.
  const std::string accented = std::string(38, 'a') + "\xc3\xa9" + std::string(43, 'b') + "\xc3\xa9" + "c";
  const auto pieces = lines_of(subject_value(accented));
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "=?UTF-8?B?" + base64(std::string(38, 'a')) + "?=");
  EXPECT_EQ(pieces[1], " =?UTF-8?B?" + base64("\xc3\xa9" + std::string(43, 'b')) + "?=");
  EXPECT_EQ(pieces[2], " =?UTF-8?B?" + base64("\xc3\xa9" "c") + "?=");
  // every encoded line of a long subject within 76, the first one with the field's name
  for (const auto& subject : {std::string(2000, 'x'), std::string(300, 'a') + "\xc3\xa9", std::string("=?") + std::string(200, 'y')}) {
    for (const auto& line : lines_of("Subject: " + subject_value(subject))) EXPECT_LE(line.size(), 76u) << line;
  }
}

TEST(HeaderText, References) {
  EXPECT_EQ(references_value({"<a@x>", "", "\r\n", "<b@x>"}), "<a@x> <b@x>");
  EXPECT_EQ(references_value({""}), "");
  std::vector<std::string> refs;
  for (int i = 0; i < 10; ++i) refs.push_back("<message-" + std::to_string(i) + "@mail.example.test>");
  for (const auto& l : lines_of("References: " + references_value(refs))) EXPECT_LE(l.size(), 78u);
}

TEST(HeaderText, QuotedPrintable) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases{
      {"", ""},
      {"plain", "plain"},
      {"a=b", "a=3Db"},
      {"trailing \nand tab\t", "trailing=20\r\nand tab=09"},
      {"in the middle stays", "in the middle stays"},
      {"caf\xc3\xa9", "caf=C3=A9"},
      {"one\r\ntwo\rthree\n", "one\r\ntwo\r\nthree\r\n"},
      {"ctl\x01", "ctl=01"},
      {std::string(200, 'x'), std::string(75, 'x') + "=\r\n" + std::string(75, 'x') + "=\r\n" + std::string(50, 'x')},
      // An encoded byte never straddles a soft break: 74 letters leave no room for "=C3".
      {std::string(74, 'x') + "\xc3\xa9", std::string(74, 'x') + "=\r\n=C3=A9"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_quoted_printable(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
    for (const auto& l : lines_of(out)) EXPECT_LE(l.size(), 76u);
  }
}

TEST(HeaderText, Parameters) {
  EXPECT_EQ(parameter_form("application/pdf", "name", "Report 2024.pdf"),
            "application/pdf;\r\n name=\"Report 2024.pdf\"");
  EXPECT_EQ(parameter_form("attachment", "filename", "Gr\xc3\xbc\xc3\x9f" "e.txt"),
            "attachment;\r\n filename*=UTF-8''Gr%C3%BC%C3%9Fe.txt");
  // Quotes and backslashes never reach a quoted string; controls reach neither form.
  EXPECT_EQ(parameter_form("attachment", "filename", "a\"b\\c\r\nd/e.txt"),
            "attachment;\r\n filename*=UTF-8''a%22b%5Cc%20d%2Fe.txt");
  EXPECT_EQ(parameter_form("attachment", "filename", "../x/y.txt"), "attachment;\r\n filename=\"../x/y.txt\"");
  EXPECT_EQ(parameter_form("text/plain", "name", "f\r\nX-F: 1.txt"), "text/plain;\r\n name=\"f X-F: 1.txt\"");
  EXPECT_EQ(parameter_form("attachment", "filename", std::string("\xc3\xbc\x00\x1b\xc2\x85x\xe2\x80\xae" "fdp.exe\xe2\x81\xa6", 20)),
            "attachment;\r\n filename*=UTF-8''%C3%BC%20xfdp.exe");
  // A name shaped like an encoded word goes in the extended form, which no reader decodes
  // into another name.
  EXPECT_EQ(parameter_form("attachment", "filename", "=?UTF-8?B?ZXZpbC5leGU=?=.pdf"),
            "attachment;\r\n filename*=UTF-8''%3D%3FUTF-8%3FB%3FZXZpbC5leGU%3D%3F%3D.pdf");
  EXPECT_EQ(parameter_form("attachment", "filename", "a=b?c.txt"), "attachment;\r\n filename=\"a=b?c.txt\"");
}

// The text of "%XX" escapes and plain characters, as RFC 2231 gives it.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A value too long for a line of its own goes in numbered continuations, each line within 78
// characters, each piece whole characters (a reader that decodes the pieces one by one shows
// no broken letter), the pieces together the value.
TEST(HeaderText, LongParametersAreContinuedWithin78) {
  struct Case {
    std::string label, value;
  };
  std::string umlauts, emoji, mixed;
  for (int i = 0; i < 80; ++i) umlauts += "\xc3\xbc";
  for (int i = 0; i < 30; ++i) emoji += "\xf0\x9f\x93\x8e";
  for (int i = 0; i < 60; ++i) mixed += i % 3 == 0 ? "\xe2\x82\xac" : i % 3 == 1 ? " " : "a";
  const std::vector<Case> cases{
      {"80 u-umlauts", umlauts},
      {"four-byte characters", emoji},
      {"mixed widths and blanks", mixed},
      {"a long ASCII name", "Quarterly report of the northern region, final version (approved by the board).pdf"},
      {"a very long name", std::string(899, 'a') + "\xc3\xbc" + std::string(4000, 'b')},
  };
  for (const auto& c : cases) {
    for (const auto& [base, name] : {std::pair{"application/pdf", "name"}, std::pair{"attachment", "filename"}}) {
      const auto lines = lines_of(parameter_form(base, name, c.value));
      ASSERT_GE(lines.size(), 3u) << c.label;
      EXPECT_EQ(lines[0], std::string(base) + ";") << c.label;
      std::string joined;
      for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto& line = lines[i];
        EXPECT_LE(line.size(), 78u) << c.label << ": " << line;
        const std::string head = " " + std::string(name) + "*" + std::to_string(i - 1) + "*=" + (i == 1 ? "UTF-8''" : "");
        ASSERT_TRUE(line.starts_with(head)) << c.label << ": " << line;
        const bool last = i + 1 == lines.size();
        ASSERT_EQ(line.ends_with(";"), !last) << c.label << ": " << line;
        const auto piece = percent_decoded(std::string_view(line).substr(head.size(), line.size() - head.size() - (last ? 0 : 1)));
        EXPECT_TRUE(core::is_valid_utf8(piece)) << c.label << ": " << line;
        joined += piece;
      }
      EXPECT_EQ(joined, c.value) << c.label;
    }
  }
  // What fits on its line stays one parameter.
  EXPECT_EQ(parameter_form("attachment", "filename", std::string(66, 'a')),
            "attachment;\r\n filename=\"" + std::string(66, 'a') + "\"");
  EXPECT_EQ(lines_of(parameter_form("attachment", "filename", std::string(67, 'a'))).size(), 3u);
}

// Encoded words never divide a character, and a word that has to end inside the text ends
// after a blank when one stands in its second half.
TEST(HeaderText, EncodedWordsEndBetweenCharactersAndAfterBlanks) {
  // The text of each encoded word: the longest piece of what is left whose Base64 it is.
  auto pieces_of = [](const std::string& text, const std::string& words) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    for (auto line : lines_of(words)) {
      if (line.starts_with(" ")) line.erase(0, 1);
      bool found = false;
      for (std::size_t n = 1; n <= 45 && pos + n <= text.size() && !found; ++n)
        if ("=?UTF-8?B?" + base64(text.substr(pos, n)) + "?=" == line) {
          out.push_back(text.substr(pos, n));
          pos += n;
          found = true;
        }
      EXPECT_TRUE(found) << line;
      if (!found) return out;
    }
    EXPECT_EQ(pos, text.size());
    return out;
  };
  std::vector<std::string> texts;
  for (const std::string unit : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "a\xcc\x81"}) {
    std::string run, words;
    for (int i = 0; i < 40; ++i) run += unit;
    for (int i = 0; i < 12; ++i) words += (i ? " " : "") + unit + "word" + unit;
    texts.push_back(run);
    texts.push_back(words);
  }
  for (const auto& text : texts) {
    const auto pieces = pieces_of(text, encoded_words(text, 39));
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_TRUE(core::is_valid_utf8(pieces[i])) << text;
      // Each piece but the last ends after a blank when its second half holds one.
      const auto blank = pieces[i].rfind(' ');
      if (i + 1 < pieces.size() && blank != std::string::npos && (blank + 1) * 2 >= pieces[i].size()) {
        EXPECT_EQ(blank + 1, pieces[i].size()) << text << " / " << pieces[i];
      }
    }
  }
  // The first word could hold 34 bytes, which end inside the second "Grüße": it ends after
  // the blank before it.
  const std::string greeting = "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln und viele Gr\xc3\xbc\xc3\x9f" "e an alle Kolleginnen";
  const auto pieces = pieces_of(greeting, encoded_words(greeting, 34));
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln und viele ");
}

TEST(HeaderText, Cleaning) {
  EXPECT_EQ(header_clean("a\r\nb\tc\x7f" "d\x01"), "ab\tcd");
  EXPECT_EQ(id_clean(" <id\t@x>\x7f"), "id@x");
  EXPECT_EQ(type_clean("  \r\n "), "application/octet-stream");
  EXPECT_EQ(type_clean(" text/plain\n"), "text/plain");
  EXPECT_EQ(type_clean("text/\xe2\x80\xaeplain\xc2\x85"), "text/plain");
  // C1 controls, the separators and direction overrides, which a reader shows as line breaks
  // or reverses text with, leave addresses and ids as C0 controls do.
  EXPECT_EQ(header_clean("a\xc2\x85" "b\xc2\x9b" "c\xe2\x80\xa8" "d\xe2\x80\xae" "e\xe2\x81\xa9" "f"), "abcdef");
  EXPECT_EQ(id_clean("<a\xc2\x85" "b\xe2\x80\xa9" "c\xe2\x81\xa6@x>"), "abc@x");

  struct Case {
    std::string label, in, out;
  };
  const std::vector<Case> cases{
      {"a line break or a tab becomes a blank", "a\r\nb\nc\rd\te\x0b" "f\x0cg", "a b c d e f g"},
      {"a run of them one blank", "a\r\n\r\n\t b", "a  b"},
      {"NEL and the separators are line breaks", "a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xa9" "d", "a b c d"},
      {"other C0 controls and DEL are left out", std::string("a\x00" "b\x07" "c\x1b[0m\x7f" "d\x1c", 12), "abc[0md"},
      {"other C1 controls are left out", "a\xc2\x80" "b\xc2\x9b" "c\xc2\x9f", "abc"},
      {"a control left out inside a run of breaks", std::string("a\r\x00\nb", 5), "a b"},
      {"overrides and embeddings are left out", "invoice\xe2\x80\xae" "fdp\xe2\x80\xaa.\xe2\x80\xab" "e\xe2\x80\xac" "x\xe2\x80\xad" "e",
       "invoicefdp.exe"},
      {"isolates are left out", "\xe2\x81\xa6" "a\xe2\x81\xa7" "b\xe2\x81\xa8" "c\xe2\x81\xa9", "abc"},
      // What ordinary text holds stays byte for byte: direction marks, joiners, letters of any
      // script, invalid bytes.
      {"marks and joiners stay", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d\xe2\x80\x8f 1\xe2\x80\x8d" "2\xe2\x80\x8e\xe2\x80\x8b",
       "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d\xe2\x80\x8f 1\xe2\x80\x8d" "2\xe2\x80\x8e\xe2\x80\x8b"},
      {"invalid bytes stay", "caf\xc3\xa9 \xff\xc2 \x80", "caf\xc3\xa9 \xff\xc2 \x80"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(header_text_clean(c.in), c.out) << c.label;
}

// Every line that holds an encoded word stays within 76 characters: the first one beside the
// field's name ("From: " is 6, "To: " 4) included, and the last one with the address after it.
TEST(HeaderText, EncodedNamesKeepTheirLinesWithin76) {
  std::vector<std::string> names;
  for (std::size_t n = 1; n <= 70; ++n) {
    std::string accents, mixed;
    for (std::size_t i = 0; i < n; ++i) accents += "\xc3\xa9";
    for (std::size_t i = 0; i < n; ++i) mixed += i % 3 ? "a" : "\xe2\x82\xac";
    names.push_back(accents);
    names.push_back(mixed);
  }
  const std::vector<std::string> addresses{"a@b.c", "alex@x.test", "alexander.montgomery@example.test"};
  for (const auto& name : names)
    for (const auto& address : addresses) {
      std::vector<std::string> fields{"From: " + mailbox(name, address, 6)};
      fields.push_back("To: " + address_list({{name, address}, {"Bob", "b@x.test"}, {name, address}}, 4));
      fields.push_back("Cc: " + address_list({{"", address}, {name, address}}, 4));
      for (const auto& field : fields)
        for (const auto& line : lines_of(field)) {
          ASSERT_LE(line.size(), line.find("=?") == std::string::npos ? 78u : 76u) << line;
        }
    }
  // Beside "From: " the first word holds 42 bytes of text, the next ones 45.
  const std::string long_name = std::string(60, 'a') + "\xc3\xa9";
  EXPECT_EQ(mailbox(long_name, "a@x.test", 6), "=?UTF-8?B?" + base64(std::string(42, 'a')) + "?=\r\n =?UTF-8?B?" +
                                                  base64(std::string(18, 'a') + "\xc3\xa9") + "?= <a@x.test>");
}

TEST(HeaderText, Dates) {
  struct Case {
    std::int64_t seconds;
    const char* zone;
    std::string expected;
  };
  const std::vector<Case> cases{
      {1796457847, "Europe/Berlin", "Sat, 5 Dec 2026 09:04:07 +0100"},
      {1796457847, "UTC", "Sat, 5 Dec 2026 08:04:07 +0000"},
      {1796457847, "Asia/Kolkata", "Sat, 5 Dec 2026 13:34:07 +0530"},
      {1796457847, "America/St_Johns", "Sat, 5 Dec 2026 04:34:07 -0330"},
      {1783238400, "America/New_York", "Sun, 5 Jul 2026 04:00:00 -0400"},
      // Amsterdam's mean time, +00:19:32, goes to the nearest minute.
      {-2208988800, "Europe/Amsterdam", "Mon, 1 Jan 1900 00:19:32 +0020"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(date_value(*core::instant_from_seconds(c.seconds), core::find_zone(c.zone)), c.expected) << c.zone;
  EXPECT_EQ(date_value(*core::instant_from_seconds(1796457847), nullptr), "Sat, 5 Dec 2026 08:04:07 +0000");
  // Before year 0 nothing four-digit can be written, in any zone.
  EXPECT_EQ(date_value(*core::instant_from_seconds(-62200000000), core::find_zone("UTC")), "");
}

}  // namespace
}  // namespace qm::smtp
