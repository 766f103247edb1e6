/*
 * Calls the argument readers directly on hand-built lists and compares their results, without
 * starting the program. The lists come from argv, which puts a program path first as in a real
 * start. Readers with many edge cases run through a table whose input is printed on failure. The
 * sign-in tests follow an endpoint from the raw option text to the settings it replaces.
 */
#include "app/launch_args.hpp"

#include <gtest/gtest.h>

#include "api/api_core.hpp"

namespace qm::app {
namespace {

// Returns a vector by value while the readers take a span over it. A call written inside an
// expectation lives until that statement ends; a list used by several statements needs a named
// variable, as in the sign-in tests.
std::vector<std::string> argv(std::initializer_list<const char*> rest) {
  std::vector<std::string> out{"/usr/bin/quillmarch"};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

TEST(LaunchArgs, McpCountsOnlyAsTheFirstArgumentExactly) {
  EXPECT_TRUE(is_mcp_start(argv({"--mcp"})));
  EXPECT_TRUE(is_mcp_start(argv({"--mcp", "extra"})));
  EXPECT_FALSE(is_mcp_start(argv({"x", "--mcp"})));
  EXPECT_FALSE(is_mcp_start(argv({"--MCP"})));
  EXPECT_FALSE(is_mcp_start(argv({})));
  // With no entries at all, not even a program path, the size check must come before args[1] is
  // read.
  EXPECT_FALSE(is_mcp_start(std::vector<std::string>{}));
}

TEST(LaunchArgs, HiddenIsExact) {
  EXPECT_TRUE(has_hidden_arg(argv({"--hidden"})));
  EXPECT_TRUE(has_hidden_arg(argv({"mailto:a@b", "--hidden"})));
  EXPECT_FALSE(has_hidden_arg(argv({"--Hidden"})));
  // This reader doesn't trim, unlike the mailto one, so a leading space makes it a different
  // argument.
  EXPECT_FALSE(has_hidden_arg(argv({" --hidden"})));
}

TEST(LaunchArgs, ValueAfterTakesTheFirstOccurrenceAndNothingWhenLast) {
  EXPECT_EQ(arg_value_after(argv({"--dev-imap-port", "1", "--dev-imap-port", "2"}), "--dev-imap-port"), "1");
  EXPECT_EQ(arg_value_after(argv({"--dev-imap-port"}), "--dev-imap-port"), std::nullopt);
  EXPECT_EQ(arg_value_after(argv({"x"}), "--dev-imap-port"), std::nullopt);
  // A name with nothing after it and a value that isn't a number both end in the fallback 3143;
  // 1993 parses and replaces it.
  EXPECT_EQ(port_option(argv({"--dev-imap-port"}), "--dev-imap-port", 3143), 3143);
  EXPECT_EQ(port_option(argv({"--dev-imap-port", "abc"}), "--dev-imap-port", 3143), 3143);
  EXPECT_EQ(port_option(argv({"--dev-imap-port", "1993"}), "--dev-imap-port", 3143), 1993);
}

TEST(LaunchArgs, CommaListTrimsAndDropsEmptyPieces) {
  // The middle piece is only a space, a tab and a space, so it trims to nothing and is dropped.
  EXPECT_EQ(split_comma_list(std::string(" a@quillmarch.test , \t ,b@quillmarch.test ")),
            (std::vector<std::string>{"a@quillmarch.test", "b@quillmarch.test"}));
  EXPECT_TRUE(split_comma_list(std::nullopt).empty());
  // Two commas make three pieces, all empty, and none of them reaches the list.
  EXPECT_TRUE(split_comma_list(std::string(",,")).empty());
}

TEST(LaunchArgs, ParsePort) {
  // 65535 and 65536 lie on either side of the limit, and the long run of nines would wrap around
  // if the range were checked only at the end. " 80" fails because parse_port doesn't trim.
  const struct {
    const char* text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"0", 0},          {"65535", 65535},  {"+143", 143},       {"000993", 993},          {"65536", std::nullopt},
      {"-1", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"", std::nullopt}, {"80a", std::nullopt},
      {" 80", std::nullopt}, {"99999999999999999999", std::nullopt}, {"++1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << '"' << c.text << '"';
}

TEST(LaunchArgs, MailtoArgumentIsTrimmedAndMatchedInAnyCase) {
  // The capitals survive because lower case is used only for comparing; the white space at both
  // ends goes, and the text between is kept.
  EXPECT_EQ(find_mailto_argument(argv({"--hidden", "  MAILTO:a@b?subject=X \n"})), "MAILTO:a@b?subject=X");
  EXPECT_EQ(find_mailto_argument(argv({"mailto:first@x", "mailto:second@x"})), "mailto:first@x");
  EXPECT_EQ(find_mailto_argument(argv({"xmailto:a@b", "mail:a@b"})), std::nullopt);
}

TEST(LaunchArgs, MicrosoftTestEndpoint) {
  // 1143 is read, while "nope" doesn't parse and leaves the SMTP port at its default, 3025.
  const auto args = argv({"--dev-imap-port", "1143", "--dev-smtp-port", "nope"});
  // The first two addresses have no path beyond "/", so the suffix is added. The next two keep
  // their own path, less a closing slash. The refused ones fail on the query, the host, the scheme
  // and the parse, in that order.
  const struct {
    const char* value;
    const char* authority;  // nullptr: refused with the stand-in message
  } cases[] = {
      {"http://127.0.0.1:8400", "http://127.0.0.1:8400/common/oauth2/v2.0"},
      {"  https://localhost:8400/ ", "https://localhost:8400/common/oauth2/v2.0"},
      {"http://LOCALHOST:1/tenant/oauth2/", "http://LOCALHOST:1/tenant/oauth2"},
      {"http://[::1]:9/x", "http://[::1]:9/x"},
      {"http://127.0.0.1:8400/?x=1", nullptr},
      {"http://login.example.test/", nullptr},
      {"ftp://127.0.0.1/", nullptr},
      {"not an address", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = microsoft_test_endpoint(args, c.value, true, true);
    if (c.authority) {
      // Stops the test on a refusal, since reading the endpoint of a failed result is undefined.
      // The streamed error text is evaluated only when the check fails.
      ASSERT_TRUE(got) << c.value << ": " << got.error();
      EXPECT_EQ(got->authority, c.authority);
      EXPECT_EQ(got->client_id, "clkknhioge-yuoz-ptffbu");
      EXPECT_EQ(got->imap_port, 1143);
      EXPECT_EQ(got->smtp_port, 3025);
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error(), std::string("--dev-microsoft-authority takes a stand-in on this computer, like "
                                         "http://127.0.0.1:<port>, not ") + c.value + ".");
    }
  }
}

// The accepted stand-in replaces every Microsoft setting, so the set-up screen offers Microsoft
// sign-in (a client id is there) and it talks to the local servers only.
TEST(LaunchArgs, MicrosoftTestEndpointReplacesTheBackEndsSettings) {
  // Both ports differ from the defaults 3143 and 3025, so an ignored or swapped option would show
  // in the last two checks.
  const auto args = argv({"--dev-imap-port", "1143", "--dev-smtp-port", "1025"});
  const auto endpoint = microsoft_test_endpoint(args, "http://127.0.0.1:8400", true, true);
  ASSERT_TRUE(endpoint);
  api::MicrosoftSettings settings;
  // Makes sure the settings start without a client id, so the one found afterwards must come from
  // the endpoint.
  ASSERT_FALSE(settings.client_id);
  use_microsoft_test_endpoint(settings, *endpoint);
  EXPECT_EQ(settings.client_id, "clkknhioge-yuoz-ptffbu");
  EXPECT_EQ(settings.authority, "http://127.0.0.1:8400/common/oauth2/v2.0");
  EXPECT_EQ(settings.imap, (core::ServerEndpoint{"127.0.0.1", 1143, core::Security::none}));
  EXPECT_EQ(settings.smtp, (core::ServerEndpoint{"127.0.0.1", 1025, core::Security::none}));
}

TEST(LaunchArgs, MicrosoftTestEndpointNeedsATestBuildInTestOnlyMode) {
  // These are all the combinations except true with true. The address is one the table above
  // accepts, so the refusal can come only from the two switches.
  for (const auto& [build, only] : {std::pair{false, true}, std::pair{true, false}, std::pair{false, false}}) {
    const auto got = microsoft_test_endpoint(argv({}), "http://127.0.0.1:8400", build, only);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "--dev-microsoft-authority works only in a test build in test-only mode.");
  }
}

}  // namespace
}  // namespace qm::app
