#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/regex.hpp"

#include <pcre2.h>

#include <memory>

namespace qm::core {

namespace {

// JIT matching runs on a machine stack of its own; the default 32 KiB is too small for
// patterns with nested groups over long lines. One stack per thread, created on first use.
pcre2_jit_stack* thread_jit_stack() {
  struct Holder {
    pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
    ~Holder() {
      if (stack) pcre2_jit_stack_free(stack);
    }
  };
  thread_local Holder holder;
  return holder.stack;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};
struct MatchContextDeleter {
  void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};

}  // namespace

std::string_view RegexMatch::group(std::size_t i) const {
  if (i >= spans.size() || !spans[i].matched) return {};
  return subject.substr(spans[i].start, spans[i].end - spans[i].start);
}

Regex::Regex(std::string_view pattern) : Regex(pattern, Options{}) {}

Regex::Regex(std::string_view pattern, Options options) : options_(options) {
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF;
  if (options.caseless) flags |= PCRE2_CASELESS;
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags,
                             &error_code, &error_offset, nullptr);
  if (!code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error_code, buffer, sizeof buffer);
    error_ = reinterpret_cast<const char*>(buffer);
    return;
  }
  // JIT is an optimisation: when it is unavailable the interpreter runs the same pattern.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  code_ = code;
}

Regex::~Regex() {
  if (code_) pcre2_code_free(static_cast<pcre2_code*>(code_));
}

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t start) const {
  auto found = find_checked(subject, start);
  return found ? std::move(*found) : std::nullopt;
}

std::expected<std::optional<RegexMatch>, Regex::GaveUp> Regex::find_checked(std::string_view subject,
                                                                            std::size_t start) const {
  if (!code_) return std::unexpected(GaveUp{});
  if (start > subject.size()) return std::nullopt;
  auto* code = static_cast<pcre2_code*>(code_);
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create_from_pattern(code, nullptr));
  std::unique_ptr<pcre2_match_context, MatchContextDeleter> context(pcre2_match_context_create(nullptr));
  if (!data || !context) return std::unexpected(GaveUp{});
  pcre2_set_match_limit(context.get(), options_.match_limit);
  pcre2_set_depth_limit(context.get(), options_.depth_limit);
  if (auto* stack = thread_jit_stack()) pcre2_jit_stack_assign(context.get(), nullptr, stack);

  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0,
                             data.get(), context.get());
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  // Any other negative value: a limit reached or a matching error.
  if (rc <= 0) return std::unexpected(GaveUp{});

  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  std::uint32_t groups = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
  RegexMatch match{subject, {}};
  match.spans.resize(groups + 1);
  for (std::uint32_t i = 0; i <= groups && i < static_cast<std::uint32_t>(rc); ++i) {
    if (ovector[2 * i] == PCRE2_UNSET) continue;
    match.spans[i] = {ovector[2 * i], ovector[2 * i + 1], true};
  }
  // \K can move a match's start past its end; treat the match as empty at its end.
  if (match.spans[0].start > match.spans[0].end) match.spans[0].start = match.spans[0].end;
  return match;
}

void Regex::for_each(std::string_view subject, const std::function<bool(const RegexMatch&)>& fn) const {
  std::size_t pos = 0;
  while (pos <= subject.size()) {
    auto m = find(subject, pos);
    if (!m) return;
    if (!fn(*m)) return;
    if (m->end() > m->start()) {
      pos = m->end();
    } else {
      // An empty match: step one character on so the search always advances.
      if (m->end() >= subject.size()) return;
      std::size_t next = m->end();
      ++next;
      pos = next;
      while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80) ++pos;
    }
  }
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  std::string out;
  out.reserve(subject.size());
  std::size_t copied = 0;
  for_each(subject, [&](const RegexMatch& m) {
    out.append(subject.substr(copied, m.start() - copied));
    out.append(replacement);
    copied = m.end();
    return true;
  });
  out.append(subject.substr(copied));
  return out;
}

std::string Regex::escape(std::string_view literal) {
  static constexpr std::string_view meta = "\\^$.|?*+()[]{}-#/ ";
  std::string out;
  out.reserve(literal.size() * 2);
  for (char ch : literal) {
    if (meta.find(ch) != std::string_view::npos) {
      // An escaped space stays a literal space; other metacharacters get a backslash.
      if (ch != ' ') out.push_back('\\');
    }
    out.push_back(ch);
  }
  return out;
}

}  // namespace qm::core
