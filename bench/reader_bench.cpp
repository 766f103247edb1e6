// The reading view: throughput on newsletter-style HTML and on plain text, and the time and
// memory on crafted input (deep nesting, unclosed tags, huge style blocks, dense address text)
// at growing sizes, 256 KiB to 4 MiB, which must grow linearly: the time per byte and
// peak_MiB_per_input_MiB (the peak growth of resident memory of one call, per MiB of input)
// stay flat.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/peak_memory.hpp"
#include "reader/plain.hpp"
#include "reader/sanitize.hpp"

namespace {

using qm::reader::render_html_message;
using qm::reader::render_plain_message;
using qm::reader::RenderOptions;

// A newsletter of `items` stories: nested layout tables, inline styles, a style block with a
// media query, pictures, tracked links, a tracking pixel and a footer.
std::string newsletter(int items) {
  std::string h =
      "<!DOCTYPE html><html><head><title>Weekly</title><style>@media only screen and (max-width:600px)"
      "{.wrap{width:100%!important}} .btn{background:#0a66c2;color:#fff;border-radius:4px}"
      " .hero{background:url(https://cdn.example.com/hero.jpg)}</style></head>"
      "<body bgcolor=\"#f2f2f2\"><table width=\"100%\" bgcolor=\"#f2f2f2\"><tr><td align=\"center\">"
      "<table class=\"wrap\" width=\"600\" cellpadding=\"0\" cellspacing=\"0\" style=\"background:#ffffff\">";
  for (int i = 0; i < items; ++i) {
    const std::string n = std::to_string(i);
    h += "<tr><td style=\"padding:16px 24px;font-family:Arial,sans-serif;font-size:15px;color:#333\">"
         "<img src=\"https://cdn.example.com/story" + n + ".jpg\" width=\"552\" height=\"200\" alt=\"Story\" "
         "style=\"display:block;border:0\"><h2 style=\"margin:12px 0\">Story number " + n +
         " &amp; more</h2><p>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
         "incididunt ut labore et dolore magna aliqua. Visit www.example.org/page" + n +
         " or write to news@example.com.</p><table><tr><td class=\"btn\" style=\"padding:8px 16px\">"
         "<a href=\"https://news.example.com/s/" + n + "?utm_source=news&amp;utm_medium=email&amp;id=" + n +
         "\" style=\"color:#ffffff;text-decoration:none\">Read more</a></td></tr></table></td></tr>";
  }
  h += "<tr><td style=\"font-size:12px;color:#999\">You get this because you subscribed. "
       "<a href=\"https://news.example.com/unsubscribe?u=1\">Unsubscribe</a></td></tr></table>"
       "<img src=\"https://news.example.com/open.gif?u=1\" width=\"1\" height=\"1\"></td></tr></table></body></html>";
  return h;
}

std::string repeat_to(std::string_view unit, std::size_t bytes) {
  std::string s;
  s.reserve(bytes + unit.size());
  while (s.size() < bytes) s += unit;
  return s;
}

void run_html(benchmark::State& state, const std::string& html, const RenderOptions& options = {}) {
  for (auto _ : state) {
    auto r = render_html_message(html, {}, options);
    benchmark::DoNotOptimize(r.page.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(html.size()));
  state.counters["input_KiB"] = static_cast<double>(html.size()) / 1024.0;
  const double peak = qm::bench::peak_growth_mib([&] { benchmark::DoNotOptimize(render_html_message(html, {}, options)); });
  state.counters["peak_MiB"] = peak;
  state.counters["peak_MiB_per_input_MiB"] = peak / (static_cast<double>(html.size()) / (1 << 20));
}

void BM_NewsletterHtml(benchmark::State& state) { run_html(state, newsletter(static_cast<int>(state.range(0)))); }
BENCHMARK(BM_NewsletterHtml)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_NewsletterHtmlPicturesAllowed(benchmark::State& state) {
  RenderOptions o;
  o.load_remote_pictures = true;
  run_html(state, newsletter(static_cast<int>(state.range(0))), o);
}
BENCHMARK(BM_NewsletterHtmlPicturesAllowed)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_PlainText(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < state.range(0); ++i) {
    text += "Hello Ann,\nthanks for the notes on https://example.com/doc?id=" + std::to_string(i) +
            "&utm_source=x; see www.example.org too.\n\n";
  }
  text += "On Mon, Bob wrote:\n> quoted line\n> another one\n";
  for (auto _ : state) {
    auto r = render_plain_message(text, {});
    benchmark::DoNotOptimize(r.page.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_PlainText)->Arg(1000)->Unit(benchmark::kMillisecond);

// Crafted input; each at 256 KiB, 1 MiB and 4 MiB: the time and memory per byte must stay flat.
void BM_NestedDivs(benchmark::State& state) {
  run_html(state, repeat_to("<div>", static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_NestedDivs)->Arg(1 << 18)->Arg(1 << 19)->Arg(1 << 20)->Arg(1 << 22)->Unit(benchmark::kMillisecond);

void BM_UnclosedTags(benchmark::State& state) {
  run_html(state, repeat_to("<b><i><u><span><font>", static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_UnclosedTags)->Arg(1 << 18)->Arg(1 << 19)->Arg(1 << 20)->Arg(1 << 22)->Unit(benchmark::kMillisecond);

void BM_UnclosedStartTags(benchmark::State& state) {
  // "<a href" never closed: one tag that swallows the rest, then the same again.
  run_html(state, repeat_to("<a href=x <div class=y ", static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_UnclosedStartTags)->Arg(1 << 18)->Arg(1 << 19)->Arg(1 << 20)->Arg(1 << 22)->Unit(benchmark::kMillisecond);

void BM_FormattingReopened(benchmark::State& state) {
  run_html(state, repeat_to("<p><b><i><u><s>x", static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_FormattingReopened)->Arg(1 << 18)->Arg(1 << 19)->Arg(1 << 20)->Arg(1 << 22)->Unit(benchmark::kMillisecond);

void BM_ManyAttributes(benchmark::State& state) {
  run_html(state, "<p " + repeat_to("a=1 ", static_cast<std::size_t>(state.range(0))) + ">x</p>");
}
BENCHMARK(BM_ManyAttributes)->Arg(1 << 18)->Arg(1 << 19)->Arg(1 << 20)->Arg(1 << 22)->Unit(benchmark::kMillisecond);

std::string huge_style_block(std::size_t bytes) {
  return "<style>" +
         repeat_to(".c{background:url(https://x.example/a.png) no-repeat;color:#333}/* <table <div "
                   "class=\"gmail_quote\" */ p.p1{color:red;font:\\75 rl(x)} ",
                   bytes) +
         "</style><p>hi</p>";
}

void BM_HugeStyleBlock(benchmark::State& state) {
  run_html(state, huge_style_block(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_HugeStyleBlock)->Arg(1 << 18)->Arg(1 << 19)->Arg(1 << 20)->Arg(1 << 22)->Unit(benchmark::kMillisecond);

RenderOptions dark_page() {
  RenderOptions options;
  options.dark_page = true;
  return options;
}

// On a dark page the colour declarations are taken out first, a second walk over the same text.
void BM_HugeStyleBlockDarkPage(benchmark::State& state) {
  run_html(state, huge_style_block(static_cast<std::size_t>(state.range(0))), dark_page());
}
BENCHMARK(BM_HugeStyleBlockDarkPage)->Arg(1 << 18)->Arg(1 << 20)->Arg(1 << 22)->Unit(benchmark::kMillisecond);

// Unquoted urls holding quotes, comment openers and brackets, each followed by a colour: every
// url is read as one piece up to its ")".
void BM_UnquotedUrlsDarkPage(benchmark::State& state) {
  run_html(state,
           "<style>" +
               repeat_to("li{list-style:url(a\"b);color:#111;background:url(c/*d);x:url(e(f)}p{margin:0} ",
                         static_cast<std::size_t>(state.range(0))) +
               "</style><p>hi</p>",
           dark_page());
}
BENCHMARK(BM_UnquotedUrlsDarkPage)->Arg(1 << 18)->Arg(1 << 20)->Arg(1 << 22)->Unit(benchmark::kMillisecond);

// Thick decorations and see-through opacity: many rules, then one decoration shorthand as long as
// they are. Each declaration is read once, whatever it holds.
void BM_DecorationsAndOpacityDarkPage(benchmark::State& state) {
  const auto half = static_cast<std::size_t>(state.range(0)) / 2;
  run_html(state,
           "<style>" +
               repeat_to("p{opacity:.02;text-decoration:line-through 1.5em solid #fff;"
                         "TEXT-DECORATION-THICKNESS:2em}i{opacity:100% !important} ",
                         half) +
               "</style><p style=\"text-decoration:" + repeat_to("underline 40px /**/ ", half) + "\">hi</p>",
           dark_page());
}
BENCHMARK(BM_DecorationsAndOpacityDarkPage)->Arg(1 << 18)->Arg(1 << 20)->Arg(1 << 22)->Unit(benchmark::kMillisecond);

// Half the style opening brackets, half calls of var() inside them: each call asks whether a
// picture function is open, which must not cost the depth.
std::string var_calls_in_open_brackets(std::size_t bytes) {
  const std::size_t half = bytes / 2;
  return "<p style=\"x:" + std::string(half / 2, '(') + repeat_to("var(--a)", half) + "\">hi</p>";
}

void BM_VarCallsInOpenBrackets(benchmark::State& state) {
  run_html(state, var_calls_in_open_brackets(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_VarCallsInOpenBrackets)->Arg(1 << 18)->Arg(1 << 20)->Arg(1 << 22)->Unit(benchmark::kMillisecond);

void BM_VarCallsInOpenBracketsDarkPage(benchmark::State& state) {
  run_html(state, var_calls_in_open_brackets(static_cast<std::size_t>(state.range(0))), dark_page());
}
BENCHMARK(BM_VarCallsInOpenBracketsDarkPage)->Arg(1 << 18)->Arg(1 << 20)->Arg(1 << 22)->Unit(benchmark::kMillisecond);

void BM_StyleOfUnclosedTables(benchmark::State& state) {
  run_html(state, "<style>/*" + repeat_to("<table <p.a1{ ", static_cast<std::size_t>(state.range(0))) +
                      "*/</style><p>cocoa html writer</p>");
}
BENCHMARK(BM_StyleOfUnclosedTables)->Arg(1 << 18)->Arg(1 << 19)->Arg(1 << 20)->Arg(1 << 22)->Unit(benchmark::kMillisecond);

void BM_ManyFoldMarkers(benchmark::State& state) {
  // Quote blocks and sign-offs one after another: every one a fold candidate.
  run_html(state, "<p>hi</p>" + repeat_to("<div class=\"gmail_quote\"><blockquote type=cite>q</blockquote></div>"
                                          "<p>Sent from my phone</p><br>",
                                          static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_ManyFoldMarkers)->Arg(1 << 18)->Arg(1 << 19)->Arg(1 << 20)->Arg(1 << 22)->Unit(benchmark::kMillisecond);

void BM_DenseAddressText(benchmark::State& state) {
  run_html(state, "<p>" + repeat_to("a.b@c.d:e.f.g.h@i.j ", static_cast<std::size_t>(state.range(0))) + "</p>");
}
BENCHMARK(BM_DenseAddressText)->Arg(1 << 18)->Arg(1 << 19)->Arg(1 << 20)->Arg(1 << 22)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
