/*
 * Answers a print request by loading a conversation, downloading message bodies that are not
 * stored yet, and rendering each chosen message with the reader. Each rendered page is cut down to
 * the inside of its body, and its style elements are confined to their own block, so that several
 * messages can share one page. The style sheet is derived from the reader's own sheet and does not
 * depend on the request. One content policy covers the whole page, while the permission to load
 * pictures is decided message by message.
 */
#include "api/message/print.hpp"

#include "api/command_helpers.hpp"
#include "api/view_pictures.hpp"
#include "core/unicode.hpp"
#include "reader/css.hpp"
#include "reader/plain.hpp"
#include "reader/rewrite.hpp"
#include "reader/sanitize.hpp"
#include "reader/urls.hpp"
#include "runtime/blocking.hpp"
#include "store/mail/thread_view.hpp"
#include "sync/jobs.hpp"

namespace qm::api {

namespace {

ApiError plain(std::string text) { return ApiError::plain(std::move(text)); }

// The search resumes behind the inserted text, so a replacement that contains `what` is not
// replaced again. `what` must not be empty: an empty text is found at every position and the loop
// would never end.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// In CSS a backslash before a slash still means a slash, so a string such as "</b>" keeps its
// value as "<\/b>", while an HTML parser no longer sees an end tag in it.
std::string escape_closing_tags(std::string text) {
  replace_all(text, "</", "<\\/");
  return text;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The first position at or after `from` where `what` (lower case) starts, ASCII case ignored.
std::size_t find_ci(std::string_view text, std::string_view what, std::size_t from) {
  if (what.size() > text.size()) return std::string_view::npos;
  // Only the text is folded to lower case, which is why `what` must be lower case already. A
  // `from` past the end finds nothing.
  for (std::size_t i = from; i + what.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < what.size() && lower(text[i + k]) == what[k]) ++k;
    if (k == what.size()) return i;
  }
  return std::string_view::npos;
}

// The inside of the rendered page's body and whether its class names designed mail.
struct BodyCut {
  std::string content;
  bool designed = false;
};

// Relies on the exact markers of the rendered page. For `<body class="a
// designed"><p>x</p></body></html>` it gives designed and `<p>x</p>`; when a marker is missing the
// content stays empty and no error is raised.
BodyCut cut_body(const std::string& page) {
  BodyCut out;
  constexpr std::string_view open = "<body class=\"";
  const auto at = page.find(open);
  if (at == std::string::npos) return out;
  const auto class_start = at + open.size();
  const auto class_end = page.find('"', class_start);
  if (class_end == std::string::npos) return out;
  const std::string_view classes(page.data() + class_start, class_end - class_start);
  // Whole words are compared, so a class like "undesigned" does not count. A trailing blank leaves
  // `from` equal to the size, where substr still gives an empty word.
  for (std::size_t from = 0; from <= classes.size();) {
    const auto blank = classes.find(' ', from);
    const auto word = classes.substr(from, blank == std::string_view::npos ? std::string_view::npos : blank - from);
    if (word == "designed") out.designed = true;
    if (blank == std::string_view::npos) break;
    from = blank + 1;
  }
  const auto tag_end = page.find('>', class_end);
  // Searched from the end, so the same text inside a message can't cut the content short.
  const auto last = page.rfind("</body></html>");
  // Without the last check the length below would wrap around when the end marker comes before the
  // end of the opening tag. An empty body passes, with `last` equal to `tag_end + 1`.
  if (tag_end == std::string::npos || last == std::string::npos || last < tag_end + 1) return out;
  out.content = page.substr(tag_end + 1, last - tag_end - 1);
  return out;
}

std::string build_print_style_sheet() {
  std::string sheet =
      ":root {\n"
      "  color-scheme: light;\n"
      "  --text-reading: #1C1C1E;\n"
      "  --text-body: #3A3A3C;\n"
      "  --text-primary: #111214;\n"
      "  --text-secondary: #55575C;\n"
      "  --text-tertiary: #86888D;\n"
      "  --accent: #0B5FC2;\n"
      "  --border-hairline: #D9DADD;\n"
      "  --border-control: #C3C5C9;\n"
      "  --font-reading: \"Segoe UI\", system-ui, -apple-system, \"Noto Sans\", sans-serif;\n"
      "  --font-compose: \"Segoe UI\", system-ui, -apple-system, \"Noto Sans\", sans-serif;\n"
      "  --font-interface: \"Segoe UI\", system-ui, -apple-system, \"Noto Sans\", sans-serif;\n"
      "  --size-reading: 14px;\n"
      "  --line-height-reading: 1.5;\n"
      "  --designed-card-bg: #FFFFFF;\n"
      "  --designed-card-text: #111214;\n"
      "  --card-padding-x: 0px;\n"
      "  --card-padding-y: 8px;\n"
      "}\n";
  std::string reading(reader::message_style_sheet);
  // Several messages share one body element here, so rules tied to a class on body can't apply to
  // one message alone. "body.plain p" becomes ".quillmarch-print-message.plain p", which acts on a
  // single message block.
  replace_all(reading, "body.quillmarch-dark", ".quillmarch-print-never");
  replace_all(reading, "body.plain", ".quillmarch-print-message.plain");
  sheet += reading;
  if (!sheet.ends_with('\n')) sheet += '\n';
  // These rules come last so that they win over reading rules of equal weight. The "+" selector
  // matches a message that directly follows another, so three messages give two page breaks and no
  // blank first page.
  sheet +=
      "@page { margin: 0.5in; }\n"
      "html, body { background: #FFFFFF !important; }\n"
      "body { -webkit-print-color-adjust: exact; print-color-adjust: exact; }\n"
      ".quillmarch-print-message + .quillmarch-print-message { break-before: page; }\n"
      ".quillmarch-print { font: 11px/1.5 var(--font-interface); color: var(--text-secondary); margin: 0 0 16px; "
      "padding: 0 0 12px; border-bottom: 1px solid var(--border-hairline); }\n"
      ".quillmarch-print-subject { font-size: 17px; font-weight: 600; color: var(--text-primary); margin: 0 0 8px; }\n"
      ".quillmarch-print b { font-weight: 600; color: var(--text-primary); }\n"
      ".quillmarch-fold-button { display: none !important; }\n";
  return escape_closing_tags(std::move(sheet));
}

}  // namespace

const std::string& print_style_sheet() {
  // Built on the first call; the language makes that initialization safe between threads, and
  // later calls return the same string.
  static const std::string sheet = build_print_style_sheet();
  return sheet;
}

std::string scope_style_elements(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  // `pos` is the start of the text not copied yet, `search` the place to look next; they part when
  // a tag such as "<styles>" is passed over. In "x<style>a{}</style>y" the element runs from 1 to
  // 19, its CSS from 8 to 11.
  std::size_t pos = 0;
  for (std::size_t search = 0;;) {
    const auto at = find_ci(content, "<style", search);
    if (at == std::string_view::npos) break;
    const std::size_t after = at + 6;
    const char next = after < content.size() ? content[after] : '\0';
    // The name must end here, or this is another element. At the end of the input `next` is '\0',
    // which does not count as an end.
    if (!(next == '\t' || next == '\n' || next == '\r' || next == ' ' || next == '/' || next == '>')) {
      search = after;
      continue;
    }
    const auto open_end = content.find('>', after);
    if (open_end == std::string_view::npos) break;
    const auto close = find_ci(content, "</style", open_end + 1);
    if (close == std::string_view::npos) break;
    const auto close_end = content.find('>', close + 7);
    // An end tag without its '>' takes the rest of the content with it.
    const std::size_t element_end = close_end == std::string_view::npos ? content.size() : close_end + 1;
    out.append(content.substr(pos, at - pos));
    const std::string_view css = content.substr(open_end + 1, close - open_end - 1);
    // Checked as written: a "</*" turned into "<\/*" no longer opens a comment. A font face or
    // another page-wide at-rule would reach the printed header from inside the scope: it goes.
    const std::string written = escape_closing_tags(std::string(css));
    // One extra "}" would close the @scope block, and the rules after it would reach the whole
    // page.
    if (reader::css_is_balanced(written)) {
      out += "<style>@scope {\n";
      out += reader::without_page_wide_at_rules(written);
      out += "\n}</style>";
    }
    pos = search = element_end;
  }
  // Also copies the rest unchanged when the loop stopped at an element without an end.
  out.append(content.substr(pos));
  return out;
}

// The arguments are taken by value because the coroutine may resume after the caller's own objects
// are gone.
HandlerResult<records::PrintView> handle_thread_print(std::shared_ptr<ApiCore> core, records::PrintArgs args) {
  auto opened_or = require_opened(*core);
  if (!opened_or) co_return std::unexpected(std::move(opened_or.error()));
  const OpenedCore& opened = **opened_or;
  // Keeps two outcomes apart: the store failing, and the store answering that there is no such
  // conversation.
  auto read_thread = [&]() -> std::expected<store::ThreadMessages, ApiError> {
    auto thread = store::thread_messages(*opened.store, args.threadId);
    if (!thread) return std::unexpected(store_error_to_api_error(thread.error()));
    if (!*thread) return std::unexpected(plain("This conversation isn't here any more."));
    return std::move(**thread);
  };
  auto thread = co_await runtime::in_store(read_thread);
  if (!thread) co_return std::unexpected(std::move(thread.error()));
  auto chosen = [&](const store::ThreadMessage& e) { return !args.messageId || e.message.id == *args.messageId; };

  std::vector<std::string> missing;
  for (const auto& e : thread->messages)
    if (chosen(e) && !e.message.isBodyLoaded && e.message.uid > 0) missing.push_back(e.message.id);
  if (!missing.empty()) {
    // A failed download is no failure: such a message prints with what is stored.
    co_await sync::fetch_body(*opened.engine, std::move(missing));
    // The first copy was read before the download and lacks the new bodies. The conversation may
    // have vanished meanwhile, so the result is checked again.
    thread = co_await runtime::in_store(read_thread);
    if (!thread) co_return std::unexpected(std::move(thread.error()));
  }

  auto junk = co_await runtime::in_store([&] { return thread_is_junk_or_suspect(*core, *thread); });
  if (!junk) co_return std::unexpected(std::move(junk.error()));

  records::PrintView view;
  view.subject = thread->subject;
  bool any_loads = false;
  // One permission for the printed page's pictures; without it the picture scheme would refuse
  // every picture the conversation may load.
  std::optional<std::string> token_prefix;
  for (const auto& e : thread->messages) {
    if (!chosen(e)) continue;
    auto may_load = co_await runtime::in_store([&] { return remote_pictures_allowed(*core, e, *junk); });
    if (!may_load) co_return std::unexpected(std::move(may_load.error()));
    reader::InlineImageMap inline_images;
    for (const auto& a : e.attachments) {
      if (!a.isInline || !a.contentID || !a.data) continue;
      const std::string_view bytes(reinterpret_cast<const char*>(a.data->data()), a.data->size());
      reader::add_inline_image(inline_images, *a.contentID, a.mimeType, bytes);
    }
    reader::RenderOptions options = reader::RenderOptions::defaults();
    options.picture_proxy_prefix = opened.picture_proxy_prefix;
    if (*may_load) {
      // Registered at the first message that may load pictures and shared by the later ones; if
      // none may, no token is made.
      if (!token_prefix) token_prefix = register_picture_token(*core, opened.picture_proxy_prefix);
      options.picture_proxy_prefix = *token_prefix;
    }
    options.load_remote_pictures = *may_load;
    any_loads = any_loads || *may_load;
    const store::Message& m = e.message;
    reader::RenderedMessage page;
    // HTML of blanks alone counts as missing, so the text body is used, then the snippet.
    if (m.bodyHTML && !core::trim(*m.bodyHTML).empty())
      page = reader::render_html_message(*m.bodyHTML, inline_images, options);
    else
      page = reader::render_plain_message(m.bodyText ? *m.bodyText : m.snippet, options);
    BodyCut cut = cut_body(page.page);
    view.messages.push_back({m.id, cut.designed, scope_style_elements(cut.content)});
  }
  // Reached when the requested message is not in this conversation, or when the conversation holds
  // no messages.
  if (view.messages.empty()) co_return std::unexpected(plain("This message isn't here any more."));
  reader::RenderOptions csp_options = reader::RenderOptions::defaults();
  csp_options.picture_proxy_prefix = opened.picture_proxy_prefix;
  // If one of two messages may load pictures, the policy admits them for the page, but the other
  // was still rendered with loading off.
  csp_options.load_remote_pictures = any_loads;
  view.csp = reader::message_csp(csp_options);
  view.stylesheet = print_style_sheet();
  co_return view;
}

}  // namespace qm::api
