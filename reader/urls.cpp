/*
 * Turns the addresses found in a message into forms the reader may show, load or open, and builds
 * the content security policy for the page. Picture addresses are first sorted by kind; a remote
 * one then becomes a proxy address or is withheld, and an inline one is looked up by its content
 * id, with counts kept in the caller's tally. Links take another path: tracking parameters are
 * cut, the rest is parsed and re-encoded, and the result is parsed again before it is accepted.
 * Functions that can refuse an address return an empty optional, and the code keeps no state
 * between calls.
 */
#include "reader/urls.hpp"

#include <array>

#include "core/codec.hpp"
#include "core/unicode.hpp"
#include "reader/serialize.hpp"
#include "reader/whatwg_url.hpp"

namespace qm::reader {

namespace {

// Compared with names that are already decoded and lower-cased, so an entry with a capital letter
// would never match.
constexpr std::array<std::string_view, 19> tracking_param_names{
    "fbclid",  "gclid",       "dclid",      "yclid",   "msclkid",   "igshid",           "mc_cid",
    "mc_eid",  "_hsenc",      "_hsmi",      "mkt_tok", "oly_anon_id", "oly_enc_id",     "vero_id",
    "vero_conv", "ck_subscriber_id", "s_cid", "trk",   "trkcampaign"};

// Percent-decoding to text: "%" and two hexadecimal digits become that byte; invalid UTF-8
// in the result becomes U+FFFD.
std::string percent_decode(std::string_view text) { return core::to_valid_utf8(core::percent_decode_bytes(text)); }

// The decoded lower-case name of a query piece when it is a tracking parameter.
std::optional<std::string> tracking_param_name(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  std::string name(piece.substr(0, piece.find('=')));
  // "+" must turn into a space before percent-decoding; afterwards, a real plus written as "%2B"
  // could not be told apart. Lower-casing comes last so that escaped capitals match too:
  // "%55TM_source" becomes "utm_source".
  for (char& c : name) {
    if (c == '+') c = ' ';
  }
  name = core::to_lower(percent_decode(name));
  if (name.starts_with("utm_")) return name;
  for (auto listed : tracking_param_names) {
    if (name == listed) return name;
  }
  return std::nullopt;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool has_space_or_control(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = core::decode_utf8(text, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || core::is_white_space(c)) return true;
  }
  return false;
}

}  // namespace

// Decodes in a single pass and does not look again at what it wrote, so "&amp;lt;" gives the text
// "&lt;" and not "<". An ampersand that starts none of the six references is copied as it stands.
std::string decode_html_text(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> refs{{{"&amp;", "&"},
                                                                                      {"&quot;", "\""},
                                                                                      {"&lt;", "<"},
                                                                                      {"&gt;", ">"},
                                                                                      {"&nbsp;", "\xC2\xA0"},
                                                                                      {"&#39;", "'"}}};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    i = amp + 1;
    bool replaced = false;
    for (const auto& [ref, ch] : refs) {
      if (text.substr(amp, ref.size()) == ref) {
        out.append(ch);
        i = amp + ref.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += '&';
  }
  return out;
}

std::string encode_html_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  append_escaped_attribute(out, text);
  return out;
}

// The text before the first colon counts as a scheme only if it starts with a letter and holds
// letters, digits, "+", "-" or "." throughout. So "a/b:c" has none, and "CID:x" gives "cid".
std::optional<std::string> url_scheme(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_letter(text[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return core::ascii_lower(text.substr(0, colon));
}

// Returns the address without its tracking parameters, plus their decoded names in order.
// "/p?utm_source=x&id=5#top" gives "/p?id=5#top" and "utm_source". With no query or nothing to
// remove the result is empty, which lets callers keep the original text unchanged.
std::optional<std::pair<std::string, std::vector<std::string>>> split_tracking_params(std::string_view url) {
  // The fragment is split off first, so a "?" inside it is not taken for the start of a query; it
  // keeps its "#" and is put back as it was.
  const std::size_t hash = url.find('#');
  const std::string_view address = url.substr(0, hash);
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view{} : url.substr(hash);
  const std::size_t q = address.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  const std::string_view base = address.substr(0, q);
  const std::string_view query = address.substr(q + 1);

  std::vector<std::string_view> kept;
  std::vector<std::string> removed;
  std::size_t start = 0;
  while (true) {
    const std::size_t amp = query.find('&', start);
    const std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (auto name = tracking_param_name(piece)) {
      removed.push_back(std::move(*name));
    } else {
      kept.push_back(piece);
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  if (removed.empty()) return std::nullopt;

  std::string out(base);
  bool first = true;
  for (auto piece : kept) {
    // Empty pieces, as from "a=1&&gclid=2", are dropped here. The "?" is written only with the
    // first piece kept, so a query of nothing but tracking parameters leaves no bare "?".
    if (piece.empty()) continue;
    out += first ? '?' : '&';
    out.append(piece);
    first = false;
  }
  out.append(fragment);
  return std::make_pair(std::move(out), std::move(removed));
}

std::vector<std::string> removed_tracking_params(std::string_view url) {
  auto split = split_tracking_params(url);
  return split ? std::move(split->second) : std::vector<std::string>{};
}

std::string strip_tracking_params(std::string_view url) {
  auto split = split_tracking_params(url);
  return split ? std::move(split->first) : std::string(url);
}

UrlKind classify_url(std::string_view text) {
  const std::string_view t = core::trim(text);
  // An address without a scheme takes https, since a message has no page whose scheme it could
  // inherit.
  if (t.size() >= 2 && t.starts_with("//")) return {UrlKind::Remote{"https:" + std::string(t)}};
  if (!t.empty() && t.front() == '#') return {UrlKind::Fragment{}};
  const auto scheme = url_scheme(t);
  if (!scheme) return {UrlKind::Other{}};
  if (*scheme == "cid") {
    // Skips the four characters of "cid:", whose case may vary.
    std::string_view id = core::trim(t.substr(4));
    while (!id.empty() && id.front() == '<') id.remove_prefix(1);
    while (!id.empty() && id.back() == '>') id.remove_suffix(1);
    return {UrlKind::InlineImage{percent_decode(id)}};
  }
  if (*scheme == "http" || *scheme == "https") return {UrlKind::Remote{std::string(t)}};
  if (*scheme == "data") return {UrlKind::Data{}};
  return {UrlKind::Other{}};
}

// Lookups in the context's inline images go through this key, so the map must be filled with keys
// of the same form: no outer angle brackets or white space, in lower case. Percent escapes are not
// decoded here; classify_url has done that for addresses.
std::string inline_image_key(std::string_view content_id) {
  std::string_view id = core::trim(content_id);
  while (!id.empty() && id.front() == '<') id.remove_prefix(1);
  while (!id.empty() && id.back() == '>') id.remove_suffix(1);
  return core::to_lower(core::trim(id));
}

std::string proxy_encode(std::string_view url) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size() * 3);
  for (char ch : url) {
    // Without the unsigned cast, a byte from 0x80 up could be negative and the shift below would
    // index before the table.
    const auto c = static_cast<unsigned char>(ch);
    if (is_ascii_letter(ch) || is_ascii_digit(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Gives the address to put in place of a resource's own, or nothing when it must not load. The
// blocking flag affects remote addresses only, and returns before the tally counts them.
std::optional<std::string> rewrite_resource_url(RewriteTally& tally, const RewriteContext& context,
                                                std::string_view url, bool blocking) {
  const std::string_view trimmed = core::trim(url);
  const UrlKind kind = classify_url(trimmed);
  if (const auto* remote = kind.remote()) {
    if (blocking) return std::nullopt;
    ++tally.remote_pictures;
    // The whole address is encoded, so its own "?", "&" and "#" stay part of the value after the
    // prefix.
    if (context.load_remote_pictures) return std::string(context.picture_proxy_prefix) + proxy_encode(remote->url);
    ++tally.blocked_pictures;
    return std::nullopt;
  }
  if (const auto* inline_image = kind.inline_image()) {
    auto it = context.inline_images.find(inline_image_key(inline_image->content_id));
    if (it != context.inline_images.end()) return it->second;
    tally.missing_inline_images.insert(inline_image->content_id);
    return std::nullopt;
  }
  if (kind.is_data() || kind.is_fragment()) return std::string(trimmed);
  return std::nullopt;
}

std::optional<std::string> normalize_url_for_opening(std::string_view text) {
  const std::string_view t = core::trim(text);
  // This check must precede parsing, because a WHATWG parser drops tabs and line breaks and would
  // join an address that was split by them.
  if (t.empty() || has_space_or_control(t)) return std::nullopt;
  const auto parsed = parse_whatwg_url(t);
  if (!parsed) return std::nullopt;
  const std::string href = parsed->href();
  static constexpr char hex[] = "0123456789ABCDEF";
  static constexpr std::string_view misread = "\"<>\\^`{}|";
  std::string out;
  out.reserve(href.size());
  for (char ch : href) {
    const auto c = static_cast<unsigned char>(ch);
    // "%" is not in the list, so escapes already present are not encoded twice; "|" becomes "%7C".
    if (c >= 0x80 || misread.find(ch) != std::string_view::npos) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  if (has_space_or_control(out)) return std::nullopt;
  return out;
}

std::optional<std::string> clean_external_link(std::string_view text) {
  const std::string_view t = core::trim(text);
  const auto scheme = url_scheme(t);
  if (!scheme) return std::nullopt;
  if (*scheme == "http" || *scheme == "https") {
    // The parser also accepts web addresses with missing slashes, such as "https:host", so the
    // written form is checked here.
    if (t.substr(t.find(':') + 1, 2) != "//") return std::nullopt;
  } else if (*scheme != "tel" && *scheme != "mailto") {
    return std::nullopt;
  }
  auto normalized = normalize_url_for_opening(strip_tracking_params(t));
  if (!normalized) return std::nullopt;
  // Parsing the normalized text again makes the scheme and host checks apply to the very string
  // that is returned.
  const auto parsed = parse_whatwg_url(*normalized);
  if (!parsed) return std::nullopt;
  const bool web = (parsed->scheme == "http" || parsed->scheme == "https") && parsed->host && !parsed->host->empty();
  if (!web && parsed->scheme != "tel" && parsed->scheme != "mailto") return std::nullopt;
  return normalized;
}

// Pictures may come from "data:" and, when remote pictures are on, from the proxy's origin, or its
// bare scheme if that is not http or https.
std::string message_csp(const RenderOptions& options) {
  std::string sources = "data:";
  if (options.load_remote_pictures) {
    const std::string_view prefix = options.picture_proxy_prefix;
    std::string source;
    if (const auto scheme = url_scheme(prefix)) {
      if (*scheme == "http" || *scheme == "https") {
        const std::string_view after = prefix.substr(prefix.find(':') + 1);
        if (after.starts_with("//")) {
          const std::string_view rest = after.substr(2);
          const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
          // A space or ";" in the authority would start another source or directive in the policy,
          // so an authority with characters outside this set adds no source.
          const bool clean = !authority.empty() && authority.find_first_not_of(
                                                       "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                       "0123456789-.:[]") == std::string_view::npos;
          if (clean) source = *scheme + "://" + std::string(authority);
        }
      } else {
        source = *scheme + ":";
      }
    }
    if (!source.empty()) sources += " " + source;
  }
  // Scripts fall under default-src and stay off. base-uri and form-action do not fall back to
  // default-src, so they are named separately.
  return "default-src 'none'; img-src " + sources +
         "; style-src 'unsafe-inline'; font-src data:; base-uri 'none'; form-action 'none'";
}

}  // namespace qm::reader
