// Undo tokens go out as a command's answer and come back unchanged as the argument of its
// undo command. Each token of the shared fixture is the text a command answers (keys in the
// order a result lists them); the undo command's reader must take it, and writing what it
// read must give the same text again.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "records/catalog.hpp"
#include "core/source_dir.hpp"

namespace qm::api::records {
namespace {

std::string fixture_text() {
  std::ifstream in(core::source_dir() + "/records/testdata/undo_tokens.json", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const Value* member(const Value& object, std::string_view key) {
  for (std::size_t i = 0; i < object.keys.size(); ++i)
    if (object.keys[i] == key) return &object.items[i];
  return nullptr;
}

TEST(UndoTokens, EveryTokenACommandAnswersReadsBackUnchangedByItsUndoCommand) {
  auto fixture = json::parse(fixture_text());
  ASSERT_TRUE(fixture) << fixture.error().message;
  ASSERT_EQ(fixture->kind, json::Kind::array);
  std::set<std::string> commands;
  for (const Value& entry : fixture->items) {
    const std::string command = member(entry, "command")->string;
    const std::string undo = member(entry, "undo")->string;
    const CatalogEntry* reader = find_in_catalog(member(entry, "record")->string);
    ASSERT_NE(reader, nullptr) << command;
    json::Writer compact;
    json::write_tree(compact, *member(entry, "token"));
    const std::string answered = compact.take();

    auto read = reader->read(answered, ReadMode::argument, true);
    ASSERT_TRUE(read) << command << " -> " << undo << ": " << read.error().message;
    EXPECT_EQ(*read, answered) << command << " -> " << undo;
    commands.insert(command);
  }
  // Every command that answers an undo token has tokens in the fixture.
  EXPECT_EQ(commands, (std::set<std::string>{"triage.move", "triage.deleteForever", "subscriptions.archiveAll",
                                             "compose.send", "triage.mute", "triage.block", "categories.remove",
                                             "waiting.stop", "senders.setNotifications"}));
}

// The writer's side: tokens built as the commands build them come out as the fixture has them.
TEST(UndoTokens, WrittenTokensMatchTheFixture) {
  const std::string text = fixture_text();
  const UndoToken deleted{{"a1/Trash#3"}, "Deleted 1 conversation forever", "deleteForever", 1, std::nullopt};
  auto fixture = json::parse(text);
  ASSERT_TRUE(fixture);
  auto token_of = [&](std::size_t i) {
    json::Writer w;
    json::write_tree(w, *member(fixture->items[i], "token"));
    return w.take();
  };
  EXPECT_EQ(write_result(deleted), token_of(3));
  const SilenceToken muted{"mute", {"t-7"}, {}, UndoToken{{"a1/INBOX#7"}, "Archived 1 conversation", "archive", 1, {}}};
  EXPECT_EQ(write_result(muted), token_of(6));
  const CategoryRemovalToken removed{"updates", {}, {}, {}, {}};
  EXPECT_EQ(write_result(removed), token_of(9));
  EXPECT_EQ(write_result(WaitingToken{}), token_of(11));
}

}  // namespace
}  // namespace qm::api::records
