#include "smtp/outgoing_message.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <span>
#include <variant>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "smtp/encoding.hpp"
#include "smtp/header_text.hpp"

namespace qm::smtp {

namespace {

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string_view bytes_as_text(const std::vector<std::byte>& data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// What a leaf's body is made of: text written quoted-printable, bytes written in Base64 lines,
// or text that goes out as it is.
struct QuotedPrintable {
  std::string_view text;
};
struct Base64Lines {
  std::span<const std::byte> bytes;
};
struct AsIs {
  std::string text;
};
using Body = std::variant<QuotedPrintable, Base64Lines, AsIs>;

// A part of the tree: a leaf (headers and a body) or, when `subtype` is set, a multipart. The
// bodies are written when the tree is, so that the large ones (Base64 of attachments) are
// encoded once, straight into the message buffer.
struct Part {
  std::vector<std::string> headers;
  Body body;
  std::string subtype;
  std::string boundary;
  std::vector<Part> children;
};
using Leaf = Part;

Part multipart(std::string subtype, std::string boundary) {
  Part p;
  p.subtype = std::move(subtype);
  p.boundary = std::move(boundary);
  return p;
}

// The writer's second output: the size of what it would write, without writing it. The message
// is measured first and then written into a buffer of exactly its size.
struct Measure {
  std::size_t size = 0;
  Measure& operator+=(char) {
    ++size;
    return *this;
  }
  Measure& operator+=(std::string_view s) {
    size += s.size();
    return *this;
  }
};

void write_body(std::string& out, const Body& body) {
  if (const auto* qp = std::get_if<QuotedPrintable>(&body)) append_quoted_printable(out, qp->text);
  else if (const auto* b = std::get_if<Base64Lines>(&body)) append_base64_lines(out, b->bytes);
  else out += std::get<AsIs>(body).text;
}

void write_body(Measure& out, const Body& body) {
  if (const auto* qp = std::get_if<QuotedPrintable>(&body)) out.size += quoted_printable_size(qp->text);
  else if (const auto* b = std::get_if<Base64Lines>(&body)) out.size += base64_lines_size(b->bytes.size());
  else out.size += std::get<AsIs>(body).text.size();
}

template <class Out>
void write_part(Out& out, const Part& part) {
  if (part.subtype.empty()) {
    for (const auto& h : part.headers) {
      out += h;
      out += "\r\n";
    }
    out += "\r\n";
    write_body(out, part.body);
    return;
  }
  const auto& m = part;
  out += "Content-Type: multipart/" + m.subtype + ";";
  if (m.subtype == "related") out += " type=\"multipart/alternative\";";
  out += "\r\n boundary=\"" + m.boundary + "\"\r\n\r\n";
  out += "This is a multi-part message in MIME format.";
  for (const auto& child : m.children) {
    out += "\r\n--" + m.boundary + "\r\n";
    write_part(out, child);
  }
  out += "\r\n--" + m.boundary + "--\r\n";
}

Leaf text_part(std::string_view subtype, const std::string& text) {
  return {{"Content-Type: text/" + std::string(subtype) + "; charset=UTF-8", "Content-Transfer-Encoding: quoted-printable"},
          QuotedPrintable{text}};
}

Leaf attachment_part(const core::DraftAttachment& a, bool inline_part) {
  const std::string type = type_clean(a.mimeType);
  Leaf leaf;
  leaf.headers.push_back("Content-Type: " + parameter_form(type, "name", a.filename));
  if (!inline_part) {
    if (auto calendar = calendar_invitation_text(a)) {
      leaf.headers.push_back("Content-Transfer-Encoding: 7bit");
      leaf.headers.push_back("Content-Disposition: " + parameter_form("inline", "filename", a.filename));
      leaf.body = AsIs{std::move(*calendar)};
      return leaf;
    }
  }
  leaf.headers.push_back("Content-Transfer-Encoding: base64");
  if (inline_part) leaf.headers.push_back("Content-ID: <" + id_clean(a.contentId.value_or("")) + ">");
  leaf.headers.push_back("Content-Disposition: " +
                         parameter_form(inline_part ? "inline" : "attachment", "filename", a.filename));
  leaf.body = Base64Lines{a.data};
  return leaf;
}

// Memory written for the first time costs a page fault per 4 KiB page, and on a large
// attachment those faults take longer than the encoding. Where the kernel gives transparent huge
// pages on request, the message buffer asks for them: a fault then maps 2 MiB at once. Only the
// whole 2 MiB pages inside the buffer are named, and the buffer is written to its end, so the
// memory taken is the same either way.
void ask_for_huge_pages(char* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + huge - 1) & ~(huge - 1);
  const std::uintptr_t end = (start + size) & ~(huge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace

WriterInputs system_writer_inputs() {
  return {core::now(), core::local_zone(), [] { return lower_ascii(core::new_uuid_string()); }};
}

OutgoingMessage compose_outgoing_message(const core::Draft& draft, const store::Identity& identity, bool server_copy) {
  return compose_outgoing_message(draft, identity, server_copy, system_writer_inputs());
}

std::optional<std::string> calendar_invitation_text(const core::DraftAttachment& a) {
  const std::string type = lower_ascii(a.mimeType);
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const auto semi = type.find(';', start);
    pieces.push_back(core::trim(std::string_view(type).substr(start, semi == std::string::npos ? semi : semi - start)));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  if (pieces.front() != "text/calendar") return std::nullopt;
  bool method = false;
  for (std::size_t i = 1; i < pieces.size() && !method; ++i) {
    if (!pieces[i].starts_with("method=")) continue;
    std::string_view v = pieces[i].substr(7);
    if (v.starts_with('"')) v.remove_prefix(1);
    if (v.ends_with('"')) v.remove_suffix(1);
    method = !v.empty();
  }
  if (!method) return std::nullopt;
  const std::string_view content = bytes_as_text(a.data);
  if (!core::is_valid_utf8(content)) return std::nullopt;
  std::string text;
  text.reserve(content.size() + content.size() / 32);
  std::size_t line = 0;
  for (std::size_t i = 0; i < content.size(); ++i) {
    const auto c = static_cast<unsigned char>(content[i]);
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n') ++i;
      text += "\r\n";
      line = 0;
      continue;
    }
    if (c >= 0x80 || c == 0x7f || (c < 0x20 && c != '\t')) return std::nullopt;
    if (++line >= 999) return std::nullopt;
    text += static_cast<char>(c);
  }
  return text;
}

OutgoingMessage compose_outgoing_message(const core::Draft& draft, const store::Identity& identity, bool server_copy,
                                         const WriterInputs& inputs) {
  OutgoingMessage result;

  const auto at = identity.address.rfind('@');
  std::string domain = at == std::string::npos ? std::string() : id_clean(identity.address.substr(at + 1));
  if (domain.empty()) domain = "localhost";
  if (inputs.message_id) {
    result.message_id = header_clean(*inputs.message_id);
  } else {
    std::string local = inputs.uuid();
    if (server_copy) local = id_clean(core::to_lower(draft.id)) + "." + local;
    result.message_id = "<" + local + "@" + domain + ">";
  }

  for (const auto* list : {&draft.to, &draft.cc, &draft.bcc})
    for (const auto& c : *list) result.recipients.push_back(c.address);

  const std::string html = core::draft_html(draft);
  const std::string plain = core::html_to_text_with_list_markers(html);

  auto boundary = [&](std::string_view subtype) {
    std::string hex;
    for (char c : inputs.uuid())
      if (c != '-') hex += c;
    return "Quillmarch-" + std::string(subtype) + "-" + hex;
  };

  Part body;
  if (!draft.isPlainText) {
    Part alternative = multipart("alternative", boundary("alternative"));
    alternative.children.emplace_back(text_part("plain", plain));
    alternative.children.emplace_back(text_part("html", html));
    body = std::move(alternative);
    std::vector<const core::DraftAttachment*> inline_parts, regular;
    for (const auto& a : draft.attachments) (a.contentId ? inline_parts : regular).push_back(&a);
    if (!inline_parts.empty()) {
      Part related = multipart("related", boundary("related"));
      related.children.push_back(std::move(body));
      for (const auto* a : inline_parts) related.children.emplace_back(attachment_part(*a, true));
      body = std::move(related);
    }
    if (!regular.empty()) {
      Part mixed = multipart("mixed", boundary("mixed"));
      mixed.children.push_back(std::move(body));
      for (const auto* a : regular) mixed.children.emplace_back(attachment_part(*a, false));
      body = std::move(mixed);
    }
  } else {
    std::optional<std::string> calendar;
    if (draft.attachments.size() == 1) calendar = calendar_invitation_text(draft.attachments.front());
    if (calendar) {
      Part alternative = multipart("alternative", boundary("alternative"));
      alternative.children.emplace_back(text_part("plain", plain));
      alternative.children.emplace_back(
          Leaf{{"Content-Type: " + type_clean(draft.attachments.front().mimeType), "Content-Transfer-Encoding: 7bit"},
               AsIs{std::move(*calendar)},
               {},
               {},
               {}});
      body = std::move(alternative);
    } else if (!draft.attachments.empty()) {
      Part mixed = multipart("mixed", boundary("mixed"));
      mixed.children.emplace_back(text_part("plain", plain));
      for (const auto& a : draft.attachments) mixed.children.emplace_back(attachment_part(a, false));
      body = std::move(mixed);
    } else {
      body = text_part("plain", plain);
    }
  }
  // The header block is written once; the tree is measured, and the message written into one
  // buffer of its exact size: it never grows (each growth would copy it and touch fresh memory),
  // and nothing is reserved unused.
  std::string head;
  auto header = [&head](std::string_view name, std::string_view value) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  };
  header("From", mailbox(identity.name, identity.address, 6));
  if (!draft.to.empty()) header("To", address_list(draft.to, 4));
  if (!draft.cc.empty()) header("Cc", address_list(draft.cc, 4));
  header("Subject", subject_value(draft.subject));
  header("Date", date_value(inputs.now, inputs.zone));
  header("Message-ID", result.message_id);
  header("MIME-Version", "1.0");
  if (draft.inReplyTo)
    if (const auto id = written_message_id(*draft.inReplyTo)) header("In-Reply-To", *id);
  if (const auto v = references_value(draft.references); !v.empty()) header("References", v);
  if (identity.replyTo)
    if (const auto v = header_clean(*identity.replyTo); !core::trim(v).empty())
      header("Reply-To", fold_at_blanks(v, 10, 0));
  if (server_copy) header("X-Quillmarch-Draft-ID", header_clean(draft.id));
  Measure measure;
  measure += head;
  write_part(measure, body);
  result.text.reserve(measure.size);
  ask_for_huge_pages(result.text.data(), measure.size);
  result.text += head;
  write_part(result.text, body);
  return result;
}

}  // namespace qm::smtp
