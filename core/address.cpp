#include "core/address.hpp"

#include <algorithm>

#include "core/records.hpp"
#include "core/unicode.hpp"

namespace qm::core {

Contact Contact::make(std::string_view name, std::string_view address) {
  return Contact{std::string(name), std::string(address)};
}

bool has_control_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = decode_utf8(text, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

namespace {

// Splits `text` at the "," and ";" that stand outside double quotes into `pieces` (when
// given; the last piece always counts) and says whether its quotes close. With `escapes`, a
// backslash inside quotes takes the next character with it, so an escaped quote neither ends
// the quoted name nor lets a comma inside it split the piece. With `comments`, a "(" outside
// quotes opens a comment up to the ")" that closes it, nested comments and (with `escapes`)
// backslash pairs inside: a comma or quote there is part of the comment ("ann@x.org (Ann,
// Smith)" is one recipient), and a comment left open counts as quotes that never close.
bool split_outside_quotes(std::string_view text, bool escapes, bool comments, std::vector<std::string_view>* pieces) {
  bool quoted = false;
  std::size_t depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (depth > 0) {
      if (escapes && c == '\\') {
        ++i;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      }
    } else if (escapes && quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (comments && !quoted && c == '(') {
      depth = 1;
    } else if (pieces && !quoted && (c == ',' || c == ';')) {
      pieces->push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (pieces) pieces->push_back(text.substr(start));
  return !quoted && depth == 0;
}

// The pieces of a list, escapes and comments read. A text whose comments never close is split
// as if it had none; one whose quotes never close that way ("Ann\" <a@b>, bob@c") is split as
// if every quote opened or closed, so the pieces after it are still read.
std::vector<std::string_view> list_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  if (split_outside_quotes(text, true, true, &pieces)) return pieces;
  pieces.clear();
  if (split_outside_quotes(text, true, false, &pieces)) return pieces;
  pieces.clear();
  split_outside_quotes(text, false, false, &pieces);
  return pieces;
}

// A display name as written before its <address>. A name quoted whole has each backslash pair
// read as the character it escapes ("Ann \"Red\" Lee" is the name Ann "Red" Lee); otherwise the
// quotes and blanks around it are taken off.
std::string display_name(std::string_view written, bool escapes) {
  const auto text = trim(written);
  if (escapes && text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    std::string inside;
    inside.reserve(text.size());
    bool whole = true;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
      if (text[i] == '\\' && i + 2 < text.size()) {
        inside += text[++i];
      } else if (text[i] == '"') {
        whole = false;  // more than one quoted string: read as before
        break;
      } else {
        inside += text[i];
      }
    }
    if (whole) return std::string(trim(inside));
  }
  return std::string(trim_quotes_and_space(written));
}

// Whether `text` is one comment: "(" and the ")" that closes it at the very end, with nothing
// after the first comment closes ("(x) bob@y.org (z)" is not one).
bool is_one_comment(std::string_view text) {
  if (text.empty() || text.front() != '(') return false;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')' && --depth == 0) {
      return i + 1 == text.size();
    }
  }
  return false;
}

// Whether the word `w` stands in single quotes ("'ann@x.org'"), as mailing lists write the
// member a message is from. A quote that opens without closing ("'ann@x.org Bob") quotes
// nothing: the address after it is a recipient a slip joined to the name.
bool in_single_quotes(std::string_view w) {
  while (!w.empty() && w.back() == '.') w.remove_suffix(1);
  return w.size() >= 2 && w.front() == '\'' && w.back() == '\'';
}

// Whether `text` holds something shaped like a bracketed address ("<...@...>"), quoted or not:
// in a display name, that is a recipient a stray or missing quote made part of the name
// ("Ann Lee <a@x.org>, "Bob" <b@y.org>" would name Bob's address after Ann's).
bool holds_bracketed_address(std::string_view text) {
  std::size_t open = std::string_view::npos;
  bool at = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<') {
      open = i;
      at = false;
    } else if (text[i] == '@') {
      at = open != std::string_view::npos;
    } else if (text[i] == '>' && open != std::string_view::npos && at) {
      return true;
    }
  }
  return false;
}

// Whether the text written before an address's "<" hides another recipient: a "<" or ">"
// outside quotes ("Ann <a@x.org> Bob", "Ann <a@x.org Bob"); a word outside quotes and comments
// that is another address ("ann@x.org <bob@y.org>": a comma missing); an "@" in quotes when
// the last quotes are left open, or in quotes opened inside a word (""ann@x.org, Bob",
// "u@d"x.org, b@y.org": a stray quote joined the recipients next to it to the name). A word
// in single quotes, and the piece's own address written again, are name ("'ann@x.org' via
// Acme <acme@groups.example>", "ann@x.org <ann@x.org>"). Escapes inside quotes are read as
// the piece reads them.
bool name_hides_recipient(std::string_view text, bool escapes, std::string_view address) {
  bool quoted = false;
  bool at = false;
  bool stray = false;  // the open quotes began inside a word
  std::size_t comment = 0;
  std::size_t word = std::string_view::npos;
  // A word is another address when the whole of it is one, but for dots ending a sentence, or
  // when it holds two.
  auto other_address = [&](std::size_t end) {
    if (word == std::string_view::npos) return false;
    std::string_view w = text.substr(word, end - word);
    word = std::string_view::npos;
    if (in_single_quotes(w)) return false;
    while (!w.empty() && w.front() == '[') w.remove_prefix(1);
    while (!w.empty() && (w.back() == ']' || w.back() == '.')) w.remove_suffix(1);
    // Two addresses joined by a character that ends no word ("ann@x.org/bob@y.org") make one
    // word with two "@"; a handle starting with "@" ("@ann@mastodon.social") is name.
    if (!w.starts_with('@') && std::count(w.begin(), w.end(), '@') >= 2) return true;
    return is_plausible_address(w) && !iequals_ascii(w, address);
  };
  // Besides blanks and ASCII separators, any white space (a no-break space from a web page, an
  // ideographic space) and the full-width and ideographic commas and semicolon end a word: what
  // joins two addresses where a comma is missing.
  auto separator = [](char32_t ch) {
    return is_white_space(ch) || ch == 0xFF0C || ch == 0x3001 || ch == 0xFF1B || ch == 0xFE50 || ch == 0xFE54;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (escapes && c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else if (c == '@') {
        if (stray) return true;
        at = true;
      }
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      std::size_t next = i;
      if (separator(decode_utf8(text, next))) {
        if (comment == 0 && other_address(i)) return true;
      } else if (comment == 0 && word == std::string_view::npos) {
        word = i;
      }
      i = next - 1;
    } else if (c == '"' || c == '(' || c == ')' || c == ' ' || c == '\t' || c == ',' || c == ';') {
      const bool in_word = word != std::string_view::npos;
      // A quote inside a word after its "@" ("b@x."org, "Cy" <c@z.org>): a stray quote in a
      // bare address, whose quotes joined it to the name.
      if (c == '"' && comment == 0 && in_word && text.substr(word, i - word).find('@') != std::string_view::npos)
        return true;
      if (comment == 0 && other_address(i)) return true;
      if (c == '"' && comment == 0) {
        quoted = true;
        stray = in_word;
      }
      if (c == '(') ++comment;
      if (c == ')' && comment > 0) --comment;
    } else if (comment == 0 && (c == '<' || c == '>')) {
      return true;
    } else if (comment == 0 && word == std::string_view::npos) {
      word = i;
    }
  }
  return other_address(text.size()) || (quoted && at);
}

// Whether `text`, its escapes read, holds a backslash and a quote outside quotes: the quotes
// then pair up only because an escaped quote was read as a plain one ("ann@x.org, "Bob
// \"B\" Ray": a stray quote before the first address closes at Bob's opening quote, and
// Bob's escaped quote opens the next pair), so another reading of the quotes is as likely.
bool escaped_quote_outside_quotes(std::string_view text) {
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      if (!quoted && i > 0 && text[i - 1] == '\\') return true;
      quoted = !quoted;
    }
  }
  return false;
}

// The address written `text` names, its comments taken out as RFC 5322 reads them: "(" up
// to the ")" that closes it, nested comments and backslash pairs inside, never within a
// quoted local part. Blanks around what is left are trimmed. Nothing when a comment is left
// open or a ")" closes none.
std::optional<std::string> without_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (depth > 0) {
      if (c == '\\') {
        ++i;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      }
      continue;
    }
    if (quoted) {
      if (c == '\\' && i + 1 < text.size()) out += text[i++];
      if (c == '"') quoted = false;
      out += text[i];
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      return std::nullopt;
    } else {
      if (c == '"') quoted = true;
      out += c;
    }
  }
  if (depth > 0) return std::nullopt;
  return std::string(trim(out));
}

// Whether `piece`, whose name is its first `name_length` bytes and whose address is
// `address`, still holds the text of another address, wherever it stands: in quotes or
// comments left open, in a quoted name that a stray quote stretched over a comma, in a comment
// after the address. The rules above look for the typing slips one by one; this looks at what
// is left once the piece is read, so that no slip they miss loses a recipient while the list
// is taken. A word is what stands between white space, quotes, parentheses, brackets and
// separators; a word that is part of the address itself is no other ("ann@x.org" read whole
// as the address), nor is a word starting with "'" ("'ann@x.org' via Acme"), nor a name that
// is only an address in quotes ("ann@x.org" <bob@y.org>, as mail programs write a sender
// without a name).
bool holds_another_address(std::string_view piece, std::size_t name_length, std::string_view address) {
  std::string_view text = piece;
  if (const auto name = trim(piece.substr(0, name_length)); name.size() >= 2 && name.front() == '"' &&
                                                             name.back() == '"') {
    const auto inside = trim(name.substr(1, name.size() - 2));
    if (inside.find_first_of("\"\\") == std::string_view::npos && is_plausible_address(inside))
      text.remove_prefix(name_length);
  }
  auto ends_word = [](char32_t c) {
    return is_white_space(c) || c == 0xFF0C || c == 0x3001 || c == 0xFF1B || c == 0xFE50 || c == 0xFE54 ||
           (c < 0x80 && std::string_view("\"()<>[],;").find(static_cast<char>(c)) != std::string_view::npos);
  };
  std::size_t word = std::string_view::npos;
  auto other_address = [&](std::size_t end) {
    if (word == std::string_view::npos) return false;
    std::string_view w = text.substr(word, end - word);
    word = std::string_view::npos;
    if (in_single_quotes(w)) return false;
    while (!w.empty() && (w.back() == '.' || w.back() == '\'')) w.remove_suffix(1);
    return is_plausible_address(w) && ascii_lower(address).find(ascii_lower(w)) == std::string::npos;
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t begin = pos;
    if (ends_word(decode_utf8(text, pos))) {
      if (other_address(begin)) return true;
    } else if (word == std::string_view::npos) {
      word = begin;
    }
  }
  return other_address(text.size());
}

// The contact of one trimmed, non-empty piece, or nothing when the piece is bad.
std::optional<Contact> read_piece(std::string_view piece) {
  // Quotes (or a comment) that close only when a backslash pair is read as two characters
  // ("Bob \" <b@y.org>) are a quoted string never closed: its name would keep the backslash.
  if (!split_outside_quotes(piece, true, true, nullptr) && split_outside_quotes(piece, false, true, nullptr))
    return std::nullopt;
  const auto open = piece.rfind('<');
  const auto close = piece.rfind('>');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    const auto read_address = without_comments(piece.substr(open + 1, close - open - 1));
    if (!read_address || !is_plausible_address(*read_address)) return std::nullopt;
    const std::string_view address = *read_address;
    // Besides the name and the address only a comment may follow ("Ann <ann@x.org> (work)"):
    // other text after the address, or another address before it, is a recipient this reading
    // would lose.
    const auto after = trim(piece.substr(close + 1));
    if (!after.empty() && !is_one_comment(after)) return std::nullopt;
    // A piece's escapes are read when its own quotes close with them, whatever the rest of its
    // list does.
    const bool escapes = split_outside_quotes(piece, true, false, nullptr);
    const auto written_name = piece.substr(0, open);
    if (name_hides_recipient(written_name, escapes, address) || holds_bracketed_address(written_name))
      return std::nullopt;
    // Quotes that pair up only by reading an escape outside them are read the other way too: a
    // recipient that reading hides is as likely meant.
    if (escapes && escaped_quote_outside_quotes(written_name) && name_hides_recipient(written_name, false, address))
      return std::nullopt;
    if (holds_another_address(piece, open, address)) return std::nullopt;
    const auto name = display_name(written_name, escapes);
    return Contact::make(name.empty() ? address : std::string_view(name), address);
  }
  // A bare address may carry comments ("ann@x.org (Ann)"); they name no one else.
  const auto address = without_comments(piece);
  if (!address || !is_plausible_address(*address) || holds_another_address(piece, 0, *address)) return std::nullopt;
  return Contact::make(*address, *address);
}

}  // namespace

std::expected<std::vector<Contact>, std::string> parse_address_list(std::span<const std::string> texts) {
  std::vector<Contact> contacts;
  for (const auto& text : texts) {
    if (has_control_character(text)) return std::unexpected("That isn't an address: it has a line break in it.");
    for (const auto raw : list_pieces(text)) {
      const auto piece = trim(raw);
      if (piece.empty()) continue;
      auto contact = read_piece(piece);
      if (!contact) {
        // the piece as written, up to a line's worth of it
        constexpr std::size_t longest_shown = 200;
        const std::size_t kept =
            piece.size() > longest_shown ? grapheme_prefix_length(piece, longest_shown) : piece.size();
        std::string shown(piece.substr(0, kept));
        if (shown.size() < piece.size()) shown += "…";
        return std::unexpected("That isn't an address: " + shown);
      }
      contacts.push_back(std::move(*contact));
    }
  }
  return contacts;
}

}  // namespace qm::core

// The one compiled copy of the reading and writing of the records declared in address.hpp.
namespace qm::core::json {
QM_JSON_INSTANTIATE(qm::core::Contact);
QM_JSON_INSTANTIATE(std::vector<qm::core::Contact>);
}  // namespace qm::core::json
