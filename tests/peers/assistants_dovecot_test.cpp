// The outside assistants' back end over an ApiCore whose account signs in to the Dovecot peer:
// bodies the screening needs are fetched through the account's worker, and an assistant's
// draft lands in the server's Drafts folder.
#include <gtest/gtest.h>

#include "api/assistants/backend.hpp"
#include "store/accounts/account_store.hpp"
#include "store/accounts/draft_store.hpp"
#include "tests/peers/api_reads_peer.hpp"

namespace qm::api::peers {
namespace {

sync::SyncSettings settings_without_bodies() {
  sync::SyncSettings s;
  s.bodies_per_pass = 0;  // bodies arrive only when asked for
  return s;
}

std::map<std::string, std::string> threads_by_subject(ReadsPeer& rig) {
  std::map<std::string, std::string> out;
  for (const auto& r : rig.ok("threads.list", {{"mailbox", {{"kind", "inbox"}}}})) out[r["subject"]] = r["id"];
  return out;
}

TEST(AssistantsDovecot, ReadingFetchesTheBodiesItMustScreenFirst) {
  ReadsPeer rig(settings_without_bodies());
  MailUser user(rig.p, "a");
  user.deliver("INBOX", "Lunch on Friday", "Shall we meet at noon?");
  user.deliver("INBOX", "Your sign-in", "Your code: 482913");
  const std::string a = rig.add_account(user);
  ASSERT_TRUE(rig.wait_idle(a));
  const auto threads = threads_by_subject(rig);
  ASSERT_EQ(threads.size(), 2u);

  assistants::CoreAssistantBackend backend(rig.core);
  // Nothing downloaded yet: both wait for their check.
  const auto before = runtime::block_on(
      rig.rt.executor(), assistants::assistant_conversations(rig.core, {threads.at("Lunch on Friday"), threads.at("Your sign-in")},
                                                             std::nullopt));
  EXPECT_EQ(before.at(threads.at("Lunch on Friday")), assistants::AssistantVisibility::checking);

  auto lunch = runtime::block_on(rig.rt.executor(), backend.read_conversation(threads.at("Lunch on Friday")));
  ASSERT_TRUE(lunch) << lunch.error().message.value_or("");
  ASSERT_EQ(lunch->messages.size(), 1u);
  EXPECT_NE(lunch->messages[0].body.find("Shall we meet at noon?"), std::string::npos);
  EXPECT_TRUE(lunch->unread);  // reading leaves it unread

  auto code = runtime::block_on(rig.rt.executor(), backend.read_conversation(threads.at("Your sign-in")));
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().message, std::string(assistants::conversation_not_available_text));

  // The worker's own jobs still work after the downloads.
  user.deliver("INBOX", "After", "Later mail.");
  EXPECT_EQ(rig.ok("sync.refresh", {{"accountId", a}}), Json());
  ASSERT_TRUE(rig.poll([&] { return threads_by_subject(rig).contains("After"); }));
}

TEST(AssistantsDovecot, AnAssistantsDraftLandsInDrafts) {
  ReadsPeer rig(settings_without_bodies());
  MailUser user(rig.p, "d");
  user.deliver("INBOX", "Plans", "Where shall we meet?");
  const std::string a = rig.add_account(user);
  ASSERT_TRUE(rig.wait_idle(a));
  ASSERT_TRUE(store::save_identity(rig.db(), store::Identity::make(a, "Me", user.name + "@quillmarch.test")));

  assistants::CoreAssistantBackend backend(rig.core);
  auto saved = runtime::block_on(rig.rt.executor(),
                                 backend.save_draft({{"bob@example.com"}, {}, "Plans", "See you there."}, "tester"));
  ASSERT_TRUE(saved) << saved.error().message.value_or("");
  EXPECT_TRUE(saved->in_drafts);
  EXPECT_EQ(saved->saved_for, user.name + "@quillmarch.test");
  EXPECT_EQ(user.uids("Drafts").size(), 1u);
}

}  // namespace
}  // namespace qm::api::peers
