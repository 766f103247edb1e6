#include "imap/fetched_item.hpp"

#include <algorithm>

#include "core/unicode.hpp"
#include "mime/encoded_words.hpp"
#include "mime/file_names.hpp"
#include "mime/gmime_support.hpp"

namespace qm::imap {
namespace {

constexpr unsigned kMaxMultipartDepth = 50;

const BodyParam* param(const std::vector<BodyParam>& params, std::string_view name) {
  for (const auto& p : params)
    if (core::iequals_ascii(p.name, name)) return &p;
  return nullptr;
}

// Encoded words in a file name are decoded as a Subject would be, their runs joined first as
// for every header value.
std::string decode_encoded_word_text(const std::string& text) {
  if (text.find("=?") == std::string::npos) return text;
  std::string flat = text;
  std::replace(flat.begin(), flat.end(), '\r', ' ');
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  if (auto joined = mime::join_base64_word_runs(flat)) flat = std::move(*joined);
  auto message = mime::detail::parse_message("Subject: " + flat + "\r\n\r\n");
  if (!message) return text;
  const char* subject = g_mime_message_get_subject(message.get());
  if (!subject) return text;
  return subject;
}

// The parser reads a Subject as a C string, which would end at a NUL that an RFC 2231 value
// encodes ("invoice.pdf%00.exe" listed as "invoice.pdf"): the text around each NUL is decoded
// on its own and the NUL kept, for the listed name to leave out with the other controls.
std::string decode_encoded_words(const std::string& text) {
  return mime::decode_around_nuls(text,
                                  [](std::string_view piece) { return decode_encoded_word_text(std::string(piece)); });
}

}  // namespace

mime::BodyPart body_part_from_structure(const BodyStructure& leaf, std::string section) {
  mime::BodyPart p;
  p.section = std::move(section);
  p.mime_type = core::ascii_lower(leaf.type + "/" + leaf.subtype);
  if (const auto* cs = param(leaf.params, "charset")) p.charset = cs->value;
  p.transfer_encoding = core::ascii_lower(leaf.encoding);
  if (leaf.disposition) p.disposition = core::ascii_lower(*leaf.disposition);
  std::optional<std::string> name;
  if (leaf.disposition) {
    if (const auto* f = param(leaf.disposition_params, "filename")) name = f->value;
    else if (const auto* f2 = param(leaf.disposition_params, "filename*")) name = decode_rfc2231_value(f2->value);
  }
  if (!name) {
    if (const auto* n = param(leaf.params, "name")) name = n->value;
    else if (const auto* n2 = param(leaf.params, "name*")) name = decode_rfc2231_value(n2->value);
  }
  // As a parsed message's part names it (an encoded CR LF, a right-to-left override left out).
  if (name) p.filename = mime::listed_file_name(decode_encoded_words(*name));
  p.content_id = leaf.id;
  p.size = leaf.size;
  return p;
}

void walk_bodystructure(const BodyStructure& s, const std::string& prefix, unsigned depth,
                        std::vector<mime::BodyPart>& out) {
  if (!s.multipart) {
    out.push_back(body_part_from_structure(s, prefix.empty() ? "1" : prefix));
    return;
  }
  if (depth > kMaxMultipartDepth) return;
  for (std::size_t i = 0; i < s.children.size(); ++i) {
    const std::string section = prefix.empty() ? std::to_string(i + 1) : prefix + "." + std::to_string(i + 1);
    walk_bodystructure(s.children[i], section, depth + 1, out);
  }
}

std::optional<FetchedItem> fetched_item_from_fetch(const FetchAnswer& answer) {
  const auto uid = answer.uid();
  if (!uid) return std::nullopt;
  FetchedItem item;
  item.uid = *uid;
  const auto flags = flags_of_fetch(answer);
  item.is_seen = flags.seen;
  item.is_flagged = flags.flagged;
  item.is_answered = flags.answered;
  item.internal_date = internal_date_of_fetch(answer);
  for (const auto& i : answer.items) {
    if ((i.name == "RFC822.HEADER" || i.name == "BODY[HEADER]") && i.value.is_text()) {
      item.header = std::string(i.value.text);
      break;
    }
  }
  if (const auto* bs = answer.find("BODYSTRUCTURE")) {
    item.parts.emplace();
    if (auto structure = decode_bodystructure(bs->value)) walk_bodystructure(*structure, "", 0, *item.parts);
  }
  if (const auto* size = answer.find("RFC822.SIZE")) item.size = size->value.number();
  return item;
}

std::vector<FetchedItem> collect_fetched_items(const std::vector<FetchAnswer>& answers) {
  std::vector<FetchedItem> out;
  for (const auto& a : answers)
    if (auto item = fetched_item_from_fetch(a)) out.push_back(std::move(*item));
  return out;
}

std::vector<FetchedItem> collect_fetched_items_for_uids(const std::vector<FetchAnswer>& answers,
                                                        const std::vector<std::uint32_t>& uids) {
  std::vector<FetchedItem> out;
  for (auto& item : collect_fetched_items(answers))
    if (std::find(uids.begin(), uids.end(), item.uid) != uids.end()) out.push_back(std::move(item));
  return out;
}

mime::FetchFacts fetch_facts(const FetchedItem& item) {
  mime::FetchFacts facts;
  if (item.parts)
    for (const auto& part : *item.parts)
      if (mime::part_is_attachment(part)) {
        facts.attachment_names.push_back(mime::clean_attachment_name(part));
        // Until the part is fetched, its size in the structure is all there is: the size of its
        // transfer-encoded bytes, a third over the file's for base64.
        facts.attachments.push_back({facts.attachment_names.back(), part.mime_type, part.section,
                                     mime::decoded_size(part.size, part.transfer_encoding)});
      }
  facts.internal_date = item.internal_date;
  facts.size = item.size;
  facts.uid = item.uid;
  facts.is_seen = item.is_seen;
  facts.is_flagged = item.is_flagged;
  facts.is_answered = item.is_answered;
  facts.has_attachment_names = !facts.attachment_names.empty();
  return facts;
}

mime::MessageHeader header_from_fetch(const FetchedItem& item) {
  return mime::parse_message_header(item.header, fetch_facts(item));
}

}  // namespace qm::imap
