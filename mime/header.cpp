#include "mime/header.hpp"

#include "core/sender_trust.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "mime/encoded_words.hpp"
#include "mime/gmime_support.hpp"

namespace qm::mime {
namespace {

using detail::RawField;

constexpr std::string_view no_subject = "(no subject)";
const Contact unknown_sender{"Unknown sender", ""};

// CR removed, LF with the blanks after it made one space, white space trimmed.
std::string unfold(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char ch = raw[i];
    if (ch == '\r') continue;
    if (ch == '\n') {
      while (i + 1 < raw.size() && (raw[i + 1] == ' ' || raw[i + 1] == '\t' || raw[i + 1] == '\r')) ++i;
      out.push_back(' ');
      continue;
    }
    out.push_back(ch);
  }
  return std::string(core::trim(out));
}

const RawField* last_field(const std::vector<RawField>& fields, std::string_view name) {
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (core::iequals_ascii(it->name, name)) return &*it;
  }
  return nullptr;
}

std::optional<core::Instant> date_of(const RawField* field) {
  if (field == nullptr) return std::nullopt;
  GDateTime* parsed = g_mime_utils_header_decode_date(field->value().c_str());
  if (parsed == nullptr) return std::nullopt;
  int year = g_date_time_get_year(parsed);
  GTimeSpan offset = g_date_time_get_utc_offset(parsed);
  gint64 unix_seconds = g_date_time_to_unix(parsed);
  g_date_time_unref(parsed);
  gint64 offset_minutes = (offset < 0 ? -offset : offset) / G_TIME_SPAN_MINUTE;
  // Month, day and time of day are already in range in a date the parser accepted.
  if (year < 1900 || year > 3000 || offset_minutes / 60 > 23) return std::nullopt;
  auto instant = core::instant_from_seconds(unix_seconds);
  if (!instant) return std::nullopt;
  return *instant;
}

// Valid UTF-8 without its control characters (C0, DEL, C1): message ids are compared, stored
// and written into the headers of replies, where a control character has no place.
std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (!core::is_control(core::decode_utf8(text, pos))) out.append(text.substr(start, pos - start));
  }
  return out;
}

std::string decoded_single_line(std::string_view decoded) {
  return core::single_line_text(core::to_valid_utf8(decoded));
}

// A display name as the parser gives it keeps the folds of its field (a line break before a
// blank); unfolding takes the line break out (RFC 5322 2.2.3), where making it a blank would
// double the blank of every fold.
std::string unfolded_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const std::size_t lf = name[i] == '\r' && i + 1 < name.size() && name[i + 1] == '\n' ? i + 1 : i;
    if (name[lf] == '\n' && lf + 1 < name.size() && (name[lf + 1] == ' ' || name[lf + 1] == '\t')) {
      i = lf;
      continue;
    }
    out += name[i];
  }
  return out;
}

void collect_contacts(InternetAddressList* list, std::vector<Contact>& out, int depth) {
  int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      if (depth < 4) collect_contacts(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out, depth + 1);
      continue;
    }
    if (!INTERNET_ADDRESS_IS_MAILBOX(address)) continue;
    const char* name = internet_address_get_name(address);
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
    // Encoded words can decode to line breaks and other controls; the names and addresses
    // end up in header fields of drafts, so they are made single-line here.
    std::string name_text = name ? decoded_single_line(unfolded_name(name)) : std::string();
    std::string addr_text = addr ? decoded_single_line(addr) : std::string();
    auto contact = contact_from_address(name ? std::optional<std::string_view>(name_text) : std::nullopt,
                                        addr ? std::optional<std::string_view>(addr_text) : std::nullopt);
    if (contact) out.push_back(std::move(*contact));
  }
}

// The parser reads every address field as it builds the message and merges the fields of
// one name; when there is only one field of the name that reading is the field's own, and
// the field is not parsed a second time (unless its encoded words must be joined first).
std::vector<Contact> contacts_of(GMimeMessage* message, const std::vector<RawField>& fields, std::string_view name,
                                 GMimeAddressType type) {
  const RawField* last = nullptr;
  std::size_t count = 0;
  for (const auto& field : fields) {
    if (core::iequals_ascii(field.name, name)) {
      last = &field;
      ++count;
    }
  }
  if (last == nullptr) return {};
  std::vector<Contact> contacts;
  if (count == 1 && !join_base64_word_runs(last->raw_value)) {
    if (InternetAddressList* list = g_mime_message_get_addresses(message, type); list != nullptr) {
      collect_contacts(list, contacts, 0);
    }
    return contacts;
  }
  return contacts_from_address_list(last->raw_value).value_or(std::vector<Contact>{});
}

std::optional<UnsubscribeInfo> unsubscribe_of(const HeaderMap& map) {
  auto list = map.find("list-unsubscribe");
  if (list == map.end()) return std::nullopt;
  auto scheme_link = [](std::string_view entry, std::string_view scheme) {
    std::size_t colon = entry.find(':');
    return colon != std::string_view::npos && colon + 1 < entry.size() &&
           core::iequals_ascii(entry.substr(0, colon), scheme);
  };
  UnsubscribeInfo info;
  for (const auto& entry : core::comma_items_without_brackets(list->second)) {
    if (!info.https && scheme_link(entry, "https")) info.https = entry;
    if (!info.mailto && scheme_link(entry, "mailto")) info.mailto = entry;
  }
  if (!info.https && !info.mailto) return std::nullopt;
  if (info.https) {
    if (auto post = map.find("list-unsubscribe-post"); post != map.end()) {
      std::string squeezed;
      for (char ch : post->second) {
        if (ch != ' ') squeezed.push_back(ch);
      }
      info.oneClick = core::iequals_ascii(squeezed, "List-Unsubscribe=One-Click");
    }
  }
  return info;
}

}  // namespace

MessageHeader MessageHeader::placeholder(std::uint32_t uid, std::string subject, Contact from, core::Instant date) {
  MessageHeader header;
  header.uid = uid;
  header.subject = std::move(subject);
  header.from = std::move(from);
  header.date = date;
  return header;
}

void apply_fetch_facts(MessageHeader& header, const FetchFacts& facts) {
  header.is_seen = facts.is_seen;
  header.is_flagged = facts.is_flagged;
  header.is_answered = facts.is_answered;
  header.size = facts.size;
  header.attachment_names = facts.attachment_names;
  header.attachments = facts.attachments;
  header.has_attachments = facts.has_attachment_names || !facts.attachment_names.empty();
}

std::optional<std::string> normalize_message_id(std::string_view text) {
  std::string_view id = core::trim(text);
  if (id.starts_with('<')) id.remove_prefix(1);
  if (id.ends_with('>')) id.remove_suffix(1);
  std::size_t at = id.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == id.size()) return std::nullopt;
  std::string out;
  out.reserve(id.size() + 2);
  out.push_back('<');
  out.append(id);
  out.push_back('>');
  return out;
}

std::vector<std::string> message_id_texts(std::string_view value) {
  std::vector<std::string> texts;
  if (value.find('<') == std::string_view::npos) {
    for (auto word : core::split_whitespace_vec(value)) texts.emplace_back(word);
    return texts;
  }
  std::size_t pos = 0;
  while ((pos = value.find('<', pos)) != std::string_view::npos) {
    std::size_t close = value.find('>', pos + 1);
    std::size_t end = close == std::string_view::npos ? value.size() : close;
    texts.emplace_back(core::trim(value.substr(pos + 1, end - pos - 1)));
    pos = end;
  }
  return texts;
}

std::vector<std::string> message_id_list(std::string_view value) {
  std::vector<std::string> ids;
  for (const auto& text : message_id_texts(value)) {
    if (auto id = normalize_message_id(text)) ids.push_back(std::move(*id));
  }
  return ids;
}

namespace {

// For each quote of a name, the index of the quote it pairs with (npos: none). A quote opens a word
// at the start, or after a blank or another quote when a word follows it; any other quote closes
// the last one still open.
std::vector<std::size_t> quote_partners(std::string_view text) {
  constexpr auto none = std::string_view::npos;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::vector<std::size_t> partner(text.size(), none);
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    const bool after_break = i == 0 || blank(text[i - 1]) || text[i - 1] == '"';
    const bool word_follows = i + 1 < text.size() && !blank(text[i + 1]);
    if (i == 0 || (after_break && word_follows)) {
      open.push_back(i);
      continue;
    }
    if (open.empty()) continue;  // a quote with nothing to close
    partner[open.back()] = i;
    partner[i] = open.back();
    open.pop_back();
  }
  return partner;
}

}  // namespace

std::optional<Contact> contact_from_address(std::optional<std::string_view> name,
                                            std::optional<std::string_view> address) {
  if (!address) return std::nullopt;
  std::string_view trimmed = core::trim(*address);
  if (trimmed.empty()) return std::nullopt;
  // Quotes left around a whole name (a quoted string written inside another) are taken off with
  // the blanks beside them. A name whose inner text still holds a quote loses only the quote pairs
  // that enclose all of it: in '"Ann" Lee' or '"Ann" "Lee"' the end quotes belong to words.
  std::string_view display = core::trim(name.value_or(std::string_view()));
  std::size_t first = display.find_first_not_of("\" ");
  std::string_view stripped = first == std::string_view::npos
                                  ? std::string_view()
                                  : display.substr(first, display.find_last_not_of("\" ") - first + 1);
  if (stripped.find('"') == std::string_view::npos) {
    display = stripped;
  } else {
    const std::vector<std::size_t> partner = quote_partners(display);
    std::size_t begin = 0;
    std::size_t end = display.size();
    while (end - begin >= 2 && display[begin] == '"' && partner[begin] == end - 1) {
      const std::string_view inner = core::trim(display.substr(begin + 1, end - begin - 2));
      begin = inner.empty() ? end : static_cast<std::size_t>(inner.data() - display.data());
      end = begin + inner.size();
    }
    display = display.substr(begin, end - begin);
  }
  return Contact{display.empty() ? std::string(trimmed) : std::string(display), core::to_lower(trimmed)};
}

std::optional<std::vector<Contact>> contacts_from_address_list(std::string_view raw_value) {
  detail::ensure_gmime();
  const MimeLimits limits;
  std::size_t entries_left = limits.max_block_address_entries;
  std::string value(raw_value.substr(0, address_value_bound(raw_value, limits, entries_left)));
  if (auto joined = join_base64_word_runs(value)) value = std::move(*joined);
  InternetAddressList* list = internet_address_list_parse(nullptr, value.c_str());
  if (list == nullptr) return std::nullopt;
  detail::GObjectPtr<InternetAddressList> owned(list);
  std::vector<Contact> contacts;
  collect_contacts(list, contacts, 0);
  return contacts;
}

MessageHeader parse_message_header(std::string_view raw_header, const FetchFacts& facts) {
  return parse_message_header(raw_header, facts, core::now());
}

MessageHeader parse_message_header(std::string_view raw_header, const FetchFacts& facts, core::Instant now,
                                   const MimeLimits& limits) {
  core::Instant fallback_date = facts.internal_date.value_or(now);
  BoundedInput bounded = bound_header_block(raw_header, limits);
  std::string edited;
  auto message = detail::parse_message(parser_view(raw_header, bounded, edited));
  if (!message) {
    MessageHeader header = MessageHeader::placeholder(facts.uid, std::string(no_subject), unknown_sender, fallback_date);
    apply_fetch_facts(header, facts);
    return header;
  }

  std::vector<RawField> fields = detail::top_level_fields(message.get());
  std::vector<RawHeaderField> raw_fields;
  HeaderMap map;
  for (const auto& field : fields) {
    if (!core::is_valid_utf8(field.raw_value)) continue;
    raw_fields.emplace_back(field.name, unfold(field.raw_value));
    map[core::ascii_lower(field.name)] = raw_fields.back().second;
  }

  MessageHeader header;
  const RawField* subject = last_field(fields, "subject");
  header.subject =
      subject ? bounded_text(decoded_single_line(subject->value()), max_subject_chars) : std::string(no_subject);
  header.date = date_of(last_field(fields, "date")).value_or(fallback_date);
  std::string precedence;
  if (auto it = map.find("precedence"); it != map.end()) precedence = core::to_lower(core::trim(it->second));

  AuthenticationReading auth = read_authentication(raw_fields);
  header.authentication = std::move(auth.authentication);
  header.checked_by = std::move(auth.checked_by);

  // A message with more than one From shows the first; no authentication result vouches for
  // it (a receiver's DMARC check went by one of them, and nobody can tell which the reader
  // takes for the sender).
  std::size_t from_fields = 0;
  const RawField* first_from = nullptr;
  for (const auto& field : fields) {
    if (!core::iequals_ascii(field.name, "from")) continue;
    if (++from_fields == 1) first_from = &field;
  }
  std::vector<Contact> from;
  if (from_fields == 1) {
    from = contacts_of(message.get(), fields, "from", GMIME_ADDRESS_TYPE_FROM);
  } else if (first_from != nullptr) {
    from = contacts_from_address_list(first_from->raw_value).value_or(std::vector<Contact>{});
  }
  header.from = from.empty() ? unknown_sender : std::move(from.front());
  if (header.authentication) {
    header.authentication->dmarc = core::authentication_vouches_for_sender(
        {header.authentication->dmarc,
         auth.dmarc_domain ? std::optional<std::string_view>(*auth.dmarc_domain) : std::nullopt, header.from.address,
         from_fields == 1});
  }

  // Ids are read from the unfolded raw value: the parser's own id reader stops at ids it
  // finds odd, and ours keeps every id that has an "@".
  auto id_value = [&](std::string_view name) {
    const RawField* field = last_field(fields, name);
    return field ? without_controls(core::to_valid_utf8(unfold(field->raw_value))) : std::string();
  };
  if (auto texts = message_id_texts(id_value("message-id")); !texts.empty()) {
    header.message_id = normalize_message_id(texts.back());
  }
  if (auto ids = message_id_list(id_value("in-reply-to")); !ids.empty()) header.in_reply_to = ids.front();
  header.references = message_id_list(id_value("references"));

  header.to = contacts_of(message.get(), fields, "to", GMIME_ADDRESS_TYPE_TO);
  header.cc = contacts_of(message.get(), fields, "cc", GMIME_ADDRESS_TYPE_CC);
  header.is_bulk = map.contains("list-unsubscribe") || map.contains("list-id") || precedence == "bulk" ||
                   precedence == "list" || precedence == "junk";
  if (auto reply_to = contacts_of(message.get(), fields, "reply-to", GMIME_ADDRESS_TYPE_REPLY_TO); !reply_to.empty()) {
    header.reply_to = std::move(reply_to.front());
  }
  header.unsubscribe = unsubscribe_of(map);
  if (auto it = map.find("list-id"); it != map.end()) header.list_id = it->second;
  header.is_auto_reply = detect_auto_reply(map, precedence, subject ? std::string_view(header.subject) : std::string_view());
  header.uid = facts.uid;
  apply_fetch_facts(header, facts);
  return header;
}

}  // namespace qm::mime
