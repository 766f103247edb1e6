#pragma once
// "compose.attach": one file added to a draft being edited, as a regular attachment or as a
// picture inside the body (with a content id "<uuid>@quillmarch" for the body to refer to).

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "api/records/compose_args.hpp"

namespace qm::api {

HandlerResult<records::DraftAttachmentView> handle_compose_attach(std::shared_ptr<ApiCore> core,
                                                                  records::AttachArgs args);

namespace compose {

// Standard Base64 read strictly: the "+" and "/" alphabet, the "=" padding present and right,
// no white space, and the unused low bits of the last character zero. Nothing for anything
// else; the empty text is the empty file.
std::optional<std::vector<std::byte>> decode_base64_strict(std::string_view text);

}  // namespace compose

}  // namespace qm::api
