#pragma once
// The GMime layer of the mime module: one-time initialisation, GObject ownership, and the
// few parser calls the module makes. Only mime/*.cpp include this header.

#include <gmime/gmime.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::mime::detail {

// Initialises GMime once per process (thread-safe); every entry point calls it first.
void ensure_gmime();

struct GObjectUnref {
  void operator()(void* object) const noexcept {
    if (object != nullptr) g_object_unref(object);
  }
};
// Owns one GObject reference.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Parses `bytes` as one message (the caller has bounded them). Null when the parser finds
// no message at all (empty input, input that does not start with a header).
GObjectPtr<GMimeMessage> parse_message(std::string_view bytes);

// One top-level header field as the parser reports it, in input order.
// The header stays owned by the message the list was taken from.
struct RawField {
  std::string name;
  std::string raw_value;  // bytes after the colon, folding kept
  GMimeHeader* header = nullptr;
  // Unfolded with encoded words decoded; decoded on request, as few fields need it.
  std::string value() const;
};
// The fields of the message's own header. GMime moves the Content-* fields onto the root
// part; both lists are merged back into input order by their offsets.
std::vector<RawField> top_level_fields(GMimeMessage* message);

// The last field named `name` (ASCII case ignored) in `object`'s own header list.
GMimeHeader* last_header(GMimeObject* object, const char* name);

// The transfer-decoded content of a leaf part.
std::string decoded_content(GMimePart* part);
// The serialised bytes of a nested message.
std::string serialized(GMimeObject* object);

}  // namespace qm::mime::detail
