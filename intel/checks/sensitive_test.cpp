#include <gtest/gtest.h>

#include "intel/checks/send_checks.hpp"

namespace qm::intel {
namespace {

// Title and detail of each sensitive finding in a draft with the given own words.
std::vector<std::pair<std::string, std::string>> found(std::string_view words) {
  SendCheckInput in;
  in.subject = "Details";
  in.ownWords = std::string(words);
  in.to = {core::Contact::make("", "Ann@Client.example")};
  in.attachmentCount = 1;
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& issue : check_sensitive_data(in)) {
    EXPECT_EQ(issue.check, SendCheckKind::sensitive);
    EXPECT_EQ(issue.recipients, std::vector<std::string>{"ann@client.example"});
    out.emplace_back(issue.title, issue.detail);
  }
  return out;
}

std::string shown(std::string_view value, std::size_t more = 0) {
  std::string out(value);
  if (more > 0) out += " and " + std::to_string(more) + " more";
  return out + " is in the message. Anyone it's forwarded to can read it.";
}

using Found = std::vector<std::pair<std::string, std::string>>;
const std::string card = "A card number";
const std::string iban = "A bank account number (IBAN)";
const std::string aadhaar = "An Aadhaar number";
const std::string pan = "A PAN";
const std::string secret = "A password or key";

TEST(SensitiveData, CardNumbers) {
  struct Case {
    std::string words;
    Found expected;
  };
  const Case cases[] = {
      {"Card: 4111 1111 1111 1111.", {{card, shown("•••• 1111")}}},
      {"Card 5555-5555-5555-4444 exp 12/29", {{card, shown("•••• 4444")}}},
      {"Amex 378282246310005, Diners 30569309025904", {{card, shown("•••• 0005", 1)}}},
      {"Discover 6011111111111117 JCB 3530111333300000 UnionPay 6200000000000005 Visa 4222222222222",
       {{card, shown("•••• 1117", 3)}}},
      {"Mastercard 2-series 2223003122003222", {{card, shown("•••• 3222")}}},
      {"Twice: 4111111111111111 and 4111111111111111", {{card, shown("•••• 1111", 1)}}},
      {"Luhn fails: 4111 1111 1111 1112", {}},
      {"Glued to a digit: 41111111111111110", {}},
      {"Glued to a dash: -4111111111111111", {}},
      {"Twenty digits: 41111111111111111111", {}},
      {"Sixteen equal digits: 4444444444444444", {}},
      {"No issuer starts with 9: 9000000000000001", {}},
      {"Arabic-Indic digits: \u0664\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.words), c.expected) << c.words;
}

TEST(SensitiveData, Ibans) {
  struct Case {
    std::string words;
    Found expected;
  };
  const Case cases[] = {
      {"Konto: DE89 3704 0044 0532 0130 00", {{iban, shown("DE89 •••• 00")}}},
      {"FR14 2004 1010 0505 0001 3M02 606", {{iban, shown("FR14 •••• 06")}}},
      {"IBAN ES9121000418450200051332", {{iban, shown("ES91 •••• 32")}}},
      {"PT50 0002 0123 1234 5678 9015 4", {{iban, shown("PT50 •••• 54")}}},
      {"GB29 NWBK 6016 1331 9268 19", {{iban, shown("GB29 •••• 19")}}},
      {"Liechtenstein LI21 0881 0000 2324 013A A", {{iban, shown("LI21 •••• AA")}}},
      {"Wrong check DE88 3704 0044 0532 0130 00", {}},
      {"Lower case de89 3704 0044 0532 0130 00", {}},
      {"Cut to length DE89370400440532013000AB", {{iban, shown("DE89 •••• 00")}}},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.words), c.expected) << c.words;
}

TEST(SensitiveData, AadhaarAndPan) {
  struct Case {
    std::string words;
    Found expected;
  };
  const Case cases[] = {
      {"My number 2345 6789 0124", {{aadhaar, shown("•••• •••• 0124")}}},
      {"Dashes 2345-6789-0124 too", {{aadhaar, shown("•••• •••• 0124")}}},
      {"Bare 234567890124", {}},
      {"AADHAAR no. 234567890124", {{aadhaar, shown("•••• •••• 0124")}}},
      {"uid: 234567890124", {{aadhaar, shown("•••• •••• 0124")}}},
      {"Aadhaar 2345678901245", {}},
      {"Checksum fails 2345 6789 0123", {}},
      {"PAN ABCPE1234F please", {{pan, shown("•••••1234F")}}},
      {"Not a PAN ABCXE1234F", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.words), c.expected) << c.words;
}

TEST(SensitiveData, PasswordsAndKeys) {
  struct Case {
    std::string words;
    Found expected;
  };
  const std::string pw = "A password (••••••)";
  const Case cases[] = {
      {"The password is sunshine.", {}},
      {"The password is Sunshine.", {}},
      {"The password is sunshine7.", {{secret, shown(pw)}}},
      {"Passwort: sonne!!x", {{secret, shown(pw)}}},
      {"mot de passe : soLeil", {{secret, shown(pw)}}},
      {"contraseña es [tu clave]", {}},
      {"password: {secret}", {}},
      {"password: aaaaa1", {}},  // fewer than three different characters
      {"password: \"abc12\"", {}},  // five once the quotes are gone
      {"key sk-proj-AbCdEfGhIjKlMnOpQrStUvWx1234", {{secret, shown("sk-p…1234")}}},
      {"anthropic sk-ant-api03-AbCdEfGhIjKlMnOpQrSt-xyz9", {{secret, shown("sk-a…xyz9")}}},
      {"stripe sk_live_AbCdEfGh12345678", {{secret, shown("sk_l…5678")}}},
      {"aws AKIAIOSFODNN7EXAMPLE", {{secret, shown("AKIA…MPLE")}}},
      {"gh ghp_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789", {{secret, shown("ghp_…6789")}}},
      {"pat github_pat_11ABCDEFG0123456789_abcdefghij", {{secret, shown("gith…ghij")}}},
      {"slack xoxb-1234567890-abcdefghij", {{secret, shown("xoxb…ghij")}}},
      {"google AIzaSyA1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q", {{secret, shown("AIza…5p6Q")}}},
      {"gitlab glpat-AbCdEfGhIjKlMnOpQrSt", {{secret, shown("glpa…QrSt")}}},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----",
       {{secret, shown("A private key")}}},
      {"-----BEGIN PRIVATE KEY-----", {{secret, shown("A private key")}}},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----", {{secret, shown("A private key")}}},
      {"-----BEGIN PUBLIC KEY-----", {}},
      {"hash 3f786850e387550fdab836ed7e6dc881de23001b", {}},
      {"token Zq7XkP2mW9rT4vB8nL1cH6yJ3sD5fG0a", {{secret, shown("Zq7X…fG0a")}}},
      {"link https://x.example/Zq7XkP2mW9rT4vB8nL1cH6yJ3sD5fG0a", {}},
      {"all lower abcdefghijklmnopqrstuvwxyz0123456789", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.words), c.expected) << c.words;

  // A vendor key is listed once, not again as a long token; the order is keys, private key,
  // passwords, tokens.
  EXPECT_EQ(found("password: x9y8z7w6 -----BEGIN RSA PRIVATE KEY----- ghp_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789 "
                  "Zq7XkP2mW9rT4vB8nL1cH6yJ3sD5fG0a"),
            (Found{{secret, shown("ghp_…6789", 3)}}));
}

TEST(SensitiveData, OrderMaskingAndScope) {
  const auto all = found("4111 1111 1111 1111 DE89 3704 0044 0532 0130 00 2345 6789 0124 ABCPE1234F pwd=Hunter22");
  std::vector<std::string> titles;
  for (const auto& [title, detail] : all) {
    titles.push_back(title);
    for (const char* secret_part : {"1111 1111 1111", "3704", "6789", "ABCPE", "Hunter"})
      EXPECT_EQ(detail.find(secret_part), std::string::npos) << detail;
  }
  EXPECT_EQ(titles, (std::vector<std::string>{card, iban, aadhaar, pan, secret}));

  // Only the own words are searched: not the subject.
  SendCheckInput in;
  in.subject = "Card 4111 1111 1111 1111";
  in.ownWords = "See subject";
  EXPECT_TRUE(check_sensitive_data(in).empty());
}

TEST(SensitiveData, HostileInputIsLinear) {
  std::string digits(1u << 20, '4');
  std::string token(1u << 20, 'A');
  std::string separated;
  while (separated.size() < (1u << 20)) separated += "2345-6789-0124-";
  std::string blanks(1u << 20, ' ');
  std::string scheme;
  while (scheme.size() < (1u << 20)) scheme += "a:/";
  for (const auto* words : {&digits, &token, &separated, &blanks, &scheme}) found(*words);
  std::string many_cards;
  while (many_cards.size() < (1u << 20)) many_cards += "4111 1111 1111 1111 ";
  const auto cards = found(many_cards);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_TRUE(cards[0].second.starts_with("•••• 1111 and "));
}

}  // namespace
}  // namespace qm::intel
