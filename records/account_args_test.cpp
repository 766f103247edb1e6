/*
 * Feeds JSON text to the argument records of account_args.hpp and compares what comes out. Each
 * Case holds a record's name, the input text and one expected string, which is either the record
 * written back as JSON or the exact error message. The tests only fill these tables and hand them
 * to expect_cases. Because the written-back text is compared too, the cases fix the member order,
 * the nulls and the defaults of the output as well as what is accepted on input.
 */
#include "records/account_args.hpp"

#include <gtest/gtest.h>

#include "records/test_cases.hpp"

namespace qm::api::records {
namespace {

using testing::Case;
using testing::expect_cases;

// The same text is spliced into inputs and into expected outputs, so it has to be in exactly the
// form the writer produces: no spaces, and host, port, security in that order. These are
// std::string objects because the cases join them to literals with +.
const std::string imap = R"({"host":"imap.example.org","port":993,"security":"tls"})";
const std::string smtp = R"({"host":"smtp.example.org","port":465,"security":"tls"})";

// A record may come as an object or as an array. The array is read by position, so its elements
// follow the order of the fields in the Record table, and username needs an explicit null there,
// though an object may leave it out.
TEST(AccountRecords, NewAccounts) {
  // The error for an unknown provider lists every accepted name in this order, so a new provider
  // changes this string too.
  const std::string providers =
      "one of `gmail`, `icloud`, `yahoo`, `outlook`, `fastmail`, `aol`, `zoho`, `gmx`, `proton`, `custom`";
  // One expected text for four inputs: username left out, username null, the array form, and the
  // provider given as a map with a null value. In each of them username comes back as null.
  const std::string read_back = R"({"name":"Ann","address":"ann@example.org","provider":"gmail","username":null,)"
                                R"("password":"pw","imap":)" + imap + R"(,"smtp":)" + smtp + "}";
  // Reading stops at the first error. With "Gmail", whose capital is not accepted, the message is
  // about the provider although imap and smtp are missing as well. In the array without the null,
  // "pw" is taken as the username and the imap object then lands on password, hence "map, expected
  // a string".
  const Case cases[] = {
      {"NewAccount",
       R"({"name":"Ann","address":"ann@example.org","provider":"gmail","password":"pw","imap":)" + imap +
           R"(,"smtp":)" + smtp + "}",
       read_back},
      {"NewAccount",
       R"({"name":"Ann","address":"ann@example.org","provider":"gmail","username":null,"password":"pw","imap":)" +
           imap + R"(,"smtp":)" + smtp + "}",
       read_back},
      {"NewAccount", R"(["Ann","ann@example.org","gmail",null,"pw",)" + imap + "," + smtp + "]", read_back},
      {"NewAccount", R"(["Ann","ann@example.org","gmail","pw",)" + imap + "," + smtp + "]",
       "invalid type: map, expected a string"},
      {"NewAccount", R"(["Ann","ann@example.org","gmail",null,"pw",)" + imap + "]",
       "invalid length 6, expected struct NewAccount with 7 elements"},
      {"NewAccount", R"({"name":"Ann","address":"a@b","provider":"Gmail","password":"pw"})",
       "unknown variant `Gmail`, expected " + providers},
      {"NewAccount",
       R"({"name":"Ann","address":"ann@example.org","provider":{"gmail":null},"password":"pw","imap":)" + imap +
           R"(,"smtp":)" + smtp + "}",
       read_back},
      {"NewAccount", R"({"name":"Ann","address":"a@b","provider":3})", "invalid type: integer `3`, expected string or map"},
      {"NewAccount", R"({"name":"Ann","address":"a@b","provider":"custom","password":"pw"})", "missing field `imap`"},
      {"NewAccount", R"({"name":"Ann","address":"a@b","provider":"custom","password":"pw","imap":null})",
       "invalid type: null, expected struct Endpoint"},
  };
  expect_cases(cases);
}

TEST(AccountRecords, UpdatesSignInsAndRelayPasswords) {
  // The servers leave out their password here, while servers_back expects it as null: an optional
  // member is written even when it was not given.
  const std::string servers = R"({"username":"u","imap":)" + imap + R"(,"smtp":)" + smtp + "}";
  const std::string servers_back =
      R"({"username":"u","imap":)" + imap + R"(,"smtp":)" + smtp + R"(,"password":null})";
  // In array form a trailing member made with defaulted may be missing, one made with field may
  // not. So ["a","n",null] is a full AccountUpdate without servers, but ["a","n"] also lacks color
  // and is refused with length 2. Blank strings such as "  " pass through unchanged: reading does
  // not trim.
  const Case cases[] = {
      {"AccountUpdate", R"({"id":"a","name":"n"})", R"({"id":"a","name":"n","color":null,"servers":null})"},
      {"AccountUpdate", R"(["a","n",null])", R"({"id":"a","name":"n","color":null,"servers":null})"},
      {"AccountUpdate", R"(["a","n"])", "invalid length 2, expected struct AccountUpdate with 4 elements"},
      {"AccountUpdate", R"({"id":"a","name":"n","servers":null})", R"({"id":"a","name":"n","color":null,"servers":null})"},
      {"AccountUpdate", R"({"id":"a","name":"n","color":"  ","servers":)" + servers + "}",
       R"({"id":"a","name":"n","color":"  ","servers":)" + servers_back + "}"},
      {"AccountUpdate", R"({"id":"a","name":"n","servers":{"username":"u"}})", "missing field `imap`"},
      {"AccountUpdate", R"({"name":"n"})", "missing field `id`"},
      {"MicrosoftSignInArgs", R"({"name":"n"})", R"({"name":"n","address":null})"},
      {"MicrosoftSignInArgs", R"(["n"])", R"({"name":"n","address":null})"},
      {"MicrosoftSignInArgs", R"(["n","  "])", R"({"name":"n","address":"  "})"},
      {"MicrosoftSignInArgs", "[]", "invalid length 0, expected struct MicrosoftSignInArgs with 2 elements"},
      {"RelayPasswordArgs", R"({"identityId":"i","password":""})", R"({"identityId":"i","password":""})"},
      {"RelayPasswordArgs", R"(["i"])", "invalid length 1, expected struct RelayPasswordArgs with 2 elements"},
      {"SignInArgs", R"({"password":"p"})", "missing field `id`"},
      {"SignInArgs", R"(["a","p"])", R"({"id":"a","password":"p"})"},
  };
  expect_cases(cases);
}

TEST(AccountRecords, DesktopSwitchesTakeTheirDefaultsNotTheirPreviousValues) {
  // A default replaces only a switch that is absent; an explicit null is an error. An array fills
  // the switches from the front, so [false] sets keepRunning alone, and a fifth element is
  // refused.
  const Case cases[] = {
      {"DesktopSettings", "{}", R"({"keepRunning":true,"openAtSignIn":false,"notifyNewMail":true,"checkForUpdates":true})"},
      {"DesktopSettings", "[]", R"({"keepRunning":true,"openAtSignIn":false,"notifyNewMail":true,"checkForUpdates":true})"},
      {"DesktopSettings", R"({"openAtSignIn":true})",
       R"({"keepRunning":true,"openAtSignIn":true,"notifyNewMail":true,"checkForUpdates":true})"},
      {"DesktopSettings", "[false,true,false,false]",
       R"({"keepRunning":false,"openAtSignIn":true,"notifyNewMail":false,"checkForUpdates":false})"},
      {"DesktopSettings", "[false]", R"({"keepRunning":false,"openAtSignIn":false,"notifyNewMail":true,"checkForUpdates":true})"},
      {"DesktopSettings", R"({"keepRunning":null})", "invalid type: null, expected a boolean"},
      {"DesktopSettings", "[true,true,true,true,true]", "invalid length 5, expected fewer elements in array"},
      {"DesktopSettings", R"("on")", "invalid type: string \"on\", expected struct DesktopSettings"},
      // A switch given twice makes the whole value unreadable, the same value or not; a key
      // of no switch is passed over however often it comes.
      {"DesktopSettings", R"({"keepRunning":false,"keepRunning":true})", "duplicate field `keepRunning`"},
      {"DesktopSettings", R"({"openAtSignIn":true,"keepRunning":true,"openAtSignIn":true})",
       "duplicate field `openAtSignIn`"},
      {"DesktopSettings", R"({"x":1,"checkForUpdates":false,"x":2})",
       R"({"keepRunning":true,"openAtSignIn":false,"notifyNewMail":true,"checkForUpdates":false})"},
      // Other arguments keep the last of a repeated key.
      {"RelayPasswordArgs", R"({"identityId":"i","password":"a","password":"b"})", R"({"identityId":"i","password":"b"})"},
  };
  expect_cases(cases);
}

}  // namespace
}  // namespace qm::api::records
