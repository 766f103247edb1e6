// The cloud section's rules that need no peer: the custom address check, key white space and
// cloud.setAccess's change of the section.
#include <gtest/gtest.h>

#include "api/intelligence/cloud_handlers.hpp"

namespace qm::api {
namespace {

namespace ai = intel::ai;
using ai::AiFeature;

TEST(CustomAddress, IsCheckedAndWrittenAsTheParserWritesIt) {
  struct Case {
    std::string_view address;
    std::optional<std::string_view> written;  // none: refused
    CustomAddressProblem problem = CustomAddressProblem::not_https;
  };
  const Case cases[] = {
      {"  https://api.example.com/v1/  ", "https://api.example.com/v1"},
      {"HTTPS://API.Example.COM/v1//", "https://api.example.com/v1"},
      {"https://models.example.net", "https://models.example.net"},
      {"https://models.example.net:8443/openai/", "https://models.example.net:8443/openai"},
      {"", std::nullopt},
      {"api.example.com/v1", std::nullopt},
      {"http://api.example.com/v1", std::nullopt},
      {"https://user@api.example.com/v1", std::nullopt},
      {"https://user:secret@api.example.com/v1", std::nullopt},
      {"https://api.example.com/v1?key=1", std::nullopt},
      {"https://api.example.com/v1#part", std::nullopt},
      {"https:///v1", std::nullopt},
      {"https://localhost/v1", std::nullopt, CustomAddressProblem::on_this_computer},
      {"https://LOCALHOST:8080", std::nullopt, CustomAddressProblem::on_this_computer},
      {"https://[::1]/v1", std::nullopt, CustomAddressProblem::on_this_computer},
      {"https://127.0.0.9/v1", std::nullopt, CustomAddressProblem::on_this_computer},
      {"https://[::ffff:127.0.0.1]/v1", std::nullopt, CustomAddressProblem::on_this_computer},
      // Judged on the host the connection is made to: these aren't on this computer, and two
      // readers take their hosts apart, so they aren't provider addresses either.
      {"https://127.0.0.1.far.test/v1", std::nullopt},
      {"https://127.0.0.1.", std::nullopt},
      {"https://2130706433/v1", std::nullopt},
      {"https://user@127.0.0.1@far.test/v1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = normalize_custom_address(c.address);
    if (c.written) {
      ASSERT_TRUE(got) << c.address;
      EXPECT_EQ(*got, *c.written) << c.address;
    } else {
      ASSERT_FALSE(got) << c.address;
      EXPECT_EQ(got.error(), c.problem) << c.address;
    }
  }
  EXPECT_EQ(custom_address_message(CustomAddressProblem::not_https),
            "Use the provider's HTTPS address, such as https://api.example.com/v1.");
  EXPECT_EQ(custom_address_message(CustomAddressProblem::on_this_computer),
            "That's a server on this computer. Use a model server in Settings \u203a Intelligence for it, where "
            "nothing leaves this computer.");
}

TEST(CloudKey, AnyUnicodeWhiteSpaceCounts) {
  for (std::string_view key : {"sk-1 2", "sk-12\n", "\tsk", "sk\u00a012", "sk\u202812", "sk\u300012"})
    EXPECT_TRUE(key_has_white_space(key)) << key;
  for (std::string_view key : {"sk-12", "", "sk-\u00e9\u4e2d"}) EXPECT_FALSE(key_has_white_space(key)) << key;
}

TEST(CloudSetAccess, KeepsSinceTimesAndAgreedAndAcceptsOnlyKnownLimits) {
  ai::CloudAccess access;
  const core::Instant t1{1000, 0};
  const core::Instant t2{1060, 0};
  const core::Instant t3{1120, 0};
  records::CloudAccessArgs args;
  args.model = "  big ";
  args.modelOnItsOwn = " small";
  args.allowed = {AiFeature::summaries, AiFeature::ask, AiFeature::ask};
  args.onItsOwn = {AiFeature::waitingOn, AiFeature::draft};
  args.excludedAccounts = {"B", "A", "B"};
  args.dailyLimit = 300;
  apply_cloud_access(access, args, t1);
  EXPECT_EQ(access.model, "big");
  EXPECT_EQ(access.modelOnItsOwn, "small");
  EXPECT_EQ(access.allowed, std::set<AiFeature>{AiFeature::ask});
  EXPECT_EQ(access.onItsOwnSince, (std::map<AiFeature, core::Instant>{{AiFeature::waitingOn, t1}}));
  EXPECT_EQ(access.agreed, std::set<AiFeature>{AiFeature::waitingOn});
  EXPECT_EQ(access.excludedAccounts, (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(access.dailyLimit, 200u);  // 300 isn't offered

  args.dailyLimit = 500;
  apply_cloud_access(access, args, t2);  // listed again: the first since time stays
  EXPECT_EQ(access.onItsOwnSince.at(AiFeature::waitingOn), t1);
  EXPECT_EQ(access.dailyLimit, 500u);

  args.onItsOwn = {};
  apply_cloud_access(access, args, t2);  // off: gone, still agreed
  EXPECT_TRUE(access.onItsOwnSince.empty());
  EXPECT_EQ(access.agreed, std::set<AiFeature>{AiFeature::waitingOn});

  args.onItsOwn = {AiFeature::waitingOn};
  apply_cloud_access(access, args, t3);  // on again: a new since time
  EXPECT_EQ(access.onItsOwnSince.at(AiFeature::waitingOn), t3);
  for (std::uint32_t limit : {0u, 49u, 1001u, 4294967295u}) EXPECT_FALSE(is_accepted_daily_limit(limit)) << limit;
}

}  // namespace
}  // namespace qm::api
