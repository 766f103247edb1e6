/*
 * Runs sample mails through the judgement that decides whether a message holds something that
 * signs its reader in, and fixes the expected answer for each. The samples sit in constant tables,
 * mostly in pairs: mails to withhold, and ordinary mails that use much the same words, digits or
 * links. The tests walk the tables, hand subject, plain text and optional HTML to
 * holds_sign_in_secret, and print the row's name or line on a wrong answer. Most tables of mails
 * to withhold also go to may_hold_sign_in_secret, which gets no HTML. Other tests check the kind
 * of secret reported, the finds of the stored recognisers, and very long input.
 */
#include "core/sign_in_secrets.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/signin.hpp"
#include "core/text.hpp"

namespace qm::core {
namespace {

// One sample mail, kept a plain aggregate so that a table row can be written as a braced list. The
// rows fill the fields by position, so a new field belongs at the end, with a default; put
// elsewhere, it would shift the strings of the existing rows into the wrong fields.
struct Mail {
  // Goes into the failure message and is not part of the mail. Names such as "the same as an
  // anchor" make sense only next to the row before them, so keep such rows together when adding or
  // sorting.
  const char* name;
  // Counts as evidence in its own right. In the row whose text is just "583920" between line
  // breaks, the subject "Tu contraseña de un solo uso" is what tells that the digits are a
  // password.
  std::string subject;
  // The plain text, written by hand even where the row has HTML. Such a text gives an anchor's
  // words but not its address, so the link can be found in the HTML alone. An empty text marks a
  // row whose text the test takes from the HTML instead.
  std::string text;
  // Raw markup, given where the shape of an anchor matters: double-quoted, single-quoted or
  // unquoted addresses, and decoy attributes. Rows that leave it out get nullopt, which stands for
  // a mail without an HTML part, not for an empty one.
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
    {"Spanish client and member codes", "Cliente", "Tu código de cliente: 48291734. Tu código de socio es 482913"},
    {"product code", "Receipt", "Product code 48291"},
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

// Each row has to pass both the full judgement and the first look. That the stored recognisers
// miss these shapes is the reason for choosing them, not something asserted here; the calls to
// those recognisers are in CoversWhatTheStoredRecognisersFind.
TEST(SignInSecrets, WithholdsTheShapesTheStoredRecognisersMiss) {
  // The checks in the loop are EXPECT and not ASSERT, so a failing row is reported by name and the
  // loop goes on. One run then lists all the rows that a changed rule has broken.
  for (const Mail& m : withheld) {
    EXPECT_TRUE(holds_sign_in_secret(m.subject, m.text, m.html)) << m.name;
    // The first look never rules out what the whole judgement finds.
    EXPECT_TRUE(may_hold_sign_in_secret(m.subject, m.text)) << m.name;
  }
}

// Guards against rules that are too wide. "New on our blog in March" contains the letters "log in"
// and stands beside a 20-character id, so a plain search for the words would withhold it. In the
// row with combining accents, U+0301 comes right before "sign in"; a word-start check that takes
// the accent for a non-letter would see a new word there.
TEST(SignInSecrets, ShowsOrdinaryMailWithNumbersAndLinks) {
  // Only the full judgement is held to "no". The first look is not asked, so it may answer yes for
  // these mails without failing a test. The digits alone cannot decide either: 482913 is an order
  // number here and a code in the rows to withhold, so the words around it have to make the
  // difference.
  for (const Mail& m : shown) EXPECT_FALSE(holds_sign_in_secret(m.subject, m.text, m.html)) << m.name;
}

// A code is told from a link: the caller names what it withholds.
TEST(SignInSecrets, TellsACodeFromALink) {
  const struct {
    // Written as an inner braced list, so rows without HTML still get nullopt from the default in
    // Mail.
    Mail mail;
    // The expected answer. The none row has a seven-digit number and a web address at once, which
    // shows that having both shapes in a mail is not enough to make either of them a secret.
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
  // Compares the exact kind, which the yes-or-no tests cannot do: a magic link reported as a code
  // would still pass them. In the two rows with an anchor the text has no address, so link can be
  // the answer only if the HTML is read.
  for (const auto& c : cases) EXPECT_EQ(sign_in_secret(c.mail.subject, c.mail.text, c.mail.html), c.kind) << c.mail.name;
}

// What the stored recognisers find is found here too, so the wider judgement never lets pass
// what the guard columns would have stopped.
TEST(SignInSecrets, CoversWhatTheStoredRecognisersFind) {
  // Texts that detect_sign_in_code is expected to recognise: digits after the code word, digits
  // before "to sign in", capitals mixed with digits on the next line, and two hyphenated groups
  // ahead of the words that name them. The magic link is checked apart, further down, because its
  // recogniser takes HTML.
  const Mail stored[] = {
      {"code after a code word", "Your code", "Your code: 482913"},
      {"code with an instruction", "Sign in", "Enter 482913 to sign in."},
      {"capitals and digits", "Verify", "Your verification code is\nAB12CD34"},
      {"two groups", "Your Acme code", "482-913 is your Acme code"},
  };
  // Two steps for each row: first that the stored recogniser finds the code, then that the wider
  // judgement does. The order matters, as the second result says nothing about coverage unless the
  // first one holds.
  for (const Mail& m : stored) {
    // ASSERT, since a row that the stored recogniser does not find is a bad sample. It ends the
    // whole test at once, so the later rows and the magic link check do not run either. The
    // value-initialised Instant keeps the current time out of the result.
    ASSERT_TRUE(detect_sign_in_code(m.subject, m.text, Instant{})) << m.name;
    // Gets the same subject and text as the recogniser above. The four rows have no HTML, so what
    // is found here must come from these two strings.
    EXPECT_TRUE(holds_sign_in_secret(m.subject, m.text, m.html)) << m.name;
  }
  // The address ends in "t=1", so there is no long or mixed token to go by. What speaks for a
  // sign-in link is the wording of the anchor and subject, and the path.
  const std::string html = "<a href=\"https://acme.example/magic?t=1\">Sign in to Acme</a>";
  // Again a precondition for the next check. This recogniser is given the subject and the HTML and
  // never sees a plain text.
  ASSERT_TRUE(find_magic_link("Your sign-in link", html));
  // The text argument is the anchor's words as a reader would see them, without the address. The
  // link therefore has to be found in the HTML, as in a mail whose plain part leaves out
  // addresses.
  EXPECT_TRUE(holds_sign_in_secret("Your sign-in link", "Sign in to Acme", html));
}

// Password-reset links and temporary or new passwords give the account as surely as a code.
const Mail reset_links_and_passwords[] = {
    {"reset link", "Password reset", "Reset your password: https://acct.example/r?token=Zk4Lm9Qp2Xw7Rt5Y"},
    {"German reset link", "Passwort", "Setzen Sie Ihr Passwort zurück: https://acct.example/r?token=Zk4Lm9Qp2Xw7Rt5Y"},
    {"Spanish reset link", "Contraseña", "Restablecer tu contraseña: https://acct.example/r?token=Zk4Lm9Qp2Xw7Rt5Y"},
    {"French reset link", "Mot de passe", "Réinitialiser votre mot de passe : https://acct.example/r?token=Zk4Lm9Qp2Xw7Rt5Y"},
    {"Portuguese reset link", "Senha", "Redefinir sua senha: https://acct.example/r?token=Zk4Lm9Qp2Xw7Rt5Y"},
    {"reset link as an anchor", "Reset", "Forgot your password? Reset password",
     R"(<p>Forgot your password?</p><a href="https://acct.example/r?token=Zk4Lm9Qp2Xw7Rt5Y">Reset password</a>)"},
    {"reset token in the path", "Reset", "Reset your password here: https://acct.example/reset/Zk4Lm9Qp2Xw7Rt5Yq8"},
    {"temporary password", "Welcome", "Your temporary password: Qx7#mP2$kL9v"},
    {"new password", "Welcome", "Your new password is Summer-2026-Lake"},
    {"German new password", "Willkommen", "Dein neues Passwort: Wald#Haus77"},
    {"German one-time password word", "Zugang", "Ihr Initialkennwort lautet Mx4-Tr8-Qp"},
    {"Spanish provisional password", "Acceso", "Tu contraseña provisional: K8m!Rt2q"},
    {"French provisional password", "Accès", "Mot de passe provisoire : Pz7&Lk3w"},
    {"Portuguese temporary password", "Acesso", "Sua senha temporária: Gh5*Tr8x"},
    // Tokens shorter than 16 characters: opaque (letters and digits mixed, in either case), or
    // named a token by their parameter.
    {"reset link with a short token", "Password reset", "Reset your password: https://x.com/reset?t=a8F3kQ9z"},
    {"reset link with a short token in the path", "Password reset", "Reset your password: https://x.com/reset/a8F3kQ9z"},
    {"reset link with a short hexadecimal token", "Passwort", "Passwort zurücksetzen: https://x.com/pw/6f1c2e9a"},
    {"reset link with a short token of letters, named", "Contraseña",
     "Restablece tu contraseña: https://x.com/r?token=kqzpwmtx"},
    {"reset link with a numeric token, named", "Senha", "Redefina sua senha: https://x.com/r?code=48291034"},
    {"sign-in link with a short token in the path", "Sign in", "Sign in to Acme: https://acme.example/m/q8Zt2Lp"},
    {"a short token in an anchor", "Reset", "Forgot your password? Reset password",
     R"(<p>Forgot your password?</p><a href="https://x.com/reset?k=Zt8q2Lm">Reset password</a>)"},
};

// Reset words and passwords in mail that gives neither.
const Mail no_reset_link_nor_password[] = {
    {"reset link without a token", "Security", "Your password was changed. Not you? Reset it: https://acct.example/security"},
    {"password advice", "Tips", "Your new password should be long; a phrase of four words is good."},
    {"password changed", "Account", "Your new password is active since Monday."},
    {"masked password", "Account", "Password: ********"},
    {"German password changed", "Konto", "Ihr Passwort wurde geändert. Waren Sie das nicht? https://acct.example/hilfe"},
    {"Spanish reset of a device", "Router", "Restablece tu router: https://help.example/r?id=Zk4Lm9Qp2Xw7Rt5Y"},
    // Ordinary links in a sentence of resetting or signing in: pages, dates, a word and a year.
    {"reset help, a page number", "Help", "How to reset your password: https://help.example/articles?page=2"},
    {"sign-in words, a dated path", "News", "Log in to read more: https://news.example/news/2026/12"},
    {"sign-in words, a word and a year", "Deals", "Log in to see the offers: https://shop.example/deals/spring24"},
    {"sign-in words, a named page", "Help", "Sign in help: https://help.example/kb?article=signin2fa&lang=en"},
};

// Sign-in words inside compounds and other languages' wordings, codes of five characters or of
// capitals only, nine digits and full-width digits: each holds a secret.
const Mail sign_in_words_that_hold_a_secret[] = {
    {"account sign-in compound", "Konto", "Ihre Kontoanmeldung: https://bank.example/a?sid=Tz8q7Lm2Pq4rT9w3Kd"},
    {"one-time password compound", "Zugang", "Ihr Einmalkennwort lautet 482942"},
    {"pushTAN", "Freigabe", "Ihre pushTAN: 482943"},
    {"smsTAN", "Freigabe", "Ihre smsTAN lautet 771204"},
    {"relogin", "Session", "To relogin, use this link: https://app.example/relogin?t=Rq8q7Lm2Pq4rT9w3Kd"},
    {"French reconnect", "Session", "Pour vous reconnecter, cliquez ici : https://app.example/r?jeton=Rq8q7Lm2Pq4rT9w3Kd"},
    {"Spanish restart a session", "Sesión", "Para reiniciar sesión, usa este enlace: https://app.example/s?token=Rq8q7Lm2Pq4rT9w3Kd"},
    {"Spanish without the accent", "Sesion", "Para reiniciar sesion, usa este enlace: https://app.example/s?token=Rq8q7Lm2Pq4rT9w3Kd"},
    {"five characters", "Login", "Your login code is F4K9X"},
    {"capitals only", "Verify", "Your verification code is QWZXKT"},
    {"nine digits", "Verify", "Your code is 482913057"},
    {"full-width digits", "Code", "Your code: \xEF\xBC\x94\xEF\xBC\x98\xEF\xBC\x92\xEF\xBC\x99\xEF\xBC\x91\xEF\xBC\x93"},
    {"Spanish authentication number", "Acceso", "Número de autenticación: 582913"},
    {"French identify yourself", "Connexion", "Pour vous identifier, cliquez sur ce lien : https://app.example/i"},
    {"Portuguese access your account", "Acesso", "Use este link para acessar sua conta: https://app.example/a?token=Rq8q7Lm2Pq4rT9w3Kd"},
    {"a sentence that points at the link after a reset sentence", "Reset",
     "Someone asked to reset the password of your account. Click the button below:\nhttps://app.example/r?token=Rq8q7Lm2Pq4rT9w3Kd"},
    {"German sign in again", "Sitzung", "Für eine erneute Anmeldung tippen Sie auf den Link: https://app.example/e?t=Rq8q7Lm2Pq4rT9w3Kd"},
    {"French access your account", "Compte", "Accédez à votre compte avec ce lien : https://app.example/c?t=Rq8q7Lm2Pq4rT9w3Kd"},
    {"access your account", "Account", "Use this link to access your account: https://app.example/c?t=Rq8q7Lm2Pq4rT9w3Kd"},
    {"Spanish access token", "Acceso", "Tu token de acceso: KQRTWZ"},
    {"a letter and a hyphen before the digits", "Google", "G-482913 is your Google verification code."},
    {"spaced digits to confirm it's you", "Acme", "Use 7731 0042 to confirm it's you."},
    {"the same, to sign in", "Acme", "Enter 4820 1137 to sign in to Acme."},
    {"German release code of five digits", "Freigabe", "Ihr Freigabecode: 99120"},
};

// The same words in ordinary use, beside numbers and links: nothing secret.
const Mail sign_in_words_in_ordinary_use[] = {
    {"entrar, to get in touch", "Contacto", "Gracias por entrar en contacto con nosotros. Tu caso 58291 está abierto."},
    {"entrar, to enter", "Museo", "Puedes entrar gratis el domingo; la sala 4120 abre a las 10."},
    {"Portuguese entrar", "Contato", "Obrigado por entrar em contato. Protocolo 582913."},
    {"connexion, a connection", "Fibre", "Votre connexion fibre sera activée le 12 mai. Dossier 582913."},
    {"connexion with a phone number", "Internet", "Problème de connexion ? Appelez le 3900 ou le 09 69 39 39 00."},
    {"a registration", "Anmeldung bestätigt", "Vielen Dank! Ihre Anmeldung zum Lauf ist bestätigt. Startnummer 4821."},
    {"a registration with a link", "Anmeldung bestätigt",
     "Ihre Anmeldung ist bestätigt. Details: https://lauf.example/t?id=Zx8q7Lm2Pq4rT9w3Kd5e"},
    {"tan as a word", "Back in stock", "The tan sofa (item 482913) is back in stock."},
    {"room number", "Your stay", "Your room: 4120. Check-in code of conduct: no parties."},
    {"German room", "Hotel", "Ihr Zimmer: 4120, Anmeldung an der Rezeption."},
    {"order number beside a code word", "Order", "Your order confirmation code is 58291."},
    {"French order", "Commande", "Code commande : 582913"},
    {"a pull request beside code and reset", "Review",
     "The code in PR 48291 is ready; I had to reset the branch before merging."},
    {"a ticket beside a code word", "Bug", "The login code path crashes, see issue 48291."},
    {"a confirmation of an order to use", "Order", "Use 4820 1137 to confirm your order."},
    {"a Log in link beside a newsletter's story links", "This week", "",
     R"(<p>Morning news · <a href="https://news.example/login">Log in</a> <a href="https://click.news.example/ls/click?upn=Zx8q7Lm2Pq4rT9w3Kd5eAb">The return of night trains</a> <a href="https://click.news.example/ls/click?upn=Qz8q7Lm2Pq4rT9w3Kd5eAb">Cities plant shade</a></p>)"},
};

// Uses two tables that differ in what follows the words rather than in the words. "Your new
// password is Summer-2026-Lake" gives a password away, while "Your new password is active since
// Monday." opens the same way and gives nothing. A rule that stops at "new password is" would fail
// on one of them.
TEST(SignInSecrets, ResetLinksAndPasswordsAreSecrets) {
  // Links and passwords share this table because only yes or no is asked. Which kind is reported
  // for these mails is not checked here.
  for (const Mail& m : reset_links_and_passwords) {
    // Several rows fix what counts as a token when it is short. "a8F3kQ9z" has eight characters
    // and passes by its mix of letters and digits; "kqzpwmtx" has letters only and 48291034 digits
    // only, so for those two the parameter names token= and code= have to count.
    EXPECT_TRUE(holds_sign_in_secret(m.subject, m.text, m.html)) << m.name;
    // The first look must say yes from the words alone. In the row with "Forgot your password?
    // Reset password" the address is in the HTML, which this function is not given, so it cannot
    // wait for a link to appear in the text.
    EXPECT_TRUE(may_hold_sign_in_secret(m.subject, m.text)) << m.name;
  }
  for (const Mail& m : no_reset_link_nor_password) EXPECT_FALSE(holds_sign_in_secret(m.subject, m.text, m.html)) << m.name;
}

// Sets the same vocabulary in two roles. "Anmeldung" in "Für eine erneute Anmeldung tippen Sie auf
// den Link" leads to a sign-in link; in "Ihre Anmeldung zum Lauf ist bestätigt. Startnummer 4821."
// it is an entry for a race. A rule widened for one table should be tried against the other.
TEST(SignInSecrets, SignInWordsBothWays) {
  // Rows that need more than a search for ASCII digits. Each full-width digit takes three bytes in
  // UTF-8, so a byte-wise test for '0' to '9' finds none in that code, and "QWZXKT" has no digit
  // in any form.
  for (const Mail& m : sign_in_words_that_hold_a_secret) {
    // The compounds need the sign-in word to be found inside a longer one, as in "Kontoanmeldung"
    // or "Einmalkennwort". That pulls against rows such as "blog in" and "catalog in", where the
    // same kind of inner match must not count.
    EXPECT_TRUE(holds_sign_in_secret(m.subject, m.text, m.html)) << m.name;
    EXPECT_TRUE(may_hold_sign_in_secret(m.subject, m.text)) << m.name;
  }
  // These rows put sign-in words beside numbers or links that belong to something else: a case
  // file, a room, a race, a sofa. There is no first-look check here, because a yes from it is only
  // a reason to run the full judgement.
  for (const Mail& m : sign_in_words_in_ordinary_use) {
    // Fills in the text for a row that has HTML only, here the newsletter with a Log in link. Both
    // conditions are needed: a text written by hand must be kept, and m.html may be dereferenced
    // only when it holds a value.
    const std::string text = m.text.empty() && m.html ? html_to_text(*m.html) : m.text;
    // "Use 4820 1137 to confirm your order." must pass, although "Enter 4820 1137 to sign in to
    // Acme." is withheld with the same digits. In the newsletter, "Log in" leads to a plain /login
    // page and the long tokens belong to the story links, so the words of one anchor must not be
    // credited to the address of another.
    EXPECT_FALSE(holds_sign_in_secret(m.subject, text, m.html)) << m.name;
  }
}

// Tokens in base64url (with "-" and "_") and in the fragment, hyphenated codes of letters and
// digits, and the imperative of "confirm it's you" hold a secret; a question about a photo and a
// story's short link beside ordinary text do not.
const Mail secrets_in_every_shape[] = {
    {"base64url token", "Password reset", "Reset your password: https://x.example/reset?token=aZ3_kP9-xQ2m"},
    {"base64url token without a name", "Password reset", "Reset your password: https://x.example/reset?x=aZ3_kP9-xQ2m"},
    {"token in the fragment", "Password reset", "Reset your password: https://x.example/reset#t=aZ3kP9xQ2m"},
    {"token in the fragment, the sentence ending after it", "Password reset",
     "Reset your password at https://x.example/reset#t=aZ3kP9xQ2m."},
    {"hyphenated code of letters and digits", "Acesso", "C\xC3\xB3" "digo de acesso: 8K3P-9Q2M"},
    {"Portuguese imperative", "Acme", "Confirme que \xC3\xA9 voc\xC3\xAA: 482913"},
    {"Portuguese imperative, verify", "Acme", "Verifique que \xC3\xA9 voc\xC3\xAA com 7731 0042."},
    {"Spanish imperative", "Acme", "Confirma que eres t\xC3\xBA: 482913"},
    {"Spanish formal imperative", "Acme", "Compruebe que es usted con 7731 0042."},
    {"a reset token under a sentence that points at it with words of its own", "Password",
     "Forgot your password? Choose a new one here: https://acct.example/pw#k=Zq_81mXk2-Lp09"},
    {"the same as an anchor", "Password", "Forgot your password?\n\nChoose a new one here",
     R"(<p>Forgot your password?</p><p>Choose a new one <a href="https://acct.example/pw#k=Zq_81mXk2-Lp09">here</a></p>)"},
    {"a link to confirm it's you, French", "Compte",
     "Confirmez qu'il s'agit bien de vous : https://compte.example/ok#c=Qw8_eR2-tY6u"},
    {"a link to confirm it's you, English", "Account", "Confirm it's you: https://acct.example/ok#c=Qw8_eR2-tY6u"},
};
// Counterparts to the table above, often differing by little. "Confirm it's you:" before a link is
// a request and is withheld; "Can you confirm it's you in this photo?" before a link is a question
// to a friend. In "Log in to save stories. Read today's story here:" the link belongs to the
// second sentence, so the sign-in words of the first must not reach it. The German rows use
// "melden ... an" for signing up to a newsletter or course.
const Mail ordinary_beside_secret_words[] = {
    {"a question about a photo", "Reunion", "can you confirm it's you in photo 4821?"},
    {"the same in French", "R\xC3\xA9union", "Pouvez-vous confirmer que c'est bien vous sur la photo 4821 ?"},
    {"the same in Spanish", "Reuni\xC3\xB3n", "\xC2\xBFPuedes confirmar que eres t\xC3\xBA en la foto 4821?"},
    {"a story's short link beside ordinary text", "Morning news",
     "Good morning. Night trains are back: https://news.example/a/Xk3pQ9"},
    {"a story's short link after a sentence about signing in", "Morning news",
     "Log in to save stories. Read today's story here: https://news.example/a/Xk3pQ9"},
    {"the same as an anchor", "Morning news", "",
     R"(<p>Log in to save stories.</p><p>Read today's story <a href="https://news.example/a/Xk3pQ9">here</a></p>)"},
    {"signing up for a newsletter, German", "Verein",
     "Melden Sie sich jetzt f\xC3\xBCr unseren Newsletter an: https://verein.example/nl?src=Hx8_2kLm-Qp4Z"},
    {"signing up for a course, German", "Verein",
     "Melde dich f\xC3\xBCr den Yogakurs im Mai an: https://verein.example/k?src=Hx8_2kLm-Qp4Z"},
    {"a question about a photo, with its link", "Reunion",
     "Can you confirm it's you in this photo? https://photos.example/p/Xk3pQ9Lm2Z"},
};

// Checks token and code shapes against ordinary sentences with similar parts. The two tables pull
// in opposite directions: after "Forgot your password?" the link in the next sentence must count,
// but after "Log in to save stories." it must not. Change the rule that joins a sentence to a
// following link only with both in view.
TEST(SignInSecrets, TokensCodesAndConfirmationsInEveryShape) {
  // A token here may sit after "#" rather than "?", and may contain "-" and "_". Splitting
  // "aZ3_kP9-xQ2m" at those signs would leave pieces of three or four characters, too short to
  // look like much.
  for (const Mail& m : secrets_in_every_shape) {
    // In the row that ends "#t=aZ3kP9xQ2m." the full stop closes the sentence and is not part of
    // the token. It must not make the address look like ordinary text.
    EXPECT_TRUE(holds_sign_in_secret(m.subject, m.text, m.html)) << m.name;
    // "Confirme que é você: 482913" under the subject "Acme" has no word for code, password or
    // signing in. The first look therefore has to know the confirmation wordings too, or it would
    // rule out a mail that the full judgement withholds.
    EXPECT_TRUE(may_hold_sign_in_secret(m.subject, m.text)) << m.name;
  }
  // The names in this table partly repeat those of the one above, such as "the same as an anchor".
  // In a failure report, EXPECT_FALSE or EXPECT_TRUE tells which table the row comes from.
  for (const Mail& m : ordinary_beside_secret_words) {
    // Same rule as in SignInWordsBothWays: a row without text is judged on what html_to_text makes
    // of its HTML. This way the anchor version of the story mail is tested with the converter's
    // own layout of the two paragraphs, not with a guess at it.
    const std::string text = m.text.empty() && m.html ? html_to_text(*m.html) : m.text;
    // Gets the converted text and the HTML together, so the story link is there to be judged in
    // the markup even where the text shows just its anchor words.
    EXPECT_FALSE(holds_sign_in_secret(m.subject, text, m.html)) << m.name;
  }
}

// Lines in the five languages, none of them seen while the rules were written at first (and the
// ones found let out or withheld since): those that hold a secret, and ordinary ones.
const char* const held_out_secrets[] = {
    // English
    "Your one-time code for Acme is 739201. It expires in 10 minutes.",
    "Use this link to reset your password: https://id.acme.example/pw?reset_token=Qm7_xK2-pL9z",
    "Sign-in code: 4K7-P2Q",
    "Your temporary password is Blue$Kite42",
    "Click here to sign in: https://app.example/auth#token=Zx81Qw7pLm",
    "To confirm it's you, enter 58 21 94 in the app.",
    "Approve this sign-in request: https://acme.example/approve?rid=kT4mZ9qP",
    "Your Acme security code: 902 114",
    "Use 739215 to finish logging in. It expires in 10 minutes.",
    "Enter 739215 to finish logging in.",
    "Use 739215 to finish signing in.",
    "Type 482913 to finish signing up.",
    "Your code for your Acme account: 771203",
    "Your reset link: https://id.example.org/r/Zq8Lm2Pq4rT9w3Kd5eZZ",
    "Use 739215 to finish logging in to Salesforce.",
    "Use 739215 to finish logging in.\n\nWe've offered you early access to our new plans.",
    "To finish logging in, use 739215.",
    "Use 739215 to finish logging into your account.",
    "Code f\xC3\xBCr Ihr Konto: 482913 \xE2\x80\x93 Sale!",
    "Ihr Code f\xC3\xBCr Ihr Konto: 771203\n\nUnsere Angebote finden Sie im Konto.",
    "Click here to reset: https://id.example.org/reset?token=Zq8Lm2Pq4rT9w3Kd5eZZ",
    "Um die Anmeldung abzuschlie\xC3\x9F" "en, geben Sie 739215 ein.",
    // German
    "Ihr Best\xC3\xA4tigungscode: 5823-1190",
    "Ihr vorl\xC3\xA4ufiges Passwort lautet: Haus!Baum72",
    "Klicken Sie hier, um Ihr Passwort zur\xC3\xBC" "ckzusetzen: https://konto.example/reset?k=9fQ_2mZ-Lp",
    "Ihre mobileTAN lautet 448291",
    "Bitte best\xC3\xA4tigen Sie, dass Sie es sind, mit dem Code 71 42 93.",
    "Anmeldecode: XK4P2",
    "Melden Sie sich mit diesem Link an: https://bank.example/login?session=Ab3_dE5-gH7",
    "Ihr Sicherheitscode f\xC3\xBCr die Anmeldung: 0 4 9 2 7 1",
    "Best\xC3\xA4tigungscode f\xC3\xBCr Ihr Konto: 771 203",
    "Ihr Code f\xC3\xBCr Ihr Konto: 771203",
    "Geben Sie 482913 ein, um die Anmeldung abzuschlie\xC3\x9F" "en.",
    "Ihr Link zum Zur\xC3\xBC" "cksetzen: https://konto.example/r/Hq7Lm2Pq4rT9w3Kd5e",
    // French
    "Votre code de connexion est 639015",
    "Pour r\xC3\xA9initialiser votre mot de passe, cliquez ici : https://compte.example/r#t=Jq8Lm2Xz9W",
    "Votre mot de passe temporaire : Lune#Rouge8",
    "Confirmez qu'il s'agit bien de vous : 482 771",
    "Code de v\xC3\xA9rification : H7K-2QX",
    "Utilisez ce lien pour vous connecter : https://app.example/m/Rt5_kq9Z",
    "Votre code d'acc\xC3\xA8s unique : 3 8 1 9 0 6",
    "Saisissez 774 019 pour confirmer que c'est bien vous.",
    "Entrez 739215 pour finaliser la connexion.",
    "Votre code pour votre compte : 771 203",
    // Spanish
    "Tu c\xC3\xB3" "digo de acceso es 8421-7730",
    "Restablece tu contrase\xC3\xB1" "a aqu\xC3\xAD: https://cuenta.example/restablecer?token=pQ9_Lm-3xZ",
    "Tu contrase\xC3\xB1" "a temporal es Sol!Mar2026",
    "Confirma que eres t\xC3\xBA con el c\xC3\xB3" "digo 55 10 93",
    "Introduce 660 213 para iniciar sesi\xC3\xB3n.",
    "Tu clave de acceso: 7KQ2-M9PX",
    "Verifica que eres t\xC3\xBA: 302915",
    "Inicia sesi\xC3\xB3n con este enlace: https://app.example/s#k=Wq7Zp3Lx",
    "Usa 739215 para terminar de registrarte.",
    "Tu enlace de recuperaci\xC3\xB3n: https://cuenta.example/r/Lp9rT2vQxZ8mK4wdQ3",
    // Portuguese
    "Seu c\xC3\xB3" "digo de verifica\xC3\xA7\xC3\xA3o \xC3\xA9 448 102",
    "Redefina sua senha: https://conta.example/redefinir?t=Xk3_Pq9-Lm",
    "Sua nova senha \xC3\xA9 Casa#Verde19",
    "Confirme que \xC3\xA9 voc\xC3\xAA: 918 274",
    "C\xC3\xB3" "digo de acesso: 9QK4-2M7P",
    "Verifique que \xC3\xA9 voc\xC3\xAA digitando 5521 0937",
    "Para fazer login, use este link: https://app.example/l#token=Tz8Kq2mXp",
    "Seu c\xC3\xB3" "digo de uso \xC3\xBAnico: 7 7 3 1 0 4",
    "A sua nova palavra-passe: Rio-Azul-5521",
    "Palavra-passe tempor\xC3\xA1ria: Rio-Azul-5521",
    "A sua palavra-passe foi redefinida: https://conta.example.pt/r?token=Zq8Lm2Pq4rT9w3Kd",
    "O seu c\xC3\xB3" "digo para a sua conta: 771203",
    "Digite 739215 para concluir o login.",
};
// Ordinary lines, many with a near twin among the secrets: "The reset link for the router manual
// is on page 12." against "Your reset link:" and an address. Some literals are split, as in
// "r\xC3\xA9" "duction", because a hex escape takes in all the hex digits that follow. Unsplit,
// the "d" would become part of the escape and its value would no longer fit a char. Split any new
// line where an escape is followed by 0-9, a-f or A-F.
const char* const held_out_ordinary[] = {
    // English
    "Is that you in picture 3390 from the reunion?",
    "Read the full story: https://news.example/a/Pq7Lm2",
    "Your order 58213 ships today. Track: https://shop.example/t/Zr8Kq2",
    "Meeting code for tomorrow's call: room 4412, floor 3.",
    "The new password policy takes effect on 12 March; passwords need 12 characters.",
    "Reset your router by holding the button for 10 seconds; model RX-4410.",
    "Please confirm your attendance by replying to this mail; ref 48213.",
    "Our helpdesk code of conduct is at https://help.example/coc",
    "Use code SAVE20 at checkout for 20% off.",
    "Enter coupon code WELCOME10 to get free shipping.",
    "Your member code for your account: 58213904",
    "Use 4412 to sign up for the Thursday class.",
    "The reset link for the router manual is on page 12.",
    // German
    "Ist das Ihr Foto 3381 vom Sommerfest?",
    "Ihre Anmeldung zum Kurs 4421 ist best\xC3\xA4tigt.",
    "Der Code f\xC3\xBCr das T\xC3\xBCrschloss im B\xC3\xBCro ist neu; fragen Sie am Empfang.",
    "Ihre Bestellnummer lautet 7731-0042.",
    "Neues Passwort f\xC3\xBCr das WLAN gibt es am Empfang.",
    "Unser Artikel: https://zeitung.example/a/Hq4Lz9 \xE2\x80\x93 Lesen Sie mehr.",
    "Termin: 14:30 Uhr, Raum 2.014, Anmeldung am Empfang.",
    "Die TAN-Liste ist abgeschafft, wie wir im Artikel 4821 schreiben.",
    // French
    "C'est bien vous sur la photo 5512 ?",
    "Votre connexion internet sera r\xC3\xA9tablie demain ; dossier 44812.",
    "Le lien de l'article : https://journal.example/a/Wm3Xq7",
    "Merci de confirmer votre pr\xC3\xA9sence \xC3\xA0 la r\xC3\xA9union 3 du 12 mai.",
    "Votre commande 582104 a \xC3\xA9t\xC3\xA9 exp\xC3\xA9" "di\xC3\xA9" "e.",
    "Le code promo ETE2026 vous offre 10 % de r\xC3\xA9" "duction.",
    "R\xC3\xA9initialisez votre box en appuyant 10 secondes sur le bouton.",
    "Salle 4120, \xC3\xA0 14h, code du b\xC3\xA2timent \xC3\xA0 l'accueil.",
    // Spanish
    "\xC2\xBF" "Eres t\xC3\xBA quien sale en la foto 2291 del viaje?",
    "Tu pedido 48213 llegar\xC3\xA1 el martes.",
    "Lee la noticia completa: https://diario.example/n/Tz5Kp8",
    "Gracias por entrar en contacto; tu caso es el 88213.",
    "La sesi\xC3\xB3n de yoga del jueves es en la sala 3.",
    "Nueva contrase\xC3\xB1" "a del wifi en recepci\xC3\xB3n.",
    "Usa el c\xC3\xB3" "digo promocional VERANO26 para un 15 % de descuento.",
    "Tu factura 2026-0415 ya est\xC3\xA1 disponible.",
    "Inicia el curso en https://cursos.example/c/intro-python-2026",
    // Portuguese
    "\xC3\x89 voc\xC3\xAA na foto 6620 da festa?",
    "Seu pedido 77213 foi enviado.",
    "Leia a mat\xC3\xA9ria: https://jornal.example/m/Lq8Zt3",
    "Obrigado por entrar em contato; seu chamado \xC3\xA9 o 55821.",
    "A reuni\xC3\xA3o ser\xC3\xA1 na sala 204 \xC3\xA0s 15h.",
    "Confirme sua presen\xC3\xA7" "a no evento 3 de maio.",
    "Sua fatura de mar\xC3\xA7o: R$ 120,00, vencimento 10/04.",
    "C\xC3\xB3" "digo do produto: 448210, cor azul.",
    "A sua palavra-passe foi alterada com sucesso.",
    "O n\xC3\xBAmero da sua conta: 77120345",
};

// Each line is judged with the neutral subject "Hello" and no HTML, so the line has to decide by
// itself. There is no name field; the line is its own label in a failure message.
TEST(SignInSecrets, HeldOutLinesInFiveLanguages) {
  // Some lines end with advertising, such as "Sale!" or "We've offered you early access to our new
  // plans." Words of that sort must not cancel a code that the mail has already given.
  for (const char* line : held_out_secrets) EXPECT_TRUE(holds_sign_in_secret("Hello", line, std::nullopt)) << line;
  // Offers and codes for other things must pass: "Your member code for your account: 58213904" is
  // ordinary, while "Your code for your Acme account: 771203" is a secret. The one word before
  // "code" makes the difference.
  for (const char* line : held_out_ordinary) EXPECT_FALSE(holds_sign_in_secret("Hello", line, std::nullopt)) << line;
}

// Two checks on size. The first puts a code behind a long text and expects it to be out of reach;
// the second gives a short text with a huge HTML part and expects an answer that is still yes.
TEST(SignInSecrets, ReadsOnlyTheStartOfLongTexts) {
  // One unbroken run of 20,000 letters, with no sign-in word and no digit, so it cannot affect the
  // answer except by its length.
  const std::string filler(20'000, 'x');
  // "Your code: 482913" is found when it opens a text; here it starts after 20,001 characters,
  // newline included, and must not count. The subject is the neutral "Notes", so it gives no hint.
  // The exact length that is read is not fixed by this test, only that it ends before this code
  // can be made out.
  EXPECT_FALSE(holds_sign_in_secret("Notes", filler + "\nYour code: 482913", std::nullopt));
  // Grows in pieces of 16 bytes until it reaches 1 << 20, which is 1,048,576 bytes or 65,536
  // repeats. Each piece opens two anchors and closes none, since there is no ">". A reader that
  // searched on to the end from each "<a" would do work that grows with the square of the length.
  // No time is asserted, so that would show as a test that takes very long.
  std::string anchors;
  while (anchors.size() < (1u << 20)) anchors += "<a <a href=href=";
  // The appended anchor is the only one that is closed, and it stands after a full mebibyte of
  // unfinished ones. The subject and text have the sign-in words but no address, so the broken
  // markup must not turn the answer into a no.
  EXPECT_TRUE(holds_sign_in_secret("Sign in", "Click here to sign in", anchors + "<a href=x>y</a>"));
}

}  // namespace
}  // namespace qm::core
