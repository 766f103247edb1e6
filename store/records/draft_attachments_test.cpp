/*
 * Covers the three decisions made when attachments move into a draft: what counts as a picture,
 * when a content id survives, and which attachments are dropped. The first two run through tables
 * of cases against the single-item functions, the last through the template that handles a whole
 * list, with a small local type in place of the database record.
 */
#include "store/records/draft_attachments.hpp"

#include <gtest/gtest.h>

namespace qm::store {
namespace {

// The fields of a stored message attachment that carrying it into a draft reads.
struct Stored {
  // The cases fill these fields by position, so their order matters. The three default bytes let a
  // case leave `data` out and still produce a draft attachment.
  std::string filename;
  std::string mimeType;
  std::optional<std::string> contentID;
  bool isInline = false;
  std::optional<std::vector<std::byte>> data = std::vector<std::byte>{std::byte{1}, std::byte{2}, std::byte{3}};
};

TEST(DraftAttachments, PicturesAreKnownByExtensionAndOnlyWithoutOneByType) {
  struct Case {
    const char* filename;
    const char* mime;
    bool picture;
  };
  // An extension must match as a whole, so "jpgx" fails although it begins with "jpg", and its
  // image type doesn't rescue it. Without an extension the type needs the full prefix: "image/"
  // passes with its six characters, "image" falls one short.
  const Case cases[] = {
      {"photo.JPG", "application/octet-stream", true},
      {"a.b.webp", "text/plain", true},
      {"scan.jp2", "", true},
      {"icon.Avif", "", true},
      {"report.pdf", "image/png", false},  // the extension decides; the type is not asked
      {"x.jpgx", "image/jpeg", false},
      {"x.tar.gz", "image/gif", false},
      {"noextension", "IMAGE/PNG", true},
      {"noextension", "image/", true},
      {"noextension", "image", false},
      {"noextension", "text/plain", false},
      {"endsindot.", "text/plain", false},
      {"endsindot.", "Image/Heic", true},
      {"", "image/svg+xml", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_picture_attachment(c.filename, c.mime), c.picture) << c.filename << " " << c.mime;
}

TEST(DraftAttachments, ContentIdsAreKeptForInlineAndReferencedPictures) {
  // Held in lower case, as the lookup lowers only the attachment's id: "LoGo@X" is found as
  // "logo@x".
  const ReferencedContentIds referenced{"logo@x", "chart"};
  struct Case {
    const char* name;
    Stored stored;
    std::optional<std::string> content_id;
  };
  // "chart" is referenced, yet "report.pdf" loses it because the extension outweighs the image
  // type. An inline attachment skips both tests, so it keeps even an id that nothing refers to.
  const Case cases[] = {
      {"referenced picture, id kept as stored", {"Logo.JPG", "application/octet-stream", "LoGo@X"}, "LoGo@X"},
      {"unreferenced picture", {"logo.png", "image/png", "other"}, std::nullopt},
      {"referenced, but not a picture", {"report.pdf", "image/png", "chart"}, std::nullopt},
      {"inline keeps its id whatever it is", {"report.pdf", "application/pdf", "unused", true}, "unused"},
      {"inline without an id", {"a.png", "image/png", std::nullopt, true}, std::nullopt},
      {"picture without an id", {"a.png", "image/png"}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto d = draft_attachment_from(c.stored.filename, c.stored.mimeType, c.stored.contentID, c.stored.isInline,
                                   std::as_bytes(std::span(*c.stored.data)), referenced);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->contentId, c.content_id) << c.name;
  }
  const Stored logo{"Logo.JPG", "application/octet-stream", "LoGo@X"};
  // The same picture that kept its id above loses it once nothing is referenced, which shows that
  // the reference made the difference.
  auto none = draft_attachment_from(logo.filename, logo.mimeType, logo.contentID, false,
                                    std::as_bytes(std::span(*logo.data)), ReferencedContentIds{});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->contentId);
}

TEST(DraftAttachments, AttachmentsWithoutBytesAreLeftOutAndTheRestKeepOrder) {
  std::vector<Stored> stored(3);
  stored[0].filename = "first.txt";
  stored[1].filename = "never-downloaded.zip";
  // Clears the default bytes, so the middle one of three is dropped and the third moves up to
  // index 1.
  stored[1].data.reset();
  stored[2].filename = "third.txt";
  stored[2].mimeType = "text/plain";
  stored[2].data = std::vector<std::byte>(5, std::byte{'x'});
  const auto drafts = draft_attachments_from_message(std::span<const Stored>(stored), {});
  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_EQ(drafts[0].filename, "first.txt");
  EXPECT_EQ(drafts[1].filename, "third.txt");
  EXPECT_EQ(drafts[1].mimeType, "text/plain");
  EXPECT_EQ(drafts[1].size, 5u);  // the bytes copied, not what the message's record claims
  EXPECT_EQ(drafts[1].data, *stored[2].data);
  // A UUID in text form has 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(drafts[0].id.size(), 36u);
  EXPECT_NE(drafts[0].id, drafts[1].id);
}

}  // namespace
}  // namespace qm::store
