#pragma once
// Phishing verdicts: a sum of findings over one stored message (its sender, subject, text,
// links, authentication results and the domains the user has written to). A score of 3 or
// more makes the message phishing. Pure: no clock, no settings, no store, no network.
//
// Reason items are texts: "~", the kind, then for every argument U+001F and the argument
// (with any U+001F inside it removed). Other subsystems parse them to explain the verdict.

#include <cstddef>
#include <map>
#include <unordered_map>
#include <utility>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/message_records.hpp"
#include "store/records/message.hpp"

namespace qm::intel {

struct PhishingVerdict {
  std::string id;                            // the message's row id
  std::vector<std::string> reasons;          // reason items, in the order found; may be empty
  std::optional<std::string> impersonating;  // the brand or correspondent pretended to be
  bool isPhishing = false;                   // score of 3 or more

  friend bool operator==(const PhishingVerdict&, const PhishingVerdict&) = default;
};

// One row of the brand table: the key (lower case), its display name and its own
// registrable domains (web, sign-in and sending domains).
struct Brand {
  std::string_view key;
  std::string_view displayName;
  std::span<const std::string_view> officialDomains;
};

// The 20 brands, in the order they are checked. One table, shared with the screening of
// outside assistants.
std::span<const Brand> brands();

// The wording of account-action lures ("verify your account") and of urgency ("within 24
// hours"), lower-case; shared with the screening of outside assistants.
std::span<const std::string_view> account_action_phrases();
std::span<const std::string_view> urgency_phrases();

// Whether `text` (lower-cased) contains the brand key `key`. A key of four letters or fewer
// (ups, dhl, sbi, hsbc, hdfc) counts only as a whole piece of the text cut at every character
// that is not a letter or digit, so "groups" and "startups" do not name UPS; when `then_hyphen`
// is set, that piece (or, for longer keys, the key) must be followed by "-".
bool contains_brand_key(std::string_view text, std::string_view key, bool then_hyphen = false);

// Whether a sender's display name, as written, names the brand key `key`. A longer key counts
// wherever it stands in the lower-cased name. A key of four letters or fewer is an acronym that
// also spells ordinary words ("Ups!", "Power-Ups", "Ups and Downs"), so it counts only as the
// brand's own word: a word of its own written in capitals, where the name also has small letters
// or holds nothing else ("UPS My Choice", "DHL"), or any word of its own right beside a word of
// security, accounts, payment or parcels ("Ups Delivery", "Hdfc Bank"); inside a hyphenated word,
// only where every other piece is such a word ("DHL-Express", "UPS-Zustellung").
bool display_name_names_brand(std::string_view name, std::string_view key);

// Whether a domain, or a label of one, names the brand key `key`. A longer key counts
// wherever it stands. A key of four letters or fewer is looked for in the pieces of each label cut
// at hyphens and every other character that is not a letter or digit. Glued to the start of a
// piece it counts where the rest is made of words of security, accounts, payment or parcels in one
// of the five languages, of a product or service of the brand (card, invoice, loan, store, mobile,
// mail, net, My Choice), of digits and of countries' codes among them, or is a country's code
// ("upsdelivery", "hsbccard", "upsstore", "dhl24", "hsbcuk", "dhlexpressde"); glued to the end,
// where the rest is words of security, accounts or parcels, digits or "my" ("onlinesbi",
// "colisups", "myups"); inside a piece, where both sides are such words ("myupsdelivery",
// "securedhlpaket"). So "powerups", "netups", "cardups", "upsala" and "sbisa" name no brand.
// Filling a piece of its own, it counts where its label holds nothing else or every other piece
// of the label is such a word, digits, "my", a country's code or a country's name ("dhl-track",
// "mi-dhl-entrega", "dhl-uk", "ups-france-colis"), not beside an ordinary word
// ("ups-uebersetzungen", "pop-ups-uk", "meet-ups-in-berlin"). Wherever `display_name` (the
// sender's display name as written) names the key by display_name_names_brand, any of these
// counts. With `then_hyphen`, the key (for a short key, the piece it ends or fills) must be
// followed by "-".
bool domain_names_brand(std::string_view domain, std::string_view key, bool then_hyphen = false,
                        std::string_view display_name = {});

// The domains the user has written to, prepared once for many messages: registrable
// domains in ascending order without repeats, each with its look-alike forms.
class KnownDomains {
 public:
  KnownDomains() = default;
  // Any range of domain texts (the written-to domains, or the domain keys of the addresses
  // written to).
  template <typename Range>
  explicit KnownDomains(const Range& domains) {
    std::set<std::string> registrable;
    for (const auto& domain : domains) registrable.insert(registrable_of(domain));
    build(registrable);
  }

  bool empty() const { return entries_.empty(); }
  bool contains(std::string_view registrable) const;
  // The first known domain (ascending) that the sender's registrable domain imitates: equal
  // after the loose look-alike fold, or one edit away in a first label of at least five
  // characters with the same ending.
  std::optional<std::string> first_imitated_by(std::string_view sender_registrable) const;

 private:
  struct Entry {
    std::string domain;
    std::string loose;   // fold_lookalikes_loose of the domain
    std::string label;   // first_label
    std::size_t label_chars = 0;
    std::string ending;  // text_after_chars(domain, label_chars)
  };
  static std::string registrable_of(std::string_view domain);
  void build(const std::set<std::string>& registrable);
  std::vector<Entry> entries_;  // ascending
  // Indexes into entries_, so one question costs no walk over every known domain.
  std::unordered_map<std::string, std::size_t> by_loose_;  // the first entry of each fold
  std::map<std::pair<std::string, std::size_t>, std::vector<std::size_t>> by_ending_and_length_;
};

// The verdict, or nothing when the user's correction stands (decisionSource "correction"
// with phishingReasons present).
std::optional<PhishingVerdict> assess_phishing(const store::Message& message,
                                               const std::optional<core::AuthenticationResult>& trusted_auth,
                                               const std::set<std::string>& written_to_domains);
// The same with the written-to domains prepared once for a batch of messages.
std::optional<PhishingVerdict> assess_phishing(const store::Message& message,
                                               const std::optional<core::AuthenticationResult>& trusted_auth,
                                               const KnownDomains& known);

std::string phishing_reason(std::string_view kind, std::span<const std::string> arguments);

// One reason item read back: its kind and arguments; nothing for free text (no leading "~").
struct PhishingReason {
  std::string kind;
  std::vector<std::string> arguments;
};
std::optional<PhishingReason> parse_phishing_reason(std::string_view item);

// Look-alike helpers, shared with the pre-send recipient checks.
std::string first_label(std::string_view domain);
std::string text_after_chars(std::string_view text, std::size_t n);
// Lower-cased, then "rn" to "m", "vv" to "w", "1" to "l", "0" to "o".
std::string fold_lookalikes(std::string_view text);
// fold_lookalikes, then "i" to "l".
std::string fold_lookalikes_loose(std::string_view text);
// Levenshtein distance over characters.
std::size_t edit_distance(std::string_view a, std::string_view b);
// edit_distance(a, b) == 1, in time linear in the texts.
bool is_one_edit_apart(std::string_view a, std::string_view b);
std::string title_case(std::string_view text);
std::string brand_display_name(std::string_view key);

// A link of the HTML body: its text (what a reader sees of the inside) and its address
// (character references decoded, as a browser reads it).
struct AnchorLink {
  std::string text;
  std::string href;
  // The text of each element the parser made of the anchor, when it made several (see
  // reader::ShownAnchor); empty otherwise.
  std::vector<std::string> pieces = {};
  // Where an element inside the anchor starts or ends, and the text under each styling (see
  // reader::ShownAnchor).
  std::vector<std::size_t> breaks = {};
  std::vector<std::string> styled = {};
};
// The first `limit` links of an HTML body, as reader::shown_anchors reads them from the tree a
// browser builds: each anchor with a non-empty target (its first href attribute) and the text
// shown inside it, an anchor the parser reopens continuing its own text. Bounded by the
// reading view's parse limits.
std::vector<AnchorLink> anchor_links(std::string_view html, std::size_t limit = 40);

}  // namespace qm::intel
