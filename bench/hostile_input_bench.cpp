// Hostile input a sender controls: the cost must grow no faster than the input, in time and
// in memory. Each shape at 256 KiB, 1 MiB and 4 MiB: the time per byte and
// peak_MiB_per_input_MiB (the peak growth of resident memory of one call, per MiB of input)
// stay flat. Address fields (bare names, groups, plain addresses) in a header block, a whole
// message with one, nested messages whose type hides behind a comment, many nested messages
// each with a field at the address bounds, and a body of lines that look like boundaries and
// fields; parts whose Content-Disposition or Content-Type holds parameters that open comments,
// and the parameter reader alone on one such field. (A header block past its bound, 1 MiB, is
// read up to the bound: at 1 MiB and 4 MiB the address field no longer fits the block and the
// shapes of one field measure the cut alone.)
// Received text from anyone, 1, 2 and 4 MiB: one line of meetings and flights through
// detection, dense numbers under a subject that names a code through the body derivation, and
// a model's answer of many distinct bullets through the insight clean-up.
// Also, at 1, 2 and 4 MiB: the plain-text reading view of text dense with addresses, a local
// search of many words, and the links of crafted HTML as the phishing verdict and the
// screening read them from the parsed tree (anchors reopened after every closing tag,
// anchors never closed, deep nesting before a link, hidden and invisible markup in links).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/big_core.hpp"
#include "bench/peak_memory.hpp"
#include "core/signin.hpp"
#include "core/time.hpp"
#include "intel/ai/generator.hpp"
#include "intel/detection/detect_items.hpp"
#include "mime/header.hpp"
#include "mime/message.hpp"
#include "mime/parameters.hpp"
#include "reader/plain.hpp"
#include "screening/screen.hpp"

namespace {

template <class F>
void count_peak(benchmark::State& state, std::size_t input, F&& call) {
  const double peak = qm::bench::peak_growth_mib(call);
  state.counters["peak_MiB"] = peak;
  state.counters["peak_MiB_per_input_MiB"] = peak / (static_cast<double>(input) / (1 << 20));
}

std::string repeated(std::string_view unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

// Times the whole parse of `raw`, with its bytes a second and its peak memory.
void time_parse(benchmark::State& state, const std::string& raw) {
  for (auto _ : state) {
    auto message = qm::mime::parse_raw_message(raw);
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
  count_peak(state, raw.size(), [&] { benchmark::DoNotOptimize(qm::mime::parse_raw_message(raw)); });
}

void address_field(benchmark::State& state, std::string_view unit) {
  const std::string block = "From: a@x.example\r\nTo: " + repeated(unit, static_cast<std::size_t>(state.range(0))) +
                            "\r\nSubject: s\r\n\r\n";
  const qm::core::Instant now{1'700'000'000, 0};
  for (auto _ : state) {
    auto header = qm::mime::parse_message_header(block, {}, now);
    benchmark::DoNotOptimize(header);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
  count_peak(state, block.size(), [&] { benchmark::DoNotOptimize(qm::mime::parse_message_header(block, {}, now)); });
}

void BM_AddressFieldBareNames(benchmark::State& state) { address_field(state, "a, "); }
void BM_AddressFieldGroups(benchmark::State& state) { address_field(state, "g:"); }
void BM_AddressFieldAddresses(benchmark::State& state) { address_field(state, "\"Name\" <a@x.example>, "); }

void BM_MessageWithAddressField(benchmark::State& state) {
  const std::string raw = "From: a@x.example\r\nTo: " + repeated("a, ", static_cast<std::size_t>(state.range(0))) +
                          "\r\nSubject: s\r\n\r\nbody\r\n";
  time_parse(state, raw);
}

// The crafted message of the nested-message bypass: a forwarded message whose type hides
// behind a 300-byte comment, with an address field of N bytes in its header (bare names, which
// cost the square of their count unbounded, and groups, which exhaust the stack). Also the
// same message with its body holding N bytes of lines that look like boundaries and fields.
std::string nested_message(std::string_view unit, std::size_t bytes) {
  return "From: a@x.example\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
         "Content-Type: text/plain\r\n\r\nhello\r\n--b\r\nContent-Type:(" +
         std::string(300, 'c') + ")message/rfc822\r\n\r\nTo: " + repeated(unit, bytes) +
         "\r\nSubject: inner\r\n\r\ninner\r\n--b--\r\n";
}

void nested(benchmark::State& state, std::string_view unit) {
  const std::string raw = nested_message(unit, static_cast<std::size_t>(state.range(0)));
  time_parse(state, raw);
}

void BM_NestedMessageBareNames(benchmark::State& state) { nested(state, "a, "); }

// Many nested messages, each with an address field of 1,000 bare names (3 KB): every header
// block has its own address bounds, so N bytes hold N / 3 KB fields at the bound.
void BM_NestedMessagesFullFields(benchmark::State& state) {
  const std::string inner = "--b\r\nContent-Type: message/rfc822\r\n\r\nTo: " + repeated("a, ", 3000) +
                            "\r\nSubject: inner\r\n\r\ninner\r\n";
  const std::string raw = "From: a@x.example\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n" +
                          repeated(inner, static_cast<std::size_t>(state.range(0))) + "--b--\r\n";
  time_parse(state, raw);
}
void BM_NestedMessageGroups(benchmark::State& state) { nested(state, "g:"); }
void BM_BodyOfHeaderLookalikes(benchmark::State& state) {
  const std::string raw = "From: a@x.example\r\nContent-Type: text/plain\r\n\r\nHello\r\n" +
                          repeated("--\r\nTo: a, b, c, d\r\nkey: value\r\n", static_cast<std::size_t>(state.range(0)));
  time_parse(state, raw);
}

// Parts whose Content-Disposition (or Content-Type) holds a name and then 64 KiB of "a=(;":
// parameters whose values open comments that never close, as many parts as fill N bytes. Each
// field is cut at its bound of parameters before the parser sees it.
std::string opened_comments_message(std::string_view field, std::size_t bytes) {
  const std::string part = "--b\r\nContent-Type: application/pdf\r\n" + std::string(field) + repeated("a=(;", 64 * 1024) +
                           "\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBE\r\n";
  return "From: a@x.example\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
         "Content-Type: text/plain\r\n\r\nhello\r\n" +
         repeated(part, bytes) + "--b--\r\n";
}

void opened_comments(benchmark::State& state, std::string_view field) {
  const std::string raw = opened_comments_message(field, static_cast<std::size_t>(state.range(0)));
  time_parse(state, raw);
}

void BM_DispositionOfOpenedComments(benchmark::State& state) {
  opened_comments(state, "Content-Disposition: attachment; filename=x.pdf; ");
}
void BM_ContentTypeOfOpenedComments(benchmark::State& state) {
  opened_comments(state, "Content-Type: application/pdf; name=x.pdf; ");
}

// The parameter reader alone on one field of N bytes (it is handed the value as the parser left
// it; this is the field before any bound).
void BM_ParameterReaderOpenedComments(benchmark::State& state) {
  const std::string value = "attachment; filename=x.pdf; " + repeated("a=(;", static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto name = qm::mime::read_parameter(value, qm::mime::ParameterField::disposition, "filename");
    benchmark::DoNotOptimize(name);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value.size()));
  count_peak(state, value.size(), [&] {
    benchmark::DoNotOptimize(qm::mime::read_parameter(value, qm::mime::ParameterField::disposition, "filename"));
  });
}

// A plain-text mail of one line: a meeting with two times and a flight number, over and over.
void BM_DetectOneLineOfMeetingsAndFlights(benchmark::State& state) {
  qm::intel::detection::DetectionInput input;
  input.accountId = "A1";
  input.messageId = "<m@example.com>";
  input.threadId = "T1";
  input.subject = "Plans";
  input.sender = qm::core::Contact{"Dana Smith", "dana@example.com"};
  input.paragraphs = {repeated("Meeting tomorrow 10:00-11:00 flight LH400 on 3/4, ", static_cast<std::size_t>(state.range(0)))};
  input.date = *qm::core::instant_from_seconds(1'792'487'700);
  const auto* zone = qm::core::utc_zone();
  for (auto _ : state) benchmark::DoNotOptimize(qm::intel::detection::detect_items(input, zone));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.paragraphs[0].size()));
  count_peak(state, input.paragraphs[0].size(),
             [&] { benchmark::DoNotOptimize(qm::intel::detection::detect_items(input, zone)); });
}

// Dense short numbers, each a code candidate, under a subject that names a code.
void BM_SignInCodeOfDenseNumbers(benchmark::State& state) {
  const std::optional<std::string> text = repeated("a 12345 ", static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qm::core::derive_body_fields("Your code", 0, text, std::nullopt));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text->size()));
  count_peak(state, text->size(),
             [&] { benchmark::DoNotOptimize(qm::core::derive_body_fields("Your code", 0, text, std::nullopt)); });
}

// Short numbers each alone on its line, no code line above them, and the code at the end:
// every number is looked at up to the line above it, none is accepted.
void BM_SignInCodeOfNumbersOnTheirLines(benchmark::State& state) {
  const std::optional<std::string> text =
      repeated("12345\n", static_cast<std::size_t>(state.range(0))) + "Your code is 482913.";
  for (auto _ : state) benchmark::DoNotOptimize(qm::core::derive_body_fields("Hello", 0, text, std::nullopt));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text->size()));
  count_peak(state, text->size(),
             [&] { benchmark::DoNotOptimize(qm::core::derive_body_fields("Hello", 0, text, std::nullopt)); });
}

// Numbers each after a code word and a full stop ("code. 12345"), ruled out only by the last
// context tests: each passes the cheap look and costs all the tests (every one is scored).
void BM_SignInCodeOfNumbersNamedByCodeWords(benchmark::State& state) {
  const std::optional<std::string> text = repeated("code. 12345 ", static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qm::core::derive_body_fields("Your code", 0, text, std::nullopt));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text->size()));
  count_peak(state, text->size(),
             [&] { benchmark::DoNotOptimize(qm::core::derive_body_fields("Your code", 0, text, std::nullopt)); });
}

// A model's answer of distinct bullets (about 100 bytes each, sharing most of their words).
void BM_InsightBulletsOfALongAnswer(benchmark::State& state) {
  qm::intel::ai::InsightsReply reply;
  reply.oneLine = "A long answer";
  std::size_t bytes = 0;
  for (int i = 0; bytes < static_cast<std::size_t>(state.range(0)); ++i) {
    reply.bullets.push_back("Fact " + std::to_string(i) +
                            ": the supplier confirmed that the delivery window moves to the second week of the month");
    bytes += reply.bullets.back().size();
  }
  reply.askOfMe = "Confirm the new window";
  const qm::intel::ai::PromptThread thread{"Delivery", {}};
  for (auto _ : state) benchmark::DoNotOptimize(qm::intel::ai::clean_thread_insights(reply, thread));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  count_peak(state, bytes, [&] { benchmark::DoNotOptimize(qm::intel::ai::clean_thread_insights(reply, thread)); });
}

// The plain-text reading view of a body dense with mail addresses ("ann@b.example " over and
// over): every address becomes a link, so the page is some eight times the text; the peak
// should stay near that.
void BM_PlainTextDenseAddresses(benchmark::State& state) {
  const std::string text = repeated("ann@b.example ", static_cast<std::size_t>(state.range(0)));
  const auto options = qm::reader::RenderOptions::defaults();
  for (auto _ : state) {
    auto rendered = qm::reader::render_plain_message(text, options);
    benchmark::DoNotOptimize(rendered.page.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  count_peak(state, text.size(), [&] { benchmark::DoNotOptimize(qm::reader::render_plain_message(text, options)); });
}

// "search.local" with a search of many one-letter words ("a a a ..."), through the dispatcher
// on an empty store: refused at its length, whatever its size.
void BM_LocalSearchManyWords(benchmark::State& state) {
  static const std::filesystem::path folder = [] {
    auto path = std::filesystem::temp_directory_path() / ("qm-hostile-search-" + std::to_string(getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  static const auto core = [] {
    qm::api::OpenOptions options;
    options.secrets = std::make_shared<qm::sync::MemorySecrets>();
    auto opened = qm::api::ApiCore::open(qm::api::TestMode{}, folder, std::filesystem::temp_directory_path(), nullptr,
                                         qm::api::SyncSettings{}, std::move(options));
    return opened ? *opened : nullptr;
  }();
  if (!core) {
    state.SkipWithError("the back end did not open");
    return;
  }
  const std::string args =
      nlohmann::json{{"query", repeated("a ", static_cast<std::size_t>(state.range(0)))}}.dump();
  boost::asio::io_context io;
  for (auto _ : state) {
    auto answer = qm::bench::call_command(io, core, "search.local", args);
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * args.size()));
  count_peak(state, args.size(),
             [&] { benchmark::DoNotOptimize(qm::bench::call_command(io, core, "search.local", args)); });
}

// Every link of a crafted HTML body, read as the screening reads them (the phishing verdict
// reads the first 40 the same way).
void BM_LinksOfCraftedHtml(benchmark::State& state, std::string_view unit) {
  const std::string html = repeated(unit, static_cast<std::size_t>(state.range(0)));
  std::size_t links = 0;
  for (auto _ : state) links = qm::mcp::screened_links(html).size();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
  state.counters["links"] = static_cast<double>(links);
  count_peak(state, html.size(), [&] { benchmark::DoNotOptimize(qm::mcp::screened_links(html)); });
}
BENCHMARK_CAPTURE(BM_LinksOfCraftedHtml, reopened, "<b><a href=\"https://x.example/\">www.</b>paypal.com")
    ->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LinksOfCraftedHtml, paragraphs, "<p><a href=\"https://x.example/\">a</p>b")
    ->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LinksOfCraftedHtml, unclosed, "<a href=\"https://x.example/\">")
    ->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LinksOfCraftedHtml, nesting, "<div><i><a href=x>")
    ->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LinksOfCraftedHtml, hidden, "<a href=x>w<span style='display:none'>x</span>&zwj;<!--y--><wbr></a>")
    ->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

#define RECEIVED_SIZES ->Arg(1 << 20)->Arg(2 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()
BENCHMARK(BM_DetectOneLineOfMeetingsAndFlights) RECEIVED_SIZES;
BENCHMARK(BM_SignInCodeOfDenseNumbers) RECEIVED_SIZES;
BENCHMARK(BM_SignInCodeOfNumbersOnTheirLines) RECEIVED_SIZES;
BENCHMARK(BM_SignInCodeOfNumbersNamedByCodeWords) RECEIVED_SIZES;
BENCHMARK(BM_InsightBulletsOfALongAnswer) RECEIVED_SIZES;

#define HOSTILE_SIZES ->Arg(1 << 18)->Arg(1 << 20)->Arg(1 << 22)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_NestedMessageBareNames) HOSTILE_SIZES;
BENCHMARK(BM_NestedMessageGroups) HOSTILE_SIZES;
BENCHMARK(BM_NestedMessagesFullFields) HOSTILE_SIZES;
BENCHMARK(BM_BodyOfHeaderLookalikes) HOSTILE_SIZES;
BENCHMARK(BM_AddressFieldBareNames) HOSTILE_SIZES;
BENCHMARK(BM_AddressFieldGroups) HOSTILE_SIZES;
BENCHMARK(BM_AddressFieldAddresses) HOSTILE_SIZES;
BENCHMARK(BM_MessageWithAddressField) HOSTILE_SIZES;
BENCHMARK(BM_DispositionOfOpenedComments) HOSTILE_SIZES;
BENCHMARK(BM_ContentTypeOfOpenedComments) HOSTILE_SIZES;
BENCHMARK(BM_ParameterReaderOpenedComments) HOSTILE_SIZES;
BENCHMARK(BM_PlainTextDenseAddresses)->Arg(1 << 20)->Arg(2 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalSearchManyWords)->Arg(1 << 20)->Arg(2 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
