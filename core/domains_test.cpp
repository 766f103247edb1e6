/*
 * Checks registrable_domain and href_host with tables of inputs and expected results, and
 * href_host also with very long links. A failing row prints its input and the remaining rows still
 * run.
 */
#include "core/domains.hpp"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

TEST(RegistrableDomain, Table) {
  struct Case {
    std::string_view host, expected;
  };
  // Empty pieces are dropped before the labels are counted: "mail..example..com." has three and
  // gives example.com. The bare "co.uk" has just two, so it comes back whole although it is itself
  // a listed suffix.
  const Case cases[] = {
      {"", ""},
      {"...", ""},
      {"localhost", "localhost"},
      {"PayPal.COM", "paypal.com"},
      {"mail.paypal.com", "paypal.com"},
      {"a.b.c.mail.paypal.com", "paypal.com"},
      {"amazon.co.uk", "amazon.co.uk"},
      {"email.amazon.co.uk", "amazon.co.uk"},
      // A country's registry names for kinds of organisation are no organisation either.
      {"www.abc.net.au", "abc.net.au"},
      {"www.paypal.com.mx", "paypal.com.mx"},
      {"acct-verify.com.mx", "acct-verify.com.mx"},
      {"www.anz.co.nz", "anz.co.nz"},
      {"sede.agenciatributaria.gob.es", "agenciatributaria.gob.es"},
      {"www.impots.gouv.fr", "impots.gouv.fr"},
      {"shop.example.de", "example.de"},
      {"www.comics.mx", "comics.mx"},
      {"x.sbi.co.in", "sbi.co.in"},
      {"a.b.com.au", "b.com.au"},
      {"a.b.co.jp", "b.co.jp"},
      {"shop.example.com.br", "example.com.br"},
      {"www.ox.ac.uk", "ox.ac.uk"},
      {"x.nhs.org.uk", "nhs.org.uk"},
      {"x.mha.gov.in", "mha.gov.in"},
      {"x.isp.net.in", "isp.net.in"},
      {"co.uk", "co.uk"},
      {"mail..example..com.", "example.com"},
      {"ÉXAMPLE.Com", "éxample.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(registrable_domain(c.host), c.expected) << c.host;
}

TEST(HrefHost, Table) {
  struct Case {
    std::string_view link;
    std::optional<std::string> expected;
  };
  // The rows without a result are of two kinds: those with no "://" at all, and those whose host
  // is empty after the cuts, as when nothing stands before the port's colon. Where "@" occurs
  // twice, the last one ends the user information.
  const Case cases[] = {
      {"https://www.PayPal.com/signin?x=1", "www.paypal.com"},
      {"  https://example.org  ", "example.org"},
      {"https://example.org?q=a/b", "example.org"},
      {"https://example.org#frag", "example.org"},
      {"https://user:pw@example.org:8443/x", "example.org"},
      {"https://a@b@example.org/", "example.org"},
      {"https://[2001:db8::1]:443/", "2001:db8::1"},
      {"https://example.org:443", "example.org"},
      // A browser reads "\" as "/" in these schemes: the host is the part before it.
      {"https://evil.example\\@paypal.com/", "evil.example"},
      {"HTTP://evil.example\\@paypal.com/", "evil.example"},
      {"https://evil.example\\.paypal.com", "evil.example"},
      // Other schemes keep "\" in the authority.
      {"foo://a\\@b.example/", "b.example"},
      {"mailto:someone@example.org", std::nullopt},
      {"example.org/path", std::nullopt},
      {"https://", std::nullopt},
      {"https:///path", std::nullopt},
      {"https://user@/", std::nullopt},
      {"https://:80/", std::nullopt},
      {"https://ÉXAMPLE.org", "éxample.org"},
  };
  for (const auto& c : cases) EXPECT_EQ(href_host(c.link), c.expected) << c.link;
}

TEST(HrefHost, LongInputIsLinear) {
  // More than a million "@" follow the letters and the last one ends the text, so no host is left.
  // No time is measured: a search that started over at each "@" would show as a very slow test.
  std::string link = "https://" + std::string(1 << 20, 'a') + "@" + std::string(1 << 20, '@');
  EXPECT_EQ(href_host(link), std::nullopt);
  link = "https://" + std::string(1 << 20, 'b') + ".example";
  // The suffix ".example" adds 8 bytes to the 1048576 letters.
  EXPECT_EQ(href_host(link)->size(), (1u << 20) + 8);
}

}  // namespace
}  // namespace qm::core
