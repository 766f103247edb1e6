#include "api/compose/compose_attach.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "api/command_helpers.hpp"
#include "api/compose/compose_common.hpp"
#include "core/ids.hpp"
#include "core/markdown.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "smtp/header_text.hpp"
#include "store/accounts/draft_store.hpp"

namespace qm::api {

namespace compose {

namespace {

constexpr std::array<std::int8_t, 256> base64_values = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

}  // namespace

std::optional<std::size_t> base64_decoded_size_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_chars = text.size() - pad;
  std::uint32_t last = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    const std::int8_t v = base64_values[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;  // also a "=" before the end
    last = static_cast<std::uint32_t>(v);
  }
  // The bits of the last character past the data carry nothing and must be zero.
  const std::uint32_t unused = pad == 2 ? 0x0F : pad == 1 ? 0x03 : 0;
  if ((last & unused) != 0) return std::nullopt;
  return text.size() / 4 * 3 - pad;
}

Base64Reader::Base64Reader(std::string_view checked_text) : text_(checked_text) {}

void Base64Reader::read(std::span<std::byte> out) {
  std::size_t n = 0;
  while (n < out.size() && held_ < held_count_) out[n++] = held_bytes_[held_++];
  const auto value = [&](std::size_t i) { return static_cast<std::uint32_t>(base64_values[static_cast<unsigned char>(text_[i])]); };
  // Whole groups of four characters straight into `out`.
  while (out.size() - n >= 3 && at_ + 4 <= text_.size() && text_[at_ + 3] != '=') {
    const std::uint32_t v = value(at_) << 18 | value(at_ + 1) << 12 | value(at_ + 2) << 6 | value(at_ + 3);
    out[n++] = static_cast<std::byte>(v >> 16);
    out[n++] = static_cast<std::byte>(v >> 8);
    out[n++] = static_cast<std::byte>(v);
    at_ += 4;
  }
  // A group split between two reads, or the padded last one, through the held bytes.
  while (n < out.size() && at_ + 4 <= text_.size()) {
    std::uint32_t v = 0;
    std::size_t bytes = 3;
    for (std::size_t k = 0; k < 4; ++k) {
      if (text_[at_ + k] == '=') {
        bytes = std::min(bytes, k - 1);
        v <<= 6;
      } else {
        v = v << 6 | value(at_ + k);
      }
    }
    at_ += 4;
    held_bytes_ = {static_cast<std::byte>(v >> 16), static_cast<std::byte>(v >> 8), static_cast<std::byte>(v)};
    held_count_ = bytes;
    held_ = 0;
    while (n < out.size() && held_ < held_count_) out[n++] = held_bytes_[held_++];
  }
}

std::optional<std::string> bare_mime_type(std::string_view given) {
  const auto type = core::trim_whitespace(given.substr(0, given.find(';')));
  // A token: printable ASCII but for the blank and the separators of RFC 2045.
  auto token = [](std::string_view t) {
    return !t.empty() && std::ranges::all_of(t, [](char c) {
      return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
    });
  };
  // Each half at most 127 characters (RFC 6838's limit on registered names): the type is written
  // unfolded in the file's Content-Type line, which must stay within 998.
  const auto slash = type.find('/');
  if (slash == std::string_view::npos || slash > 127 || type.size() - slash - 1 > 127 || !token(type.substr(0, slash)) ||
      !token(type.substr(slash + 1)))
    return std::nullopt;
  return core::ascii_lower(type);
}

bool shows_inline(std::string_view bare_type) {
  return bare_type == "image/png" || bare_type == "image/jpeg" || bare_type == "image/jpg" || bare_type == "image/gif" ||
         bare_type == "image/webp";
}

std::optional<std::vector<std::byte>> decode_base64_strict(std::string_view text) {
  const auto size = base64_decoded_size_strict(text);
  if (!size) return std::nullopt;
  std::vector<std::byte> out(*size);
  Base64Reader(text).read(out);
  return out;
}

}  // namespace compose

HandlerResult<records::DraftAttachmentView> handle_compose_attach(std::shared_ptr<ApiCore> core,
                                                                  records::AttachArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto st = (*opened)->store;
  co_return co_await compose::in_store([&]() -> std::expected<records::DraftAttachmentView, ApiError> {
    // The text is checked whole first and decoded only while its bytes are written, a piece
    // at a time: a large file is never held decoded beside its text.
    const auto size = compose::base64_decoded_size_strict(args.dataBase64);
    if (!size) return std::unexpected(ApiError::plain("This file couldn't be read."));
    // The type is written into the message's header: only its bare "type/subtype" is kept, so
    // no parameter given with it ("image/png; name=evil.exe") reaches the recipient beside our
    // own, and a type that isn't one is a file of unknown type. A picture inside the body is
    // one that every reader shows there.
    const auto type = compose::bare_mime_type(args.mimeType);
    if (args.isInline && !(type && compose::shows_inline(*type)))
      return std::unexpected(ApiError::plain("Only PNG, JPEG, GIF and WebP pictures can go inside a message."));
    // The draft is read here only for the answers below; the file is added to it as it is when
    // written, so that an edit saved meanwhile (by the window or another client) stays.
    auto stored = store::draft_without_bytes(*st, args.draftId);
    if (!stored) return std::unexpected(store_error_to_api_error(stored.error()));
    if (!*stored) return std::unexpected(ApiError::plain("This draft isn't here any more."));
    constexpr std::string_view on_its_way = "This message is already on its way, so the file wasn't added.";
    if ((*stored)->state != core::DraftState::editing) return std::unexpected(ApiError::plain(std::string(on_its_way)));

    core::DraftAttachment a;
    a.id = core::new_uuid_string();
    // The name is header text of the message written: it is stored as it will be written,
    // without control characters or direction overrides (a CR LF would show as a line break in
    // the recipient's list of files, an override turns the name around).
    const std::string name = smtp::header_text_clean(args.filename);
    a.filename = core::trim_whitespace(name).empty() ? "Attachment" : name;
    a.mimeType = type.value_or("application/octet-stream");
    if (args.isInline) a.contentId = core::to_lower(core::new_uuid_string()) + "@quillmarch";
    a.size = *size;
    const records::DraftAttachmentView view = compose::attachment_view(a);
    // Only the new file's bytes are written; those of the files already attached stay where
    // they are stored and are not read.
    compose::Base64Reader reader(args.dataBase64);
    auto wrote = store::add_draft_attachment_if_state(*st, args.draftId, core::DraftState::editing, std::move(a),
                                                      [&](std::span<std::byte> piece) { reader.read(piece); });
    if (!wrote) return std::unexpected(store_error_to_api_error(wrote.error()));
    if (!*wrote) return std::unexpected(ApiError::plain(std::string(on_its_way)));
    return view;
  });
}

}  // namespace qm::api
