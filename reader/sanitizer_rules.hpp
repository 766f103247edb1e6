#pragma once
// The HTML sanitiser of the reading view: allow-lists of elements, attributes and URL
// schemes applied to a parsed Document. An element that is not allowed loses its tags but
// keeps its content, unless it is one of the elements removed together with their content.
// Only HTML elements can be allowed: SVG and MathML go whole.

#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "reader/dom.hpp"

namespace qm::reader {

struct SanitizerRules {
  std::vector<std::string_view> allowed_elements;
  std::vector<std::string_view> removed_with_content;
  std::vector<std::string_view> common_attributes;
  std::vector<std::pair<std::string_view, std::vector<std::string_view>>> element_attributes;
  std::vector<std::string_view> url_schemes;
  bool pass_relative_urls = true;
  std::optional<std::string_view> link_rel;  // set on every "a" when present
  bool strip_comments = true;

  // Builds the lookup sets; call once after filling the lists.
  void index();
  bool allows_element(std::string_view name) const { return allowed_.contains(name); }
  bool removes_with_content(std::string_view name) const { return removed_.contains(name); }
  bool allows_attribute(std::string_view element, std::string_view attribute) const;
  // Whether a URL attribute's value may stay: its scheme (as a browser reads it, ignoring
  // surrounding controls and spaces and any tab or line break) is allowed, or it has none.
  bool allows_url(std::string_view value) const;

 private:
  std::unordered_set<std::string_view> allowed_;
  std::unordered_set<std::string_view> removed_;
  std::unordered_set<std::string_view> common_;
  std::unordered_map<std::string_view, std::unordered_set<std::string_view>> per_element_;
  std::unordered_set<std::string_view> schemes_;
};

// The main configuration: generous with presentation, nothing active.
const SanitizerRules& sanitizer_rules();
// The strict configuration: text structure only, no pictures, links or styles.
const SanitizerRules& fallback_sanitizer_rules();

// Removes from the tree under the root everything `rules` do not allow.
void clean_document(Document& doc, const SanitizerRules& rules);

// Attributes whose value is a URL and is checked against the allowed schemes.
bool is_url_attribute(std::string_view name);

}  // namespace qm::reader
