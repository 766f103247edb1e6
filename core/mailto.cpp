/*
 * Takes a mailto link apart into recipients, subject, body and replied-to id, dropping what can't
 * be used. `parse_mailto_link` splits the query at "&" and "=" before it decodes, so an encoded
 * separator stays part of its value; recipient values are decoded first and split at commas after.
 * Recipients then pass the filter in `mailto_contacts`, while the single-valued fields are
 * collected first and cleaned once the loop has ended.
 */
#include "core/mailto.hpp"

#include "core/codec.hpp"
#include "core/records.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"

namespace qm::core {

namespace {


// n separators give n + 1 pieces, empty ones included, so the result is never empty. The pieces
// are views into `text`, which must outlive them.
std::vector<std::string_view> split_at(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    pieces.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

void append_contacts(std::vector<Contact>& into, std::string_view value) {
  for (auto& contact : mailto_contacts_of(value)) into.push_back(std::move(contact));
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  bool malformed = false;
  std::string out = percent_decode_bytes(text, &malformed);
  if (malformed || !is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::string decode_or_keep(std::string_view text) {
  auto decoded = percent_decode(text);
  return decoded ? std::move(*decoded) : std::string(text);
}

std::vector<Contact> mailto_contacts(std::span<const std::string_view> pieces) {
  std::vector<Contact> contacts;
  for (const auto raw : pieces) {
    const auto piece = trim(raw);
    if (piece.find('@') == std::string_view::npos) continue;
    // The piece becomes a To, Cc or Bcc header entry of a draft: anything that isn't one
    // plain address is not offered.
    if (!is_valid_utf8(piece) || has_control_character(piece) || !is_plausible_address(piece)) continue;
    contacts.push_back(Contact::make(piece, piece));
  }
  return contacts;
}

std::vector<Contact> mailto_contacts_of(std::string_view text) {
  const auto pieces = split_at(text, ',');
  return mailto_contacts(pieces);
}

std::string header_safe_text(std::string_view text) { return single_line_text(to_valid_utf8(text)); }

bool is_single_message_id(std::string_view text) {
  // The length test also rejects "<>", so `inner` holds at least one byte.
  if (text.size() < 3 || text.front() != '<' || text.back() != '>') return false;
  const auto inner = text.substr(1, text.size() - 2);
  if (!is_valid_utf8(inner)) return false;
  // `decode_utf8` moves `pos` on, which is why the loop has no step of its own.
  for (std::size_t pos = 0; pos < inner.size();) {
    const char32_t c = decode_utf8(inner, pos);
    if (c == '<' || c == '>' || is_control(c) || is_white_space(c)) return false;
  }
  return true;
}

std::optional<MailtoLink> parse_mailto_link(std::string_view text) {
  text = trim(text);
  if (!istarts_with_ascii(text, "mailto:")) return std::nullopt;
  const auto rest = text.substr(7);
  const auto question = rest.find('?');
  MailtoLink link;
  append_contacts(link.to, decode_or_keep(rest.substr(0, question)));
  if (question == std::string_view::npos) return link;

  std::optional<std::string> in_reply_to;
  for (const auto piece : split_at(rest.substr(question + 1), '&')) {
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    // A piece without "=" is all key and gets an empty value. The key is compared undecoded, so
    // "%73ubject" matches none of the names below.
    const auto key = to_lower(piece.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::string() : decode_or_keep(piece.substr(eq + 1));
    if (key == "to") {
      append_contacts(link.to, value);
    } else if (key == "cc") {
      append_contacts(link.cc, value);
    } else if (key == "bcc") {
      append_contacts(link.bcc, value);
    } else if (key == "subject") {
      link.subject = std::move(value);
    } else if (key == "body") {
      link.body = std::move(value);
    } else if (key == "in-reply-to") {
      in_reply_to = std::move(value);
    }
  }
  // The subject and the replied-to id become header values of the draft; the body is text
  // and keeps its line breaks.
  link.subject = header_safe_text(link.subject);
  link.body = to_valid_utf8(link.body);
  // Checked after the loop, on the last value: a malformed later id leaves `inReplyTo` empty
  // instead of falling back to an earlier good one.
  if (in_reply_to) {
    const auto id = trim(*in_reply_to);
    if (is_single_message_id(id)) link.inReplyTo = std::string(id);
  }
  return link;
}

}  // namespace qm::core
