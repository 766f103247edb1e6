// Fetching a message's body structure, chosen parts and the whole raw message, and from them
// a whole message (texts, calendar part, attachments) or one attachment's bytes.
#include <algorithm>
#include <map>

#include "core/unicode.hpp"
#include "imap/client.hpp"
#include "mime/message.hpp"

namespace qm::imap {
namespace {

// Both texts reach the caller through failed(). The attachment text also covers a message that
// still exists but has no part, or no content, under the wanted section.
constexpr std::string_view kMessageGone = "The message is no longer on the server.";
constexpr std::string_view kAttachmentGone = "The attachment is no longer on the server.";

// Wraps a plain text as a SessionFailure, so that "gone" leaves a coroutine by the same
// std::unexpected path as a failure of the connection or a refusal.
SessionFailure failed(std::string_view message) {
  return SessionFailure::of({ImapError::Failed{std::string(message), std::nullopt}});
}

// "1.2" as numbers; nothing when a piece is empty, not decimal or above 32 bits.
std::optional<std::vector<std::uint32_t>> section_path(std::string_view text) {
  std::vector<std::uint32_t> out;
  for (;;) {
    const auto dot = text.find('.');
    const auto piece = text.substr(0, dot);
    // Ten digits are enough for any 32-bit number, and they keep the 64-bit sum below from
    // overflowing. An empty piece covers "", "1." and "1..2".
    if (piece.empty() || piece.size() > 10) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Ten digits can still be too large: 4294967296 passes the length check and is turned away
    // here.
    if (n > 0xffffffffu) return std::nullopt;
    out.push_back(static_cast<std::uint32_t>(n));
    if (dot == std::string_view::npos) return out;
    // For "1.2" the first round stores 1 and leaves "2"; the second finds no dot and returns {1,
    // 2}. "1.MIME" fails at its second piece, so only purely numeric sections have a path.
    text.remove_prefix(dot + 1);
  }
}

// The section of a "BODY[...]" item (with an optional "<origin>"); nothing for other items.
std::optional<std::string_view> body_section(std::string_view name) {
  if (!name.starts_with("BODY[")) return std::nullopt;
  const auto close = name.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const auto rest = name.substr(close + 1);
  // Only an origin may follow the bracket. In "BODY[1.2]<0>" the bracket closes at index 8, the
  // rest is "<0>" and the result is the 3 characters from index 5, "1.2". "BODY[]" gives an empty
  // view, which differs from nothing: it names the whole message. The view points into `name` and
  // lives no longer than that.
  if (!rest.empty() && !(rest.starts_with('<') && rest.ends_with('>'))) return std::nullopt;
  return name.substr(5, close - 5);
}

// The origin of a "BODY[...]<origin>" item; nothing without one or for other items.
std::optional<std::uint64_t> body_origin(std::string_view name) {
  if (!body_section(name)) return std::nullopt;
  const auto open = name.rfind('<');
  // At least one digit must stand between the angle brackets, hence the 3. For "BODY[1]<512>"
  // `open` is 7 and the size 12, so the digits are the 3 characters from index 8.
  if (open == std::string_view::npos || name.size() < open + 3 || name.back() != '>') return std::nullopt;
  const auto digits = name.substr(open + 1, name.size() - open - 2);
  // The largest number of 19 digits still fits into 64 bits; one of 20 might not.
  if (digits.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Accepts both names under which a whole message can come back. A section with text in it, such as
// "BODY[1]", is only a part and doesn't count.
bool is_whole_message_item(const FetchItem& item) {
  if (item.name == "RFC822") return true;
  const auto section = body_section(item.name);
  return section && section->empty();
}

// `items` goes into the command as it is, so the caller supplies the parentheses.
std::string uid_command(std::uint32_t uid, std::string_view items) {
  return "UID FETCH " + std::to_string(uid) + " " + std::string(items);
}

}  // namespace

// Tells three outcomes apart for its callers: Parts to choose from, Unusable when the whole
// message has to be fetched instead, and Gone. It doesn't select a folder, so the right one must
// be selected before the call.
asio::awaitable<std::expected<BodyStructureAnswer, SessionFailure>> ImapClient::fetch_body_structure(
    ImapSession& session, std::uint32_t uid) {
  std::optional<BodyStructureAnswer> answer;
  FetchUse take = [&](const FetchAnswer& a) {
    if (answer) return;  // the first answer for the UID decides alone
    const auto* item = a.find("BODYSTRUCTURE");
    std::vector<mime::BodyPart> parts;
    if (item)
      if (const auto structure = decode_bodystructure(item->value)) walk_bodystructure(*structure, "", 0, parts);
    // A missing item, a structure that can't be decoded and one without parts all end here. The
    // server did answer for the message, so this is Unusable and not Gone.
    if (parts.empty()) answer = BodyStructureAnswer{BodyStructureAnswer::Unusable{}};
    else answer = BodyStructureAnswer{BodyStructureAnswer::Parts{std::move(parts)}};
  };
  std::string command = uid_command(uid, "(UID BODYSTRUCTURE)");
  auto r = co_await run_fetch_command(session, "UID FETCH", std::move(command), std::move(take), uid);
  if (!r) {
    // A structure the reader cannot take, or a connection made in this very operation that
    // breaks on it: not a failure, the whole message is fetched instead.
    const auto kind = r.error().kind;
    // On a connection that wasn't made in this operation, the loss goes up as a failure. After
    // Unusable the callers go on with fetch_raw_message, which begins by selecting the folder
    // again where needed.
    if (kind == SessionFailure::Kind::Unreadable || (kind == SessionFailure::Kind::ConnectionLost && new_connection_))
      co_return BodyStructureAnswer{BodyStructureAnswer::Unusable{}};
    co_return std::unexpected(std::move(r.error()));
  }
  // The command succeeded but no answer came for the UID.
  if (!answer) co_return BodyStructureAnswer{BodyStructureAnswer::Gone{}};
  co_return std::move(*answer);
}

// Asks for all sections and pieces in one command. The result is keyed by the section as the
// caller wrote it; a section the server leaves out is simply absent, which is no failure here, so
// callers must check for it. Pieces are asked for only when there is a `pieces_out` to take them.
// The folder must be selected already.
asio::awaitable<std::expected<mime::PartContents, SessionFailure>> ImapClient::fetch_sections(
    ImapSession& session, std::uint32_t uid, std::vector<std::string> sections, const std::vector<PartPiece>& pieces,
    PartPieces* pieces_out) {
  mime::PartContents out;
  const bool with_pieces = pieces_out != nullptr && !pieces.empty();
  if (sections.empty() && !with_pieces) co_return out;
  std::string items = "(UID";
  // PEEK keeps the server from setting \Seen on a message merely because it was fetched.
  for (const auto& s : sections) items += " BODY.PEEK[" + s + "]";
  // A piece of section "2" from 0 with length 100 is asked for as "BODY.PEEK[2]<0.100>", but the
  // answer calls it "BODY[2]<0>". That is why answers are matched by section and origin, without
  // the length.
  if (with_pieces)
    for (const auto& p : pieces)
      items += " BODY.PEEK[" + p.section + "]<" + std::to_string(p.origin) + "." + std::to_string(p.length) + ">";
  items += ")";
  // Sections are compared as numbers and not as text. One that isn't purely numeric has no path
  // here and is never matched.
  std::vector<std::optional<std::vector<std::uint32_t>>> paths;
  for (const auto& s : sections) paths.push_back(section_path(s));
  std::vector<std::optional<std::vector<std::uint32_t>>> piece_paths;
  for (const auto& p : pieces) piece_paths.push_back(section_path(p.section));

  FetchUse take = [&](const FetchAnswer& a) {
    if (with_pieces)
      for (const auto& item : a.items) {
        const auto section = body_section(item.name);
        const auto origin = body_origin(item.name);
        // An item without an origin is no piece, and a value that isn't text (NIL, for example)
        // has no bytes to keep.
        if (!section || section->empty() || !origin || !item.value.is_text()) continue;
        const auto path = section_path(*section);
        for (std::size_t i = 0; i < pieces.size(); ++i)
          if (piece_paths[i] && path == piece_paths[i] && *origin == pieces[i].origin)
            (*pieces_out)[{pieces[i].section, pieces[i].origin}] = std::string(item.value.text);
      }
    for (std::size_t i = 0; i < sections.size(); ++i) {
      if (!paths[i]) continue;
      for (const auto& item : a.items) {
        const auto section = body_section(item.name);
        if (!section || section->empty() || !item.value.is_text()) continue;
        // paths[i] holds a value at this point, so an answered section without a numeric path
        // can't compare equal to it.
        if (section_path(*section) != paths[i]) continue;
        out[sections[i]] = std::string(item.value.text);
        break;
      }
    }
  };
  std::string command = uid_command(uid, items);
  auto r = co_await run_fetch_command(session, "UID FETCH", std::move(command), std::move(take), uid);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return out;
}

// An answer the server volunteers for the same message (a flag change) can come first; the
// message is gone only when no answer carries it.
asio::awaitable<std::expected<std::string, SessionFailure>> ImapClient::fetch_raw_message(ImapSession& session,
                                                                                        std::string folder,
                                                                                        std::uint32_t uid) {
  // Selects the folder itself, unlike fetch_sections, because it also runs after a structure fetch
  // that may have lost the connection.
  if (auto sel = co_await select_if_needed(session, std::move(folder)); !sel)
    co_return std::unexpected(std::move(sel.error()));
  std::optional<std::string> raw;
  FetchUse take = [&](const FetchAnswer& a) {
    // The first whole body wins. Answers without one leave `raw` empty, so the search goes on with
    // the next.
    if (raw) return;
    for (const auto& item : a.items)
      if (is_whole_message_item(item) && item.value.is_text()) {
        raw = std::string(item.value.text);
        break;
      }
  };
  std::string command = uid_command(uid, "(UID BODY.PEEK[])");
  auto r = co_await run_fetch_command(session, "UID FETCH", std::move(command), std::move(take), uid);
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (!raw) co_return std::unexpected(failed(kMessageGone));
  co_return std::move(*raw);
}

// Reads the structure first, lets plan_body_parts choose what to download, and fetches those parts
// together with the ends of the base64 attachments left behind. Only an Unusable structure leads
// past this branch to the raw message, which is then parsed here.
asio::awaitable<std::expected<mime::FetchedMessage, SessionFailure>> ImapClient::fetch_message_body(
    ImapSession& session, std::uint32_t uid, std::string folder) {
  if (auto sel = co_await select_if_needed(session, folder); !sel) co_return std::unexpected(std::move(sel.error()));
  auto structure = co_await fetch_body_structure(session, uid);
  if (!structure) co_return std::unexpected(std::move(structure.error()));
  if (std::holds_alternative<BodyStructureAnswer::Gone>(structure->value))
    co_return std::unexpected(failed(kMessageGone));
  if (auto* found = std::get_if<BodyStructureAnswer::Parts>(&structure->value)) {
    // fetch_sections relies on the selected folder, so it is made sure of again after the
    // structure command.
    if (auto sel = co_await select_if_needed(session, folder); !sel) co_return std::unexpected(std::move(sel.error()));
    const auto& parts = found->parts;
    // The plan refers to parts by index, so `parts` must keep its order while the plan is in use.
    const auto plan = mime::plan_body_parts(parts);
    std::vector<std::string> sections;
    auto add = [&](std::uint64_t index) {
      const auto& s = parts[index].section;
      // A part can be both a chosen text and an entry of the plan; it is asked for once.
      if (std::find(sections.begin(), sections.end(), s) == sections.end()) sections.push_back(s);
    };
    for (const auto& chosen : {plan.calendar, plan.plain, plan.html})
      if (chosen) add(*chosen);
    for (const auto& entry : plan.entries)
      if (entry.fetch_content) add(entry.index);
    // An attachment left on the server shows the size of its file. The size of its base64 text
    // alone can't say it to the byte (the padding and the length of the lines aren't in the
    // body structure); the part's first and last bytes can, asked for with the texts.
    std::vector<PartPiece> pieces;
    for (const auto& entry : plan.entries) {
      const auto& part = parts[entry.index];
      // Left out are parts that are downloaded anyway, empty ones, which have no bytes to ask for,
      // and those not in base64, since the calculation from the ends is for base64 only.
      if (entry.fetch_content || part.size == 0 || !part.transfer_encoding ||
          !core::iequals_ascii(core::trim(*part.transfer_encoding), "base64"))
        continue;
      // A short part is covered by one piece. With a head of 100 and a tail of 20 bytes, say, a
      // part of 500 would give the pieces 0+100 and 480+20. The subtraction can't wrap as long as
      // the tail constant is no larger than the head constant.
      if (part.size <= mime::base64_head_bytes) {
        pieces.push_back({part.section, 0, part.size});
      } else {
        pieces.push_back({part.section, 0, mime::base64_head_bytes});
        pieces.push_back({part.section, part.size - mime::base64_tail_bytes, mime::base64_tail_bytes});
      }
    }
    PartPieces ends;
    auto contents = co_await fetch_sections(session, uid, sections, pieces, &ends);
    // A server that won't give the pieces refuses the whole fetch: the texts are asked for again
    // alone, and the sizes are foreseen from the encoded ones.
    if (!contents && !pieces.empty() && contents.error().kind == SessionFailure::Kind::Refused) {
      // Pieces kept from the refused attempt must not reach the size calculation. With `ends`
      // empty, the parts are assembled as the structure gave them.
      ends.clear();
      // `sections` was only copied into the first call, so it is still complete. When it is empty,
      // this returns an empty map without sending a command.
      contents = co_await fetch_sections(session, uid, std::move(sections));
    }
    if (!contents) co_return std::unexpected(std::move(contents.error()));
    if (ends.empty()) co_return mime::assemble_fetched_message(parts, *contents);
    // The parts of the structure are const here, so the sizes go into a copy.
    std::vector<mime::BodyPart> counted = parts;
    for (auto& part : counted) {
      const auto head = ends.find({part.section, 0});
      if (head == ends.end()) continue;
      std::string_view tail;
      if (part.size > mime::base64_head_bytes) {
        // The key must be worked out exactly as when the piece was asked for. If either end is
        // missing, the part keeps its decoded_octets untouched. For a short part the tail stays
        // empty, as the head already holds everything.
        const auto found = ends.find({part.section, part.size - mime::base64_tail_bytes});
        if (found == ends.end()) continue;
        tail = found->second;
      }
      part.decoded_octets = mime::base64_size_from_ends(part.size, head->second, tail);
    }
    co_return mime::assemble_fetched_message(counted, *contents);
  }
  auto raw = co_await fetch_raw_message(session, std::move(folder), uid);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  co_return mime::parse_raw_message(*raw);
}

asio::awaitable<std::expected<mime::FetchedMessage, ImapError>> ImapClient::fetch_message(std::uint32_t uid,
                                                                                         std::string folder) {
  // The lambda keeps its own copies and hands the folder on by value, so it can be called again
  // for another attempt and no coroutine refers to an argument that is gone.
  Body<mime::FetchedMessage> body = [this, uid, folder](ImapSession& s) { return fetch_message_body(s, uid, folder); };
  auto result = co_await run_operation<mime::FetchedMessage>(RetryRule::read, false, std::move(body));
  co_return result;
}

// Takes the same two ways as fetch_message_body, but for one section: the structure and then that
// part alone, or the raw message when the structure is Unusable.
asio::awaitable<std::expected<std::string, SessionFailure>> ImapClient::fetch_attachment_part(ImapSession& session,
                                                                                            std::string folder,
                                                                                            std::string section,
                                                                                            std::uint32_t uid) {
  if (auto sel = co_await select_if_needed(session, folder); !sel) co_return std::unexpected(std::move(sel.error()));
  auto structure = co_await fetch_body_structure(session, uid);
  if (!structure) co_return std::unexpected(std::move(structure.error()));
  if (std::holds_alternative<BodyStructureAnswer::Gone>(structure->value))
    co_return std::unexpected(failed(kAttachmentGone));
  if (auto* found = std::get_if<BodyStructureAnswer::Parts>(&structure->value)) {
    // The section is compared as text here, so it must be spelled as walk_bodystructure writes it.
    const auto part = std::find_if(found->parts.begin(), found->parts.end(),
                                   [&](const mime::BodyPart& p) { return p.section == section; });
    if (part == found->parts.end()) co_return std::unexpected(failed(kAttachmentGone));
    // The fetched section is still in its transfer encoding, and only the structure says which one
    // that is.
    const auto encoding = part->transfer_encoding;
    if (auto sel = co_await select_if_needed(session, folder); !sel) co_return std::unexpected(std::move(sel.error()));
    std::vector<std::string> wanted{section};
    auto contents = co_await fetch_sections(session, uid, std::move(wanted));
    if (!contents) co_return std::unexpected(std::move(contents.error()));
    const auto it = contents->find(section);
    if (it == contents->end()) co_return std::unexpected(failed(kAttachmentGone));
    co_return mime::decode_transfer_encoding(it->second, encoding);
  }
  auto raw = co_await fetch_raw_message(session, std::move(folder), uid);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  auto walked = mime::walk_raw_message(*raw);
  if (!walked.parsed) co_return std::unexpected(failed(kAttachmentGone));
  // The section must be among the walked parts and also have contents; either one alone isn't
  // enough. Unlike the branch above, the contents are returned without a decoding step here.
  const bool listed = std::any_of(walked.parts.begin(), walked.parts.end(),
                                  [&](const mime::BodyPart& p) { return p.section == section; });
  const auto it = walked.contents.find(section);
  if (!listed || it == walked.contents.end()) co_return std::unexpected(failed(kAttachmentGone));
  co_return std::move(it->second);
}

asio::awaitable<std::expected<std::string, ImapError>> ImapClient::fetch_attachment(std::uint32_t uid,
                                                                                    std::string folder,
                                                                                    std::string section) {
  // As in fetch_message, the body owns copies of its arguments, so each attempt starts from the
  // same folder and section.
  Body<std::string> body = [this, uid, folder, section](ImapSession& s) {
    return fetch_attachment_part(s, folder, section, uid);
  };
  auto result = co_await run_operation<std::string>(RetryRule::read, false, std::move(body));
  co_return result;
}

}  // namespace qm::imap
