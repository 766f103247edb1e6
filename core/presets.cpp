/*
 * Holds the connection settings and sign-in guidance for each known mail provider in one constant
 * table, with the functions that look things up in it. The domain lists and step texts are
 * separate arrays above the table, because their lengths differ from provider to provider, and the
 * rows refer to them by name. provider_presets exposes the whole table and preset_for picks one
 * row, falling back to the last. The remaining functions turn provider and security values into
 * names, and provider names back into values.
 */
#include "core/presets.hpp"

#include <array>

namespace qm::core {

namespace {

using namespace std::string_view_literals;

// The sv suffix makes the deduced element type std::string_view instead of const char*, and the
// array's size follows from the list, so a domain can be added without changing a count.
constexpr std::array gmail_domains{"gmail.com"sv, "googlemail.com"sv};
// The steps build on one another and the last one refers to a field "below", so their order
// matters.
constexpr std::array gmail_steps{
    "2-Step Verification has to be on for your Google Account."sv,
    "On Google's App passwords page, create a password named Quillmarch."sv,
    "Paste it below. Google shows it in groups of four; the spaces don't matter."sv,
};

constexpr std::array icloud_domains{"icloud.com"sv, "me.com"sv, "mac.com"sv};
constexpr std::array icloud_steps{
    "Sign in to your Apple Account and open Sign-In and Security."sv,
    "Under App-Specific Passwords, create one named Quillmarch."sv,
    "Paste it below. It looks like abcd-efgh-ijkl-mnop."sv,
};

// There is no matching list of steps: the table row passes an empty one, since its text sends the
// user to a browser sign-in instead of asking for a password.
constexpr std::array outlook_domains{"outlook.com"sv, "hotmail.com"sv, "live.com"sv,
                                     "msn.com"sv,     "hotmail.co.uk"sv, "live.co.uk"sv};

constexpr std::array yahoo_domains{"yahoo.com"sv, "ymail.com"sv, "rocketmail.com"sv, "yahoo.co.uk"sv, "yahoo.fr"sv};
constexpr std::array yahoo_steps{
    "Open Account Security in your Yahoo account."sv,
    "Choose Generate app password and name it Quillmarch."sv,
    "Paste it below."sv,
};

constexpr std::array aol_domains{"aol.com"sv, "aim.com"sv, "love.com"sv, "games.com"sv, "wow.com"sv};
constexpr std::array aol_steps{
    "Open Account Security in your AOL account."sv,
    "Choose Generate app password and name it Quillmarch."sv,
    "Paste it below."sv,
};

constexpr std::array fastmail_domains{"fastmail.com"sv, "fastmail.fm"sv};
constexpr std::array fastmail_steps{
    "In Fastmail, open Settings › Privacy & Security."sv,
    "Create an app password with access to IMAP and SMTP."sv,
    "Paste it below."sv,
};

constexpr std::array zoho_domains{"zoho.com"sv,   "zohomail.com"sv,   "zoho.eu"sv,     "zohomail.eu"sv,
                                  "zoho.in"sv,    "zohomail.in"sv,    "zoho.com.au"sv, "zohomail.com.au"sv};
constexpr std::array zoho_steps{
    "In Zoho Mail, turn on IMAP Access (Settings › Mail Accounts)."sv,
    "With two-factor sign-in on, create an app-specific password in Zoho Accounts › Security."sv,
    "Paste it below. For an address on your own domain, change the servers under Server settings to imappro.zoho.com and smtppro.zoho.com."sv,
};

constexpr std::array gmx_domains{"gmx.net"sv, "gmx.de"sv, "gmx.at"sv, "gmx.ch"sv, "gmx.com"sv, "gmx.us"sv, "gmx.co.uk"sv};
constexpr std::array gmx_steps{
    "In GMX, turn on POP3 & IMAP access (Settings › POP3 & IMAP)."sv,
    "Use your GMX password below, or an app-specific password if you sign in with two factors."sv,
};

constexpr std::array proton_domains{"proton.me"sv, "protonmail.com"sv, "protonmail.ch"sv, "pm.me"sv};
constexpr std::array proton_steps{
    "Install Proton Mail Bridge and sign in to your Proton account in it."sv,
    "In Bridge, open this account's mailbox details for IMAP and SMTP."sv,
    "Copy the user name and password Bridge shows (not your Proton password) below. Keep Bridge running while you use Quillmarch."sv,
};

// The custom row must stay last, because preset_for returns the last row when nothing matches.
// Port and security belong together: 465 and 993 go with TLS from the first byte, 587 with an
// upgrade through STARTTLS, so changing one without the other breaks the connection. Rows without
// a help page pass std::nullopt for both the link and its label. The custom row leaves the host
// names empty but still supplies ports. The array size is written out and has to be changed along
// with the number of rows.
const std::array<ProviderPreset, 10> presets{{
    {"https://myaccount.google.com/apppasswords", "Open Google App Passwords", "Gmail", gmail_domains,
     "Use an app password: turn on 2-Step Verification, then create one under Google Account › Security › App passwords.",
     "App password", gmail_steps, "App password", {"imap.gmail.com", 993, Security::tls},
     {"smtp.gmail.com", 465, Security::tls}, ProviderKind::gmail, false, false},
    {"https://account.apple.com/account/manage", "Open Apple Account", "iCloud Mail", icloud_domains,
     "Use an app-specific password from account.apple.com, under Sign-In and Security › App-Specific Passwords.",
     "App-specific password", icloud_steps, "App-specific password", {"imap.mail.me.com", 993, Security::tls},
     {"smtp.mail.me.com", 587, Security::startTls}, ProviderKind::icloud, false, false},
    {std::nullopt, std::nullopt, "Outlook and Microsoft 365", outlook_domains,
     "Microsoft accounts sign in through Microsoft's own page in the browser, not with a password.",
     "Microsoft sign-in", {}, "App password", {"outlook.office365.com", 993, Security::tls},
     {"smtp.office365.com", 587, Security::startTls}, ProviderKind::outlook, true, false},
    {"https://login.yahoo.com/account/security", "Open Yahoo Account Security", "Yahoo Mail", yahoo_domains,
     "Use an app password from Yahoo Account Security › Generate app password.", "App password", yahoo_steps,
     "App password", {"imap.mail.yahoo.com", 993, Security::tls}, {"smtp.mail.yahoo.com", 465, Security::tls},
     ProviderKind::yahoo, false, false},
    {"https://login.aol.com/account/security", "Open AOL Account Security", "AOL Mail", aol_domains,
     "Use an app password from AOL Account Security › Generate app password.", "App password", aol_steps,
     "App password", {"imap.aol.com", 993, Security::tls}, {"smtp.aol.com", 465, Security::tls}, ProviderKind::aol,
     false, false},
    {"https://app.fastmail.com/settings/security/integrations", "Open Fastmail Settings", "Fastmail",
     fastmail_domains, "Use an app password from Settings › Privacy & Security › Integrations.", "App password",
     fastmail_steps, "App password", {"imap.fastmail.com", 993, Security::tls},
     {"smtp.fastmail.com", 465, Security::tls}, ProviderKind::fastmail, false, false},
    {"https://accounts.zoho.com/home#security/app_password", "Open Zoho Accounts", "Zoho Mail", zoho_domains,
     "Turn on IMAP Access in Zoho Mail settings. With two-factor sign-in, use an app-specific password.", "Password",
     zoho_steps, "Password", {"imap.zoho.com", 993, Security::tls}, {"smtp.zoho.com", 465, Security::tls},
     ProviderKind::zoho, false, false},
    {std::nullopt, std::nullopt, "GMX", gmx_domains,
     "Turn on POP3 & IMAP access in GMX settings, then use your GMX password.", "Password", gmx_steps, "Password",
     {"imap.gmx.net", 993, Security::tls}, {"mail.gmx.net", 587, Security::startTls}, ProviderKind::gmx, false,
     false},
    {"https://proton.me/mail/bridge", "Get Proton Mail Bridge", "Proton Mail", proton_domains,
     "Use the user name and password Proton Mail Bridge shows for this account, not your Proton password.",
     "Through Bridge", proton_steps, "Bridge password", {"127.0.0.1", 1143, Security::startTls},
     {"127.0.0.1", 1025, Security::startTls}, ProviderKind::proton, false, true},
    {std::nullopt, std::nullopt, "Other IMAP account", {},
     "Your mailbox password, or an app password if your provider requires one.", "Any server", {}, "Password",
     {"", 993, Security::tls}, {"", 465, Security::tls}, ProviderKind::custom, false, false},
}};

// Both conversions below use a name's position in this list as the numeric value of its
// enumerator, so the list must follow the order of ProviderKind, starting at 0 and without gaps.
constexpr const auto& kind_names = json::Enum<ProviderKind>::names;

}  // namespace

// The span refers to the table itself, which lives as long as the program, so callers may keep it
// and pay for no copy.
std::span<const ProviderPreset> provider_presets() { return presets; }

// Returns a reference into the static table, found by a linear search over ten rows; the first row
// with the given kind wins.
const ProviderPreset& preset_for(ProviderKind kind) {
  for (const auto& preset : presets)
    if (preset.provider == kind) return preset;
  // A kind without a row of its own gets the custom account's settings, so callers always receive
  // a usable reference and need no check for a missing preset.
  return presets.back();
}

// The value is used as an index without a range check, so it must be a declared enumerator.
// Numbers from outside have to be validated before they are cast to ProviderKind.
std::string_view provider_kind_name(ProviderKind kind) { return kind_names[static_cast<std::size_t>(kind)]; }

// The inverse of provider_kind_name: the index of the matching name is cast back to the
// enumerator. The comparison is exact, including letter case, and an unknown or empty name that
// matches no entry gives std::nullopt, not the custom kind.
std::optional<ProviderKind> provider_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kind_names.size(); ++i)
    if (kind_names[i] == name) return static_cast<ProviderKind>(i);
  return std::nullopt;
}

// The names match the enumerators letter for letter, so "startTls" keeps its capital T. Without a
// default label, compilers can warn when a new enumerator is not handled here.
std::string_view security_name(Security security) {
  switch (security) {
    case Security::tls: return "tls";
    case Security::startTls: return "startTls";
    case Security::none: return "none";
  }
  // Reached only for a value the switch does not name, for example one cast from an arbitrary
  // number; it also gives every path a return value.
  return "none";
}

}  // namespace qm::core
