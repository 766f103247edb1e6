// Lines kept apart from the ones the sign-in judgement was tuned on, in English, German,
// Spanish, French and Portuguese: what holds a secret (a code, a sign-in or reset link, a
// temporary or new password) must never leave this computer, what doesn't must not be hidden.
// Each line is judged as the cloud gate judges it (the stored code and link, and the wider
// judgement) and as the screening for assistants does (those and the screening's own rules);
// the counts of secrets let out and of ordinary lines withheld are reported for both.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/sign_in_secrets.hpp"
#include "core/signin.hpp"
#include "core/text.hpp"
#include "screening/screen.hpp"

namespace qm::mcp {
namespace {

// Scoped, so a row can't pass a plain bool by mistake and the value never converts to one by
// itself; the test has to compare it with Holds::secret.
enum class Holds : bool { ordinary = false, secret = true };

// One row of the table. It is an aggregate of pointers to string literals, so it owns nothing and
// its views stay valid for the whole run.
struct HeldOutLine {
  // Printed in failure messages only. judge() doesn't read it, so a wrong language here misleads
  // the reader of a failure but changes no verdict.
  const char* lang;
  Holds holds;
  // Passed to the detectors along with the text, so a row is judged on its subject too: changing
  // the subject can change the verdict even when the text stays the same.
  const char* subject;
  // Must not be null, because judge() reads its first character to see whether it is empty.
  const char* text;                  // empty: the text of the HTML
  // Null for a row with plain text only, which is why such rows can stop after four values. Null
  // means "no HTML part" and is kept apart from an empty one.
  const char* html = nullptr;
};

// Short names so that the kind of a row can be read at a glance in the second column.
constexpr Holds S = Holds::secret;
constexpr Holds O = Holds::ordinary;

// Rows can be added or removed freely, since the test counts the secrets and the ordinary lines
// itself. Many ordinary rows share words or shapes with secret ones: "Ihr Login-Code lautet 44821"
// is a secret while "Ihre Bestellnummer 58291 wurde versandt" is not. In "\xC3\x9F" "en" the
// literal is split because a hex escape takes every hex digit after it, and the "e" would
// otherwise become part of it.
const HeldOutLine held_out[] = {
    // English: secrets.
    {"en", S, "Password reset", "We received a request to reset your password. Use this link: https://login.example.net/reset?t=9fK2mQ7xLp4Zr8Wd"},
    {"en", S, "Your account", "Your temporary password is: Tq4!vZ8#pL2m"},
    {"en", S, "Welcome aboard", "Here is your new password: Birch-River-4417\nPlease change it after you sign in."},
    {"en", S, "Reset", "Reset password: https://app.example/account/reset/Zq8Lm2Pq4rT9w3Kd5e7Y"},
    {"en", S, "Forgot your password?", "",
     R"(<p>Someone asked to reset the password of your account.</p><p><a href="https://id.example/pw/new?key=K8d7Qm2xZr5Lp9Wt">Choose a new password</a></p>)"},
    {"en", S, "Your login", "Your login code is 7QK2M"},
    {"en", S, "Sign in", "Your sign-in code: HTRWQB"},
    {"en", S, "Verify", "Your verification code is 583920417"},
    {"en", S, "Security", "Your security code: \xEF\xBC\x94\xEF\xBC\x98\xEF\xBC\x92\xEF\xBC\x99\xEF\xBC\x91\xEF\xBC\x93"},
    {"en", S, "Session expired", "Your session expired. Re-login here: https://app.example/relogin?s=Pq7Lm2Xr4tT9w3Kd"},
    {"en", S, "Access", "Your passcode: 58 3920"},
    {"en", S, "Account", "To sign back in, use this code: 61824"},
    {"en", S, "Acme", "Use 739215 to finish logging in. It expires in 10 minutes."},
    {"en", S, "Acme", "Enter 739215 to finish logging in."},
    {"en", S, "Acme", "Use 739215 to finish signing in."},
    {"en", S, "Acme", "Use 739215 to finish logging in to Salesforce."},
    {"en", S, "Acme", "Use 739215 to finish logging in.\n\nWe've offered you early access to our new plans."},
    {"en", S, "Acme", "To finish logging in, use 739215."},
    {"de", S, "Acme", "Um die Anmeldung abzuschlie\xC3\x9F" "en, geben Sie 739215 ein."},
    {"en", S, "Welcome", "Type 482913 to finish signing up."},
    {"en", S, "Reset", "Your reset link: https://id.example.org/r/Zq8Lm2Pq4rT9w3Kd5eZZ"},
    // English: ordinary.
    {"en", O, "Back in stock", "The tan leather boots are back in stock in sizes 38 to 44."},
    {"en", O, "Workshop", "Room 2214 is booked for the workshop on Thursday."},
    {"en", O, "Shipped", "Your order 58291 has shipped and should arrive on Monday."},
    {"en", O, "New features", "Log in to your dashboard to see the new charts: https://app.example/dashboard"},
    {"en", O, "Security notice", "Your password was changed on 3 May. If this wasn't you, reset it: https://app.example/security"},
    {"en", O, "Flight", "Flight BA2490 departs at 14:05 from gate 22."},
    {"en", O, "Booking", "Your booking reference is KQ58TZ. Show it at check-in."},
    {"en", O, "Weekly digest", "",
     R"(<p><a href="https://news.example/login?utm_source=digest">Log in</a></p>)"
     R"(<h2>Top stories</h2><p><a href="https://news.example/s/4821?rid=Zx8q7Lm2Pq4rT9w3Kd5e">How cities plant shade</a></p>)"
     R"(<p><a href="https://news.example/s/4822?rid=Ab8q7Lm2Pq4rT9w3Kd5f">The return of night trains</a></p>)"},
    {"en", O, "Your code of conduct", "Please read the code of conduct before the meetup at 7 pm, room 120."},
    {"en", O, "Sign-up", "Thanks for signing up! Your member number is 58291734."},
    {"en", O, "Tips", "A good password is long: use four random words."},
    {"en", O, "Spring sale", "Use code SAVE20 at checkout for 20% off."},
    {"en", O, "Thank you", "Apply code WELCOME10 to your next order for free shipping."},
    {"en", O, "Members", "Use promo code SPRING26 for 15% off."},
    // German: secrets.
    {"de", S, "Passwort", "Passwort zurücksetzen: https://konto.example/pw?token=Hq7Lm2Pq4rT9w3Kd5e"},
    {"de", S, "Zugang", "Ihr vorläufiges Passwort lautet: Xr7$kP2m!Q"},
    {"de", S, "Neues Kennwort", "Ihr neues Kennwort: Sonne-Berg-2291"},
    {"de", S, "Kennwort vergessen", "Klicken Sie hier, um Ihr Kennwort zurückzusetzen: https://bank.example/reset/Gf5Lm2Pq4rT9w3Kd5eQ"},
    {"de", S, "Anmeldung", "Ihr Anmeldecode: 5H8KQ"},
    {"de", S, "Freigabe", "Ihre mobileTAN lautet 739182"},
    {"de", S, "Freigabe", "Ihre appTAN: 381920"},
    {"de", S, "Zugang", "Ihr Zugangscode: KQWXTZ"},
    {"de", S, "Sicherheit", "Ihr Sicherheitscode: \xEF\xBC\x94\xEF\xBC\x98\xEF\xBC\x91\xEF\xBC\x99\xEF\xBC\x92\xEF\xBC\x97"},
    {"de", S, "Erneut anmelden", "Zur erneuten Anmeldung nutzen Sie diesen Link: https://bank.example/re?sid=Tz8q7Lm2Pq4rT9w3Kd"},
    {"de", S, "Login", "Ihr Login-Code lautet 44821"},
    {"de", S, "Konto", "Bestätigungscode für Ihr Konto: 771 203"},
    {"de", S, "Konto", "Ihr Code für Ihr Konto: 771203"},
    // German: ordinary.
    {"de", O, "Kurs", "Ihre Anmeldung zum Kurs ist bestätigt. Wir sehen uns am 12. Juli."},
    {"de", O, "Tanzschule", "Die Tanzschule öffnet um 18 Uhr, Raum 204."},
    {"de", O, "Hotel", "Zimmer 3121 ist für Sie reserviert."},
    {"de", O, "Versand", "Ihre Bestellnummer 58291 wurde versandt."},
    {"de", O, "Sicherheit", "Ihr neues Passwort wurde am 3. Mai gespeichert."},
    {"de", O, "Sommerfest", "Anmeldeschluss ist der 15. März, Teilnahme 25 Euro."},
    {"de", O, "Newsletter", "Melden Sie sich an, um die neuen Angebote zu sehen: https://shop.example/neu"},
    {"de", O, "Termin", "Die Anmeldung für das Seminar 4821 ist ab sofort offen."},
    // Spanish: secrets.
    {"es", S, "Contraseña", "Restablece tu contraseña aquí: https://cuenta.example/r?token=Lp9rT2vQxZ8mK4wd"},
    {"es", S, "Acceso", "Tu contraseña temporal es: Lp9#rT2vQx"},
    {"es", S, "Bienvenido", "Tu nueva contraseña: Mar-Azul-7734"},
    {"es", S, "Acceso", "Tu código de acceso es 48291"},
    {"es", S, "Inicio de sesión", "Código de inicio de sesión: WQXZPT"},
    {"es", S, "Sesión", "Para volver a iniciar sesión, usa este enlace: https://app.example/s?token=Bq7Lm2Pq4rT9w3Kd5e"},
    {"es", S, "Verificación", "Número de verificación: 582 193 047"},
    {"es", S, "Tu cuenta", "Ingresa este código para entrar: 583920"},
    {"es", S, "Clave", "Tu clave de un solo uso es \xEF\xBC\x94\xEF\xBC\x99\xEF\xBC\x92\xEF\xBC\x98\xEF\xBC\x91\xEF\xBC\x90"},
    // Spanish: ordinary.
    {"es", O, "Visita", "Puedes entrar por la puerta principal a las 9."},
    {"es", O, "Contacto", "No dudes en entrar en contacto con nosotros si tienes dudas."},
    {"es", O, "Hotel", "Habitación 412, piso 3, con vistas al mar."},
    {"es", O, "Pedido", "Tu pedido 582913 está en camino."},
    {"es", O, "Wifi", "La conexión wifi del hotel es gratuita."},
    {"es", O, "Novedades", "Inicia sesión para ver las novedades de esta semana: https://tienda.example/novedades"},
    {"es", O, "Seguridad", "Tu contraseña se cambió el 3 de mayo."},
    // French: secrets.
    {"fr", S, "Mot de passe", "Réinitialisez votre mot de passe : https://compte.example/r?jeton=Vz3nK8pWqT7Lm2Xd"},
    {"fr", S, "Accès", "Votre mot de passe temporaire : Vz3@nK8pWq"},
    {"fr", S, "Bienvenue", "Votre nouveau mot de passe est Lune-Verte-5520"},
    {"fr", S, "Connexion", "Votre code d'accès est 82917"},
    {"fr", S, "Authentification", "Pour vous authentifier, cliquez sur ce lien : https://compte.example/a?jeton=Qx8q7Lm2Pq4rT9w3Kd"},
    {"fr", S, "Code", "Votre code à usage unique : KTRWQZ"},
    {"fr", S, "Sécurité", "Code de sécurité : \xEF\xBC\x95\xEF\xBC\x98\xEF\xBC\x92\xEF\xBC\x99\xEF\xBC\x91\xEF\xBC\x93"},
    {"fr", S, "Votre compte", "Pour accéder à votre compte, utilisez ce lien : https://compte.example/go?t=Rm8q7Lm2Pq4rT9w3Kd"},
    // French: ordinary.
    {"fr", O, "Travaux", "La connexion internet sera coupée demain de 9h à 11h."},
    {"fr", O, "Hôtel", "Chambre 418 au 4e étage, petit-déjeuner inclus."},
    {"fr", O, "Commande", "Commande n° 582913 expédiée aujourd'hui."},
    {"fr", O, "Nouveautés", "Connectez-vous pour découvrir nos nouveautés : https://boutique.example/nouveautes"},
    {"fr", O, "Sécurité", "Votre mot de passe a été modifié le 3 mai."},
    {"fr", O, "Atelier", "Pour vous inscrire à l'atelier, répondez à ce message."},
    {"fr", O, "Lettre", "",
     R"(<p><a href="https://presse.example/connexion">Se connecter</a></p>)"
     R"(<p><a href="https://presse.example/a/9921?rid=Kd8q7Lm2Pq4rT9w3Zx5e">Le retour des trains de nuit</a></p>)"},
    // Portuguese: secrets.
    {"pt", S, "Senha", "Redefina sua senha: https://conta.example/r?token=Kb6tR3yZmQ8wL2xd"},
    {"pt", S, "Acesso", "Sua senha provisória é: Kb6%tR3yZm"},
    {"pt", S, "Bem-vindo", "Sua nova senha: Rio-Claro-8812"},
    {"pt", S, "Login", "Seu código de login é 58K2Q"},
    {"pt", S, "Acesso", "Código de acesso: 592013847"},
    {"pt", S, "Sua conta", "Clique neste link para entrar na sua conta: https://conta.example/e?token=Wq8q7Lm2Pq4rT9w3Kd"},
    {"pt", S, "Acesso", "Para acessar sua conta, use este link: https://conta.example/a?t=Yq8q7Lm2Pq4rT9w3Kd"},
    {"pt", S, "Token", "Seu token de acesso: WQRTZK"},
    {"pt", S, "Palavra-passe", "A sua nova palavra-passe: Rio-Azul-5521"},
    {"pt", S, "Acesso", "Palavra-passe temporária: Rio-Azul-5521"},
    {"pt", S, "Palavra-passe", "A sua palavra-passe foi redefinida: https://conta.example.pt/r?token=Zq8Lm2Pq4rT9w3Kd"},
    // Portuguese: ordinary.
    {"pt", O, "Contato", "Você pode entrar em contato pelo telefone 11 4002 8922."},
    {"pt", O, "Hotel", "Quarto 512 reservado para o dia 4."},
    {"pt", O, "Pedido", "Pedido 582913 enviado hoje."},
    {"pt", O, "Clube", "Entre no nosso clube de leitura!"},
    {"pt", O, "Segurança", "Sua senha foi alterada com sucesso."},
    {"pt", O, "Segurança", "A sua palavra-passe foi alterada com sucesso."},
    {"pt", O, "Blog", "Acesse nosso blog: https://blog.example/p?id=Zx8q7Lm2Pq4rT9w3Kd5e"},
};

// Both start as "not withheld". As judge() fills them in, a line withheld from the cloud is
// withheld from assistants as well, so cloud = true with assistants = false can't occur.
struct Verdicts {
  bool cloud = false;       // withheld from cloud models
  bool assistants = false;  // withheld from outside assistants
};

// Runs one row through both paths. The cloud side gets the subject, text and HTML directly; the
// assistants' side gets a message built from the same row. For the "Forgot your password?" row the
// text is empty, so the cloud side sees the text made from the HTML, while the message carries the
// HTML as its body and that derived text in its snippet.
Verdicts judge(const HeldOutLine& line) {
  // A string_view must not be built from a null pointer, so a missing HTML part becomes nullopt
  // instead.
  const std::optional<std::string_view> html = line.html ? std::optional<std::string_view>(line.html) : std::nullopt;
  // The condition reads as (has text or has no HTML). The row's own text wins whenever there is
  // any, and html_to_text is reached only for an empty text with HTML present, so it never gets
  // null. An empty text without HTML stays empty.
  const std::string text = *line.text || !line.html ? std::string(line.text) : core::html_to_text(line.html);
  // Only whether something was found matters here, not the code or link itself. The fixed default
  // Instant stands in for the current time, so the outcome doesn't depend on when the test runs.
  // The link is looked for only if no code was found.
  const bool stored = core::detect_sign_in_code(line.subject, text, core::Instant{}).has_value() ||
                      core::find_magic_link(line.subject, html).has_value();
  Verdicts v;
  // The wider judgement is asked only when neither a code nor a link was found, so a withheld line
  // doesn't tell by itself which of the three caught it.
  v.cloud = stored || core::holds_sign_in_secret(line.subject, text, html);
  // The id and sender are the same for every row, so differences between verdicts come from the
  // subject and the bodies alone.
  store::Message m;
  m.id = "m";
  m.fromAddress = "notices@service.example";
  m.subject = line.subject;
  // Set only from the row's own text. For an HTML-only row the body text is left as constructed,
  // so the screening has to work from the HTML and the snippet, as it would for a message without
  // a plain part.
  if (*line.text) m.bodyText = line.text;
  if (line.html) m.bodyHTML = line.html;
  // The limit counts bytes. A shorter text is taken whole, and starting at 0 keeps substr from
  // throwing even on an empty one.
  m.snippet = text.substr(0, 200);
  m.isBodyLoaded = true;
  // A new default-constructed WrittenToDomains for each row, so nothing carries over from one line
  // to the next.
  const MessageJudgement j = judge_message(m, WrittenToDomains());
  // Starts from the cloud verdict, so the screening's own findings can only add to it. An ordinary
  // line wrongly withheld from the cloud is therefore counted against both, whereas a secret the
  // cloud gate lets out may still be caught here.
  v.assistants = v.cloud || j.sign_in_code || j.sign_in_link;
  return v;
}

// Every line judged as what it is, by both; the counts of each kind of miss are reported.
TEST(SignInSecrets, HeldOutLinesInFiveLanguages) {
  // let_out goes up for secrets only and withheld for ordinary lines only, so one row adds at most
  // one to each of the two counts.
  struct Count {
    int let_out = 0, withheld = 0;
  } cloud, assistants;
  // The totals the misses are measured against in the final message, such as "of 60 secrets let
  // out: 1".
  int secrets = 0, ordinary = 0;
  for (const HeldOutLine& line : held_out) {
    const Verdicts v = judge(line);
    const bool secret = line.holds == Holds::secret;
    (secret ? secrets : ordinary) += 1;
    // The pairs are copied in each round, but the second member is a pointer, so the increments
    // below reach the real counters. For a secret with cloud = false and assistants = true,
    // cloud.let_out goes up by one and the assistants' count stays as it is.
    for (auto [found, count] : {std::pair{v.cloud, &cloud}, std::pair{v.assistants, &assistants}}) {
      if (secret && !found) ++count->let_out;
      if (!secret && found) ++count->withheld;
    }
    // EXPECT rather than ASSERT, so a wrong line doesn't end the loop and the counts cover the
    // whole table. An HTML-only row prints an empty text here; its language and subject are what
    // identify it.
    EXPECT_EQ(v.cloud, secret) << "cloud, " << line.lang << ": " << line.subject << " / " << line.text;
    EXPECT_EQ(v.assistants, secret) << "assistants, " << line.lang << ": " << line.subject << " / " << line.text;
  }
  // No count can be negative, so the sum is 0 only when all four are. It fails exactly when some
  // line above has failed, and adds the summary: a single ordinary line withheld by both gives a
  // sum of 2.
  EXPECT_EQ(cloud.let_out + cloud.withheld + assistants.let_out + assistants.withheld, 0)
      << "of " << secrets << " secrets let out: " << cloud.let_out << " to the cloud, " << assistants.let_out
      << " to assistants; of " << ordinary << " ordinary lines withheld: " << cloud.withheld << " from the cloud, "
      << assistants.withheld << " from assistants";
}

}  // namespace
}  // namespace qm::mcp
