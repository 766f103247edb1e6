#include "intel/phishing.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>

#include "core/domains.hpp"
#include "core/html_attribute.hpp"
#include "core/regex.hpp"
#include "core/strings.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "intel/text_scan.hpp"
#include "reader/shown_anchors.hpp"

namespace qm::intel {
namespace {

// Each brand's own registrable domains: where its web site and sign-in pages are and the
// domains it sends its own mail from. Consumer mail domains where anyone can hold an address
// (gmail.com, outlook.com, live.com, icloud.com's me.com) are left out on purpose: an
// address there proves nothing about the brand.
constexpr std::array<std::string_view, 3> apple_domains{
    "apple.com",   // web, Apple ID sign-in (appleid.apple.com), receipts and notices (email.apple.com)
    "icloud.com",  // iCloud sign-in and iCloud notices
    "itunes.com",  // App Store and iTunes receipts (do_not_reply@itunes.com)
};
constexpr std::array<std::string_view, 2> paypal_domains{
    "paypal.com",    // web, sign-in, service@paypal.com and emails.paypal.com notices
    "paypal.co.uk",  // the UK site and its service@paypal.co.uk notices
};
constexpr std::array<std::string_view, 5> microsoft_domains{
    "microsoft.com",         // web, account security mail (accountprotection.microsoft.com)
    "microsoftonline.com",   // work and school sign-in (login.microsoftonline.com)
    "office.com",            // Microsoft 365 web apps and their sign-in
    "office365.com",         // Microsoft 365 mail service (outlook.office365.com)
    "sharepointonline.com",  // SharePoint and OneDrive sharing notices (no-reply@sharepointonline.com)
};
constexpr std::array<std::string_view, 3> google_domains{
    "google.com",        // web, sign-in (accounts.google.com), account, Drive and Calendar notices
    "googlegroups.com",  // Google Groups: mailing-list mail is sent from the group's address here
    "youtube.com",       // YouTube, on Google accounts (noreply@youtube.com)
};
constexpr std::array<std::string_view, 4> amazon_domains{
    "amazon.com",    // web, sign-in, order and account mail
    "amazon.co.uk",  // the UK store and its mail
    "amazon.de",     // the German store and its mail
    "amazon.in",     // the Indian store and its mail
};
constexpr std::array<std::string_view, 1> netflix_domains{"netflix.com"};  // web, sign-in and mail (info@account.netflix.com)
constexpr std::array<std::string_view, 3> facebook_domains{
    "facebook.com",      // web and sign-in
    "facebookmail.com",  // notifications and security mail (security@facebookmail.com)
    "meta.com",          // Meta's Accounts Center (accountscenter.meta.com)
};
constexpr std::array<std::string_view, 1> instagram_domains{"instagram.com"};  // web, sign-in, mail.instagram.com
constexpr std::array<std::string_view, 1> linkedin_domains{"linkedin.com"};    // web, sign-in, e.linkedin.com mail
constexpr std::array<std::string_view, 1> dropbox_domains{"dropbox.com"};      // web, sign-in, no-reply@dropbox.com
constexpr std::array<std::string_view, 2> docusign_domains{
    "docusign.com",  // web and account sign-in (account.docusign.com)
    "docusign.net",  // envelopes to sign are sent from dse@docusign.net
};
constexpr std::array<std::string_view, 1> fedex_domains{"fedex.com"};  // web, sign-in, tracking mail
constexpr std::array<std::string_view, 2> dhl_domains{
    "dhl.com",       // web, tracking mail
    "dhlparcel.nl",  // DHL Parcel in the Netherlands: web, My DHL Parcel sign-in and parcel notices
};
constexpr std::array<std::string_view, 1> ups_domains{"ups.com"};      // web, My Choice sign-in, tracking mail
constexpr std::array<std::string_view, 1> chase_domains{"chase.com"};  // web, sign-in, alerts (no.reply.alerts@chase.com)
constexpr std::array<std::string_view, 3> hsbc_domains{
    "hsbc.com",     // the group's web site and sign-in portals
    "hsbc.co.uk",   // UK online banking and its mail
    "hsbcnet.com",  // HSBCnet, the corporate banking sign-in and its mail
};
constexpr std::array<std::string_view, 2> hdfc_domains{
    "hdfcbank.com",  // web and NetBanking sign-in
    "hdfcbank.net",  // transaction alerts (alerts@hdfcbank.net)
};
constexpr std::array<std::string_view, 1> icici_domains{"icicibank.com"};  // web, sign-in and mail
constexpr std::array<std::string_view, 3> sbi_domains{
    "sbi.co.in",      // the bank's web site and alerts (alerts.sbi.co.in)
    "onlinesbi.sbi",  // internet banking sign-in
    "sbicard.com",    // SBI Card, the bank's credit cards: web, sign-in and statements
};
constexpr std::array<std::string_view, 1> whatsapp_domains{"whatsapp.com"};  // web and mail

const std::array<Brand, 20> brand_table{{
    {"apple", "Apple", apple_domains},
    {"paypal", "PayPal", paypal_domains},
    {"microsoft", "Microsoft", microsoft_domains},
    {"google", "Google", google_domains},
    {"amazon", "Amazon", amazon_domains},
    {"netflix", "Netflix", netflix_domains},
    {"facebook", "Facebook", facebook_domains},
    {"instagram", "Instagram", instagram_domains},
    {"linkedin", "LinkedIn", linkedin_domains},
    {"dropbox", "Dropbox", dropbox_domains},
    {"docusign", "DocuSign", docusign_domains},
    {"fedex", "FedEx", fedex_domains},
    {"dhl", "DHL", dhl_domains},
    {"ups", "UPS", ups_domains},
    {"chase", "Chase", chase_domains},
    {"hsbc", "HSBC", hsbc_domains},
    {"hdfc", "HDFC", hdfc_domains},
    {"icici", "ICICI", icici_domains},
    {"sbi", "SBI", sbi_domains},
    {"whatsapp", "WhatsApp", whatsapp_domains},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> display_names{{
    {"paypal", "PayPal"},
    {"linkedin", "LinkedIn"},
    {"docusign", "DocuSign"},
    {"fedex", "FedEx"},
    {"dhl", "DHL"},
    {"ups", "UPS"},
    {"hsbc", "HSBC"},
    {"hdfc", "HDFC"},
    {"icici", "ICICI"},
    {"sbi", "SBI"},
    {"whatsapp", "WhatsApp"},
}};

constexpr std::array<std::string_view, 21> account_action_phrase_list{
    "verify your account",       "confirm your identity",
    "account has been locked",   "account will be suspended",
    "unusual activity",          "suspicious activity",
    "update your payment",       "confirm your password",
    "reset your password immediately", "your account has been compromised",
    "verify your identity",      "unlock your account",
    "billing information",       "payment failed",
    "click below to restore",    "update your kyc",
    "kyc update",                "customs fee",
    "release your parcel",       "account will be closed",
    "confirm your details"};

constexpr std::array<std::string_view, 8> urgency_phrase_list{"within 24 hours", "within 48 hours", "immediately",
                                                          "urgent",          "will be deleted", "will be closed",
                                                          "final notice",    "act now"};

// Words of security, accounts, payment and parcels, in the five languages of the interface
// (English, German, Spanish, French, Portuguese; written without accents, as in domains). A
// short brand key glued to a domain piece names the brand where the rest of the piece is made of
// these words, on either side of the key ("hdfcbank", "onlinesbi", "upsdelivery", "dhlexpress",
// "hsbcalerts", "colisups"): glued to anything else it is more likely part of an ordinary name
// ("powerups", "upsala", "sbisa") than a disguise.
constexpr auto account_words = std::to_array<std::string_view>({
    // English
    "secure", "security", "safe", "login", "logon", "signin", "signon", "verify", "verification", "verified",
    "validate", "validation", "confirm", "confirmation", "auth", "authentication", "alert", "alerts", "notice",
    "notices", "notify", "notification", "notifications", "update", "updates", "online", "bank", "banking",
    "netbanking", "account", "accounts", "billing", "payment", "payments", "pay", "refund", "refunds", "kyc",
    "reward", "rewards", "support", "helpdesk", "help", "desk", "center", "centre", "portal", "service",
    "services", "customer", "care", "delivery",
    "deliveries", "parcel", "parcels", "package", "packages", "express", "customs", "tracking", "track",
    "shipping", "shipment", "shipments", "courier", "post", "dispatch", "otp", "pickup", "redelivery", "freight",
    // German
    "sicher", "sicherheit", "konto", "konten", "anmelden", "anmeldung", "bestaetigen", "bestaetigung",
    "verifizierung", "verifizieren", "aktualisierung", "aktualisieren", "warnung", "hinweis", "benachrichtigung",
    "zahlung", "rechnung", "kunden", "kundenservice", "kundendienst", "paket", "pakete", "sendung", "sendungen",
    "zustellung", "lieferung", "versand", "zoll", "sendungsverfolgung", "verfolgung", "nachverfolgung", "paketdienst",
    "abholung", "zusteller", "packstation",
    // Spanish
    "seguro", "segura", "seguridad", "cuenta", "cuentas", "acceso", "verificar", "verificacion", "confirmar",
    "confirmacion", "alerta", "alertas", "aviso", "avisos", "actualizar", "actualizacion", "banco", "banca",
    "enlinea", "pago", "pagos", "factura", "cliente", "clientes", "soporte", "servicio", "envio", "envios",
    "entrega", "entregas", "paquete", "paquetes", "paqueteria", "aduana", "aduanas", "seguimiento", "rastreo",
    "mensajeria", "recogida", "reparto", "rastrear",
    // French
    "securite", "securise", "securisee", "compte", "comptes", "connexion", "verifier", "confirmer", "alerte",
    "alertes", "avis", "miseajour", "banque", "enligne", "paiement", "client", "clients", "assistance",
    "livraison", "livraisons", "colis", "douane", "douanes", "suivi", "expedition", "envoi", "relais", "retrait",
    "acheminement",
    // Portuguese
    "seguranca", "conta", "contas", "verificacao", "confirmacao", "atualizar", "atualizacao", "pagamento", "fatura",
    "suporte", "servico", "encomenda", "encomendas", "pacote", "pacotes", "alfandega", "rastreio", "rastreamento",
    "correios", "remessa", "coleta", "retirada",
});

// Products a brand sells under its name: cards, invoices, loans, securities, a bank's app and a
// parcel service's delivery account ("UPS My Choice"), in the five languages. After the key they name the brand ("hsbccard", "hdfcinvoice", "sbiyono",
// "upstarjeta"), in a display name they do beside it too ("Hdfc Card"); before the key in a domain
// they are the first word of an ordinary name ("cardups").
constexpr auto product_words = std::to_array<std::string_view>({
    "card", "cards", "invoice", "invoices", "loan", "loans", "yono", "sec", "mychoice", "karte", "tarjeta", "carte", "cartao",
});

// Words of a service in general (a store, mobile, mail, net): glued after a brand key in a domain
// they make the look-alike ("upsstore", "hdfcmobile", "dhlmail"), but before it they start an
// ordinary name ("storeups", "mobileups", "mailups", "netups"), and beside the key in a display
// name they say nothing ("Ups Store" may be anyone's shop).
constexpr auto service_words = std::to_array<std::string_view>({"store", "mobile", "mail", "net"});

// "My" in the five languages: before a key it makes the brand's own-sounding portal ("myups",
// "mydhl", "mondhl", "meudhl").
constexpr auto my_words = std::to_array<std::string_view>({"my", "mi", "mein", "meine", "mon", "ma", "meu", "minha"});

// The codes of the countries where these brands serve the five languages' markets, as they are
// glued after a key ("hsbcuk", "dhlde", "upsbr"). Only these: "upset", "upsie" and "sbisa" end in
// other countries' codes and are ordinary names.
constexpr auto country_codes = std::to_array<std::string_view>({
    "uk", "us", "ca", "au", "in", "de", "at", "ch", "es", "mx", "ar", "cl", "co", "pe",
    "fr", "be", "lu", "pt", "br", "nl", "it", "hk",
});

// The names of those countries as a piece of a domain's label ("ups-france-colis"), in their own
// languages and in English.
constexpr auto country_names = std::to_array<std::string_view>({
    "usa", "canada", "australia", "india", "deutschland", "germany", "oesterreich", "austria", "schweiz",
    "suisse", "espana", "spain", "mexico", "argentina", "chile", "colombia", "peru", "france", "belgique",
    "belgium", "luxembourg", "portugal", "brasil", "brazil", "nederland", "italia", "italy",
});

struct GlueWords {
  bool product = false;  // product words count
  bool service = false;  // service words count
  bool digits = false;   // a run of digits counts as a word ("dhl24", "dhlexpress24")
  bool codes = false;    // countries' codes count beside another word ("dhlexpressde", "hsbcukonline")
};

// Whether `rest` is one or more of the chosen words written together ("secure", "onlineupdate",
// "express24"). Countries' codes count only in a run that also holds one of the other words:
// two letters alone glue into too many ordinary names ("upsbeat" is "be" and "at").
bool is_made_of_words(std::string_view rest, GlueWords with) {
  // A domain label has at most 63 characters; a longer text is no run of these words.
  if (rest.empty() || rest.size() > 63) return false;
  // Reached with a run of codes only, or with a run holding another word.
  std::array<bool, 64> by_codes{}, by_words{};
  by_codes[0] = true;
  const auto mark = [&](std::size_t i, std::span<const std::string_view> words, bool code) {
    for (const std::string_view word : words) {
      if (!rest.substr(i).starts_with(word)) continue;
      if (code) {
        by_codes[i + word.size()] = by_codes[i + word.size()] || by_codes[i];
        by_words[i + word.size()] = by_words[i + word.size()] || by_words[i];
      } else {
        by_words[i + word.size()] = true;
      }
    }
  };
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (!by_codes[i] && !by_words[i]) continue;
    mark(i, account_words, false);
    if (with.product) mark(i, product_words, false);
    if (with.service) mark(i, service_words, false);
    if (with.codes) mark(i, country_codes, true);
    if (with.digits && rest[i] >= '0' && rest[i] <= '9') {
      std::size_t end = i;
      while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
      by_words[end] = true;
    }
  }
  return by_words[rest.size()];
}

bool is_one_of(std::string_view text, std::span<const std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// Whether what is glued before a short key in a domain piece makes it the brand's name: words of
// security, accounts or parcels, digits, or "my".
bool names_before_key(std::string_view rest) {
  return is_one_of(rest, my_words) || is_made_of_words(rest, {.digits = true});
}

// Whether what is glued after a short key makes it the brand's name: those words, a product or
// service of the brand, digits, or a country's code, alone or among those words.
bool names_after_key(std::string_view rest) {
  return is_one_of(rest, country_codes) ||
         is_made_of_words(rest, {.product = true, .service = true, .digits = true, .codes = true});
}

// Whether a piece of a label beside a key standing alone is one of the words that make the key
// the brand's name ("dhl-uk", "mi-dhl-entrega", "dhl-track", "ups-france-colis").
bool names_beside_key(std::string_view piece) {
  return names_before_key(piece) || names_after_key(piece) || is_one_of(piece, country_names);
}

// A word as domains write it: lower-cased, "ä" as "ae", "é" as "e", "ç" as "c".
std::string plain_letters(std::string_view word) {
  const std::string lowered = core::to_lower(word);
  std::string out;
  out.reserve(lowered.size());
  for (std::size_t pos = 0; pos < lowered.size();) {
    const std::size_t at = pos;
    switch (core::decode_utf8(lowered, pos)) {
      case U'\u00E4': out += "ae"; break;  // ä
      case U'\u00F6': out += "oe"; break;  // ö
      case U'\u00FC': out += "ue"; break;  // ü
      case U'\u00DF': out += "ss"; break;  // ß
      case U'\u00E0': case U'\u00E1': case U'\u00E2': case U'\u00E3': out += 'a'; break;
      case U'\u00E7': out += 'c'; break;
      case U'\u00E8': case U'\u00E9': case U'\u00EA': case U'\u00EB': out += 'e'; break;
      case U'\u00EC': case U'\u00ED': case U'\u00EE': case U'\u00EF': out += 'i'; break;
      case U'\u00F1': out += 'n'; break;
      case U'\u00F2': case U'\u00F3': case U'\u00F4': case U'\u00F5': out += 'o'; break;
      case U'\u00F9': case U'\u00FA': case U'\u00FB': out += 'u'; break;
      default: out.append(lowered, at, pos - at);
    }
  }
  return out;
}

constexpr std::size_t text_chars_examined = 4000;

std::u32string code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(core::decode_utf8(text, pos));
  return out;
}

bool contains_any(std::string_view text, std::span<const std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view phrase) { return text.find(phrase) != std::string_view::npos; });
}

}  // namespace

std::span<const Brand> brands() { return brand_table; }

std::span<const std::string_view> account_action_phrases() { return account_action_phrase_list; }
std::span<const std::string_view> urgency_phrases() { return urgency_phrase_list; }

bool contains_brand_key(std::string_view text, std::string_view key, bool then_hyphen) {
  if (key.size() > 4) {
    if (!then_hyphen) return text.find(key) != std::string_view::npos;
    const std::string with_hyphen = std::string(key) + "-";
    return text.find(with_hyphen) != std::string_view::npos;
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!core::is_alphanumeric(core::decode_utf8(text, next))) {
      pos = next;
      continue;
    }
    const std::size_t start = pos;
    while (pos < text.size()) {
      next = pos;
      if (!core::is_alphanumeric(core::decode_utf8(text, next))) break;
      pos = next;
    }
    if (text.substr(start, pos - start) == key && (!then_hyphen || (pos < text.size() && text[pos] == '-')))
      return true;
  }
  return false;
}

bool display_name_names_brand(std::string_view name, std::string_view key) {
  if (key.size() > 4) return contains_brand_key(core::to_lower(name), key);
  // The name's words: runs of letters and digits, with the pieces joined by hyphens kept
  // together as one word ("Power-Ups", "DHL-Express").
  struct Word {
    std::vector<std::string_view> pieces;
  };
  std::vector<Word> words;
  bool joined = false;  // the last piece ended right before a hyphen
  std::size_t pos = 0;
  while (pos < name.size()) {
    std::size_t next = pos;
    if (!core::is_alphanumeric(core::decode_utf8(name, next))) {
      joined = joined && next == pos + 1 && name[pos] == '-';
      pos = next;
      continue;
    }
    const std::size_t start = pos;
    while (pos < name.size()) {
      next = pos;
      if (!core::is_alphanumeric(core::decode_utf8(name, next))) break;
      pos = next;
    }
    const bool after_hyphen = joined && start > 0 && name[start - 1] == '-';
    if (!after_hyphen || words.empty()) words.emplace_back();
    words.back().pieces.push_back(name.substr(start, pos - start));
    joined = pos < name.size() && name[pos] == '-';
  }
  const bool has_small_letters = core::to_upper(name) != name;
  const auto account_word = [](const Word& word) {
    std::string text;
    for (const std::string_view piece : word.pieces) text += plain_letters(piece);
    return is_made_of_words(text, {.product = true});
  };
  for (std::size_t w = 0; w < words.size(); ++w) {
    const auto& pieces = words[w].pieces;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (core::to_lower(pieces[i]) != key) continue;
      if (pieces.size() > 1) {
        // Part of a hyphenated word: only beside account words ("DHL-Express",
        // "UPS-Zustellung"), never in an ordinary one ("Power-Ups", "Start-Ups", "Pick-ups").
        bool others = true;
        for (std::size_t j = 0; j < pieces.size(); ++j)
          if (j != i && !is_made_of_words(plain_letters(pieces[j]), {.product = true})) others = false;
        if (others) return true;
        continue;
      }
      // A word of its own: the acronym in capitals, where the name also has small letters or
      // is nothing else ("UPS My Choice", "DHL"), or beside an account word ("Ups Delivery").
      const bool capitals = core::to_upper(pieces[i]) == pieces[i];
      if (capitals && (has_small_letters || words.size() == 1)) return true;
      if ((w > 0 && account_word(words[w - 1])) || (w + 1 < words.size() && account_word(words[w + 1]))) return true;
    }
  }
  return false;
}

bool domain_names_brand(std::string_view domain, std::string_view key, bool then_hyphen, std::string_view display_name) {
  if (key.size() > 4) return contains_brand_key(domain, key, then_hyphen);
  // Glued to other words, the key counts where they name the brand with it, before it, after it
  // or on both sides ("mydhl", "dhlexpress", "myupsdelivery"); standing alone in a label, where
  // the label holds nothing else or every other piece of it is such a word or a country ("dhl-uk",
  // "mi-dhl-entrega", "dhl-track"), not beside an ordinary word ("ups-uebersetzungen",
  // "pop-ups-uk", "meet-ups-in-berlin": "in", "at" and "de" are words as well as countries).
  // Either way it counts where the display name names the brand as well.
  const bool named = !display_name.empty() && display_name_names_brand(display_name, key);
  struct Piece {
    std::size_t start, end;
  };
  std::vector<Piece> pieces;  // the pieces of one label
  std::size_t label_start = 0;
  while (label_start < domain.size()) {
    std::size_t label_end = domain.find('.', label_start);
    if (label_end == std::string_view::npos) label_end = domain.size();
    pieces.clear();
    for (std::size_t pos = label_start; pos < label_end;) {
      std::size_t next = pos;
      if (!core::is_alphanumeric(core::decode_utf8(domain, next))) {
        pos = next;
        continue;
      }
      const std::size_t start = pos;
      while (pos < label_end) {
        next = pos;
        if (!core::is_alphanumeric(core::decode_utf8(domain, next))) break;
        pos = next;
      }
      pieces.push_back({start, pos});
    }
    const auto text_of = [&](const Piece& p) { return domain.substr(p.start, p.end - p.start); };
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const std::string_view piece = text_of(pieces[i]);
      const std::size_t pos = pieces[i].end;
      bool whole = false;
      if (piece == key) {
        whole = true;
        for (std::size_t j = 0; j < pieces.size() && whole && !named; ++j)
          if (j != i && !names_beside_key(text_of(pieces[j]))) whole = false;
      }
      const bool at_end = piece.size() > key.size() && piece.ends_with(key) &&
                          (named || names_before_key(piece.substr(0, piece.size() - key.size())));
      const bool at_start =
          piece.size() > key.size() && piece.starts_with(key) && (named || names_after_key(piece.substr(key.size())));
      // Inside the piece, with words that name it on both sides ("securedhlpaket", "mondhlcolis").
      bool inside = false;
      for (std::size_t at = piece.find(key, 1); !inside && at != std::string_view::npos && at + key.size() < piece.size();
           at = piece.find(key, at + 1))
        inside = names_before_key(piece.substr(0, at)) && names_after_key(piece.substr(at + key.size()));
      // Followed by "-": the key must stand right before the hyphen, so it fills or ends its piece.
      if (then_hyphen) {
        if ((whole || at_end) && pos < domain.size() && domain[pos] == '-') return true;
      } else if (whole || at_end || at_start || inside) {
        return true;
      }
    }
    label_start = label_end + 1;
  }
  return false;
}

std::string first_label(std::string_view domain) {
  std::size_t start = 0;
  while (start < domain.size()) {
    std::size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) dot = domain.size();
    if (dot > start) return std::string(domain.substr(start, dot - start));
    start = dot + 1;
  }
  return std::string(domain);
}

std::string text_after_chars(std::string_view text, std::size_t n) {
  return std::string(text.substr(core::byte_len_of_chars(text, n)));
}

std::string fold_lookalikes(std::string_view text) {
  std::string out = lower(text);
  out = core::replace_all(out, "rn", "m");
  out = core::replace_all(out, "vv", "w");
  std::replace(out.begin(), out.end(), '1', 'l');
  std::replace(out.begin(), out.end(), '0', 'o');
  return out;
}

std::string fold_lookalikes_loose(std::string_view text) {
  std::string out = fold_lookalikes(text);
  std::replace(out.begin(), out.end(), 'i', 'l');
  return out;
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
  const std::u32string x = code_points(a);
  const std::u32string y = code_points(b);
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

bool is_one_edit_apart(std::string_view a, std::string_view b) {
  std::u32string x = code_points(a);
  std::u32string y = code_points(b);
  if (x.size() > y.size()) std::swap(x, y);
  if (y.size() - x.size() > 1) return false;
  std::size_t i = 0;
  while (i < x.size() && x[i] == y[i]) ++i;
  if (x.size() == y.size()) {
    // One substitution: everything after the first difference agrees.
    return i < x.size() && std::equal(x.begin() + i + 1, x.end(), y.begin() + i + 1);
  }
  // One insertion into the shorter text.
  return std::equal(x.begin() + i, x.end(), y.begin() + i + 1);
}

std::string title_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = core::decode_utf8(text, pos);
    const std::string_view ch = text.substr(start, pos - start);
    if (!core::is_alphanumeric(c)) {
      out += ch;
      in_run = false;
      continue;
    }
    out += in_run ? core::to_lower(ch) : core::to_upper(ch);
    in_run = true;
  }
  return out;
}

std::string brand_display_name(std::string_view key) {
  for (const auto& [k, name] : display_names) {
    if (k == key) return std::string(name);
  }
  return title_case(key);
}

std::string phishing_reason(std::string_view kind, std::span<const std::string> arguments) {
  std::string out = "~";
  out += kind;
  for (const auto& argument : arguments) {
    out += '\x1F';
    for (const char c : argument) {
      if (c != '\x1F') out += c;
    }
  }
  return out;
}

std::optional<PhishingReason> parse_phishing_reason(std::string_view item) {
  if (!item.starts_with('~')) return std::nullopt;
  item.remove_prefix(1);
  PhishingReason reason;
  std::size_t sep = item.find('\x1F');
  reason.kind = std::string(item.substr(0, sep));
  while (sep != std::string_view::npos) {
    const std::size_t start = sep + 1;
    sep = item.find('\x1F', start);
    reason.arguments.emplace_back(item.substr(start, sep == std::string_view::npos ? sep : sep - start));
  }
  return reason;
}

std::vector<AnchorLink> anchor_links(std::string_view html, std::size_t limit) {
  // Read from the tree a browser builds: the target is the anchor's own href attribute, and
  // the text is what shows inside the anchor, including where the parser reopens it after a
  // closing tag around it.
  std::vector<AnchorLink> links;
  for (auto& a : reader::shown_anchors(html, limit))
    links.push_back(
        {std::move(a.text), std::move(a.href), std::move(a.pieces), std::move(a.breaks), std::move(a.styled)});
  return links;
}

std::string KnownDomains::registrable_of(std::string_view domain) { return core::registrable_domain(domain); }

void KnownDomains::build(const std::set<std::string>& registrable) {
  entries_.reserve(registrable.size());
  for (const auto& domain : registrable) {
    Entry e;
    e.domain = domain;
    e.loose = fold_lookalikes_loose(domain);
    e.label = first_label(domain);
    e.label_chars = core::char_count(e.label);
    e.ending = text_after_chars(domain, e.label_chars);
    by_loose_.try_emplace(e.loose, entries_.size());
    by_ending_and_length_[{e.ending, e.label_chars}].push_back(entries_.size());
    entries_.push_back(std::move(e));
  }
}

bool KnownDomains::contains(std::string_view registrable) const {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), registrable,
                                   [](const Entry& e, std::string_view value) { return e.domain < value; });
  return it != entries_.end() && it->domain == registrable;
}

std::optional<std::string> KnownDomains::first_imitated_by(std::string_view sender_registrable) const {
  std::size_t best = entries_.size();
  if (const auto it = by_loose_.find(fold_lookalikes_loose(sender_registrable)); it != by_loose_.end()) best = it->second;
  const std::string label = first_label(sender_registrable);
  const std::size_t label_chars = core::char_count(label);
  const std::string ending = text_after_chars(sender_registrable, label_chars);
  // One edit changes the length by at most one character.
  for (std::size_t n = label_chars == 0 ? 0 : label_chars - 1; n <= label_chars + 1; ++n) {
    if (n < 5) continue;
    const auto it = by_ending_and_length_.find({ending, n});
    if (it == by_ending_and_length_.end()) continue;
    for (const std::size_t i : it->second) {
      if (i >= best) break;
      if (is_one_edit_apart(label, entries_[i].label)) {
        best = i;
        break;
      }
    }
  }
  if (best == entries_.size()) return std::nullopt;
  return entries_[best].domain;
}

std::optional<PhishingVerdict> assess_phishing(const store::Message& message,
                                               const std::optional<core::AuthenticationResult>& trusted_auth,
                                               const std::set<std::string>& written_to_domains) {
  return assess_phishing(message, trusted_auth, KnownDomains(written_to_domains));
}

std::optional<PhishingVerdict> assess_phishing(const store::Message& message,
                                               const std::optional<core::AuthenticationResult>& trusted_auth,
                                               const KnownDomains& known) {
  if (message.decisionSource == "correction" && message.phishingReasons) return std::nullopt;

  const std::string_view full_text = message.bodyText ? std::string_view(*message.bodyText) : message.snippet;
  const std::string_view text = full_text.substr(0, core::byte_len_of_chars(full_text, text_chars_examined));
  const std::string_view from = message.fromAddress;
  const std::size_t at = from.rfind('@');
  const std::string sender_domain = lower(at == std::string_view::npos ? from : from.substr(at + 1));
  const std::string sender_registrable = core::registrable_domain(sender_domain);
  const std::string sender_label = first_label(sender_registrable);

  const std::vector<AnchorLink> links =
      message.bodyHTML ? anchor_links(*message.bodyHTML, std::numeric_limits<std::size_t>::max()) : std::vector<AnchorLink>{};

  int score = 0;
  PhishingVerdict verdict;
  verdict.id = message.id;
  const auto add = [&](int points, std::string_view kind, std::initializer_list<std::string> arguments) {
    score += points;
    verdict.reasons.push_back(phishing_reason(kind, std::vector<std::string>(arguments)));
  };

  // A correspondent's domain, imitated.
  if (!sender_registrable.empty() && !known.empty() && !known.contains(sender_registrable)) {
    if (auto k = known.first_imitated_by(sender_registrable)) {
      add(3, "known", {sender_registrable, *k});
      verdict.impersonating = title_case(first_label(*k));
    }
  }

  // The message parser hands over international domains decoded (GMime turns "xn--" labels
  // into Unicode), so a domain outside ASCII is an international name as much as one still
  // written in punycode.
  const bool international = sender_domain.find("xn--") != std::string::npos ||
                             std::any_of(sender_domain.begin(), sender_domain.end(),
                                         [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (international) add(3, "idn", {sender_domain});

  const std::string folded_label = fold_lookalikes(sender_label);
  const std::string folded_domain = fold_lookalikes(sender_domain);
  std::vector<std::string> label_pieces;
  for (std::size_t start = 0; start <= sender_label.size();) {
    std::size_t hyphen = sender_label.find('-', start);
    if (hyphen == std::string::npos) hyphen = sender_label.size();
    if (hyphen > start) label_pieces.push_back(fold_lookalikes(sender_label.substr(start, hyphen - start)));
    start = hyphen + 1;
  }
  for (const Brand& brand : brand_table) {
    const std::string_view b = brand.key;
    const bool official = std::any_of(brand.officialDomains.begin(), brand.officialDomains.end(), [&](std::string_view d) {
      return sender_domain == d || (sender_domain.size() > d.size() && sender_domain.ends_with(d) &&
                                    sender_domain[sender_domain.size() - d.size() - 1] == '.');
    });
    if (official) continue;

    bool imitated = false;
    if (b.size() >= 5) {
      for (const auto& piece : label_pieces) {
        if (piece == b) continue;
        if (is_one_edit_apart(piece, b)) {
          imitated = true;
          break;
        }
      }
    }
    if (!imitated && folded_label == b && sender_label != b) imitated = true;

    const std::string name = brand_display_name(b);
    if (imitated) {
      add(3, "imitates", {sender_domain, name});
    } else if (domain_names_brand(sender_label, b, false, message.fromName) ||
               domain_names_brand(folded_domain, b, true, message.fromName)) {
      add(2, "not-brand", {sender_domain, name});
    } else if (display_name_names_brand(message.fromName, b) && !message.isBulk) {
      add(2, "name", {message.fromName, sender_domain});
    } else {
      continue;
    }
    if (!verdict.impersonating) verdict.impersonating = name;
  }

  if (trusted_auth && !trusted_auth->dmarc && !(trusted_auth->spf && trusted_auth->dkim)) add(2, "auth", {});

  // A link whose text shows another organisation than the one it opens. Every link is read:
  // links without a shown domain before it can't hide one that has.
  for (const auto& link : links) {
    if (auto misleading = reader::misleading_link(link.text, link.pieces, link.breaks, link.styled, link.href)) {
      add(2, "link", {misleading->shown, misleading->target});
      break;
    }
  }

  if (!links.empty()) {
    const std::string s = lower(message.subject + " " + std::string(text));
    if (contains_any(s, account_action_phrase_list)) {
      if (contains_any(s, urgency_phrase_list)) {
        add(2, "pressure", {});
      } else {
        score += 1;
      }
    }
  }

  verdict.isPhishing = score >= 3;
  return verdict;
}

}  // namespace qm::intel
