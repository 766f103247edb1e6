#pragma once
// Reading one parameter of a raw Content-Type or Content-Disposition value ourselves.
//
// The parser hands its parameter values over as C strings, so a value whose RFC 2231 form
// percent-encodes a NUL ("filename*=UTF-8''invoice.pdf%00.exe") ends at that NUL: the name
// would read "invoice.pdf" while the server's body structure, which keeps the bytes, gives
// "invoice.pdf.exe". This reader follows the parser's grammar (its lenient reading of
// unquoted values, its order of continuation pieces, where it stops at a parameter it cannot
// read) so that it gives the parser's answer for every value, except that the decoded bytes
// are kept whole.

#include <optional>
#include <string>
#include <string_view>

namespace qm::mime {

struct RawParameter {
  // UTF-8 where the parser decodes it (any character the sender encoded, NUL included); the
  // bytes as they came where it has no decoder for them (no charset, or UTF-8 or ASCII text
  // that is not valid UTF-8, or a charset it does not know), as the parser leaves them.
  std::string value;
  bool extended = false;  // written as "name*=", "name*0=" or "name*0*=" (RFC 2231)
};

// The field a value comes from; its parameters start in different places.
enum class ParameterField { content_type, disposition };

// The parameter `name` (any ASCII case) of `raw_value`, a field value as written ("attachment;
// filename=..."). Its parameters start where the parser starts them: after the first ";" of a
// disposition, after the first ";" that follows a content type's subtype (a ";" in a comment
// after the type starts nothing). The first parameter of that name wins, as in the parser; the
// pieces of a continued parameter ("name*0*", "name*1") are joined in number order under the
// charset of the piece seen first. Nothing when the value has no such parameter. Linear in the
// input; never fails.
std::optional<RawParameter> read_parameter(std::string_view raw_value, ParameterField field, std::string_view name);

}  // namespace qm::mime
