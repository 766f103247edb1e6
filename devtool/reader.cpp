/*
 * Renders a message body from standard input into the reading view's page and writes that page to
 * standard output, for HTML and for plain text.
 */
#include <iostream>

#include "devtool/registry.hpp"
#include "reader/plain.hpp"
#include "reader/sanitize.hpp"

namespace qm::dev {
namespace {

int cmd_reader_html(std::span<const std::string> args) {
  reader::RenderOptions options = reader::RenderOptions::defaults();
  const std::string pictures = option(args, "--pictures", "block");
  // Refuses other words before reading input, so a misspelt value is never quietly taken as block.
  if (pictures != "allow" && pictures != "block") return usage_error("--pictures takes allow or block");
  options.load_remote_pictures = pictures == "allow";
  const auto rendered = reader::render_html_message(read_stdin(), {}, options);
  // Written without an added newline, so the output is exactly the page.
  std::cout << rendered.page;
  return 0;
}

int cmd_reader_text(std::span<const std::string>) {
  std::cout << reader::render_plain_message(read_stdin(), reader::RenderOptions::defaults()).page;
  return 0;
}

const Register html{"reader html", "[--pictures allow|block] < body.html  prints the reading view's page", cmd_reader_html};
const Register text{"reader text", "< body.txt  prints the plain-text reading view's page", cmd_reader_text};

}  // namespace
}  // namespace qm::dev
