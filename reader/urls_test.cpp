#include "reader/urls.hpp"

#include <gtest/gtest.h>

#include "reader/whatwg_url.hpp"

namespace qm::reader {
namespace {

TEST(HtmlText, DecodesOnlyTheSixReferences) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"a &amp; b", "a & b"},
      {"&quot;&lt;&gt;&#39;", "\"<>'"},
      {"x&nbsp;y", "x\xC2\xA0y"},
      {"&copy; &#x41; &#65; & &amp", "&copy; &#x41; &#65; & &amp"},
      {"&amp;lt;", "&lt;"},  // one pass: the result is not decoded again
      {"&AMP;", "&AMP;"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_html_text(c.in), c.out) << c.in;
}

TEST(HtmlText, EncodesForTextAndDoubleQuotedAttributes) {
  EXPECT_EQ(encode_html_text("<a href=\"x\">&'\xC2\xA0"), "&lt;a href=&quot;x&quot;&gt;&amp;'&nbsp;");
  EXPECT_EQ(decode_html_text(encode_html_text("a<b>\"c\"&d\xC2\xA0")), "a<b>\"c\"&d\xC2\xA0");
}

TEST(UrlScheme, Table) {
  struct Case {
    std::string_view in;
    std::optional<std::string> scheme;
  } cases[] = {
      {"MAILTO:x@y.z", "mailto"},   {"https://x", "https"},      {"web+app:x", "web+app"},
      {":nothing", std::nullopt},   {"1http://x", std::nullopt}, {"no scheme", std::nullopt},
      {"a b:c", std::nullopt},      {"example.com:8080", "example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_scheme(c.in), c.scheme) << c.in;
}

TEST(TrackingParams, SplitTable) {
  struct Case {
    std::string_view in;
    std::optional<std::string> url;
    std::vector<std::string> removed;
  } cases[] = {
      {"https://x.com/a", std::nullopt, {}},
      {"https://x.com/a?b=1&c=2", std::nullopt, {}},
      {"https://x.com/a?utm_source=n&utm_medium=e#top", "https://x.com/a#top", {"utm_source", "utm_medium"}},
      {"https://x.com/a?a=1&&gclid=9&&b=2&", "https://x.com/a?a=1&b=2", {"gclid"}},
      {"https://x.com/?%55TM_Campaign=x&k=v", "https://x.com/?k=v", {"utm_campaign"}},
      {"https://x.com/?FBCLID=1&trk=2&trkx=3", "https://x.com/?trkx=3", {"fbclid", "trk"}},
      {"https://x.com/?utm_a+b=1", "https://x.com/", {"utm_a b"}},
      {"https://x.com/#frag?utm_source=x", std::nullopt, {}},  // a "?" after "#" starts no query
      {"https://x.com/?gclid=1&gclid=2", "https://x.com/", {"gclid", "gclid"}},
      {"https://x.com/?a=%FF&utm_x=1", "https://x.com/?a=%FF", {"utm_x"}},  // kept pieces stay encoded
  };
  for (const auto& c : cases) {
    const auto split = split_tracking_params(c.in);
    ASSERT_EQ(split.has_value(), c.url.has_value()) << c.in;
    if (split) {
      EXPECT_EQ(split->first, *c.url) << c.in;
      EXPECT_EQ(split->second, c.removed) << c.in;
    }
    EXPECT_EQ(removed_tracking_params(c.in), c.removed) << c.in;
    EXPECT_EQ(strip_tracking_params(c.in), c.url.value_or(std::string(c.in))) << c.in;
  }
}

TEST(ClassifyUrl, Table) {
  EXPECT_EQ(classify_url("  //cdn.example.com/a.png ").remote()->url, "https://cdn.example.com/a.png");
  EXPECT_EQ(classify_url("HTTP://x/y").remote()->url, "HTTP://x/y");
  EXPECT_EQ(classify_url("CID:<Part1.ABC@Example>").inline_image()->content_id, "Part1.ABC@Example");
  EXPECT_EQ(classify_url("cid:a%20b%FF").inline_image()->content_id, "a b\xEF\xBF\xBD");
  EXPECT_TRUE(classify_url("#section").is_fragment());
  EXPECT_TRUE(classify_url("data:image/png;base64,AA==").is_data());
  EXPECT_TRUE(classify_url("images/a.png").is_other());
  EXPECT_TRUE(classify_url("javascript:alert(1)").is_other());
  EXPECT_TRUE(classify_url("/").is_other());
}

TEST(InlineImageKey, TrimsBracketsAndLowerCases) {
  EXPECT_EQ(inline_image_key("  <<Part1.ABC@Example>> "), "part1.abc@example");
  EXPECT_EQ(inline_image_key("< x >"), "x");
}

struct ResourceFixture : ::testing::Test {
  InlineImageMap images{{"logo@x", "data:image/png;base64,AAAA"}};
  RewriteTally tally;
  RewriteContext blocked{"qm-img://localhost/?u=", images, false};
  RewriteContext allowed{"qm-img://localhost/?u=", images, true};
};

TEST_F(ResourceFixture, RemotePicturesBlockedOrProxied) {
  EXPECT_EQ(rewrite_resource_url(tally, blocked, "https://a.com/1.png", false), std::nullopt);
  EXPECT_EQ(rewrite_resource_url(tally, blocked, "//a.com/2.png", false), std::nullopt);
  EXPECT_EQ(tally.remote_pictures, 2u);
  EXPECT_EQ(tally.blocked_pictures, 2u);

  RewriteTally on;
  EXPECT_EQ(rewrite_resource_url(on, allowed, " https://a.com/x y.png?q=1~ ", false),
            "qm-img://localhost/?u=https%3A%2F%2Fa.com%2Fx%20y.png%3Fq%3D1~");
  EXPECT_EQ(on.remote_pictures, 1u);
  EXPECT_EQ(on.blocked_pictures, 0u);
}

TEST_F(ResourceFixture, BlockingRefusesRemoteWithoutCounting) {
  EXPECT_EQ(rewrite_resource_url(tally, allowed, "https://fonts.example/f.woff", true), std::nullopt);
  EXPECT_EQ(tally.remote_pictures, 0u);
  EXPECT_EQ(tally.blocked_pictures, 0u);
}

TEST_F(ResourceFixture, InlineDataFragmentAndOther) {
  EXPECT_EQ(rewrite_resource_url(tally, blocked, "cid:<LOGO@x>", false), "data:image/png;base64,AAAA");
  EXPECT_EQ(rewrite_resource_url(tally, blocked, "cid:Missing@X", false), std::nullopt);
  EXPECT_EQ(tally.missing_inline_images, std::set<std::string>{"Missing@X"});
  EXPECT_EQ(rewrite_resource_url(tally, blocked, " data:image/gif;base64,R0 ", false), "data:image/gif;base64,R0");
  EXPECT_EQ(rewrite_resource_url(tally, blocked, "#x", false), "#x");
  EXPECT_EQ(rewrite_resource_url(tally, blocked, "javascript:alert(1)", false), std::nullopt);
  EXPECT_EQ(rewrite_resource_url(tally, blocked, "a.png", false), std::nullopt);
}

TEST(ExternalLinks, CleanTable) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  } cases[] = {
      {"https://example.com/a?gclid=1&b=2", "https://example.com/a?b=2"},
      {" HTTPS://EXAMPLE.com ", "https://example.com/"},
      {"mailto:someone@example.com?subject=Hi", "mailto:someone@example.com?subject=Hi"},
      {"tel:+15551234", "tel:+15551234"},
      {"http:example.com", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"ftp://example.com/f", std::nullopt},
      {"https://exa mple.com", std::nullopt},
      {"https://", std::nullopt},
      {"https://example.com:443/./a/../b", "https://example.com/b"},
      {"https://b\xC3\xBC" "cher.de/x", "https://xn--bcher-kva.de/x"},
      {"https://example.com/a|b^c{d}", "https://example.com/a%7Cb%5Ec%7Bd%7D"},
      {"https://example.com/caf\xC3\xA9", "https://example.com/caf%C3%A9"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://[0:0::1]:8080/", "https://[::1]:8080/"},
      {"https://user:pa@ss@example.com/", "https://user:pa%40ss@example.com/"},
      {"https://example.com\\a\\b", "https://example.com/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_external_link(c.in), c.out) << c.in;
}

TEST(ExternalLinks, NormalizeRefusesControlsAndBlanks) {
  EXPECT_EQ(normalize_url_for_opening(""), std::nullopt);
  EXPECT_EQ(normalize_url_for_opening("https://a.com/\x01"), std::nullopt);
  EXPECT_EQ(normalize_url_for_opening("https://a.com/\xC2\x85x"), std::nullopt);  // NEL
  EXPECT_EQ(normalize_url_for_opening("https://a.com/\xE2\x80\x83x"), std::nullopt);  // em space
  EXPECT_EQ(normalize_url_for_opening("relative/path"), std::nullopt);
  EXPECT_EQ(normalize_url_for_opening("https://a.com/\"x\"`"), "https://a.com/%22x%22%60");
  EXPECT_EQ(normalize_url_for_opening("foo:bar\\baz"), "foo:bar%5Cbaz");
}

TEST(WhatwgUrl, HostsAndPorts) {
  struct Case {
    std::string_view in;
    std::optional<std::string> href;
  } cases[] = {
      {"http://EXAMPLE.COM:80", "http://example.com/"},
      {"http://example.com:8080", "http://example.com:8080/"},
      {"http://example.com:99999/", std::nullopt},
      {"http://example.com:8x/", std::nullopt},
      {"http://192.168.0.1.", "http://192.168.0.1/"},
      {"http://1.2.3.256/", std::nullopt},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://exa%6Dple.com/", "http://example.com/"},
      {"http://ex<ample.com/", std::nullopt},
      {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[v1.x]/", std::nullopt},
      {"ws://h/?q='x'", "ws://h/?q=%27x%27"},
      {"foo://h/?q='x'", "foo://h/?q='x'"},
      {"https:////example.com", "https://example.com/"},
  };
  for (const auto& c : cases) {
    const auto url = parse_whatwg_url(c.in);
    ASSERT_EQ(url.has_value(), c.href.has_value()) << c.in;
    if (url) {
      EXPECT_EQ(url->href(), *c.href) << c.in;
    }
  }
}

TEST(MessageCsp, PictureSources) {
  RenderOptions o;
  const std::string rest = "; style-src 'unsafe-inline'; font-src data:; base-uri 'none'; form-action 'none'";
  EXPECT_EQ(message_csp(o), "default-src 'none'; img-src data:" + rest);
  o.load_remote_pictures = true;
  EXPECT_EQ(message_csp(o), "default-src 'none'; img-src data: qm-img:" + rest);
  struct Case {
    std::string prefix;
    std::string sources;
  } cases[] = {
      {"http://pictures.local:8080/?u=", "data: http://pictures.local:8080"},
      {"https:/pictures.local/?u=", "data:"},
      {"http://pic_tures.local/?u=", "data:"},
      {"https://?u=", "data:"},
      {"no scheme", "data:"},
  };
  for (const auto& c : cases) {
    o.picture_proxy_prefix = c.prefix;
    EXPECT_EQ(message_csp(o), "default-src 'none'; img-src " + c.sources + rest) << c.prefix;
  }
}

}  // namespace
}  // namespace qm::reader
