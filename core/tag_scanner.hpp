#pragma once
// A tokenizer that finds the tags of an HTML text with their byte offsets, following the
// HTML tokenizer's rules for where tags, comments, doctypes and quoted attribute values begin
// and end. It builds no tree and decodes nothing: names are ASCII lower-cased copies, attribute
// values are offsets into the text as written. Used where markup must be looked at as text
// without mistaking text, comments or attribute values for tags (the nesting limit before
// parsing, the fold markers, the link targets of anchors). One pass, linear in the input.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm::core {

struct ScannedAttribute {
  std::size_t name_start = 0;
  std::size_t name_end = 0;
  std::size_t value_start = 0;  // inside the quotes when quoted
  std::size_t value_end = 0;
  std::size_t end = 0;          // after the closing quote (or the value, or the name)
  bool has_value = false;
  char quote = 0;               // '"' or '\'' for a quoted value, else 0
};

struct ScannedTag {
  bool end_tag = false;
  bool self_closing = false;
  std::size_t start = 0;     // the "<"
  std::size_t name_end = 0;  // just after the tag name
  std::size_t end = 0;       // just after the ">"
  std::string name;          // ASCII lower case
  std::vector<ScannedAttribute> attributes;

  std::string_view attribute_name(std::string_view text, std::size_t i) const {
    return text.substr(attributes[i].name_start, attributes[i].name_end - attributes[i].name_start);
  }
  std::string_view attribute_value(std::string_view text, std::size_t i) const {
    return text.substr(attributes[i].value_start, attributes[i].value_end - attributes[i].value_start);
  }
  // Sets `index` to the first attribute whose name equals `name` (lower-case ASCII) without
  // regard to ASCII case; false when there is none.
  bool find_attribute(std::string_view text, std::string_view name, std::size_t& index) const;
};

class TagScanner {
 public:
  explicit TagScanner(std::string_view text) : text_(text) {}

  // Moves to the next complete tag and fills `tag`; false when no further tag exists. Text,
  // comments, doctypes, processing instructions and (when allowed) CDATA sections are stepped
  // over. A tag cut off by the end of the text is no tag, as in HTML.
  bool next(ScannedTag& tag);

  // After a start tag: what follows is text up to the next end tag called `name` (the raw text
  // of style and script, the RCDATA of title and textarea).
  void skip_raw_text(std::string_view name);
  // After a plaintext start tag: the rest of the text is text.
  void skip_to_end() { pos_ = text_.size(); }
  // Inside SVG or MathML, "<![CDATA[" opens a section of text up to "]]>".
  void set_cdata_allowed(bool allowed) { cdata_allowed_ = allowed; }

  std::size_t position() const { return pos_; }
  std::string_view text() const { return text_; }

 private:
  bool read_tag(std::size_t lt, bool end_tag, ScannedTag& tag);
  void skip_markup_declaration(std::size_t lt);

  std::string_view text_;
  std::size_t pos_ = 0;
  bool cdata_allowed_ = false;
};

// Elements whose content the HTML tokenizer reads as text up to their own end tag.
bool is_raw_text_element(std::string_view lower_name);

}  // namespace qm::core
