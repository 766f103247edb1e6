// The one reading of an address: the host is the one libcurl connects to, and an address whose
// host two readers take apart is not read at all.
#include "http/address.hpp"

#include <gtest/gtest.h>

namespace qm::api::http {
namespace {

TEST(ReadAddress, GivesTheHostTheConnectionUsesOrNothing) {
  struct Case {
    std::string_view address;
    std::optional<std::string_view> host;  // none: not read
  };
  const Case cases[] = {
      {"http://127.0.0.1:11434/v1", "127.0.0.1"},
      {"HTTPS://API.Example.COM/v1", "api.example.com"},
      {"http://[::1]:8080/v1", "::1"},
      {"http://[::ffff:127.0.0.1]/", "::ffff:127.0.0.1"},
      {"http://localhost/", "localhost"},
      // An address-like prefix of a name: the connection goes to the name.
      {"http://127.0.0.1.far.test:11434/v1", std::nullopt},
      {"http://127.0.0.1%2efar.test/", std::nullopt},
      // Trailing dots: a name the resolver looks up, not the literal.
      {"http://127.0.0.1./", std::nullopt},
      {"http://localhost./", "localhost."},
      // Numeric forms libcurl rewrites to another spelling.
      {"http://2130706433/", std::nullopt},
      {"http://0177.0.0.1/", std::nullopt},
      {"http://0x7f.1/", std::nullopt},
      {"http://127.1/", std::nullopt},
      {"http://%31%32%37.0.0.1/", std::nullopt},
      {"http://[0:0:0:0:0:0:0:1]/", std::nullopt},
      // User information that hides the host.
      {"http://user@127.0.0.1@far.test/", std::nullopt},
      {"http://127.0.0.1\\@far.test/", std::nullopt},
      {"http://user:pw@127.0.0.1/", "127.0.0.1"},
      // Not an absolute address with a host.
      {"127.0.0.1:11434", std::nullopt},
      {"http:///v1", std::nullopt},
      {" http://127.0.0.1/", std::nullopt},
      {"", std::nullopt},
      {std::string_view("http://127.0.0.1\0.far.test/", sizeof("http://127.0.0.1\0.far.test/") - 1), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = read_address(c.address);
    if (!c.host) {
      EXPECT_FALSE(got) << c.address << " read as " << (got ? got->host : "");
      continue;
    }
    ASSERT_TRUE(got) << c.address;
    EXPECT_EQ(got->host, *c.host) << c.address;
  }
}

TEST(ReadAddress, TellsSchemeUserQueryAndFragment) {
  const auto a = read_address("HTTPS://user:pw@models.example.net:8443/v1?key=1#top");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->scheme, "https");
  EXPECT_TRUE(a->has_userinfo);
  EXPECT_TRUE(a->has_query);
  EXPECT_TRUE(a->has_fragment);
  const auto b = read_address("https://models.example.net/v1");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->has_userinfo || b->has_query || b->has_fragment);
  EXPECT_EQ(host_or_text(std::nullopt, "not an address"), "not an address");
}

}  // namespace
}  // namespace qm::api::http
