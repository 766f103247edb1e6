#include "core/sign_in_secrets.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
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
// What a query value or path piece must hold to count as a token by its length alone: this many
// characters, letters and digits.
constexpr std::size_t token_chars = 16;
// A shorter one counts when it is opaque: at least this many characters, switching between
// small letters, capitals and digits at least this often ("a8F3kQ9z", "q8Zt2", "6f1c2e9a"). A
// word, a word with a number or a number ("page=2", "/news/2026/12", "spring24", "iPhone15",
// "2024Q4") switches three times at most. Five characters is the shortest a sign-in or reset
// token is issued with; shorter values are page numbers, ids and flags.
constexpr std::size_t short_token_chars = 5;
constexpr std::size_t short_token_runs = 5;
// A value of at least this many letters or digits is a token by its parameter's name alone
// ("?token=kqzpwmtx", "?code=48291034").
constexpr std::size_t named_token_chars = 6;
// An opaque value of at least this many letters and digits is a strong token, as one the
// parameter names a token or one of token_chars is: a link that carries one opens an account or
// resets its password whatever words point at it.
constexpr std::size_t strong_opaque_chars = 10;

// Words that only mail about signing in or verifying uses, in English and the four other
// languages of the interface (German, Spanish, French, Brazilian Portuguese).
#define QM_STRONG_WORDS                                                                                            \
  "one[- ]time(?: password| passcode| code)?|security codes?|access codes?|auth(?:entication)? codes?|"            \
  "confirmation codes?|verification|verify|passcodes?|otp|2fa|mfa|two[- ]factor|two[- ]step|2[- ]step|" \
  "authentication|"                                                                                              \
  "(?:best(?:ä|ae)tigungs|sicherheits|anmelde|verifizierungs|zugangs|einmal|authentifizierungs|pr(?:ü|ue)f|"      \
  "freischalt|freigabe|aktivierungs|login-?|sms-?)codes?|einmal-?passwort|verifizierung|"                         \
  "verificaci(?:ó|o)n|verificar|autenticaci(?:ó|o)n|un solo uso|"                                                 \
  "c(?:ó|o)digos? de (?:acceso|acesso|seguridad|seguran(?:ç|c)a|confirmaci(?:ó|o)n|confirma(?:ç|c)(?:ã|a)o|login)|" \
  "claves? de acceso|tokens? de (?:acceso|acesso)|access tokens?|zugangstoken|jetons? d'acc(?:è|e)s|"            \
  "v(?:é|e)rification|v(?:é|e)rifier|authentification|usage unique|"                                             \
  "codes? (?:de s(?:é|e)curit(?:é|e)|de confirmation|de connexion|d'acc(?:è|e)s)|"                                \
  "verifica(?:ç|c)(?:ã|a)o|autentica(?:ç|c)(?:ã|a)o|uso (?:ú|u)nico|"                                           \
  QM_ITS_YOU

// Asking to confirm that it is the user who signs in: "to confirm it's you", "um zu bestätigen,
// dass Sie es sind", "para confirmar que eres tú", "pour confirmer qu'il s'agit bien de vous",
// and the bidding forms "Confirma que eres tú", "Compruebe que es usted", "Confirme que é você".
#define QM_ITS_YOU                                                                                               \
  "(?:confirm|verify|prove|show)\\s+(?:that\\s+)?it(?:'|’|\\s+i)?s\\s+(?:really\\s+)?you|"                        \
  "dass\\s+(?:sie|du)\\s+es\\s+(?:wirklich\\s+)?(?:sind|bist)|"                                                   \
  "(?:confirm(?:ar|a|e)|verific(?:ar|a)|verifique|comprobar|comprueb[ae]|comprov(?:ar|e))\\s+que\\s+"              \
  "(?:eres\\s+t(?:ú|u)|es\\s+usted|(?:é|e)\\s+voc(?:ê|e))|"                                                         \
  "qu'il\\s+s'agit\\s+(?:bien\\s+)?de\\s+vous|que\\s+c'est\\s+(?:bien\\s+)?vous"

// Words for a password, also at the end of a German compound ("Einmalkennwort").
#define QM_PASSWORD_WORDS \
  "passwords?|\\p{L}*passw(?:ö|oe|o)rt(?:e|er|s)?|\\p{L}*kennw(?:ö|oe|o)rt(?:e|er|s)?|contrase(?:ñ|n)as?|claves?|" \
  "mots? de passe|senhas?|palavras?-passe"

// A temporary or new password.
#define QM_GIVEN_PASSWORD                                                                                        \
  "(?:temporary|temp|new|initial|provisional) passwords?|(?:vorl(?:ä|ae)ufiges|tempor(?:ä|ae)res|neues|initiales) " \
  "(?:passwort|kennwort)|contrase(?:ñ|n)as? (?:temporal|provisional)|nueva contrase(?:ñ|n)a|"                     \
  "mots? de passe (?:temporaire|provisoire)|nouveau mot de passe|"                                          \
  "(?:senhas?|palavras?-passe) (?:tempor(?:á|a)ria|provis(?:ó|o)ria)|nova (?:senha|palavra-passe)"

// Words that name the code next to them wherever it stands close after them: the strong ones,
// a temporary or new password, the plain word for a code, and a transaction number, written in
// capitals ("TAN", "pushTAN", "smsTAN"; "tan" in small letters is a colour).
#define QM_NAMING_WORDS \
  QM_STRONG_WORDS "|" QM_GIVEN_PASSWORD "|codes?|c(?:ó|o)digos?|pin|tokens?|(?-i:(?:[a-z]{1,6}-?|SMS-?|[MIE]-?)?TAN)"

// Words for signing in and for a password: they name a code only right before it ("Login: ...",
// "Your password is ..."), as they also stand in ordinary sentences with numbers.
#define QM_SIGN_IN_CODE_WORDS                                                                               \
  QM_PASSWORD_WORDS "|sign[- ]?in|log[- ]?in|relogin|re-log[- ]?in|inicio de sesi(?:ó|o)n|iniciar sesi(?:ó|o)n|" \
                    "anmelden|einloggen"

// What "is" is before a code: "is", "ist", "lautet", "es", "est", "é", "será".
#define QM_IS_WORDS "is|ist|lautet|es|est|(?:é|e)|ser(?:á|a)"

// Words of resetting a password, which may stand a few words from it ("reset the password of
// your account", "Passwort ... zurücksetzen", "a sua palavra-passe foi redefinida").
#define QM_RESET_WORDS                                                                                      \
  "reset|resetting|recover|forgot|forgotten|zur(?:ü|ue)cksetzen|zur(?:ü|ue)ckzusetzen|zur(?:ü|ue)ck|vergessen|" \
  "restablecer|restablece|restablezca|restablecimiento|recuperar|recupera|olvidaste|olvid(?:ó|o)|"              \
  "r(?:é|e)initialiser|r(?:é|e)initialisez|r(?:é|e)initialisation|oubli(?:é|e)|redefinir|redefina|"             \
  "redefini(?:ç|c)(?:ã|a)o|recupere|esqueceu|esqueci|"                                                     \
  "zur(?:ü|ue)ckgesetzt|restablecid[ao]s?|r(?:é|e)initialis(?:é|e)e?s?|redefinid[ao]s?"

// A link that resets an account's password without the word for a password: "reset link",
// "password recovery link", "Link zum Zurücksetzen", "enlace de recuperación", "lien de
// réinitialisation", "link de redefinição".
#define QM_RESET_LINK                                                                                           \
  "(?:click|tap)\\s+(?:here\\s+)?to\\s+reset|(?:reset|recovery)[- ]links?|links? to reset|(?:zur(?:ü|ue)cksetz(?:ungs)?|wiederherstellungs)-?link|"         \
  "link zum zur(?:ü|ue)cksetzen|enlace (?:de|para) (?:restablecimiento|restablecer|recuperaci(?:ó|o)n|recuperar)|" \
  "lien (?:de|pour) r(?:é|e)initialis(?:ation|er)|"                                                             \
  "link (?:de|para) (?:redefini(?:ç|c)(?:ã|a)o|redefinir|recupera(?:ç|c)(?:ã|a)o|recuperar)"

// Words of choosing a new password, which stand right before it or with one article between
// ("set your password", "choose a new password", "neues Passwort", "nouveau mot de passe").
#define QM_NEW_PASSWORD_WORDS                                                                          \
  "set|choose|create|change|new|temporary|initial|neues|neue|vorl(?:ä|ae)ufiges|tempor(?:ä|ae)res|nueva|" \
  "cambiar|cambia|crear|crea|nouveau|changer|changez|cr(?:é|e)er|cr(?:é|e)ez|d(?:é|e)finir|d(?:é|e)finissez|" \
  "nova|alterar|altere|criar|crie|definir|defina"
#define QM_ARTICLES "your|a|the|ihr|ihre|dein|deine|ein|tu|su|la|una|votre|ton|le|un|sua|seu|o|uma|um"
// Words of choosing a password that stand after it ("Passwort festlegen", "contraseña temporal").
#define QM_NEW_PASSWORD_AFTER                                                                                  \
  "festlegen|erstellen|(?:ä|ae)ndern|temporal|provisional|nueva|temporaire|provisoire|tempor(?:á|a)ria|" \
  "provis(?:ó|o)ria|nova"

// What a code given to type in is for, said after it: signing in, or finishing a sign-in or a
// sign-up ("to finish logging in", "to complete sign-in", "to finish signing up", "para terminar
// de iniciar sesión", "pour finaliser la connexion", "para concluir o login", "um die Anmeldung
// abzuschließen"). Signing up alone ("to sign up for the course") is no sign-in.
#define QM_SIGN_IN_PURPOSE                                                                                     \
  "(?:to|and)\\s+(?:(?:finish|complete|continue|finali[sz]e|confirm)\\s+(?:(?:your|the|this)\\s+)?"              \
  "(?:sign(?:ing)?[- ]?(?:into|in|on|up)|log(?:ging)?[- ]?(?:into|in|on)|logins?|signup|registration|registering)|"        \
  "(?:sign(?:ing)?|log(?:ging)?)\\s+(?:back\\s+)?(?:into|in|on))|"                                                   \
  "para\\s+(?:(?:terminar|completar|finalizar)\\s+(?:de\\s+|el\\s+|tu\\s+|su\\s+)?(?:iniciar\\s+sesi(?:ó|o)n|"     \
  "inicio\\s+de\\s+sesi(?:ó|o)n|registro|registrarte|registrarse)|(?:volver\\s+a\\s+)?iniciar\\s+sesi(?:ó|o)n)|"      \
  "para\\s+(?:(?:concluir|finalizar|completar|terminar)\\s+(?:(?:o|a|seu|sua)\\s+){0,2}(?:login|acesso|cadastro|"  \
  "registo|registro|in(?:í|i)cio\\s+de\\s+sess(?:ã|a)o)|fazer\\s+login|iniciar\\s+sess(?:ã|a)o|"                    \
  "entrar\\s+na\\s+(?:sua\\s+)?conta)|"                                                                           \
  "pour\\s+(?:(?:terminer|finaliser|compl(?:é|e)ter)\\s+(?:la\\s+|votre\\s+|ton\\s+|ta\\s+)?(?:connexion|"          \
  "inscription|identification)|vous\\s+(?:connecter|reconnecter|identifier|authentifier))|"                    \
  "um\\s+(?:(?:die|ihre|deine)\\s+)?(?:anmeldung|registrierung)\\s+(?:\\S+\\s+){0,3}?abzuschlie(?:ß|ss)en|"         \
  "um\\s+(?:sich|dich)\\s+(?:erneut\\s+)?(?:anzumelden|einzuloggen)"

// The patterns, compiled once.
struct Patterns {
  Regex code_word{"(?i)\\b(?:" QM_NAMING_WORDS "|" QM_SIGN_IN_CODE_WORDS ")\\b"};
  Regex strong_word{"(?i)\\b(?:" QM_STRONG_WORDS ")\\b"};
  // A naming word, then at most 35 characters without a line break or a sentence's end.
  Regex named_before{"(?i)\\b(?:" QM_NAMING_WORDS ")\\b[^\\n.!?]{0,35}$"};
  // A naming word right before the code, or a sign-in or password word with a colon or "is"
  // between them: "code QWZXKT", "Login: F4K9X", "Ihr Kennwort lautet 482942".
  Regex named_right_before{"(?i)(?:\\b(?:" QM_NAMING_WORDS ")\\b\\W{0,4}(?:(?:" QM_IS_WORDS ")\\b\\W{0,4})?|\\b(?:"
                           QM_SIGN_IN_CODE_WORDS ")\\b(?:\\s*[:=]|\\s+(?:" QM_IS_WORDS ")\\b\\s*:?))\\s*$"};
  // "... is your code", "... es tu código", "... ist Ihr Code".
  Regex named_after{"(?i)^\\W{0,3}\\s*(?:is|as|es|est|ist|(?:é|e)|lautet|ser(?:á|a))\\b[^\\n]{0,40}?\\b(?:" QM_NAMING_WORDS
                    "|" QM_PASSWORD_WORDS ")\\b"};
  Regex instruction_before{
      "(?i)\\b(?:enter|use|type|input|paste|introduce|ingresa|ingrese|escribe|usa|utiliza|saisissez|saisir|entrez|"
      "tapez|utilisez|digite|insira|informe|verwende|nutze|gib|geben sie)\\s+(?:(?:the|this|your|el|este|tu|le|ce|"
      "votre|o|seu|den|diesen|ihren)\\s+)?(?:(?:code|c(?:ó|o)digo)\\s*:?\\s*)?$"};
  // A possible code: 4 to 9 digits, in groups split by single blanks or hyphens or not; 5 to 8
  // letters and digits; digits after one or two capitals and a hyphen ("G-482913"); or two or
  // three groups of 3 to 6 letters and digits joined by hyphens ("8K3P-9Q2M"). Never a piece of a
  // longer number, a word, an address or a time.
  Regex candidate{
      "(?<![\\p{L}\\p{N}_.,/:*#@\\-])(?<!\\d[ \\-])(?:\\d(?:[ \\-]?\\d){3,8}|[A-Za-z0-9]{5,8}|[A-Z]{1,2}-\\d{4,8}|"
      "[A-Za-z0-9]{3,6}(?:-[A-Za-z0-9]{3,6}){1,2})"
      "(?![\\p{L}\\p{N}_@])(?![ \\-]?\\d)(?![.,/:\\-]\\p{N})"};
  // A line that introduces a number that is no code ("Order number:", "Date:").
  Regex other_number_line{
      "(?i)\\b(?:order|invoice|phone|tel|mobile|fax|date|time|total|amount|price|account|ref|reference|tracking|room|"
      "flight|booking|zip|postal|pedido|factura|tel(?:é|e)fono|fecha|hora|importe|precio|bestellung|rechnung|telefon|"
      "datum|uhrzeit|betrag|preis|commande|facture|t(?:é|e)l(?:é|e)phone|heure|montant|prix|fatura|telefone|data|"
      "valor|pre(?:ç|c)o|reserva|zimmer|habitaci(?:ó|o)n|chambre|quarto)\\b"};
  Regex web_address{"(?i)\\bhttps?://\\S+"};
  // A password word, then (on the same line, with no sentence ending between) a colon or "is"
  // and what follows it: "Your temporary password: ...", "Ihr neues Kennwort lautet ...".
  Regex password_given{"(?i)\\b(?:" QM_PASSWORD_WORDS ")\\b[^\\n.!?:]{0,35}?(?::|\\s(?:" QM_IS_WORDS
                       ")\\b)[ \\t]*:?[ \\t]*(\\S+)"};
  // A password named with a word of resetting it, either way round, at most two words apart, or
  // with a word of choosing it: "reset your password", "Passwort zurücksetzen", "nouveau mot de
  // passe", "contraseña temporal"; or a reset link by its name alone ("Your reset link:").
  Regex reset_phrase{"(?i)\\b(?:" QM_RESET_WORDS ")\\b\\W+(?:[\\p{L}\\p{N}']+\\W+){0,2}?(?:" QM_PASSWORD_WORDS
                     ")\\b|\\b(?:" QM_PASSWORD_WORDS ")\\b\\W+(?:[\\p{L}\\p{N}']+\\W+){0,2}?(?:" QM_RESET_WORDS
                     ")\\b|\\b(?:" QM_NEW_PASSWORD_WORDS ")\\s+(?:(?:" QM_ARTICLES ")\\s+)?(?:" QM_PASSWORD_WORDS
                     ")\\b|\\b(?:" QM_PASSWORD_WORDS ")\\s+(?:" QM_NEW_PASSWORD_AFTER ")\\b|\\b(?:" QM_RESET_LINK ")\\b"};
  // What a code after an instruction is for, right after it ("Use 739215 to finish logging in",
  // "Geben Sie 482913 ein, um die Anmeldung abzuschließen"), and the same words anywhere.
  Regex sign_in_purpose_after{"(?i)^[\\s,]*(?:ein\\b[\\s,]*)?(?:" QM_SIGN_IN_PURPOSE ")\\b"};
  Regex sign_in_purpose{"(?i)\\b(?:" QM_SIGN_IN_PURPOSE ")\\b"};
  // A naming word, then the account the code is for, ending the text before the code: "Your code
  // for your account:", "Bestätigungscode für Ihr Acme-Konto:", "código para a sua conta:". The
  // account names what the code opens, not the number. The naming word is the first group.
  Regex code_for_account{"(?i)\\b(" QM_NAMING_WORDS ")\\b\\s+(?:for|f(?:ü|ue)r|pour|para|de|da|do|du|del)\\s+"
                         "(?:(?:" QM_ARTICLES ")\\s+){0,2}(?:[\\p{L}\\p{N}]+[\\s-]+)?(?:accounts?|konto|compte|cuenta|"
                         "conta)\\b[\\s:]*(?:(?:" QM_IS_WORDS ")\\b[\\s:]*)?$"};
  // The same, followed by the code, anywhere in a message ("Code für Ihr Konto: 482913").
  Regex code_for_account_given{"(?i)\\b(?:" QM_NAMING_WORDS ")\\b\\s+(?:for|f(?:ü|ue)r|pour|para|de|da|do|du|del)\\s+"
                               "(?:(?:" QM_ARTICLES ")\\s+){0,2}(?:[\\p{L}\\p{N}]+[\\s-]+)?(?:accounts?|konto|compte|"
                               "cuenta|conta)\\b[\\s:]*(?:(?:" QM_IS_WORDS ")\\b[\\s:]*)?\\p{N}"};
  // "Login" as a word of signing in, not the noun of "login migration" or a story's "this
  // login": "login to", "login with", "login:", "to login", "approve this login", "complete your
  // login", "this login attempt"; and German's "Melden Sie sich ... an".
  Regex login_phrase{"(?i)\\bto\\s+login\\b|\\b(?:confirm|approve|verify|complete|finish|authori[sz]e|allow)\\s+"
                     "(?:(?:this|these|that|your|the|my|a)\\s+)?(?:new\\s+)?logins?\\b|"
                     "\\b(?:your|this|these|new)\\s+logins?\\s+(?:attempt|request|link|session)s?\\b|"
                     "\\blogins?(?:\\s+(?:to|into|with|here|now|link|button|below|request)\\b|\\s*:|-link)|"
                     // German's separable "anmelden": "Melden Sie sich mit diesem Link an:", not "melden
                     // Sie sich an unserem Empfang" (a preposition before a noun).
                     // Nor "Melden Sie sich für unseren Newsletter an": signing up for a newsletter,
                     // a membership or a course.
                     "\\bmeld(?:en\\s+sie\\s+sich|e\\s+dich)\\b(?![^.!?\\n]{0,60}?\\bf(?:ü|ue)r\\b[^.!?\\n]{0,40}?"
                     "(?:newsletter|mitgliedschaft|kurs|seminar|webinar|workshop|veranstaltung|teilnahme))"
                     "[^.!?\\n]{0,60}?\\ban\\s*(?:[:.!,]|$)"};
  // Asking to confirm that it is the user, the words of a sentence around a sign-in link too.
  Regex its_you{"(?i)" QM_ITS_YOU};

  // Words of a sentence that points at the link after it.
  Regex pointer_words{"(?i)\\b(?:(?:this|the|following) link|link below|button|here|below|hier|unten|(?:diesen|den|folgenden) "
                      "link|ce lien|le lien|ci-dessous|bouton|ici|(?:este|el|siguiente) enlace|aqu(?:í|i)|abajo|"
                      "bot(?:ó|o)n|(?:este|o) link|abaixo|aqui|bot(?:ã|a)o)\\b"};

  bool ok() const {
    return pointer_words.ok() && its_you.ok() && code_word.ok() && strong_word.ok() && named_before.ok() && named_right_before.ok() && named_after.ok() &&
           instruction_before.ok() && candidate.ok() && other_number_line.ok() &&
           web_address.ok() && password_given.ok() && reset_phrase.ok() && login_phrase.ok() &&
           sign_in_purpose_after.ok() && sign_in_purpose.ok() && code_for_account.ok() && code_for_account_given.ok();
  }
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Promotions name codes too ("use code SAVE20"); without a strong word they hold none.
constexpr std::string_view promotion_words[]{
    "promo code", "use code", "discount", "coupon",  "% off",  "sale",     "offer",  "voucher", "descuento", "cupón",
    "cupon",      "oferta",   "rabatt",   "gutschein", "angebot", "réduction", "promo", "desconto",  "cupom", "soldes"};

// Sentences that speak of a sign-in link; a link in the same message makes it one.
constexpr std::string_view sign_in_link_phrases[]{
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
    "terminar de iniciar sesión", "completar el inicio de sesión", "para iniciar sesion", "para reiniciar sesión",
    "para reiniciar sesion",
    // German
    "magischer link", "magic-link", "anmeldelink", "anmelde-link", "login-link", "link zur anmeldung",
    "link zum anmelden", "um dich anzumelden", "um sich anzumelden", "anmeldung abzuschließen",
    // French
    "lien magique", "lien de connexion", "pour vous connecter", "terminer la connexion", "finaliser la connexion",
    "pour vous reconnecter", "pour vous identifier", "pour vous authentifier",
    // Portuguese
    "link mágico", "link de acesso", "link de login", "link para entrar", "clique aqui para entrar",
    "para fazer login", "concluir o login", "link para acessar"};

// Words of signing in that make a sentence around a link with a token a sign-in sentence (and
// "login" in the phrases of login_phrase). Only wordings that mean signing in: "Anmeldung" alone
// is as often a registration, "connexion" a connection and "entrar" entering, so those count
// only in the phrases that sign in.
constexpr std::string_view sign_in_words[]{
    "sign in", "sign-in", "signin", "sign into", "log in", "log-in", "log into", "signing in",
    "logging in", "relogin", "re-login", "re-log in", "log back in", "sign back in", "access your account",
    // Spanish
    "iniciar sesión", "iniciar sesion", "inicia sesión", "inicia sesion", "inicio de sesión", "inicio de sesion",
    "reiniciar sesión", "reiniciar sesion", "acceder a tu cuenta", "accede a tu cuenta", "acceder a su cuenta",
    "entrar en tu cuenta", "entrar a tu cuenta", "ingresar a tu cuenta", "ingresa a tu cuenta",
    // German
    "anmelden", "anmeldelink", "anmelde-link", "anmeldecode", "anmeldeversuch", "anmeldungs", "kontoanmeldung",
    "erneute anmeldung", "erneuten anmeldung", "einloggen", "auf ihr konto zugreifen", "auf dein konto zugreifen",
    // French
    "se connecter", "vous connecter", "connectez-vous", "reconnect", "lien de connexion", "code de connexion",
    "demande de connexion", "tentative de connexion", "vous identifier", "identifiez-vous", "s'identifier",
    "vous authentifier", "authentifiez-vous", "accéder à votre compte", "accédez à votre compte",
    "accéder à ton compte", "acceder a votre compte",
    // Portuguese
    "fazer login", "faça login", "entrar na sua conta", "entrar na conta", "entrar em sua conta", "acessar sua conta",
    "acessar a sua conta", "acesse sua conta"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&phrases)[N]) {
  return std::any_of(std::begin(phrases), std::end(phrases), [&](std::string_view p) { return text.find(p) != text.npos; });
}

// Sign-in words count only where a word starts: "blog in", "design in" and "concentrarse" hold
// no sign-in word, "logins" and "Anmeldungsbestätigung" do.
template <std::size_t N>
bool contains_any_phrase(std::string_view text, const std::string_view (&phrases)[N]) {
  return std::any_of(std::begin(phrases), std::end(phrases), [&](std::string_view p) { return contains_phrase(text, p); });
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

// Whether the text before a number ends in a code word and the account it is for ("Ihr Code für
// Ihr Konto:"), with nothing before the code word that names it something else's ("Your member
// code for your account:").
bool names_code_for_account(std::string_view near) {
  const auto m = patterns().code_for_account.find_checked(near);
  if (!m) return true;
  if (!*m) return false;
  const std::string_view word = (*m)->group(1);
  const std::size_t word_end = static_cast<std::size_t>(word.data() - near.data()) + word.size();
  return !names_other_number_before(near.substr(0, word_end));
}

// Whether one candidate is named a code by what stands around it.
bool is_named_code(std::string_view code, std::string_view before, std::string_view after, std::string_view above,
                   const Context& ctx) {
  const Patterns& p = patterns();
  const bool has_letter = std::any_of(code.begin(), code.end(), [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; });
  const auto digits = std::count_if(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
  // Capitals alone are a code only right after the word that names it ("Your verification code
  // is QWZXKT"); any other word is a word.
  const bool capitals =
      has_letter && digits == 0 && std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  if (has_letter && digits == 0 && !capitals) return false;
  if (!has_letter) {
    if (digits < 4 || digits > 9) return false;
    if (code.size() == 4) {
      const int value = std::stoi(std::string(code));
      if (value >= 1900 && value <= 2100) return false;  // a year
    }
  }
  const std::string_view near = tail_bytes(before, 256);
  const bool for_account = names_code_for_account(near);
  if (!for_account && (matches_reject_before(tail_bytes(before, 128)) || names_other_number_before(before)))
    return false;
  // Capitals and a hyphen before the digits: the capitals may name the number ("PR-48291").
  if (const std::size_t hyphen = code.find('-'); has_letter && hyphen != std::string_view::npos) {
    const std::string named = std::string(tail_bytes(before, 128)) + std::string(code.substr(0, hyphen));
    if (names_other_number_before(named)) return false;
  }
  if (capitals)
    return (for_account || found(p.named_right_before, near) || found(p.named_after, after)) &&
           is_blank_or_punctuation(after);
  if (for_account || found(p.named_before, near) || found(p.named_right_before, near) || found(p.named_after, after))
    return true;
  if (!trim(before).empty())
    return found(p.instruction_before, near) &&
           (ctx.code_word || found(p.sign_in_purpose_after, after) || found(p.sign_in_purpose, near));
  // Alone on its line.
  if (!is_blank_or_punctuation(after)) return false;
  const std::string_view above_text = trim(above);
  if (found(p.code_word, above)) return !found(p.other_number_line, above) || found(p.strong_word, above);
  // Nine digits, a phone number as often, only where a word names them.
  if (has_letter || digits > 8) return false;
  if (ctx.strong) return true;
  // "Here is what you need to get in:" and six digits under it.
  return digits == 6 && above_text.ends_with(':') && !found(p.other_number_line, above) &&
         !matches_reject_before(tail_bytes(above_text.substr(0, above_text.size() - 1), 128));
}

// What stands after "password:" or "password is" is a password when it is one word of 6 to 64
// characters with letters and digits or signs: "Qx7#mP2$kL9v", "Summer-2026-Lake". Words,
// masked stars, dates and times are not.
bool is_password_value(std::string_view value) {
  value = trim_if(value, [](char32_t c) { return c != 0 && c < 0x80 && std::strchr("\"'([{<", static_cast<int>(c)); });
  while (!value.empty() && std::strchr(".,;:!?)]}>\"'", value.back()) != nullptr) value.remove_suffix(1);
  if (value.size() < 6 || value.size() > 64 || value.find("://") != value.npos || istarts_with_ascii(value, "www."))
    return false;
  bool letter = false, digit = false, sign = false;
  for (const char c : value) {
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') letter = true;
    else if (c >= '0' && c <= '9') digit = true;
    else if (c != 0 && std::strchr("!#$%&*+=?@^_~|<>/\\", c)) sign = true;
  }
  return letter && (digit || sign);
}

bool gives_password(std::string_view text) {
  const Patterns& p = patterns();
  for (std::size_t pos = 0; pos < text.size();) {
    const auto m = p.password_given.find_checked(text, pos);
    if (!m) return true;
    if (!*m) return false;
    if (is_password_value((*m)->group(1))) return true;
    pos = (*m)->start() + 1;
  }
  return false;
}

bool holds_code(std::string_view whole, const std::string& lowered) {
  const Patterns& p = patterns();
  Context ctx;
  ctx.strong = found(p.strong_word, whole);
  ctx.code_word = ctx.strong || found(p.code_word, whole);
  const std::string cleaned = strip_link_placeholders(whole);
  const std::string_view text = cleaned;
  if (ctx.code_word && gives_password(text)) return true;
  // A promotion's words (where a word starts: "sale" in "Salesforce" is none) leave codes to the
  // promotion, unless the message says a code signs in ("to finish logging in") or gives the code
  // for an account ("Code für Ihr Konto: 482913 – Sale!").
  if (!ctx.strong && contains_any_phrase(lowered, promotion_words) && !contains_any_phrase(lowered, sign_in_words) &&
      !found(p.sign_in_purpose, lowered) && !found(p.code_for_account_given, text))
    return false;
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

bool letters_and_digits(std::string_view value) {
  const bool letters = std::any_of(value.begin(), value.end(), [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; });
  const bool digits = std::any_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  return letters && digits;
}

// Whether a value of letters and digits switches between small letters, capitals and digits
// often enough to be random rather than a word or a number. Tokens in base64url also hold "-"
// and "_" ("aZ3_kP9-xQ2m"); a value whose pieces between them include a word ("List_of_US_States",
// "iPhone15-Pro-Max") is a name, not a token.
bool is_opaque(std::string_view value) {
  std::size_t runs = 0, characters = 0;
  int last = -1;
  std::size_t piece_start = 0;
  const auto word_piece = [&](std::size_t end) {
    // Three letters or more, all small, all capitals, or a capital and small letters.
    const std::string_view piece = value.substr(piece_start, end - piece_start);
    if (piece.size() < 3 || !std::all_of(piece.begin(), piece.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
      return false;
    const std::string_view tail = piece.substr(1);
    return std::all_of(tail.begin(), tail.end(), [](char c) { return c >= 'a' && c <= 'z'; }) ||
           std::all_of(piece.begin(), piece.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  };
  bool separated = false, has_word_piece = false;
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i == value.size() || value[i] == '-' || value[i] == '_') {
      if (i < value.size()) separated = true;
      if (word_piece(i)) has_word_piece = true;
      piece_start = i + 1;
      continue;
    }
    const char c = value[i];
    const int kind = c >= '0' && c <= '9' ? 0 : c >= 'a' && c <= 'z' ? 1 : c >= 'A' && c <= 'Z' ? 2 : -1;
    if (kind < 0) return false;
    if (kind != last) ++runs;
    last = kind;
    ++characters;
  }
  if (separated && has_word_piece) return false;
  return characters >= short_token_chars && runs >= short_token_runs;
}

// Parameter names that say their value is a token.
bool names_a_token(std::string_view name) {
  static constexpr std::string_view names[]{"t",     "k",       "tk",        "token",  "key",   "code",
                                            "otp",   "sig",     "signature", "auth",   "nonce", "hash",
                                            "magic", "session", "sid",       "ticket", "jeton", "oobcode"};
  const std::string lowered = ascii_lower(name);
  // "reset_token", "loginToken", "access-token".
  return std::any_of(std::begin(names), std::end(names), [&](std::string_view n) { return lowered == n; }) ||
         lowered.ends_with("token");
}

// Names whose value may be digits alone: a time or a count under "t" or "k" is as likely.
bool names_a_code(std::string_view name) {
  const std::string lowered = ascii_lower(name);
  return lowered == "code" || lowered == "otp" || lowered.ends_with("token");
}

bool digits_only(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool alphanumeric(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Letters and digits with the "-" and "_" of base64url, and letters and digits both where those
// signs stand, so that a named "?t=spring-sale" stays a name.
bool base64url(std::string_view value) {
  if (alphanumeric(value)) return true;
  return letters_and_digits(value) && std::all_of(value.begin(), value.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
         });
}

enum class Token { none, weak, strong };

// The token a link carries: a query or fragment value, or a piece of the path, that is long and
// made of letters and digits ("?token=Zk4Lm9Qp2Xw7Rt5Y", "/reset/Zk4Lm9Qp2Xw7Rt5Yq8"), a value
// the parameter names a token ("#k=Zq_81mXk2-Lp09"), or a long opaque one ("#c=Qw8_eR2-tY6u"):
// strong; a shorter opaque one ("/a/Xk3pQ9", "?t=a8F3kQ9z"): weak, a story's id as often.
Token carried_token(std::string_view link) {
  Token out = Token::none;
  const auto opaque = [&](std::string_view value) {
    if (!is_opaque(value)) return false;
    const auto characters = std::count_if(value.begin(), value.end(), [](char c) { return c != '-' && c != '_'; });
    out = static_cast<std::size_t>(characters) >= strong_opaque_chars ? Token::strong : Token::weak;
    return out == Token::strong;
  };
  const std::size_t query = link.find_first_of("?#");
  // The path: after the host, up to the query.
  std::string_view path = link.substr(0, query);
  if (const std::size_t scheme = path.find("://"); scheme != path.npos) {
    const std::size_t slash = path.find('/', scheme + 3);
    path = slash == path.npos ? std::string_view() : path.substr(slash + 1);
  }
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    path = slash == path.npos ? std::string_view() : path.substr(slash + 1);
    const bool token_characters = std::all_of(piece.begin(), piece.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '=';
    });
    if (piece.size() >= token_chars && token_characters && letters_and_digits(piece)) return Token::strong;
    if (opaque(piece)) return Token::strong;
  }
  if (query == std::string_view::npos) return out;
  std::string_view rest = link.substr(query + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find_first_of("&;#");
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    const std::string_view name = eq == std::string_view::npos ? std::string_view() : pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? pair : pair.substr(eq + 1);
    if (istarts_with_ascii(name, "utm_")) continue;
    if (value.size() >= token_chars && letters_and_digits(value)) return Token::strong;
    if (value.size() >= named_token_chars && base64url(value) && names_a_token(name) &&
        (!digits_only(value) || names_a_code(name)))
      return Token::strong;
    if (opaque(value)) return Token::strong;
  }
  return out;
}

// The sentence that ends a text: what follows its last sentence end or line break, once
// white space at its end is left out (so a line that ends in "below:" leads into the link on
// the next line).
std::string_view last_sentence(std::string_view text) {
  text = text.substr(0, text.find_last_not_of(" \t\r\n") + 1);
  std::size_t cut = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r' || ((c == '.' || c == '!' || c == '?') && (text[i + 1] == ' ' || text[i + 1] == '\n')))
      cut = i + 1;
  }
  return text.substr(cut);
}

// Words of a sentence that does nothing but point at a link ("Click the button below:", "Use
// this link:", "Cliquez ici :", "Tippen Sie auf den Link:"): the pointing words and the verbs,
// articles and courtesies around them, in the five languages.
constexpr std::string_view pointing_only_words[]{
    "click", "tap", "press", "hit", "use", "follow", "open", "select", "please", "just", "simply", "on", "to", "the",
    "this", "that", "a", "following", "link", "links", "below", "button", "here",
    // German
    "klicken", "klick", "klicke", "tippen", "tippe", "sie", "auf", "bitte", "nutzen", "verwenden", "benutzen",
    "folgen", "dem", "den", "diesen", "folgenden", "link", "hier", "unten", "schaltfl\u00e4che",
    // Spanish
    "haz", "clic", "pulsa", "pulse", "toca", "toque", "usa", "use", "utiliza", "utilice", "sigue", "siga", "en", "el",
    "este", "siguiente", "enlace", "aqu\u00ed", "aqui", "abajo", "bot\u00f3n", "boton", "por", "favor",
    // French
    "cliquez", "appuyez", "touchez", "utilisez", "suivez", "sur", "ce", "le", "lien", "ci", "dessous", "bouton", "ici",
    "merci", "de",
    // Portuguese
    "clique", "utilize", "no", "o", "este", "link", "abaixo", "aqui", "bot\u00e3o", "botao", "em"};

bool only_points(std::string_view sentence) {
  const std::string lowered = to_lower(sentence);
  std::size_t pos = 0;
  while (pos < lowered.size()) {
    std::size_t next = pos;
    if (!is_alphanumeric(decode_utf8(lowered, next))) {
      pos = next;
      continue;
    }
    const std::size_t start = pos;
    while (pos < lowered.size()) {
      next = pos;
      if (!is_alphanumeric(decode_utf8(lowered, next))) break;
      pos = next;
    }
    const std::string_view word = std::string_view(lowered).substr(start, pos - start);
    if (std::find(std::begin(pointing_only_words), std::end(pointing_only_words), word) == std::end(pointing_only_words))
      return false;
  }
  return true;
}

// The sentence a link stands in: the sentence that ends right before it and what follows it
// up to the end of that sentence; when that sentence only points at the link ("Use this link:",
// "Cliquez ici :"), the sentence before it too. A sentence with words of its own ("Read today's
// story here:") is about its link alone, unless the link carries a strong token: then a sentence
// that points at it ("Choose a new one here:") goes on from the one before ("Forgot your
// password?"). `before` stops at the link before this one, whose words belong to that link.
bool in_sign_in_sentence(std::string_view before, std::string_view after, Token token) {
  const Patterns& p = patterns();
  const std::string_view last = last_sentence(before);
  const std::string_view rest = after.substr(0, after.find_first_of(".!?\n"));
  std::string sentence(last);
  // The pointing word may be the link's own text ("Choose a new one <a>here</a>").
  const bool points = found(p.pointer_words, last) && only_points(last);
  if (points || (token == Token::strong && (found(p.pointer_words, last) || found(p.pointer_words, rest)))) {
    sentence += ' ';
    sentence += last_sentence(before.substr(0, static_cast<std::size_t>(last.data() - before.data())));
  }
  sentence += ' ';
  sentence.append(rest);
  const std::string lowered = to_lower(sentence);
  if (contains_any_phrase(lowered, sign_in_words) || found(p.login_phrase, lowered) || found(p.reset_phrase, lowered))
    return true;
  // "Confirm it's you:" before the link, not a question ("Can you confirm it's you in photo 12?").
  const std::string_view asked = trim(last);
  return found(p.its_you, lowered) && !asked.ends_with('?') && !asked.starts_with("\u00BF");
}

// Where the text after the last closing anchor tag ("</a>") starts; npos when there is none.
std::size_t last_anchor_close(std::string_view text) {
  for (std::size_t at = text.rfind("</"); at != std::string_view::npos;
       at = at ? text.rfind("</", at - 1) : std::string_view::npos) {
    if (at + 3 <= text.size() && (text[at + 2] | 0x20) == 'a' &&
        (at + 3 == text.size() || !std::isalnum(static_cast<unsigned char>(text[at + 3])))) {
      const std::size_t end = text.find('>', at + 3);
      return end == std::string_view::npos ? text.size() : end + 1;
    }
  }
  return std::string_view::npos;
}

// Where the first "<a" that opens an anchor starts; the text's size when there is none.
std::size_t next_anchor_open(std::string_view text) {
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    if (at + 2 < text.size() && (text[at + 1] | 0x20) == 'a' &&
        (text[at + 2] == ' ' || text[at + 2] == '\t' || text[at + 2] == '\n' || text[at + 2] == '\r' || text[at + 2] == '>'))
      return at;
  }
  return text.size();
}

struct Links {
  bool any = false;
  bool token_in_sign_in_sentence = false;
};

Links links_of(std::string_view whole, std::optional<std::string_view> html) {
  const Patterns& p = patterns();
  Links out;
  // Addresses written as text: the sentence is the text since the last address before it.
  std::size_t previous_end = 0;
  for (std::size_t pos = 0; pos < whole.size();) {
    const auto m = p.web_address.find_checked(whole, pos);
    if (!m) return {true, true};
    if (!*m) break;
    out.any = true;
    const std::size_t start = (*m)->start(), end = (*m)->end();
    pos = end;
    // A sentence's own end after an address written in text is no part of it ("...#t=aZ3kP9xQ2m.").
    std::string_view address = (*m)->str();
    while (!address.empty() && std::strchr(".,;:!?)]}>\"'", address.back()) != nullptr) address.remove_suffix(1);
    const std::size_t from = std::max(previous_end, start > 400 ? next_char_boundary(whole, start - 400) : 0);
    previous_end = end;
    const Token token = carried_token(address);
    if (token != Token::none && in_sign_in_sentence(whole.substr(from, start - from), whole.substr(end, 400), token)) {
      out.token_in_sign_in_sentence = true;
      return out;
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
    const Token token = carried_token(href);
    if (token == Token::none) continue;
    // The text before the anchor since the last anchor that closed, and the anchor's own text
    // with what follows it up to the next anchor.
    std::size_t from = at > 400 ? next_char_boundary(h, at - 400) : 0;
    if (const std::size_t closed = last_anchor_close(h.substr(from, at - from)); closed != std::string_view::npos)
      from += closed;
    const std::size_t label_start = std::min(tag_end + 1, h.size());
    std::size_t label_end = std::min(h.size(), tag_end + 400);
    label_end = label_start + next_anchor_open(h.substr(label_start, label_end - label_start));
    const std::string before = html_to_text(h.substr(from, at - from));
    const std::string label = html_to_text(h.substr(label_start, label_end - label_start));
    if (in_sign_in_sentence(before, label, token)) {
      out.token_in_sign_in_sentence = true;
      return out;
    }
  }
  return out;
}

// Digits of other scripts and full-width letters, digits and signs as their ASCII forms, so
// that a code written "４８２９１３" is read as "482913".
std::string fold_wide_forms(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = decode_utf8(text, pos);
    if (c >= 0xFF01 && c <= 0xFF5E) {
      out.push_back(static_cast<char>(c - 0xFEE0));
    } else if (c == 0x3000) {
      out.push_back(' ');
    } else if (c >= 0x80 && u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER) {
      out.push_back(static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(c))));
    } else {
      out.append(text.substr(at, pos - at));
    }
  }
  return out;
}

std::string whole_text(std::string_view subject, std::string_view text) {
  std::string whole(subject);
  whole += '\n';
  whole.append(text.substr(0, byte_len_of_chars(text, chars_examined)));
  return fold_wide_forms(whole);
}

bool may_hold(std::string_view whole, const std::string& lowered) {
  const Patterns& p = patterns();
  if (!p.ok()) return true;
  if (found(p.code_word, whole) || contains_any_phrase(lowered, sign_in_link_phrases) ||
      contains_any_phrase(lowered, sign_in_words) || found(p.login_phrase, lowered) ||
      found(p.sign_in_purpose, lowered) || found(p.reset_phrase, lowered))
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
  if (!link_phrase && !contains_any_phrase(lowered, sign_in_words) && !found(p.login_phrase, lowered) &&
      !found(p.reset_phrase, lowered) && !found(p.its_you, lowered))
    return SignInSecret::none;
  const Links links = links_of(whole, html);
  return (link_phrase && links.any) || links.token_in_sign_in_sentence ? SignInSecret::link : SignInSecret::none;
}

bool holds_sign_in_secret(std::string_view subject, std::string_view text, std::optional<std::string_view> html) {
  return sign_in_secret(subject, text, html) != SignInSecret::none;
}

bool names_other_number(std::string_view before) {
  const auto m = other_number_before_pattern().find_checked(tail_bytes(before, 128));
  return m && m->has_value();
}

}  // namespace qm::core
