/*
 * Saves parsed mail bodies into a real store in a temporary folder and reads back the message,
 * attachment and full-text rows they leave. The fixture seeds one account with three messages that
 * have no body. The tests then save bodies on their own, several in one transaction, or together
 * with a batch of headers. Where several routes lead to the same rows, the first result becomes
 * the reference, the rows are reset, and each further route must reproduce it. Derived fields may
 * be computed before the write, so the tests also cover a message that vanished in between and
 * derived data that belongs to another body.
 */
#include "store/mail/message_bodies.hpp"

#include <gtest/gtest.h>

#include <set>

#include "mime/message.hpp"
#include "store/mail/fetched_headers.hpp"
#include "store/mail/test_support.hpp"

namespace qm::store {
namespace {

using testing::BodyBuilder;
using testing::HeaderBuilder;
using testing::run_sql;
using testing::TempFolder;

// `data` without a value stands for an attachment that is known but was not downloaded. `size`
// stays 5, the length of "bytes", in both cases, so the presence of bytes has to be judged from
// `data`.
mime::FetchedAttachment attachment(std::string name, std::optional<std::string> cid, bool is_inline,
                                   std::optional<std::string> data = "bytes") {
  return {.filename = std::move(name), .mime_type = "image/png", .content_id = std::move(cid),
          .data = std::move(data), .section = "2", .size = 5, .is_inline = is_inline};
}

// The cast goes through BodyBuilder's conversion operator, which returns a reference to the body
// inside the builder. The pointer is therefore valid just as long as the builder, which must
// outlive any BodyToSave made from it.
const mime::ParsedBody* parsed(const BodyBuilder& b) { return &static_cast<const mime::ParsedBody&>(b); }

// Each test starts with its own store holding A1/INBOX#1, A1/INBOX#2 and A1/Trash#3, dated 1000,
// 2000 and 3000 ms. An id is the folder id, "#" and the uid, and the tests below spell these ids
// out.
class Bodies : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(temp_.path());
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = *opened;
    // One transaction seeds everything, in the order of dependence: the account, then its folders,
    // then the messages in them. The first error ends the lambda and reaches the assertion below
    // with its text.
    auto r = store_->write([&](Connection& c) -> StoreResult<void> {
      if (auto a = run_sql(c, "INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) VALUES "
                              "('A1', 'Ann', 'ann@example.com', 0, '{}', 0)");
          !a)
        return a;
      if (auto f = run_sql(c, "INSERT INTO folder (id, accountID, name, role) VALUES ('A1/INBOX', 'A1', 'INBOX', "
                              "'inbox'), ('A1/Trash', 'A1', 'Trash', 'trash')");
          !f)
        return f;
      for (int uid = 1; uid <= 3; ++uid) {
        // `auto` copies the builder out of the reference that date_ms returns, so `h` does not
        // hang on the temporary. The dates rise with the uid, which the newest-first test relies
        // on.
        auto h = HeaderBuilder("<m" + std::to_string(uid) + "@x>").date_ms(uid * 1000);
        if (auto s = insert_fetched_messages(c, "A1", uid == 3 ? "A1/Trash" : "A1/INBOX", uid, h); !s)
          return std::unexpected(s.error());
      }
      return {};
    });
    ASSERT_TRUE(r) << r.error().text();
  }

  // Saves through the call that opens its own transaction, then reads the message back. Failures
  // are recorded with EXPECT, so a test goes on and compares against an empty Message instead of
  // dereferencing nothing.
  Message saved(const mime::ParsedBody& body, std::string_view id = "A1/INBOX#1") {
    auto r = save_message_body(*store_, id, body);
    EXPECT_TRUE(r) << r.error().text();
    auto m = message(*store_, id);
    // Two layers are tested: the outer one says that the read worked, the inner one that the
    // message exists.
    EXPECT_TRUE(m && *m);
    return m && *m ? **m : Message{};
  }

  // Gives one entry per attachment in id order: the id, isInline, and whether bytes are stored.
  // "A1/INBOX#1@0 1 1" is the first attachment of message 1, inline and with its bytes. Without
  // rows group_concat yields NULL, which coalesce turns into an empty string.
  std::string attachment_rows() {
    auto r = store_->read([](Connection& c) -> StoreResult<std::string> {
      auto v = c.query_text(
          "SELECT coalesce(group_concat(id || ' ' || isInline || ' ' || (data IS NOT NULL), ', '), '') FROM "
          "(SELECT * FROM attachment ORDER BY id)");
      if (!v) return std::unexpected(StoreError(v.error()));
      return *v;
    });
    EXPECT_TRUE(r);
    return r ? *r : "";
  }

  // Declared before `store_`, so it is destroyed after it: the fixture lets go of its store while
  // the folder object still exists.
  TempFolder temp_;
  std::shared_ptr<Store> store_;
};

// An attachment counts as inline, and keeps its bytes, when the HTML refers to its content id and
// the bytes are there. Being flagged `is_inline` is not enough.
TEST_F(Bodies, OnlyPicturesTheHtmlShowsKeepTheirBytes) {
  mime::ParsedBody body;
  // Both references differ in case from the content ids below ("Logo1" against "logo1", "logo2"
  // against "Logo2"), and the second also writes the scheme in capitals. Matching must ignore case
  // in both places.
  body.html = R"(<img src="cid:Logo1"><img src="CID:logo2">)";
  body.attachments = {attachment("one.png", "logo1", true), attachment("two.png", "Logo2", true),
                      attachment("doc.pdf", std::nullopt, false), attachment("unseen.png", "other", true),
                      attachment("nobytes.png", "logo1", true, std::nullopt)};
  auto m = saved(body);
  // Rows 0 and 1 are the two pictures shown. Row 2 has no content id, row 3 has one the HTML does
  // not mention, and row 4 has a matching id but no bytes, so all three are ordinary attachments
  // without data.
  EXPECT_EQ(attachment_rows(),
            "A1/INBOX#1@0 1 1, A1/INBOX#1@1 1 1, A1/INBOX#1@2 0 0, A1/INBOX#1@3 0 0, A1/INBOX#1@4 0 0");
  EXPECT_TRUE(m.hasAttachments);
  // The names list holds what the reader would see as attachments, so the two inline pictures are
  // left out of it.
  EXPECT_EQ(m.attachmentNames, "doc.pdf\nunseen.png\nnobytes.png");
  EXPECT_TRUE(m.isBodyLoaded);

  // Saved again, the rows are replaced, not added to.
  body.attachments.resize(1);
  // Ids come from the position in the list, so rows 1 to 4 would still be there if the save merely
  // overwrote the ids it writes.
  m = saved(body);
  EXPECT_EQ(attachment_rows(), "A1/INBOX#1@0 1 1");
  // The one attachment left is an inline picture, which does not make the message one with
  // attachments.
  EXPECT_FALSE(m.hasAttachments);
  EXPECT_EQ(m.attachmentNames, "");

  // Without HTML nothing is inline.
  body.html.reset();
  // The same picture with the same flag and bytes now becomes an ordinary attachment, and its
  // stored bytes go, because nothing displays it.
  saved(body);
  EXPECT_EQ(attachment_rows(), "A1/INBOX#1@0 0 0");
}

// With `text_expected` set, a body whose text is absent, empty or just white space is incomplete.
// One with real text is not.
TEST_F(Bodies, IncompleteOnlyWhenNoReadableTextArrived) {
  struct Case {
    std::optional<std::string> text;
    bool expected;
  } cases[] = {{"", true}, {" \n", true}, {std::nullopt, true}, {"Some text", false}};
  for (const auto& c : cases) {
    mime::ParsedBody body;
    body.text = c.text;
    body.text_expected = true;
    EXPECT_EQ(saved(body).bodyIncomplete, c.expected) << c.text.value_or("(none)");
  }
}

// A raw message (a Maildir file, or one fetched whole) whose header block a bound cut before
// its body is stored as incomplete, not as a message that had nothing to say.
TEST_F(Bodies, AMessageCutByAHeaderBoundIsIncomplete) {
  // The pad of the first case is 1100 * 1024 = 1,126,400 bytes, more than the 1,048,576 of 1 MiB,
  // so the Content-Type line and the text lie beyond the bound. The second case carries the same
  // text with a short pad. The third ends its header block properly and has no text, which must
  // not be mistaken for a cut.
  struct Case {
    const char* name;
    std::string raw;
    bool incomplete;
  } cases[] = {
      {"a header block over 1 MiB",
       "Subject: big\r\nX-Pad: " + std::string(1100 * 1024, 'a') + "\r\nContent-Type: text/plain\r\n\r\nText.\r\n", true},
      {"the same text under the bound", "Subject: small\r\nX-Pad: a\r\nContent-Type: text/plain\r\n\r\nText.\r\n", false},
      {"an ordinary message without text", "Subject: empty\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    // Takes the path of a raw message, parse and then conversion, so the mark for a cut header has
    // to survive both steps before the save can store it.
    const Message m = saved(mime::to_parsed_body(mime::parse_raw_message(c.raw)));
    // A cut message still counts as loaded; `bodyIncomplete` is a separate mark beside it.
    EXPECT_TRUE(m.isBodyLoaded) << c.name;
    EXPECT_EQ(m.bodyIncomplete, c.incomplete) << c.name;
  }
}

// Text and calendar must come back unchanged. The snippet is derived, so the test asks that there
// is one without fixing its wording.
TEST_F(Bodies, DerivedFieldsAreStored) {
  mime::ParsedBody body;
  body.text = "Your verification code is 482913. It expires in 10 minutes.";
  body.calendar = "BEGIN:VCALENDAR";
  auto m = saved(body);
  EXPECT_EQ(m.bodyText, body.text);
  EXPECT_FALSE(m.snippet.empty());
  EXPECT_EQ(m.calendarICS, body.calendar);
}

// Saving a body for an id that has no row succeeds and creates none. A message may be deleted
// between its download and the save, and that must not count as an error.
TEST_F(Bodies, MissingMessageStoresNothing) {
  EXPECT_TRUE(save_message_body(*store_, "A1/INBOX#99", mime::ParsedBody{}));
  EXPECT_FALSE(message(*store_, "A1/INBOX#99").value());
}

// The same bodies saved one by one and several in one transaction (derived there or
// beforehand, one call each or one call for the batch) leave the same rows; a message that
// is gone is passed over without failing the rest.
TEST_F(Bodies, SavesInOneTransactionMatchSavesOnTheirOwn) {
  // Covers both kinds of attachment: the picture is shown through "cid:pic" and keeps its bytes,
  // while the report is known by name and size alone.
  BodyBuilder first;
  first.text("Your verification code is 482913.").html(R"(<p>Hi</p><img src="cid:pic">)");
  first.inline_picture("pic.png", "pic", "PNG").attachment("report.pdf");
  BodyBuilder second;
  // Text was announced but did not arrive, so this body must end up marked incomplete by every
  // route.
  second.text_missing().attachment("a.pdf").attachment("b.pdf");

  // The reference for all the ways below. The attachment rows come out as "A1/INBOX#1@0 1 1",
  // "A1/INBOX#1@1 0 0", "A1/INBOX#2@0 0 0" and "A1/INBOX#2@1 0 0".
  const Message one_by_one_first = saved(first);
  const Message one_by_one_second = saved(second, "A1/INBOX#2");
  const std::string rows = attachment_rows();
  EXPECT_TRUE(one_by_one_second.bodyIncomplete);
  EXPECT_EQ(one_by_one_first.attachmentNames, "report.pdf");
  EXPECT_TRUE(one_by_one_first.signInCode);

  // The id without a message stands in the middle on purpose: if it ended the run, the body of
  // A1/INBOX#2 after it would not be saved.
  const std::vector<std::pair<const char*, BodyBuilder*>> batch{
      {"A1/INBOX#1", &first}, {"A1/INBOX#99", &second}, {"A1/INBOX#2", &second}};
  enum class Way { derived_there, derived_before, one_call };
  for (const Way way : {Way::derived_there, Way::derived_before, Way::one_call}) {
    const bool derived_before = way != Way::derived_there;
    // Puts the rows back to their state without bodies. Without this, each way would be compared
    // with what the one before it had left.
    ASSERT_TRUE(store_->write([](Connection& c) -> StoreResult<void> {
      if (auto r = run_sql(c, "DELETE FROM attachment"); !r) return r;
      if (auto r = run_sql(c, "UPDATE message SET bodyText = NULL, bodyHTML = NULL, isBodyLoaded = 0, "
                              "bodyIncomplete = 0, snippet = '', hasAttachments = 0, attachmentNames = '', "
                              "signInCode = NULL");
          !r)
        return r;
      // The body save alone keeps the full-text rows of bodies; a reset behind its back rebuilds them.
      return run_sql(c, "INSERT INTO messageSearch(messageSearch) VALUES ('rebuild')");
    }));
    // One slot per entry of `batch`, empty for the message that does not exist, so the same index
    // fits both lists further down.
    std::vector<std::optional<DerivedBody>> derived;
    for (const auto& [id, body] : batch) {
      auto d = derive_message_body(*store_, id, *body);
      ASSERT_TRUE(d) << d.error().text();
      // A message that is not there gives an empty optional and no error, so the caller can tell
      // "gone" from "failed".
      EXPECT_EQ(d->has_value(), std::string_view(id) != "A1/INBOX#99") << id;
      derived.push_back(std::move(*d));
    }
    // Derived beforehand for a message deleted by the time the batch is written: passed over.
    auto gone = derive_message_body(*store_, "A1/Trash#3", first);
    // The derivation has to succeed while A1/Trash#3 still exists; the delete comes after it and
    // leaves a derived body without a message.
    ASSERT_TRUE(gone && *gone);
    ASSERT_TRUE(store_->write([](Connection& c) { return run_sql(c, "DELETE FROM message WHERE id = 'A1/Trash#3'"); }));
    auto together = store_->write([&](Connection& c) -> StoreResult<void> {
      if (way == Way::one_call) {
        // The entries hold pointers to the builders and to the elements of `derived` and `gone`,
        // all of which live until the write has returned.
        std::vector<BodyToSave> bodies;
        for (std::size_t i = 0; i < batch.size(); ++i)
          if (derived[i]) bodies.push_back({batch[i].first, parsed(*batch[i].second), &*derived[i]});
        // Two entries are present by now, #1 and #2, so the deleted message lands between them and
        // the one after it must still be saved.
        bodies.insert(bodies.begin() + 1, BodyToSave{"A1/Trash#3", parsed(first), &**gone});
        return save_derived_message_bodies(c, bodies);
      }
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto& [id, body] = batch[i];
        // For A1/INBOX#99 there is no derived body, so it goes through save_message_body in both
        // of these ways and is passed over there.
        auto r = derived_before && derived[i] ? save_derived_message_body(c, id, *body, *derived[i])
                                              : save_message_body(c, id, *body);
        if (!r) return r;
      }
      return {};
    });
    ASSERT_TRUE(together) << together.error().text();
    const int w = static_cast<int>(way);
    EXPECT_EQ(attachment_rows(), rows) << w;
    // Compares the whole message and not just the body columns, so a derived field that one route
    // forgets would show up.
    EXPECT_EQ(message(*store_, "A1/INBOX#1").value(), one_by_one_first) << w;
    EXPECT_EQ(message(*store_, "A1/INBOX#2").value(), one_by_one_second) << w;
    // Stored again for the next way.
    ASSERT_TRUE(store_->write([](Connection& c) -> StoreResult<void> {
      // The next round derives from A1/Trash#3 again before deleting it, so the message has to be
      // back by then.
      auto h = HeaderBuilder("<m3@x>").date_ms(3000);
      auto s = insert_fetched_messages(c, "A1", "A1/Trash", 3, h);
      if (!s) return std::unexpected(s.error());
      return {};
    }));
  }

  // A derived body of another body is refused, nothing written.
  BodyBuilder lone;
  lone.attachment("x.pdf");
  // Derived for the right message but from `lone`, which has one attachment and no text, and then
  // handed over together with `first`. The mismatch lies in the body alone, not in the id.
  auto other = derive_message_body(*store_, "A1/INBOX#1", lone);
  ASSERT_TRUE(other && *other);
  auto refused = store_->write([&](Connection& c) { return save_derived_message_body(c, "A1/INBOX#1", first, **other); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(*store_, "A1/INBOX#1").value(), one_by_one_first);
  // In a batch, one such body refuses the whole batch before anything is written.
  auto fine = derive_message_body(*store_, "A1/INBOX#2", lone);
  ASSERT_TRUE(fine && *fine);
  // The matching pair stands first and the mismatched one second. A check made entry by entry
  // during the writing would already have reached A1/INBOX#2.
  const std::vector<BodyToSave> mixed{{"A1/INBOX#2", parsed(lone), &**fine}, {"A1/INBOX#1", parsed(first), &**other}};
  auto batch_refused = store_->write([&](Connection& c) { return save_derived_message_bodies(c, mixed); });
  ASSERT_FALSE(batch_refused);
  // Still holds the result of `second`, not of `lone`, so the valid entry was not stored either.
  EXPECT_EQ(message(*store_, "A1/INBOX#2").value(), one_by_one_second);
}

// The full-text rows follow the message rows through every way a body arrives: saved on its
// own, in a batch, saved again, and for a message deleted and stored anew. The index must
// answer what one rebuilt from the rows answers, and pass FTS5's own check against them.
TEST_F(Bodies, FullTextIndexAnswersAsTheRowsSay) {
  auto header = [](std::string id, std::string subject, std::string name, std::string address) {
    return HeaderBuilder(std::move(id)).subject(subject).from(name, address).date_ms(50'000);
  };
  // ASSERT_TRUE leaves just this lambda when it fails. The test itself goes on, and the missing
  // row shows up in the searches.
  auto store_header = [&](std::int64_t uid, HeaderBuilder h) {
    auto r = store_->write([&](Connection& c) { return insert_fetched_messages(c, "A1", "A1/INBOX", uid, h); });
    ASSERT_TRUE(r) << r.error().text();
  };
  store_header(10, header("<walrus@x>", "Walrus agenda", "Pat Quill", "pat@quill.example"));
  store_header(11, header("<otter@x>", "Otter notes", "Lee Marsh", "lee@marsh.example"));

  // Each body has a rare word of its own, so a search hit tells which body the index currently
  // holds for a message.
  BodyBuilder zanzibar, kilimanjaro, quokka;
  zanzibar.text("The zanzibar figures are in.");
  kilimanjaro.text("Kilimanjaro trip booked.").attachment("itinerary.pdf");
  quokka.html("<p>A quokka smiled.</p>");
  saved(zanzibar, "A1/INBOX#10");
  // Two saves share one transaction here. A1/INBOX#1 gets the zanzibar text so that deleting it
  // later has body words to take out of the index.
  ASSERT_TRUE(store_->write([&](Connection& c) -> StoreResult<void> {
    if (auto r = save_message_body(c, "A1/INBOX#11", kilimanjaro); !r) return r;
    return save_message_body(c, "A1/INBOX#1", zanzibar);
  }));
  // One batch saving a message twice: the later body's words stay, the earlier one's go.
  store_header(12, header("<heron@x>", "Heron log", "Kim Reed", "kim@reed.example"));
  // Both texts contain "report", while "wombat", "numbat" and the attachment name "ledger" belong
  // to one body each. The searches can thus tell a clean replacement from a mixture of the two.
  BodyBuilder wombat, numbat;
  wombat.text("A wombat report.");
  numbat.text("A numbat report.").attachment("ledger.pdf");
  {
    // Both are derived before either is saved, so the second knows nothing of the first; the batch
    // itself has to put the later one in its place.
    auto first = derive_message_body(*store_, "A1/INBOX#12", wombat);
    auto second = derive_message_body(*store_, "A1/INBOX#12", numbat);
    ASSERT_TRUE(first && *first && second && *second);
    const std::vector<BodyToSave> twice{{"A1/INBOX#12", parsed(wombat), &**first}, {"A1/INBOX#12", parsed(numbat), &**second}};
    auto r = store_->write([&](Connection& c) { return save_derived_message_bodies(c, twice); });
    ASSERT_TRUE(r) << r.error().text();
  }
  saved(quokka, "A1/INBOX#10");  // saved again: the zanzibar words go
  saved(quokka, "A1/INBOX#10");  // and once more with the same body
  // A header change still goes through the trigger, body words kept.
  ASSERT_TRUE(store_->write(
      [](Connection& c) { return run_sql(c, "UPDATE message SET subject = 'Penguin notes' WHERE id = 'A1/INBOX#11'"); }));
  // Deleted and stored again without a body, then with one.
  ASSERT_TRUE(store_->write([](Connection& c) { return run_sql(c, "DELETE FROM message WHERE id = 'A1/INBOX#1'"); }));
  // The same uid gives the same id with a new subject and no body. The zanzibar text of the
  // deleted row must not come back with it.
  store_header(1, header("<m1@x>", "Walrus minutes", "Pat Quill", "pat@quill.example"));
  ASSERT_TRUE(store_->write([](Connection& c) { return run_sql(c, "DELETE FROM message WHERE id = 'A1/INBOX#2'"); }));
  store_header(2, header("<m2@x>", "Seal", "Lee Marsh", "lee@marsh.example"));
  // This message had no body when it was deleted, so the case differs from A1/INBOX#1: the first
  // body arrives for a row that was stored anew.
  saved(kilimanjaro, "A1/INBOX#2");

  // Joins the index to the messages through rowid and seq, so an index entry without a message
  // gives no hit here; the integrity check below looks at the index itself. Ids are sorted as
  // text, which puts "A1/INBOX#11" before "A1/INBOX#2".
  auto search = [&](const std::string& query) {
    auto r = store_->read([&](Connection& c) -> StoreResult<std::string> {
      auto st = c.prepare(
          "SELECT coalesce(group_concat(id, ' '), '') FROM (SELECT message.id FROM messageSearch JOIN message ON "
          "message.seq = messageSearch.rowid WHERE messageSearch MATCH ? ORDER BY message.id)");
      if (!st) return std::unexpected(StoreError(st.error()));
      if (auto b = st->bind(1, query); !b) return std::unexpected(StoreError(b.error()));
      if (auto row = st->step(); !row) return std::unexpected(StoreError(row.error()));
      auto text = st->column_text(0);
      if (!text) return std::unexpected(StoreError(text.error()));
      return *text;
    });
    EXPECT_TRUE(r) << query << ": " << r.error().text();
    return r.value_or("(failed)");
  };
  // Traced from the steps above: "zanzibar" is empty because #10 was saved again with quokka and
  // #1 was deleted. "otter" is empty because the subject of #11 became "Penguin notes", while
  // "kilimanjaro" still finds #11, whose body words outlived that change. "wombat" gave way to
  // "numbat" within one batch.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"zanzibar", ""},
      {"quokka", "A1/INBOX#10"},
      {"kilimanjaro", "A1/INBOX#11 A1/INBOX#2"},
      {"itinerary", "A1/INBOX#11 A1/INBOX#2"},
      {"walrus", "A1/INBOX#1 A1/INBOX#10"},
      {"subject:walrus AND quokka", "A1/INBOX#10"},
      {"otter", ""},
      {"penguin", "A1/INBOX#11"},
      {"senderText:pat", "A1/INBOX#1 A1/INBOX#10"},
      {"marsh", "A1/INBOX#11 A1/INBOX#2"},
      {"seal OR minutes", "A1/INBOX#1 A1/INBOX#2"},
      {"wombat", ""},
      {"numbat", "A1/INBOX#12"},
      {"ledger", "A1/INBOX#12"},
      {"heron AND report", "A1/INBOX#12"},
  };
  for (const auto& [query, ids] : expected) EXPECT_EQ(search(query), ids) << query;

  // The value 1 for rank makes FTS5 compare the index with its content table as well, not just
  // check its inner structure. A difference makes the statement fail.
  auto checked = store_->write([](Connection& c) {
    return run_sql(c, "INSERT INTO messageSearch(messageSearch, rank) VALUES ('integrity-check', 1)");
  });
  EXPECT_TRUE(checked) << checked.error().text();
  // The same list is asked once more of an index built afresh from the rows, which shows that the
  // expected answers agree with the stored data and not just with the incremental updates.
  ASSERT_TRUE(store_->write(
      [](Connection& c) { return run_sql(c, "INSERT INTO messageSearch(messageSearch) VALUES ('rebuild')"); }));
  for (const auto& [query, ids] : expected) EXPECT_EQ(search(query), ids) << query << " (rebuilt)";
}

// A header batch that leaves the full-text rows to the body save of the same transaction
// indexes exactly what a batch writing them, then the body save replacing them, indexes: new
// messages with their bodies, a new message whose body did not come (its header alone), and a
// message the batch only refreshed (indexed before, its row replaced). Ranks included.
TEST_F(Bodies, RowsLeftToTheBodySaveIndexAsRowsReplaced) {
  // The batch call takes no uid of its own, so the header has to carry it. The date is the uid in
  // milliseconds, which keeps it the same in each round.
  const auto header = [](std::string_view id, std::uint32_t uid, std::string_view subject) {
    mime::MessageHeader h = HeaderBuilder(id).subject(subject).from("Pat Quill", "pat@quill.example").date_ms(uid);
    h.uid = uid;
    return h;
  };
  // The first three entries line up with `bodies` below, and the derivation uses one index for
  // both lists. The first refreshes a message of the fixture, and the fourth has no body.
  const std::vector<mime::MessageHeader> headers{header("<m1@x>", 1, "ignored on refresh"),
                                                 header("<w@x>", 20, "Walrus agenda"),
                                                 header("<o@x>", 21, "Otter notes"),
                                                 header("<h@x>", 22, "Heron log walrus")};
  BodyBuilder zanzibar, kilimanjaro, quokka;
  zanzibar.text("The zanzibar figures are in, walrus.");
  kilimanjaro.text("Kilimanjaro trip booked.").attachment("itinerary.pdf");
  quokka.html("<p>A quokka smiled at the otter.</p>");
  const std::vector<std::pair<std::string, const BodyBuilder*>> bodies{
      {"A1/INBOX#1", &quokka}, {"A1/INBOX#20", &zanzibar}, {"A1/INBOX#21", &kilimanjaro}};

  // Writes one line per word with the matching ids and their bm25 rank, rounded to nine places so
  // that tiny floating-point differences do not count. The rank depends on the number and length
  // of all indexed rows, so a stale or doubled entry changes it even where the ids agree.
  const auto snapshot = [&] {
    std::string out;
    for (const char* word : {"walrus", "zanzibar", "quokka", "otter", "itinerary", "heron", "quill", "pat"}) {
      auto r = store_->read([&](Connection& c) -> StoreResult<std::string> {
        auto v = c.query_text(std::string("SELECT ifnull(group_concat(id || '=' || r, ' '), '') FROM (SELECT "
                                          "message.id AS id, round(bm25(messageSearch), 9) AS r FROM messageSearch "
                                          "JOIN message ON message.seq = messageSearch.rowid WHERE messageSearch "
                                          "MATCH '") +
                              word + "' ORDER BY r, id)");
        if (!v) return std::unexpected(StoreError(v.error()));
        return *v;
      });
      EXPECT_TRUE(r) << word;
      out += std::string(word) + ": " + r.value_or("(failed)") + "\n";
    }
    return out;
  };

  // Every row of the tables a header and its body write, each column quoted.
  const auto stored_rows = [&] {
    std::string out;
    for (const char* table : {"message", "attachment", "detectionBacklog", "contactMention", "messageReference"}) {
      auto r = store_->read([&](Connection& c) -> StoreResult<std::string> {
        auto columns = c.query_text(std::string("SELECT group_concat('quote(\"' || name || '\")', '||''|''||') FROM "
                                                "pragma_table_info('") + table + "')");
        if (!columns) return std::unexpected(StoreError(columns.error()));
        auto v = c.query_text("SELECT ifnull(group_concat(r, char(10)), '') FROM (SELECT " + *columns +
                              " AS r FROM \"" + table + "\" ORDER BY r)");
        if (!v) return std::unexpected(StoreError(v.error()));
        return *v;
      });
      EXPECT_TRUE(r) << table;
      out += std::string(table) + ":\n" + r.value_or("(failed)") + "\n";
    }
    return out;
  };

  // Three ways to the same rows: the header batch writing the full-text rows and the body
  // save replacing them; the header batch leaving them to the body save; and the bodies going
  // in with the new messages' headers (the refreshed message's body saved as before).
  struct Way {
    FullTextRows rows;
    bool bodies_with_headers;
  };
  // Filled by the first way and compared with by the other two, so the way that uses
  // FullTextRows::write has to stay first in the list.
  std::string replaced, rows_written;
  for (const Way way : {Way{FullTextRows::write, false}, Way{FullTextRows::left_to_body_save, false},
                        Way{FullTextRows::left_to_body_save, true}}) {
    const auto rows = way.rows;
    SCOPED_TRACE(static_cast<int>(rows) * 2 + way.bodies_with_headers);
    // Removes the messages with uid 20 to 22 so that they are new again in each round, and keeps
    // the fixture's own, so that A1/INBOX#1 is a refresh each time.
    ASSERT_TRUE(store_->write([](Connection& c) -> StoreResult<void> {
      if (auto r = run_sql(c, "DELETE FROM message WHERE uid >= 20"); !r) return r;
      if (auto r = run_sql(c, "UPDATE message SET bodyText = NULL, isBodyLoaded = 0"); !r) return r;
      return run_sql(c, "INSERT INTO messageSearch(messageSearch) VALUES ('rebuild')");
    }));
    auto written = store_->write([&](Connection& c) -> StoreResult<void> {
      std::vector<const mime::MessageHeader*> pointers;
      for (const auto& h : headers) pointers.push_back(&h);
      std::vector<DerivedBody> derived;
      for (std::size_t i = 0; i < bodies.size(); ++i) {
        // Uses the subject and date from the header instead of looking the message up, because the
        // new messages have no row yet at this point.
        auto d = derive_message_body(headers[i].subject, headers[i].date, *bodies[i].second);
        if (!d) return std::unexpected(d.error());
        derived.push_back(std::move(*d));
      }
      // Takes the addresses of elements of `derived`, so it is filled after the last push_back
      // into that vector; a later one could move the elements.
      std::vector<BodyToSave> with_headers;
      if (way.bodies_with_headers)
        for (std::size_t i = 0; i < bodies.size(); ++i)
          with_headers.push_back({bodies[i].first, &static_cast<const mime::ParsedBody&>(*bodies[i].second),
                                  &derived[i]});
      BodyBatch batch;
      auto inserted = insert_fetched_batch(c, "A1", "A1/INBOX", pointers, rows, with_headers, &batch);
      if (!inserted) return std::unexpected(inserted.error());
      // The insert reports the messages that are new and leaves out the refreshed A1/INBOX#1. This
      // set decides below how each body is added.
      std::set<std::string> fresh;
      for (const auto& m : *inserted) fresh.insert(m.id);
      EXPECT_EQ(fresh, (std::set<std::string>{"A1/INBOX#20", "A1/INBOX#21", "A1/INBOX#22"}));
      const bool left = rows == FullTextRows::left_to_body_save;
      for (std::size_t i = 0; i < bodies.size(); ++i) {
        const auto& [id, body] = bodies[i];
        if (way.bodies_with_headers && fresh.contains(id)) continue;  // stored with its header
        // add_first_row is for a message whose full-text row was not written yet, add for one
        // whose row has to be replaced. In the first way all three bodies use add. In the second
        // #20 and #21 use add_first_row and #1 uses add. In the third just #1 is left, again with
        // add.
        auto r = left && fresh.contains(id) ? batch.add_first_row(c, id, *body, std::move(derived[i]))
                                            : batch.add(c, id, *body, std::move(derived[i]));
        if (!r) return r;
      }
      // No body save will come for A1/INBOX#22, so its header has to be indexed explicitly;
      // otherwise a search for "heron" would not find it.
      if (left)
        if (auto r = batch.index_header_only(c, "A1/INBOX#22"); !r) return r;
      // Comes after the last body and inside the same transaction, so the rows and the index
      // change together.
      return batch.finish(c);
    });
    ASSERT_TRUE(written) << written.error().text();
    auto checked = store_->write([](Connection& c) {
      return run_sql(c, "INSERT INTO messageSearch(messageSearch, rank) VALUES ('integrity-check', 1)");
    });
    EXPECT_TRUE(checked) << checked.error().text();
    if (rows == FullTextRows::write) {
      rows_written = stored_rows();
      // Guards against an empty comparison: if the dump or the searches returned nothing, the
      // later ways would match it without proving anything.
      EXPECT_NE(rows_written.find("'itinerary.pdf'"), std::string::npos) << rows_written;
      replaced = snapshot();
      EXPECT_NE(replaced.find("heron: A1/INBOX#22="), std::string::npos) << replaced;
      EXPECT_NE(replaced.find("quokka: A1/INBOX#1="), std::string::npos) << replaced;
      EXPECT_NE(replaced.find("itinerary: A1/INBOX#21="), std::string::npos) << replaced;
    } else {
      // Equal rows and equal ranks are both needed: the first covers the tables, the second the
      // index, which the table dump does not include.
      EXPECT_EQ(stored_rows(), rows_written);
      EXPECT_EQ(snapshot(), replaced);
    }
  }
}

// The list holds messages whose body is not loaded, newest first, limited to the given folder
// roles, an optional earliest date and a maximum count.
TEST_F(Bodies, MessagesWithoutBodyNewestFirstByRole) {
  const std::vector<FolderRole> inbox{FolderRole::inbox};
  const std::vector<FolderRole> both{FolderRole::inbox, FolderRole::trash};
  // Puts a space after each id, which is why the expected strings end with one. A failed read
  // gives an empty string besides the recorded failure.
  auto ids = [&](std::span<const FolderRole> roles, std::optional<core::Instant> earliest, std::uint32_t limit) {
    auto r = store_->read([&](Connection& c) { return messages_without_body(c, "A1", roles, earliest, limit); });
    EXPECT_TRUE(r);
    std::string out;
    for (const auto& m : r.value_or(std::vector<Message>{})) out += m.id + " ";
    return out;
  };
  EXPECT_EQ(ids(inbox, std::nullopt, 10), "A1/INBOX#2 A1/INBOX#1 ");
  // The limit applies after sorting across both folders: of the dates 3000, 2000 and 1000 the
  // oldest falls away.
  EXPECT_EQ(ids(both, std::nullopt, 2), "A1/Trash#3 A1/INBOX#2 ");
  // The earliest date is inclusive: A1/INBOX#2 lies exactly at 2000 ms and stays, A1/INBOX#1 at
  // 1000 ms does not.
  EXPECT_EQ(ids(both, *core::instant_from_ms(2000), 10), "A1/Trash#3 A1/INBOX#2 ");
  // Even a body with nothing in it counts as loaded, so the message is not offered for download
  // again.
  saved(mime::ParsedBody{}, "A1/INBOX#2");
  EXPECT_EQ(ids(inbox, std::nullopt, 10), "A1/INBOX#1 ");
}

}  // namespace
}  // namespace qm::store
