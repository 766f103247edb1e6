/*
 * Checks the attachment helpers against a store in a temporary folder, with real files and links
 * on disk. One test passes a mix of paths to the clean-up and looks at what is left, one does the
 * same with an in-memory store, and one inserts rows by SQL and reads them back. The fixture opens
 * the store and creates its attachments folder before each test that uses it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "store/mail/attachment_files.hpp"
#include "store/mail/test_support.hpp"

namespace qm::store {
namespace {

using testing::run_sql;
using testing::TempFolder;
namespace fs = std::filesystem;

class SavedCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(temp_.path() / "data");
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = *opened;
    root_ = *store_->attachments_folder();
    // The clean-up resolves this folder first and skips every path if that fails, so it must exist
    // for the tests to mean anything.
    fs::create_directories(root_);
  }

  fs::path file(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    return path;
  }

  TempFolder temp_;
  std::shared_ptr<Store> store_;
  fs::path root_;
};

TEST_F(SavedCopies, OnlyFoldersStrictlyInsideTheAttachmentsFolderGo) {
  const auto outside = file(temp_.path() / "elsewhere" / "keep.txt");
  const auto direct = file(root_ / "direct.txt");
  const auto nested = file(root_ / "m1" / "inner" / "a.pdf");
  const auto sibling = file(root_ / "m2" / "b.pdf");
  fs::create_directory_symlink(temp_.path() / "elsewhere", root_ / "link");
  // The ".." entry gets past the existence check only because `sibling` has created m2; its parent
  // then resolves to the folder above root_, which is not inside root_.
  const std::vector<fs::path> paths{
      direct,                                   // directly in the folder: stays
      outside,                                  // elsewhere: stays
      root_ / "link" / "keep.txt",              // through a link to elsewhere: stays
      root_ / "m2" / ".." / ".." / "data.txt",  // steps out by "..": stays
      root_ / "gone" / "x.pdf",                 // folder already gone: skipped
      "bare-name.pdf",                          // no folder: skipped
      nested,
  };
  remove_attachment_files(*store_, paths);
  EXPECT_TRUE(fs::exists(direct));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(sibling));
  EXPECT_FALSE(fs::exists(root_ / "m1" / "inner"));
  // Only the folder directly holding the copy goes: for m1/inner/a.pdf that is inner, and m1 stays
  // although it is now empty.
  EXPECT_TRUE(fs::exists(root_ / "m1"));
  EXPECT_TRUE(fs::exists(root_));

  remove_attachment_files(*store_, std::vector<fs::path>{sibling});
  EXPECT_FALSE(fs::exists(root_ / "m2"));
}

TEST(SavedCopiesInMemory, NothingHappens) {
  auto store = Store::open_in_memory();
  ASSERT_TRUE(store);
  TempFolder temp;
  const auto path = temp.path() / "sub" / "a.txt";
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
  // An in-memory store has no attachments folder, so the call returns before it looks at the path.
  remove_attachment_files(**store, std::vector<fs::path>{path});
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(SavedCopies, AttachmentRowsReadAndRecordTheirSavedPath) {
  auto r = store_->write([](Connection& c) -> StoreResult<void> {
    for (auto sql : {"INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) VALUES "
                     "('A1', 'Ann', 'a@x', 0, '{}', 0)",
                     "INSERT INTO folder (id, accountID, name, role) VALUES ('A1/INBOX', 'A1', 'INBOX', 'inbox')"})
      if (auto s = run_sql(c, sql); !s) return s;
    if (auto s = testing::insert_message(c, {.id = "A1/INBOX#1"}); !s) return s;
    // The second row holds text in `data`, where the reader expects bytes or NULL.
    return run_sql(c,
                   "INSERT INTO attachment (id, messageRowID, filename, mimeType, size, isInline, data, section) "
                   "VALUES ('A1/INBOX#1@0', 'A1/INBOX#1', 'a.pdf', 'application/pdf', 3, 0, NULL, '2'), "
                   "('A1/INBOX#1@1', 'A1/INBOX#1', 'b.png', 'image/png', 3, 1, 'text', NULL)");
  });
  ASSERT_TRUE(r) << r.error().text();
  auto a = attachment(*store_, "A1/INBOX#1@0");
  ASSERT_TRUE(a && *a);
  EXPECT_FALSE((*a)->data);
  EXPECT_EQ((*a)->section, "2");
  // The result itself is false here, which means an error; for "nope" below, the read succeeds and
  // the optional inside is empty.
  EXPECT_FALSE(attachment(*store_, "A1/INBOX#1@1")) << "text in the data column is not bytes";
  EXPECT_FALSE(attachment(*store_, "nope").value());

  ASSERT_TRUE(set_attachment_local_path(*store_, "A1/INBOX#1@0", "/one"));
  ASSERT_TRUE(set_attachment_local_path(*store_, "A1/INBOX#1@0", "/two"));
  // No row matches, yet the call succeeds, and the path recorded for the real attachment stays
  // "/two".
  ASSERT_TRUE(set_attachment_local_path(*store_, "nope", "/three"));
  EXPECT_EQ(attachment(*store_, "A1/INBOX#1@0").value()->localPath, "/two");
}

}  // namespace
}  // namespace qm::store
