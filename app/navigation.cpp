/*
 * Decides by address text alone what may load in the window, where a new-window link goes and what
 * a second start shows. The checks do no loading or opening themselves; they return an answer for
 * the caller to act on. External links pass the reader's cleaner first and the opener's scheme
 * check after it.
 */
#include "app/navigation.hpp"

#include "app/config.hpp"
#include "reader/urls.hpp"

namespace qm::app {

namespace {

// Folds only `text`, and only A to Z, so a prefix holding a capital letter would never match.
bool starts_with_ascii_ci(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool is_interface_address(std::string_view uri) {
  // Exactly "quillmarch://app" followed by the end, "/", "?" or "#": "quillmarch://app.evil" or
  // "quillmarch://app@x" is another origin.
  const std::string origin(interface_origin);
  if (uri.substr(0, origin.size()) != origin) return false;
  return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
         uri[origin.size()] == '#';
}

bool navigation_allowed(std::string_view uri) {
  if (is_interface_address(uri)) return true;
  // Only the two empty documents; "about:blank#x" is still the blank page.
  for (const std::string_view empty : {"about:blank", "about:srcdoc"})
    if (uri == empty || (uri.starts_with(empty) && (uri[empty.size()] == '#' || uri[empty.size()] == '?')))
      return true;
  return false;
}

NewWindowRoute route_new_window(std::string_view address, bool test_only) {
  // Tested ahead of the cleaner and of `test_only`, so a mailto link opens the composer in a test
  // copy too, with its text unchanged.
  if (starts_with_ascii_ci(address, "mailto:")) return {NewWindowRoute::Kind::compose_mailto, std::string(address)};
  auto cleaned = reader::clean_external_link(address);
  // The scheme check runs on the cleaned text, since that is what would be handed on.
  if (!cleaned || !opener_accepts(*cleaned)) return {NewWindowRoute::Kind::drop, {}};
  if (test_only) return {NewWindowRoute::Kind::test_only_refused, {}};
  return {NewWindowRoute::Kind::open_external, std::move(*cleaned)};
}

// A mailto link outweighs the hidden flag: "--hidden" alone shows nothing, while "--hidden
// mailto:a@b" shows the window.
SecondStart second_start_action(Args args) {
  SecondStart out;
  out.mailto = find_mailto_argument(args);
  // A second start at sign-in finds the program already running: nothing to show.
  out.show_window = out.mailto || !has_hidden_arg(args);
  return out;
}

bool opener_accepts(std::string_view address) {
  for (const std::string_view scheme : {"http://", "https://", "mailto:", "tel:"})
    if (starts_with_ascii_ci(address, scheme)) return true;
  return false;
}

}  // namespace qm::app
