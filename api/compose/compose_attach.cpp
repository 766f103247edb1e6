#include "api/compose/compose_attach.hpp"

#include <array>
#include <utility>

#include "api/command_helpers.hpp"
#include "api/compose/compose_common.hpp"
#include "core/ids.hpp"
#include "core/markdown.hpp"
#include "core/unicode.hpp"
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

std::optional<std::vector<std::byte>> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_chars = text.size() - pad;
  std::vector<std::byte> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    const std::int8_t v = base64_values[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;  // also a "=" before the end
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::byte>((acc >> bits) & 0xFF));
    }
  }
  // What is left over carries no data and must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace compose

HandlerResult<records::DraftAttachmentView> handle_compose_attach(std::shared_ptr<ApiCore> core,
                                                                  records::AttachArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto st = (*opened)->store;
  co_return co_await compose::in_store([&]() -> std::expected<records::DraftAttachmentView, ApiError> {
    auto bytes = compose::decode_base64_strict(args.dataBase64);
    if (!bytes) return std::unexpected(ApiError::plain("This file couldn't be read."));
    // The text is no longer needed; a large file is not held twice while the draft is written.
    std::string().swap(args.dataBase64);
    // Only the new file's bytes are written; those of the files already attached stay where
    // they are stored and are not read.
    auto stored = store::draft_without_bytes(*st, args.draftId);
    if (!stored) return std::unexpected(store_error_to_api_error(stored.error()));
    if (!*stored) return std::unexpected(ApiError::plain("This draft isn't here any more."));
    constexpr std::string_view on_its_way = "This message is already on its way, so the file wasn't added.";
    core::Draft& draft = **stored;
    if (draft.state != core::DraftState::editing) return std::unexpected(ApiError::plain(std::string(on_its_way)));

    core::DraftAttachment a;
    a.id = core::new_uuid_string();
    a.filename = core::trim_whitespace(args.filename).empty() ? "Attachment" : args.filename;
    a.mimeType = core::trim_whitespace(args.mimeType).empty() ? "application/octet-stream" : args.mimeType;
    if (args.isInline) a.contentId = core::to_lower(core::new_uuid_string()) + "@quillmarch";
    a.size = bytes->size();
    a.data = std::move(*bytes);
    const records::DraftAttachmentView view = compose::attachment_view(a);
    draft.attachments.push_back(std::move(a));
    auto wrote = store::save_draft_if_state(*st, std::move(draft), core::DraftState::editing);
    if (!wrote) return std::unexpected(store_error_to_api_error(wrote.error()));
    if (!*wrote) return std::unexpected(ApiError::plain(std::string(on_its_way)));
    return view;
  });
}

}  // namespace qm::api
