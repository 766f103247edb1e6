#pragma once
// "compose.attach": one file added to a draft being edited, as a regular attachment or as a
// picture inside the body (with a content id "<uuid>@quillmarch" for the body to refer to).

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "records/compose_args.hpp"

namespace qm::api {

HandlerResult<records::DraftAttachmentView> handle_compose_attach(std::shared_ptr<ApiCore> core,
                                                                  records::AttachArgs args);

namespace compose {

// Standard Base64 read strictly: the "+" and "/" alphabet, the "=" padding present and right,
// no white space, and the unused low bits of the last character zero. Nothing for anything
// else; the empty text is the empty file.
std::optional<std::vector<std::byte>> decode_base64_strict(std::string_view text);

// How many bytes a text that decode_base64_strict accepts decodes to; nothing for a text it
// refuses. Reads the text without decoding it.
std::optional<std::size_t> base64_decoded_size_strict(std::string_view text);

// Decodes a text that base64_decoded_size_strict accepted, in order, any number of bytes at a
// time; the text must outlive the reader.
class Base64Reader {
 public:
  explicit Base64Reader(std::string_view checked_text);
  // The next `out.size()` bytes; past the end, what is left of `out` stays as it is.
  void read(std::span<std::byte> out);

 private:
  std::string_view text_;
  std::size_t at_ = 0;  // the next group of four characters
  std::array<std::byte, 3> held_bytes_{};  // a group decoded but not all handed out
  std::size_t held_count_ = 0;
  std::size_t held_ = 0;
};

// The bare "type/subtype" of a given content type: parameters and blanks dropped, lower-cased
// (ASCII). Nothing when what is left isn't two MIME tokens around one "/".
std::optional<std::string> bare_mime_type(std::string_view given);

// Whether a bare type is a picture every mail reader shows inside a message: PNG, JPEG, GIF or
// WebP (the composer's list).
bool shows_inline(std::string_view bare_type);

}  // namespace compose

}  // namespace qm::api
