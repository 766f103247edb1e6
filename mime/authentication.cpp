/*
 * Turns a raw Authentication-Results value into pass flags, domains and the leading name of the
 * checker, and recognises automatic replies from headers and subject. read_authentication strips
 * comments first, because a ";" inside one would split a result in two, then lower-cases the text
 * and cuts it into verdicts. The flags, the signer and the DMARC domain are read from those
 * verdicts, so that a property counts only for the result it stands beside. Detecting automatic
 * replies is a separate path that looks at the headers first and falls back to the subject.
 */
#include "mime/authentication.hpp"

#include <array>

#include "core/strings.hpp"
#include "core/unicode.hpp"

namespace qm::mime {
namespace {

// The pieces of `t` (already lower-cased) split at ";", each with its first token.
struct Verdict {
  std::string method;  // before the first "=", cut at "/"
  std::string result;  // after the first "="
  // Points into the text given to verdicts_of, which must therefore outlive the verdict;
  // read_authentication holds it in a local.
  std::string_view rest;  // the piece after its first token
};

std::vector<Verdict> verdicts_of(std::string_view t) {
  std::vector<Verdict> out;
  std::size_t start = 0;
  // The last piece moves start to size + 1, which ends the loop. A trailing ";" yields one more
  // empty piece, which adds no verdict.
  while (start <= t.size()) {
    std::size_t end = t.find(';', start);
    if (end == std::string_view::npos) end = t.size();
    std::string_view piece = t.substr(start, end - start);
    std::string_view trimmed = core::trim_start(piece);
    std::size_t token_end = 0;
    while (token_end < trimmed.size()) {
      std::size_t next = token_end;
      if (core::is_white_space(core::decode_utf8(trimmed, next))) break;
      token_end = next;
    }
    std::string_view token = trimmed.substr(0, token_end);
    // A first token without "=" is no result, which is how a leading "mx.example" drops out.
    // "dkim/1=pass header.d=v.example" gives the method "dkim", the result "pass" and the rest "
    // header.d=v.example".
    if (std::size_t eq = token.find('='); eq != std::string_view::npos) {
      std::string_view method = token.substr(0, eq);
      if (std::size_t slash = method.find('/'); slash != std::string_view::npos) method = method.substr(0, slash);
      out.push_back({std::string(method), std::string(token.substr(eq + 1)), trimmed.substr(token_end)});
    }
    start = end + 1;
  }
  return out;
}

// One pass is enough even beside failures of the same method. The match is exact, so "passed" does
// not count.
bool has_verdict(const std::vector<Verdict>& verdicts, std::string_view method) {
  for (const auto& v : verdicts) {
    if (v.method == method && v.result == "pass") return true;
  }
  return false;
}

// The signer of the first passing DKIM result that names one.
std::optional<std::string> signer_of(const std::vector<Verdict>& verdicts) {
  for (const auto& v : verdicts) {
    if (v.method != "dkim" || v.result != "pass") continue;
    std::size_t d = v.rest.find("header.d=");
    std::size_t i = v.rest.find("header.i=");
    if (d == std::string_view::npos && i == std::string_view::npos) continue;
    // npos is the largest size_t, so the minimum is the key that is present, or the earlier one
    // when both are.
    std::size_t at = std::min(d, i);
    std::string_view key = at == d ? "header.d=" : "header.i=";
    if (auto value = auth_property_value(v.rest.substr(at), key)) {
      // A value that yields no domain, such as "@localhost", sends the search on to the next
      // passing result.
      if (auto domain = auth_domain(*value)) return domain;
    }
  }
  return std::nullopt;
}

std::string first_token_lower(std::string_view text) {
  auto words = core::split_whitespace_vec(text);
  return words.empty() ? std::string() : core::to_lower(words.front());
}

}  // namespace

std::string strip_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '(') {
      ++depth;
    } else if (depth > 0) {
      if (ch == ')') {
        --depth;
      } else if (ch == '\\') {
        // After a backslash as the very last byte, i ends beyond the size, and the loop test still
        // stops.
        ++i;  // drops itself and the next byte
      }
    } else {
      out.push_back(ch);
    }
  }
  // An escape may have swallowed the lead byte of a character; keep the text valid.
  return core::to_valid_utf8(out);
}

std::optional<std::string> auth_property_value(std::string_view text, std::string_view key) {
  std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t start = at + key.size();
  std::size_t pos = start;
  while (pos < text.size()) {
    std::size_t next = pos;
    char32_t c = core::decode_utf8(text, next);
    if (c == U';' || core::is_white_space(c)) break;
    // Moves by whole characters, so the cut never falls inside one, and white space outside ASCII
    // ends the value too.
    pos = next;
  }
  if (pos == start) return std::nullopt;
  return std::string(text.substr(start, pos - start));
}

std::optional<std::string> auth_domain(std::string_view value) {
  std::size_t at = value.rfind('@');
  // Without "@" the whole value is taken, as for header.d=good.example.
  std::string_view domain = at == std::string_view::npos ? value : value.substr(at + 1);
  constexpr std::string_view strip = "\"'();,. ";
  std::size_t first = domain.find_first_not_of(strip);
  if (first == std::string_view::npos) return std::nullopt;
  // The character at first is outside the strip set, so find_last_not_of must find one as well.
  // "Domain.example.'" becomes "Domain.example", with its case kept.
  domain = domain.substr(first, domain.find_last_not_of(strip) - first + 1);
  if (domain.find('.') == std::string_view::npos) return std::nullopt;
  return std::string(domain);
}

AuthenticationReading read_authentication(const std::vector<RawHeaderField>& fields) {
  const RawHeaderField* field = nullptr;
  for (const auto& f : fields) {
    if (core::iequals_ascii(f.first, "authentication-results")) {
      field = &f;
      break;
    }
  }
  if (field == nullptr) return {std::nullopt, "-"};

  std::string stripped = strip_comments(field->second);
  std::string t = core::to_lower(stripped);
  auto verdicts = verdicts_of(t);
  AuthenticationResult result;
  result.spf = has_verdict(verdicts, "spf");
  result.dkim = has_verdict(verdicts, "dkim");
  result.dmarc = has_verdict(verdicts, "dmarc");
  if (auto mailfrom = auth_property_value(t, "smtp.mailfrom=")) result.mailedBy = auth_domain(*mailfrom);
  result.signedBy = signer_of(verdicts);

  std::optional<std::string> dmarc_domain;
  if (result.dmarc) {
    // The first DMARC pass names the domain it was evaluated for.
    for (const Verdict& v : verdicts) {
      if (v.method != "dmarc" || v.result != "pass") continue;
      if (auto from = auth_property_value(v.rest, "header.from=")) dmarc_domain = auth_domain(*from);
      // Stops at the first pass even when it names no domain, so a later DMARC result cannot
      // supply one.
      break;
    }
  }

  std::string_view head = stripped;
  head = head.substr(0, head.find(';'));
  std::string checked_by = first_token_lower(head);
  // A value that opens with a result, such as "spf=pass ...", names no checker. The empty string
  // keeps this apart from the "-" of a missing header.
  if (checked_by.find('=') != std::string::npos) checked_by.clear();
  return {std::move(result), std::move(checked_by), std::move(dmarc_domain)};
}

bool detect_auto_reply(const HeaderMap& headers, std::string_view precedence, std::string_view subject) {
  if (auto it = headers.find("auto-submitted"); it != headers.end()) {
    std::string value = core::to_lower(core::trim(it->second));
    // An empty value or one starting with "no" settles nothing: the checks below can still find an
    // automatic reply.
    if (!value.empty() && !value.starts_with("no")) return true;
  }
  for (const char* name : {"x-autoreply", "x-autorespond", "x-autoresponse"}) {
    if (headers.contains(name)) return true;
  }
  // Compared as given, so the caller has to pass it in lower case.
  if (precedence == "auto_reply") return true;
  return is_auto_reply_subject(subject);
}

bool is_auto_reply_subject(std::string_view subject) {
  // Only the start matters: lower-case a bounded prefix, however long the subject is.
  std::string_view start = core::trim_start(subject);
  std::string s = core::to_lower(start.substr(0, core::byte_len_of_chars(start, 64)));
  if (s.starts_with("out of office") || s.starts_with("out of the office") || s.starts_with("auto:")) return true;
  for (std::string_view prefix : {"automatic", "auto"}) {
    if (!s.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(s).substr(prefix.size());
    // Drops at most one separator: "auto-response" leaves "response" and matches, while "automatic
    // reply" with two spaces leaves " reply" and does not.
    if (rest.starts_with('-') || rest.starts_with(' ')) rest.remove_prefix(1);
    if (rest.starts_with("reply") || rest.starts_with("response")) return true;
  }
  static constexpr std::array<std::string_view, 12> phrases = {
      "abwesenheitsnotiz",   "automatische antwort", "réponse automatique", "absence du bureau",
      "respuesta automática", "fuera de la oficina",  "risposta automatica", "fuori sede",
      "automatisch antwoord", "afwezigheidsbericht",  "automatiskt svar",    "frånvaro",
  };
  // The phrases must be written in lower case and fit within the 64 characters kept above, or they
  // could never match.
  for (auto phrase : phrases) {
    if (s.starts_with(phrase)) return true;
  }
  return false;
}

}  // namespace qm::mime
