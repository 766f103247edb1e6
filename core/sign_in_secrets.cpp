#include "core/sign_in_secrets.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "core/html_anchors.hpp"
#include "core/html_attribute.hpp"
#include "core/regex.hpp"
#include "core/signin.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace qm::core {

namespace {

constexpr std::size_t chars_examined = 16'000;
constexpr std::size_t links_examined = 1'000;
// What a query value must hold to count as a token: this many characters, letters and digits.
constexpr std::size_t token_chars = 16;

// Words that only mail about signing in or verifying uses, in English and the four other
// languages of the interface (German, Spanish, French, Brazilian Portuguese).
#define QM_STRONG_WORDS                                                                                            \
  "one[- ]time(?: password| passcode| code)?|security codes?|access codes?|auth(?:entication)? codes?|"            \
  "confirmation codes?|verification|verify|passcodes?|passwords?|otp|2fa|mfa|two[- ]factor|two[- ]step|2[- ]step|" \
  "authentication|"                                                                                              \
  "(?:best(?:ä|ae)tigungs|sicherheits|anmelde|verifizierungs|zugangs|einmal|authentifizierungs|pr(?:ü|ue)f|"      \
  "freischalt|aktivierungs|login-?|sms-?)codes?|einmal-?passwort|kennwort|passwort|verifizierung|"                \
  "contrase(?:ñ|n)a|verificaci(?:ó|o)n|verificar|un solo uso|"                                                    \
  "mot de passe|v(?:é|e)rification|v(?:é|e)rifier|authentification|usage unique|"                                 \
  "senha|verifica(?:ç|c)(?:ã|a)o|autentica(?:ç|c)(?:ã|a)o|uso (?:ú|u)nico"

// Every word that can name a code next to it: the strong ones, the plain word for a code, and
// the words for signing in.
#define QM_CODE_WORDS                                                                                    \
  QM_STRONG_WORDS "|codes?|c(?:ó|o)digos?|pin|tan|clave|tokens?|sign[- ]?in|log[- ]?in|"                  \
                  "inicio de sesi(?:ó|o)n|iniciar sesi(?:ó|o)n|anmeldung|anmelden|einloggen|connexion|acesso|entrar"

// The patterns, compiled once.
struct Patterns {
  Regex code_word{"(?i)\\b(?:" QM_CODE_WORDS ")\\b"};
  Regex strong_word{"(?i)\\b(?:" QM_STRONG_WORDS ")\\b"};
  // A code word, then at most 35 characters without a line break or a sentence's end.
  Regex named_before{"(?i)\\b(?:" QM_CODE_WORDS ")\\b[^\\n.!?]{0,35}$"};
  // "... is your code", "... es tu código", "... ist Ihr Code".
  Regex named_after{"(?i)^\\W{0,3}\\s*(?:is|as|es|est|ist|(?:é|e)|lautet|ser(?:á|a))\\b[^\\n]{0,40}?\\b(?:" QM_CODE_WORDS
                    ")\\b"};
  Regex instruction_before{
      "(?i)\\b(?:enter|use|type|input|paste|introduce|ingresa|ingrese|escribe|usa|utiliza|saisissez|saisir|entrez|"
      "tapez|utilisez|digite|insira|informe|verwende|nutze|gib|geben sie)\\s+(?:(?:the|this|your|el|este|tu|le|ce|"
      "votre|o|seu|den|diesen|ihren)\\s+)?(?:(?:code|c(?:ó|o)digo)\\s*:?\\s*)?$"};
  // A possible code: 4 to 8 digits, in groups split by single blanks or hyphens or not; or 6
  // to 8 letters and digits. Never a piece of a longer number, a word, an address or a time.
  Regex candidate{
      "(?<![\\p{L}\\p{N}_.,/:*#@\\-])(?<!\\d[ \\-])(?:\\d(?:[ \\-]?\\d){3,7}|[A-Za-z0-9]{6,8})"
      "(?![\\p{L}\\p{N}_@])(?![ \\-]?\\d)(?![.,/:\\-]\\p{N})"};
  // Words before a number that make it something other than a code (besides the ones the
  // stored code's rule knows): tracking, postal, order, invoice, phone, amount, account,
  // reference, flight and booking numbers in the five languages.
  Regex other_number_before{
      "(?i)\\b(?:tracking|zip|postal|postcode|flight|booking|seguimiento|pedido|orden|factura|importe|"
      "tel(?:é|e)fono|m(?:ó|o)vil|cuenta|referencia|vuelo|reserva|sendungsnummer|bestellung|bestellnummer|rechnung|"
      "rechnungsnummer|betrag|telefon|handy|konto|kundennummer|referenz|flug|buchung|suivi|commande|facture|montant|"
      "t(?:é|e)l(?:é|e)phone|t(?:é|e)l|compte|r(?:é|e)f(?:é|e)rence|vol|r(?:é|e)servation|rastreamento|fatura|valor|"
      "telefone|celular|conta|refer(?:ê|e)ncia|voo)\\b[\\s.:#()\\-]*"
      "(?:(?:no|nr|number|num|n(?:º|°|o)|id|codes?|c(?:ó|o)digo|nummer|num(?:é|e)ro|n(?:ú|u)mero)\\b[\\s.:#\\-]*)?$"};
  // A line that introduces a number that is no code ("Order number:", "Date:").
  Regex other_number_line{
      "(?i)\\b(?:order|invoice|phone|tel|mobile|fax|date|time|total|amount|price|account|ref|reference|tracking|room|"
      "flight|booking|zip|postal|pedido|factura|tel(?:é|e)fono|fecha|hora|importe|precio|bestellung|rechnung|telefon|"
      "datum|uhrzeit|betrag|preis|commande|facture|t(?:é|e)l(?:é|e)phone|heure|montant|prix|fatura|telefone|data|"
      "valor|pre(?:ç|c)o|reserva)\\b"};
  Regex web_address{"(?i)\\bhttps?://\\S+"};

  bool ok() const {
    return code_word.ok() && strong_word.ok() && named_before.ok() && named_after.ok() && instruction_before.ok() &&
           candidate.ok() && other_number_before.ok() && other_number_line.ok() && web_address.ok();
  }
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Promotions name codes too ("use code SAVE20"); without a strong word they hold none.
constexpr std::array<std::string_view, 20> promotion_words{
    "promo code", "use code", "discount", "coupon",  "% off",  "sale",     "offer",  "voucher", "descuento", "cupón",
    "cupon",      "oferta",   "rabatt",   "gutschein", "angebot", "réduction", "promo", "desconto",  "cupom", "soldes"};

// Sentences that speak of a sign-in link; a link in the same message makes it one.
constexpr std::array<std::string_view, 64> sign_in_link_phrases{
    "magic link", "sign in link", "sign-in link", "login link", "log in link", "link to sign in", "link to log in",
    "click to sign in", "click to log in", "click here to sign in", "click here to log in", "tap to sign in",
    "tap here to sign in", "link to finish signing in", "finish signing in", "finish logging in",
    "continue signing in", "complete your sign in", "complete your sign-in", "complete signing in",
    "sign in with this link", "log in with this link", "this link to sign in", "this link to log in",
    "one-click sign in", "one-click login", "sign-in request", "login request", "below to sign in",
    "button to sign in", "button to log in", "below to log in", "tap to log in", "tap here to log in",
    "confirm your sign in", "confirm your sign-in",
    // Spanish
    "enlace mágico", "enlace de inicio de sesión", "enlace para iniciar sesión", "para iniciar sesión",
    "terminar de iniciar sesión", "completar el inicio de sesión",
    // German
    "magischer link", "magic-link", "anmeldelink", "anmelde-link", "login-link", "link zur anmeldung",
    "link zum anmelden", "um dich anzumelden", "um sich anzumelden", "anmeldung abzuschließen",
    // French
    "lien magique", "lien de connexion", "pour vous connecter", "terminer la connexion", "finaliser la connexion",
    // Portuguese
    "link mágico", "link de acesso", "link de login", "link para entrar", "clique aqui para entrar",
    "para fazer login", "concluir o login"};

// Words of signing in that make a sentence a sign-in sentence.
constexpr std::array<std::string_view, 21> sign_in_words{
    "sign in", "sign-in", "signin", "sign into", "log in", "log-in", "login", "log into", "signing in",
    "logging in", "iniciar sesión", "inicia sesión", "inicio de sesión", "anmelden", "anmeldung", "einloggen",
    "se connecter", "connectez-vous", "connexion", "fazer login", "entrar"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view p) { return text.find(p) != text.npos; });
}

// Sign-in words count only where a word starts: "blog in", "design in" and "concentrarse" hold
// no sign-in word, "logins" and "Anmeldungsbestätigung" do.
template <std::size_t N>
bool contains_any_phrase(std::string_view text, const std::array<std::string_view, N>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view p) { return contains_phrase(text, p); });
}

// A search that gave up counts as found: what can't be judged never leaves.
bool found(const Regex& re, std::string_view text) {
  const auto m = re.find_checked(text);
  return !m || m->has_value();
}

std::string_view tail_bytes(std::string_view text, std::size_t n) {
  if (text.size() <= n) return text;
  return text.substr(next_char_boundary(text, text.size() - n));
}

bool is_blank_or_punctuation(std::string_view text) {
  return trim_if(text, [](char32_t c) { return is_white_space(c) || (c < 0x80 && std::ispunct(static_cast<int>(c))); })
      .empty();
}

struct Line {
  std::size_t start, end;
};

std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
      lines.push_back({start, i});
      start = i + 1;
    }
  }
  return lines;
}

// The nearest line above `index` that is not blank; empty when there is none.
std::string_view line_above(std::string_view text, const std::vector<Line>& lines, std::size_t index) {
  for (std::size_t i = index; i-- > 0;) {
    const std::string_view line = text.substr(lines[i].start, lines[i].end - lines[i].start);
    if (!trim(line).empty()) return line;
  }
  return {};
}

struct Context {
  bool strong = false;     // a strong word anywhere
  bool code_word = false;  // a code word anywhere
};

// Whether one candidate is named a code by what stands around it.
bool is_named_code(std::string_view code, std::string_view before, std::string_view after, std::string_view above,
                   const Context& ctx) {
  const Patterns& p = patterns();
  const bool has_letter = std::any_of(code.begin(), code.end(), [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; });
  const auto digits = std::count_if(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (has_letter && digits == 0) return false;  // a word
  if (!has_letter) {
    if (digits < 4 || digits > 8) return false;
    if (code.size() == 4) {
      const int value = std::stoi(std::string(code));
      if (value >= 1900 && value <= 2100) return false;  // a year
    }
  }
  const std::string_view near = tail_bytes(before, 256);
  if (matches_reject_before(tail_bytes(before, 128)) || found(p.other_number_before, tail_bytes(before, 128)))
    return false;
  if (found(p.named_before, near) || found(p.named_after, after)) return true;
  if (!trim(before).empty()) return ctx.code_word && found(p.instruction_before, near);
  // Alone on its line.
  if (!is_blank_or_punctuation(after)) return false;
  const std::string_view above_text = trim(above);
  if (found(p.code_word, above)) return !found(p.other_number_line, above) || found(p.strong_word, above);
  if (has_letter) return false;
  if (ctx.strong) return true;
  // "Here is what you need to get in:" and six digits under it.
  return digits == 6 && above_text.ends_with(':') && !found(p.other_number_line, above) &&
         !matches_reject_before(tail_bytes(above_text.substr(0, above_text.size() - 1), 128));
}

bool holds_code(std::string_view whole, const std::string& lowered) {
  const Patterns& p = patterns();
  Context ctx;
  ctx.strong = found(p.strong_word, whole);
  ctx.code_word = ctx.strong || found(p.code_word, whole);
  if (!ctx.strong && contains_any(lowered, promotion_words)) return false;
  const std::string cleaned = strip_link_placeholders(whole);
  const std::string_view text = cleaned;
  const auto lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = text.substr(lines[i].start, lines[i].end - lines[i].start);
    for (std::size_t pos = 0; pos <= line.size();) {
      const auto m = p.candidate.find_checked(line, pos);
      if (!m) return true;
      if (!*m) break;
      const RegexMatch& c = **m;
      pos = c.end() > c.start() ? c.end() : c.end() + 1;
      if (is_named_code(c.str(), line.substr(0, c.start()), line.substr(c.end()), line_above(text, lines, i), ctx))
        return true;
    }
  }
  return false;
}

// A query or fragment value that looks like a sign-in token: long, letters and digits.
bool carries_token(std::string_view link) {
  const std::size_t query = link.find_first_of("?#");
  if (query == std::string_view::npos) return false;
  std::string_view rest = link.substr(query + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find_first_of("&;#");
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    const std::string_view name = eq == std::string_view::npos ? std::string_view() : pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? pair : pair.substr(eq + 1);
    if (istarts_with_ascii(name, "utm_") || value.size() < token_chars) continue;
    const bool letters = std::any_of(value.begin(), value.end(), [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; });
    const bool digits = std::any_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (letters && digits) return true;
  }
  return false;
}

// The sentence that ends a text: what follows its last sentence end or line break.
std::string_view last_sentence(std::string_view text) {
  std::size_t cut = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r' || ((c == '.' || c == '!' || c == '?') && (text[i + 1] == ' ' || text[i + 1] == '\n')))
      cut = i + 1;
  }
  return text.substr(cut);
}

struct Links {
  bool any = false;
  bool token_in_sign_in_sentence = false;
};

Links links_of(std::string_view whole, std::optional<std::string_view> html) {
  const Patterns& p = patterns();
  Links out;
  // Addresses written as text: the sentence is the line around it.
  const auto lines = lines_of(whole);
  for (const Line& l : lines) {
    const std::string_view line = whole.substr(l.start, l.end - l.start);
    for (std::size_t pos = 0; pos < line.size();) {
      const auto m = p.web_address.find_checked(line, pos);
      if (!m) return {true, true};
      if (!*m) break;
      out.any = true;
      pos = (*m)->end();
      if (carries_token((*m)->str()) && contains_any_phrase(to_lower(line), sign_in_words)) {
        out.token_in_sign_in_sentence = true;
        return out;
      }
    }
  }
  if (!html) return out;
  // Anchors: the sentence is the text just before the anchor and the anchor's own text. The
  // target is the anchor's own href attribute, read as a browser reads it.
  const std::string_view h = *html;
  AnchorScanner anchors(h);
  std::size_t seen = 0;
  while (seen < links_examined) {
    const auto tag = anchors.next();
    if (!tag) break;
    const std::optional<HtmlAttributeValue>& value = tag->href;
    if (!value || value->end == value->start) continue;
    ++seen;
    out.any = true;
    const std::size_t at = tag->start;
    const std::size_t tag_end = tag->end - 1;  // the ">"
    const std::string href = decode_attribute_value(value->raw(h));
    if (!carries_token(href)) continue;
    const std::size_t from = at > 400 ? next_char_boundary(h, at - 400) : 0;
    const std::size_t label_end = std::min(h.size(), tag_end + 400);
    const std::string before = html_to_text(h.substr(from, at - from));
    const std::string label = html_to_text(h.substr(std::min(tag_end + 1, h.size()), label_end - std::min(tag_end + 1, h.size())));
    const std::string sentence = to_lower(std::string(last_sentence(before)) + " " + label.substr(0, label.find_first_of(".!?\n")));
    if (contains_any_phrase(sentence, sign_in_words)) {
      out.token_in_sign_in_sentence = true;
      return out;
    }
  }
  return out;
}

std::string whole_text(std::string_view subject, std::string_view text) {
  std::string whole(subject);
  whole += '\n';
  whole.append(text.substr(0, byte_len_of_chars(text, chars_examined)));
  return whole;
}

bool may_hold(std::string_view whole, const std::string& lowered) {
  const Patterns& p = patterns();
  if (!p.ok()) return true;
  if (found(p.code_word, whole) || contains_any_phrase(lowered, sign_in_link_phrases) || contains_any_phrase(lowered, sign_in_words))
    return true;
  // Six digits alone on a line under a line that ends in ":".
  const auto lines = lines_of(whole);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = trim(whole.substr(lines[i].start, lines[i].end - lines[i].start));
    const auto digits = std::count_if(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits == 6 && std::all_of(line.begin(), line.end(), [](char c) { return (c >= '0' && c <= '9') || c == ' ' || c == '-'; }) &&
        trim(line_above(whole, lines, i)).ends_with(':'))
      return true;
  }
  return false;
}

}  // namespace

bool may_hold_sign_in_secret(std::string_view subject, std::string_view text) {
  const std::string whole = whole_text(subject, text);
  return may_hold(whole, to_lower(whole));
}

SignInSecret sign_in_secret(std::string_view subject, std::string_view text, std::optional<std::string_view> html) {
  const Patterns& p = patterns();
  if (!p.ok()) return SignInSecret::code;
  const std::string whole = whole_text(subject, text);
  const std::string lowered = to_lower(whole);
  if (!may_hold(whole, lowered)) return SignInSecret::none;
  if (holds_code(whole, lowered)) return SignInSecret::code;
  const bool link_phrase = contains_any_phrase(lowered, sign_in_link_phrases);
  if (!link_phrase && !contains_any_phrase(lowered, sign_in_words)) return SignInSecret::none;
  const Links links = links_of(whole, html);
  return (link_phrase && links.any) || links.token_in_sign_in_sentence ? SignInSecret::link : SignInSecret::none;
}

bool holds_sign_in_secret(std::string_view subject, std::string_view text, std::optional<std::string_view> html) {
  return sign_in_secret(subject, text, html) != SignInSecret::none;
}

}  // namespace qm::core
