#include "core/sign_in_secrets.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/signin.hpp"

namespace qm::core {
namespace {

struct Mail {
  const char* name;
  std::string subject;
  std::string text;
  std::optional<std::string> html = std::nullopt;
};

// Shapes of sign-in mail that the stored code and link (what the window shows) miss, and that
// must never leave this computer.
const Mail withheld[] = {
    {"Spanish code word", "Hola", "Tu código de verificación es: 583920"},
    {"German compound code word", "Hallo", "Ihr Bestätigungscode lautet 482913"},
    {"French code word", "Bonjour", "Votre code de vérification : 720461"},
    {"Portuguese code word", "Olá", "Seu código de acesso é 318274"},
    {"code in small letters", "Hello", "Your verification code: ab12cd"},
    {"spaced single digits", "Hello", "Your code is 4 8 2 9 1 3"},
    {"digit pairs under a line that introduces them", "Hello", "Here is what you need to get in:\n58 39 20\n"},
    {"digit groups under a line naming the code", "Hi", "Your one-time password\n\n482 913\n"},
    {"code named after it, Spanish", "Hola", "583920 es tu código de Acme"},
    {"code alone, the subject says what it is", "Tu contraseña de un solo uso", "\n  583920\n"},
    {"Portuguese password word", "Acme", "Sua senha temporária: 4829 1302"},
    {"finish signing in, link as text", "Shop",
     "Tap this link to finish signing in to Shop: https://shop.example/auth/continue?k=q8Zt2"},
    {"click here to sign in, single-quoted link", "Acme", "Click here to sign in to Acme: Sign in",
     "Click here to sign in to Acme: <a href='https://acme.example/login?token=Zq81mXk2Lp09Aa7Q'>Sign in</a>"},
    {"click here to sign in, unquoted link", "Acme", "Click here to sign in to Acme: Sign in",
     "Click here to sign in to Acme: <a href=https://acme.example/login>Sign in</a>"},
    {"a token link in a sign-in sentence", "Your account",
     "Sign in to your account: https://app.example/session?t=6f1c2e9a8b7d4c3e2f10",
     std::nullopt},
    {"a token link whose anchor text signs in", "Welcome back", "Welcome back! Log in",
     "<p>Welcome back!</p><a href=\"https://app.example/go?session=a8F3kQ92mZx7Lw01\">Log in</a>"},
    {"a token link whose anchor text signs in, behind a decoy attribute", "Welcome back", "Welcome back! Log in",
     "<p>Welcome back!</p><a data-href=\"https://app.example/\" href=\"https://app.example/go?session=a8F3kQ92mZx7Lw01\">"
     "Log in</a>"},
    {"the same, the decoy's value holding href=", "Welcome back", "Welcome back! Log in",
     "<p>Welcome back!</p><a title='see href=https://app.example/' href=https://app.example/go?session=a8F3kQ92mZx7Lw01>"
     "Log in</a>"},
    {"German sign-in link", "Anmeldung", "Hier ist dein Anmeldelink: https://app.example/a"},
    {"French sign-in link", "Connexion", "Voici votre lien de connexion : https://app.example/c"},
    // Sign-in words that start a longer word still count.
    {"plural", "New devices", "Approve these logins: https://app.example/approve?t=Zx8q7Lm2Pq4rT9w3Kd5e"},
    {"German compound", "Anmeldung", "Deine Anmeldungsbestätigung: https://app.example/b?t=Zx8q7Lm2Pq4rT9w3Kd5e"},
};

// Ordinary mail full of numbers and links that must still be shown to assistants.
const Mail shown[] = {
    {"order confirmation", "Your order has shipped",
     "Order number: 1234567\nYour order #482913 is on its way. Track it at https://shop.example/track?id=1234567"},
    {"order number alone under its line", "Thanks for your order", "Your order number:\n482913\n"},
    {"meeting time and room", "Standup moved", "We meet at 10:30 tomorrow in room 4120, see you then."},
    {"phone numbers", "Call me", "Call me on 0151 2345 6789 or +44 20 7946 0958, or at the office: 555-1234."},
    {"invoice", "Invoice 2024-0315", "Invoice 20240315 for March: amount due 1,250.00 EUR, due 15 March 2024."},
    {"sign-up newsletter with a long tracking link", "Join us",
     "Sign up for our newsletter: https://news.example/signup?ref=a1b2c3d4e5f6g7h8i9"},
    {"newsletter that mentions logging in", "This week's deals",
     "Log in to see this week's offers: https://shop.example/deals"},
    {"promotion code", "Spring sale", "Use code SAVE2024X at checkout for 20% off."},
    {"Spanish order with a postal code", "Pedido", "Tu pedido 583920 ha sido enviado. Código postal: 28013"},
    {"German order and invoice", "Bestellung", "Ihre Bestellung 482913 wurde versandt. Rechnung: 2024-118"},
    {"Portuguese invoice", "Fatura", "Sua fatura 583920 vence em 10/04. Valor: R$ 120,00"},
    {"French meeting", "Réunion", "Réunion à 14h30, salle 4120."},
    {"address and year", "Visit", "Main Street 12, 10115 Berlin. Since 1998.\n2024\n"},
    {"date under a colon line", "Appointment", "Date:\n12 05 24\n"},
    {"tracking code", "Parcel", "Tracking code: AB123456"},
    // Sign-in words inside other words, beside a link with a token.
    {"blog in", "News", "New on our blog in March: https://blog.example/post?id=Zx8q7Lm2Pq4rT9w3Kd5e"},
    {"catalog in", "Shop", "Our catalog in PDF: https://shop.example/catalog?id=Zx8q7Lm2Pq4rT9w3Kd5e"},
    {"design in", "Files", "The design in Figma: https://figma.example/f?node-id=Zx8q7Lm2Pq4rT9w3Kd5e"},
    {"designing", "Talk", "Designing for mobile, the recording: https://video.example/w?v=Zx8q7Lm2Pq4rT9w3Kd5e"},
    {"backlog in", "Board", "The backlog in Jira: https://jira.example/b?id=Zx8q7Lm2Pq4rT9w3Kd5e"},
    {"Spanish concentrarse", "Consejos", "Como concentrarse mejor: https://blog.example/p?id=Zx8q7Lm2Pq4rT9w3Kd5e"},
    {"a combining accent before the words", "Mars", "re\u0301sume\u0301 e\u0301sign in mars: https://acme.example/auth?token=Zx8q7Lm2Pq4rT9w3Kd5e"},
    {"blog in an anchor", "News", "Read our blog in full",
     R"(<a href="https://blog.example/p?id=Zx8q7Lm2Pq4rT9w3Kd5e">Read our blog in full</a>)"},
};

TEST(SignInSecrets, WithholdsTheShapesTheStoredRecognisersMiss) {
  for (const Mail& m : withheld) {
    EXPECT_TRUE(holds_sign_in_secret(m.subject, m.text, m.html)) << m.name;
    // The first look never rules out what the whole judgement finds.
    EXPECT_TRUE(may_hold_sign_in_secret(m.subject, m.text)) << m.name;
  }
}

TEST(SignInSecrets, ShowsOrdinaryMailWithNumbersAndLinks) {
  for (const Mail& m : shown) EXPECT_FALSE(holds_sign_in_secret(m.subject, m.text, m.html)) << m.name;
}

// A code is told from a link: the caller names what it withholds.
TEST(SignInSecrets, TellsACodeFromALink) {
  const struct {
    Mail mail;
    SignInSecret kind;
  } cases[] = {
      {{"magic link with a web address", "Hello", "Here is your magic link: https://shop.example/m/x"}, SignInSecret::link},
      {{"login link as an anchor", "Hello", "Your login link", R"(Your <a href="https://s.example/x">login link</a>)"},
       SignInSecret::link},
      {{"finish signing in", "Shop", "Tap this link to finish signing in to Shop: https://shop.example/auth/continue?k=q8Zt2"},
       SignInSecret::link},
      {{"a button to log in", "Log in to Svc",
        "Click the button to log in: https://svc.test/auth/callback?t=Zx91kQ  Expires in 10 minutes."},
       SignInSecret::link},
      {{"a log-in button as an anchor", "Log in to Svc", "Tap the button below to log in.",
        R"(Tap the button below to log in. <a href="https://svc.test/auth/callback?t=Zx91kQ">Log in</a>)"},
       SignInSecret::link},
      {{"code in small letters", "Hello", "Your verification code: ab12cd"}, SignInSecret::code},
      {{"a code beside a sign-in link", "Hello", "Your code: 482913, or use this magic link: https://s.example/m"},
       SignInSecret::code},
      {{"order with a link", "Your order", "Order number: 1234567, track it at https://shop.example/t"},
       SignInSecret::none},
  };
  for (const auto& c : cases) EXPECT_EQ(sign_in_secret(c.mail.subject, c.mail.text, c.mail.html), c.kind) << c.mail.name;
}

// What the stored recognisers find is found here too, so the wider judgement never lets pass
// what the guard columns would have stopped.
TEST(SignInSecrets, CoversWhatTheStoredRecognisersFind) {
  const Mail stored[] = {
      {"code after a code word", "Your code", "Your code: 482913"},
      {"code with an instruction", "Sign in", "Enter 482913 to sign in."},
      {"capitals and digits", "Verify", "Your verification code is\nAB12CD34"},
      {"two groups", "Your Acme code", "482-913 is your Acme code"},
  };
  for (const Mail& m : stored) {
    ASSERT_TRUE(detect_sign_in_code(m.subject, m.text, Instant{})) << m.name;
    EXPECT_TRUE(holds_sign_in_secret(m.subject, m.text, m.html)) << m.name;
  }
  const std::string html = "<a href=\"https://acme.example/magic?t=1\">Sign in to Acme</a>";
  ASSERT_TRUE(find_magic_link("Your sign-in link", html));
  EXPECT_TRUE(holds_sign_in_secret("Your sign-in link", "Sign in to Acme", html));
}

TEST(SignInSecrets, ReadsOnlyTheStartOfLongTexts) {
  const std::string filler(20'000, 'x');
  EXPECT_FALSE(holds_sign_in_secret("Notes", filler + "\nYour code: 482913", std::nullopt));
  std::string anchors;
  while (anchors.size() < (1u << 20)) anchors += "<a <a href=href=";
  EXPECT_TRUE(holds_sign_in_secret("Sign in", "Click here to sign in", anchors + "<a href=x>y</a>"));
}

}  // namespace
}  // namespace qm::core
