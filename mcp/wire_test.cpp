/*
 * Tests the wire lines, the socket names, the executable comparison and the choice of socket
 * folder against real files and text. Folder tests build their candidates inside a temporary
 * folder and fill SocketPlaces by hand, so the real /run/user and home folders aren't touched. The
 * executable tests use the running test binary as the allowed program and count digests to show
 * when files were read. One part of the folder tests needs root and is skipped for other users.
 */
#include "mcp/wire.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "store/db/test_support.hpp"

namespace qm::mcp {
namespace {

using store::testing::TempFolder;

// Kept are "0012" as 12, "+7" as 7 and the largest value, in listing order. The others each break
// one rule: the real program's name, a prefix with no number, a number one above the limit, a
// letter after digits, a prefix in the wrong case, and a suffix after the number.
TEST(SocketNames, TestCopiesAreReadFromTheirNames) {
  const std::string p(test_socket_prefix);
  EXPECT_EQ(running_test_copies({p + "0012", "Quillmarch-mcp", p + "+7", p, p + "4294967296", p + "12a",
                                 "quillmarchtestonly-mcp-5", p + "9.lock", p + "4294967295"}),
            (std::vector<std::uint32_t>{12, 7, 4294967295u}));
  EXPECT_EQ(test_socket_name(812), "QuillmarchTestOnly-mcp-812");
  EXPECT_EQ(socket_name(), "Quillmarch-mcp");
}

// A request line of small values is refused while it is parsed: the values built stop at the
// limit, however many the line holds.
TEST(WireLines, ALineOfManySmallValuesIsRefusedBeforeItsValuesAreBuilt) {
  // The text stops inside the "pad" array, so that the loop can add ",0" until the line is about
  // as long as a request line may be: close to half a million zeros. The closing "]}}" then ends
  // the array, the arguments and the record.
  std::string line = R"({"wire":1,"testOnly":true,"client":"c","tool":"search_mail","arguments":{"query":"x","pad":[0)";
  while (line.size() < max_request_line - 3) line += ",0";
  line += "]}}";
  core::json::ParseStats stats;
  auto read = read_request(line, &stats);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), RequestFault::too_large);
  // Building stopped at exactly 10,000 values, which shows that the rest of the line never became
  // values.
  EXPECT_EQ(stats.values_built, max_request_values);
  EXPECT_FALSE(read_request_line(line));

  // The 64 arrays sit inside the arguments object and the record, making 66 levels against a limit
  // of 64. There are few values, so the depth limit alone is tested here.
  std::string deep = R"({"wire":1,"testOnly":true,"client":"c","tool":"t","arguments":{"a":)" +
                     std::string(max_request_depth, '[') + std::string(max_request_depth, ']') + "}}";
  EXPECT_EQ(read_request(deep).error(), RequestFault::too_large);
  EXPECT_EQ(read_request("{}").error(), RequestFault::unreadable);
  EXPECT_EQ(read_request("not json").error(), RequestFault::unreadable);
}

// Each case is a line and whether it reads; the line is printed on failure to show which one
// broke.
TEST(WireLines, RequestsReadOnlyWhenWhole) {
  struct Case {
    std::string line;
    bool readable;
  };
  // The readable lines cover the plain record, reordered keys with an empty client and an extra
  // member, the array form, and trailing spaces. The refused ones have a missing or repeated key,
  // a value of the wrong kind, text after the end, no JSON at all, or an array one item short.
  const std::vector<Case> cases{
      {R"({"wire":1,"testOnly":false,"client":"c","tool":"t","arguments":{}})", true},
      {R"({"arguments":{"a":1},"tool":"t","client":"","testOnly":true,"wire":2,"extra":[1]})", true},
      {R"([1,false,"c","t",{}])", true},
      {R"({"wire":1,"testOnly":false,"client":"c","tool":"t","arguments":{}}   )", true},
      {R"({"wire":1,"testOnly":false,"client":"c","tool":"t"})", false},
      {R"({"wire":1,"wire":1,"testOnly":false,"client":"c","tool":"t","arguments":{}})", false},
      {R"({"wire":"1","testOnly":false,"client":"c","tool":"t","arguments":{}})", false},
      {R"({"wire":1,"testOnly":false,"client":"c","tool":"t","arguments":[]})", false},
      {R"({"wire":1,"testOnly":false,"client":"c","tool":"t","arguments":{}}x)", false},
      {R"({"wire":1,"testOnly":false,"client":"c","tool":"t","arguments":{}}{})", false},
      {"{}", false},
      {"not json", false},
      {R"([1,false,"c","t"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_request_line(c.line).has_value(), c.readable) << c.line;
  // The reader hands on a wire number other than wire_version unchanged; it doesn't refuse it.
  EXPECT_EQ(read_request_line(R"({"wire":2,"testOnly":true,"client":"c","tool":"t","arguments":{}})")->wire, 2);
}

// The quotes in the client name check escaping. The arguments are given as query, limit and must
// come out as limit, query, while the record's own keys keep their order.
TEST(WireLines, WrittenInFieldOrderAndReadBack) {
  WireRequest request;
  request.client = "Claude \"x\"";
  request.tool = "search_mail";
  request.arguments = *core::json::parse(R"({"query":"a","limit":3})");
  const std::string line = write_request_line(request);
  EXPECT_EQ(line, "{\"wire\":1,\"testOnly\":false,\"client\":\"Claude \\\"x\\\"\",\"tool\":\"search_mail\","
                  "\"arguments\":{\"limit\":3,\"query\":\"a\"}}\n");
  // The reader takes a line without its newline, so the last character is cut off.
  auto back = read_request_line(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->tool, "search_mail");
  EXPECT_EQ(compact_json(back->arguments), R"({"limit":3,"query":"a"})");

  EXPECT_EQ(write_output_line({"done", true}), "{\"text\":\"done\",\"isError\":true}\n");
  // Answers follow the same rules as requests: any key order, extra members ignored, a missing key
  // refused, and the array form accepted.
  EXPECT_EQ(read_output_line(R"({"isError":false,"text":"x","more":1})"), (ToolOutput{"x", false}));
  EXPECT_FALSE(read_output_line(R"({"text":"x"})"));
  EXPECT_EQ(read_output_line(R"(["x",true])"), (ToolOutput{"x", true}));
}

TEST(PeerMatcher, SamePathLinkOrCopyCountsOtherContentDoesNot) {
  TempFolder folder;
  const auto own = std::filesystem::read_symlink("/proc/self/exe");
  // Allows just the running test binary, so each result below depends on that one path.
  auto matcher = PeerMatcher::with_allowed({own});
  EXPECT_TRUE(matcher->same_executable(own));
  EXPECT_EQ(matcher->digests_computed(), 0u);  // equal paths read no file

  const auto link = folder.path() / "link";
  std::filesystem::create_symlink(own, link);
  // The link resolves to the allowed path, so the path comparison settles it before any digest.
  EXPECT_TRUE(matcher->same_executable(link));
  EXPECT_EQ(matcher->digests_computed(), 0u);

  const auto copy = folder.path() / "copy";
  std::filesystem::copy_file(own, copy);
  EXPECT_TRUE(matcher->same_executable(copy));
  const auto after_first = matcher->digests_computed();
  // One digest for the copy and one for the allowed file: the paths differ but the sizes are
  // equal, so contents had to be compared.
  EXPECT_EQ(after_first, 2u);
  EXPECT_TRUE(matcher->same_executable(copy));
  EXPECT_EQ(matcher->digests_computed(), after_first);  // the verdict is kept

  // Same size, other content.
  const auto size = std::filesystem::file_size(own);
  const auto other = folder.path() / "other";
  {
    // The inner scope closes the stream, so the whole file is on disk before it is compared.
    std::ofstream out(other, std::ios::binary);
    std::string zeros(size, '\0');
    out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  // Equal size gets this file past the size check, so the digests must tell the two apart.
  EXPECT_FALSE(matcher->same_executable(other));
  // A missing file has no canonical path and can't be examined, so the answer is false, not an
  // error.
  EXPECT_FALSE(matcher->same_executable(folder.path() / "missing"));
  EXPECT_FALSE(PeerMatcher::with_allowed({"/bin/true"})->same_executable(own));
}

TEST(SocketFolder, RuntimeFolderOnlyWhenClosedToOthers) {
  TempFolder root;
  SocketPlaces places;
  places.uid = ::geteuid();
  places.runtime_folder = root.path() / "run";
  places.temp_folder = root.path() / "tmp";
  // The mode of a new folder depends on the file mask, so the runtime folder's mode is set
  // explicitly before the first call.
  std::filesystem::create_directory(places.runtime_folder);
  std::filesystem::create_directory(places.temp_folder);
  ::chmod(places.runtime_folder.c_str(), 0700);
  auto folder = socket_folder(places);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, places.runtime_folder / "quillmarch");
  struct stat st{};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  // The mask 07777 includes the set-id and sticky bits, so exactly 0700 is required.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A runtime folder others may enter is passed over for the temporary folder.
  ::chmod(places.runtime_folder.c_str(), 0755);
  // The "quillmarch" folder made by the first call still exists inside, but the mode of its parent
  // is what decides: 0755 leaves 055 for others.
  folder = socket_folder(places);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, places.temp_folder / ("quillmarch-" + std::to_string(places.uid)));
}

// The name in the shared temporary folder is refused when another user (or a planted link)
// holds it; the socket then lives in "mcp" of the data folder, which no one else can make.
TEST(SocketFolder, ATakenTemporaryNameFallsBackToTheDataFolder) {
  TempFolder root;
  SocketPlaces places;
  places.uid = ::geteuid();
  // This folder is never made, so the search goes straight on to the temporary one.
  places.runtime_folder = root.path() / "absent";
  places.temp_folder = root.path();
  const auto name = root.path() / ("quillmarch-" + std::to_string(places.uid));
  std::filesystem::create_directory(root.path() / "elsewhere");
  // Occupies the exact name that socket_folder wants in the temporary folder with a link to a real
  // folder, which must still be refused.
  std::filesystem::create_directory_symlink(root.path() / "elsewhere", name);

  // Without a home folder there is nowhere else: the refusal in plain words.
  auto refused = socket_folder(places);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), name.string() + " isn't a folder of its own, and your home folder couldn't be found");
  EXPECT_FALSE(refused.error().ends_with("."));

  // Before the program has ever run the data folder is made here, with the missing folders
  // above it, each made the user's alone as the program makes it, whatever the usual file mask.
  std::expected<std::filesystem::path, std::string> folder;
  // A mask of 022 is common, while 0 would leave new folders open to all if the code relied on the
  // mask. Each gets its own home; the names end in decimal, so 022 gives "home-18".
  for (const mode_t usual : {mode_t{022}, mode_t{0}}) {
    const auto home = root.path() / ("home-" + std::to_string(usual));
    places.data_folder = home / ".local" / "share" / "app";
    // The mask belongs to the whole process, so it is put back right after the call, before an
    // assertion can leave the test.
    const mode_t mask = ::umask(usual);
    folder = socket_folder(places);
    ::umask(mask);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, *places.data_folder / "mcp");
    // Checks the whole chain from the home folder down to "mcp", as none of it existed before the
    // call.
    for (const auto& made : {home, home / ".local", home / ".local" / "share", *places.data_folder, *folder}) {
      struct stat st{};
      ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
      EXPECT_EQ(st.st_mode & 07777, 0700u) << made << " under the file mask " << usual;
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(root.path() / "elsewhere"));  // the link was never followed

  // A data folder that is a planted link is refused too.
  const auto planted = root.path() / "planted";
  std::filesystem::create_directory_symlink(root.path() / "elsewhere", planted);
  // Making the folder fails because the name is taken, and the link itself is then examined and
  // refused, so both reasons appear in the message.
  places.data_folder = planted;
  refused = socket_folder(places);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), name.string() + " isn't a folder of its own, and " + planted.string() +
                                 " isn't a folder of its own");

  // Removes the link itself, not the folder it points to, which frees the name for the next part.
  std::filesystem::remove(name);
  // Giving a folder to another user takes root's rights, so this part runs only then.
  if (::geteuid() == 0) {
    // Another user made the name first.
    std::filesystem::create_directory(name);
    ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
    places.data_folder = root.path() / "home" / ".local" / "share" / "app";
    folder = socket_folder(places);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, *places.data_folder / "mcp");
    // With no data folder left, the message must name the owner as the reason, not the kind of
    // file as with the link.
    places.data_folder.reset();
    refused = socket_folder(places);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), name.string() + " belongs to another user, and your home folder couldn't be found");
  }
}

}  // namespace
}  // namespace qm::mcp
