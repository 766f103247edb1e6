// Body derivation and HTML-to-text throughput on ordinary mail, and the cost of crafted
// bodies that made backtracking patterns quadratic. The corpus is generated in-process from
// a fixed seed, so the figures compare from run to run without any files.
#include <benchmark/benchmark.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/https_anchor.hpp"
#include "core/regex.hpp"
#include "core/signin.hpp"
#include "core/text.hpp"

namespace {

using namespace qm::core;

// At least one of text and HTML is present in the generated corpus, and the digests have both.
// `bytes` counts only the parts that exist, for the throughput figures.
struct Mail {
  std::string subject;
  std::optional<std::string> text;
  std::optional<std::string> html;
  std::size_t bytes() const { return subject.size() + (text ? text->size() : 0) + (html ? html->size() : 0); }
};

// Generates all mail from one random engine, so every draw shifts the ones after it: adding,
// removing or reordering a call changes the rest of the corpus. `uniform_int_distribution` isn't
// specified down to its exact results, so figures are best compared between builds with the same
// standard library.
class Writer {
 public:
  explicit Writer(unsigned seed) : rng_(seed) {}

  // Gives 0 to n - 1. `n` must be at least 1, because 0 - 1 would wrap round to the largest value.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  // For example, chance(4) holds for the draws 0 to 3 out of 0 to 99.
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  template <std::size_t N>
  const char* pick(const char* const (&items)[N]) {
    return items[below(N)];
  }

  // Makes 6 to 19 words, since below(14) gives 0 to 13. Stray commas and numbers up to 4999 come
  // in between, so ordinary prose also holds digits for the code search to look at.
  std::string sentence() {
    static const char* const words[] = {
        "the",     "meeting", "project", "budget",  "we",      "should",   "review",  "next",    "week",
        "please",  "send",    "update",  "report",  "team",    "thanks",   "for",     "your",    "help",
        "with",    "this",    "schedule", "call",   "about",   "proposal", "draft",   "numbers", "quarter",
        "customer", "feedback", "launch", "plan",   "design",  "notes",    "agenda",  "Friday",  "Monday",
        "café",    "résumé",  "naïve",   "office",  "travel",  "invoice",  "order",   "delivery", "account",
        "could",   "would",   "maybe",   "also",    "really",  "think",    "share",   "attached", "document"};
    std::string s;
    const std::size_t n = 6 + below(14);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) s.push_back(' ');
      std::string w = pick(words);
      // Changes one byte only, which works because every word in the list begins with an ASCII
      // letter. The cast to unsigned char is needed since `toupper` is undefined for negative
      // values.
      if (i == 0) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
      s += w;
      if (chance(4)) s += ",";
      if (chance(3)) s += " " + std::to_string(below(5000));
    }
    s += chance(85) ? "." : "?";
    return s;
  }

  std::string paragraph() {
    std::string p;
    const std::size_t n = 2 + below(5);
    for (std::size_t i = 0; i < n; ++i) p += (i ? " " : "") + sentence();
    return p;
  }

  // One to five paragraphs between greeting and signature. About 40 % of these mails also carry a
  // quoted earlier message, with an "On ... wrote:" line and "> " prefixes.
  std::string personal_text() {
    static const char* const names[] = {"Ann", "Priya", "José", "Wei", "Olivia", "Kwame", "Søren", "Yuki"};
    std::string t = std::string("Hi ") + pick(names) + ",\n\n";
    const std::size_t n = 1 + below(5);
    for (std::size_t i = 0; i < n; ++i) t += paragraph() + "\n\n";
    t += std::string("Best,\n") + pick(names) + "\n";
    if (chance(40)) {
      t += "\nOn Tue, 12 Mar 2024 at 09:14, Sam Carter <sam.carter@bench.example> wrote:\n";
      for (std::size_t i = 0; i < 6 + below(20); ++i) t += "> " + sentence() + "\n";
    }
    return t;
  }

  // Holds several runs of digits (order, parcel, house number, postcode) but no sign-in code, so
  // the derivation has candidates to weigh in mail that isn't about signing in.
  std::string notification_text() {
    std::string t = "Hello,\n\nYour order #" + std::to_string(10000 + below(90000)) + " has shipped.\n";
    t += "Track your parcel: https://track.example.com/p/" + std::to_string(below(1'000'000'000)) + "?ref=mail\n";
    t += "Ship to:\nSam Carter\n" + std::to_string(1 + below(9999)) + " Market Street\nSan Francisco, CA 94103\n\n";
    t += paragraph() + "\n\n";
    t += "ACME Shop Inc.\n500 Howard St\nYou're receiving this email because you placed an order.\nUnsubscribe | "
         "Privacy policy\n";
    return t;
  }

  std::string code_text() {
    // Starting at 100000 keeps the code at six digits, 100000 to 999999, with no leading zero to
    // be lost by `to_string`.
    return "Your verification code is " + std::to_string(100000 + below(900000)) +
           ".\n\nIt expires in 10 minutes. If you didn't request it, ignore this message.\n\nThe Example team\n";
  }

  // A table layout of 5 to 24 items with a style block, inline styles, entities and links, so that
  // much of the input is markup and not readable text.
  std::string newsletter_html() {
    std::string h =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Weekly news</title><style>"
        "body{margin:0;padding:0;font-family:Arial,sans-serif}table{border-collapse:collapse}"
        ".btn{background:#0a66c2;color:#fff;padding:12px 24px;border-radius:4px}"
        "@media (max-width:600px){.col{width:100%!important}}</style></head><body>"
        "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\"><tr><td align=\"center\">"
        "<img src=\"https://cdn.news.example/logo.png\" alt=\"News\" width=\"120\">";
    const std::size_t items = 5 + below(20);
    for (std::size_t i = 0; i < items; ++i) {
      h += "<tr><td class=\"col\" style=\"padding:16px\"><h2 style=\"font-size:20px\">" + sentence() +
           "</h2><p style=\"line-height:1.5\">" + paragraph() + "&nbsp;&mdash; " + sentence() +
           "</p><p><a class=\"btn\" href=\"https://news.example/a/" + std::to_string(below(100000)) +
           "?utm_source=mail&amp;utm_medium=email\">Read more&nbsp;&rsaquo;</a></p></td></tr>";
    }
    h += "<tr><td style=\"font-size:12px;color:#888\"><p>&copy; 2024 News Example Ltd, 1 Main Street, Springfield, "
         "IL 62704</p><p>You&rsquo;re receiving this because you subscribed. <a "
         "href=\"https://news.example/unsubscribe?u=123\">Unsubscribe</a> | <a href=\"https://news.example/privacy\">"
         "Privacy policy</a></p></td></tr></table></body></html>";
    return h;
  }

  // The address contains "&amp;amp;" as HTML requires, so its plain form differs from the bytes in
  // the attribute.
  std::string sign_in_html() {
    return "<html><body><p>Hi Sam,</p><p>Click below to sign in. This link expires in 24 hours.</p>"
           "<p><a href=\"https://app.example/auth?token=" +
           std::to_string(below(1'000'000'000)) + "&amp;r=%2F\">Sign in to App</a></p></body></html>";
  }

 private:
  std::mt19937 rng_;
};

// Built once, on first use, and never changed afterwards, so references and pointers into it stay
// valid until the program ends.
const std::vector<Mail>& ordinary_mail() {
  static const std::vector<Mail> corpus = [] {
    Writer w(20240601);
    std::vector<Mail> mails;
    for (int i = 0; i < 400; ++i) {
      // A single draw picks the kind, and the thresholds are cumulative: 40 % personal, 15 %
      // notifications, 5 % codes, 25 % newsletters, 5 % sign-in links, 10 % digests. A draw of 57
      // fails the tests for 40 and 55 and gives a code mail. Any change to the shares changes the
      // whole corpus.
      const std::size_t kind = w.below(100);
      if (kind < 40) {
        mails.push_back({"Re: " + w.sentence(), w.personal_text(), std::nullopt});
      } else if (kind < 55) {
        mails.push_back({"Your order has shipped", w.notification_text(), std::nullopt});
      } else if (kind < 60) {
        mails.push_back({"Your verification code", w.code_text(), std::nullopt});
      } else if (kind < 85) {
        mails.push_back({"This week: " + w.sentence(), std::nullopt, w.newsletter_html()});
      } else if (kind < 90) {
        mails.push_back({"Your sign-in link", std::nullopt, w.sign_in_html()});
      } else {
        const std::string html = w.newsletter_html();
        // The text part is derived from the same HTML, as in a mail that carries both forms. This
        // conversion runs while the corpus is built, not while it is timed.
        mails.push_back({"Weekly digest", html_to_text(html), html});
      }
    }
    return mails;
  }();
  return corpus;
}

// One iteration covers all 400 mails, so the reported time is for the whole corpus; the item rate
// gives mails per second. Sizes are added up before the loop to keep that work out of the timing.
void BM_DeriveBodyFields_OrdinaryMail(benchmark::State& state) {
  const auto& corpus = ordinary_mail();
  std::size_t bytes = 0;
  for (const auto& m : corpus) bytes += m.bytes();
  for (auto _ : state) {
    for (const auto& m : corpus) benchmark::DoNotOptimize(derive_body_fields(m.subject, 1'700'000'000'000, m.text, m.html));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size()));
}
BENCHMARK(BM_DeriveBodyFields_OrdinaryMail)->Unit(benchmark::kMillisecond);

void BM_HtmlToText_Newsletters(benchmark::State& state) {
  std::size_t bytes = 0;
  std::vector<const std::string*> bodies;
  for (const auto& m : ordinary_mail()) {
    if (m.html) {
      // Takes every mail with HTML, so sign-in pages and digests are included beside the
      // newsletters. Pointers avoid copying the bodies and rely on the corpus staying unchanged.
      bodies.push_back(&*m.html);
      bytes += m.html->size();
    }
  }
  for (auto _ : state) {
    for (const auto* html : bodies) benchmark::DoNotOptimize(html_to_text(*html));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_HtmlToText_Newsletters)->Unit(benchmark::kMillisecond);

// Each repeat is 46 bytes with a complete opening tag but no closing one. Only whole repeats are
// added, so the body can exceed the size: 256 KiB gives 5,699 anchors and 262,154 bytes.
std::string unclosed_anchors(std::size_t size) {
  std::string html;
  while (html.size() < size) html += "<a href=\"https://x.example/login?t=1\">sign in ";
  return html;
}

// The crafted body: unclosed https anchors under a subject that says "link". Timed per body
// at growing sizes; a linear fit with a small RMS shows the whole derivation stays linear.
void BM_DeriveBodyFields_UnclosedAnchors(benchmark::State& state) {
  const std::optional<std::string> html = unclosed_anchors(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(derive_body_fields("Your sign-in link", 0, std::nullopt, html));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html->size()));
  // Uses the real length, not the requested one, so the small overshoot doesn't disturb the fit.
  state.SetComplexityN(static_cast<std::int64_t>(html->size()));
}
// Doubles from 256 KiB to 4 MiB, five sizes in all. The multiplier has to be set before `Range`,
// which uses it at once to work out the sizes. Naming `oN` forces a linear fit, so growth faster
// than linear shows up as a larger RMS.
BENCHMARK(BM_DeriveBodyFields_UnclosedAnchors)
    ->RangeMultiplier(2)
    ->Range(256 << 10, 4 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// For comparison, the backtracking pattern the anchor scanner replaced, on far smaller
// bodies of the same kind: its fitted complexity is quadratic.
void BM_HttpsAnchorPattern_UnclosedAnchors(benchmark::State& state) {
  // Static, so compiling the pattern isn't timed. The "re" delimiter is needed because the pattern
  // itself contains a closing parenthesis followed by a quote, which would end a plain raw string.
  // With no closing tag to find, the lazy group runs to the end of the body from each anchor:
  // twice the size means twice the starts and twice the distance, about four times the work.
  static const Regex pattern(R"re((?i)<a\b[^>]*href\s*=\s*"(https://[^"]+)"[^>]*>([\s\S]*?)</a>)re");
  const std::string html = unclosed_anchors(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(pattern.find(html));
  state.SetComplexityN(static_cast<std::int64_t>(html.size()));
}
// Stops at 64 KiB because larger bodies would take far too long with quadratic growth.
// `Complexity` without an argument lets the library choose the curve that fits best.
BENCHMARK(BM_HttpsAnchorPattern_UnclosedAnchors)
    ->RangeMultiplier(2)
    ->Range(8 << 10, 64 << 10)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// A body whose every line holds a code-like number that the context tests reject: the most
// work per byte the code search does. 1 MiB.
void BM_DeriveBodyFields_RejectedCandidates(benchmark::State& state) {
  // The first line and the subject both speak of a code, so the search has reason to look at the
  // numbers below. Each line is 33 bytes with two seven-digit numbers, which comes to about 31,800
  // lines; counting up from two different bases keeps all the numbers distinct.
  std::optional<std::string> text = "Your verification code\n";
  for (int i = 0; text->size() < (1u << 20); ++i)
    *text += "Order ### " + std::to_string(1'000'000 + i) + " ref xx " + std::to_string(2'000'000 + i) + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(derive_body_fields("Your code", 0, text, std::nullopt));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text->size()));
}
BENCHMARK(BM_DeriveBodyFields_RejectedCandidates)->Unit(benchmark::kMillisecond);

// Unclosed picture placeholders with addresses between them, which made the whole
// placeholder pattern quadratic. 1 MiB, one line.
void BM_StripLinkPlaceholders_UnclosedPictures(benchmark::State& state) {
  // Every 26-byte repeat opens a bracket that is never closed, and there is no newline to end a
  // scan early. That leaves about 40,000 places where a placeholder could begin, each with the
  // rest of the text ahead of it.
  std::string text;
  while (text.size() < (1u << 20)) text += "verify [image: http://x.y/";
  for (auto _ : state) benchmark::DoNotOptimize(strip_link_placeholders(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StripLinkPlaceholders_UnclosedPictures)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies `main`, which runs the benchmarks that the `BENCHMARK` lines registered during static
// initialisation.
BENCHMARK_MAIN();
