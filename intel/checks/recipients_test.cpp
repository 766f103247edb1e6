/*
 * Runs the recipients step against a fixed sent-mail history and compares the exact titles and
 * details it gives. writer() builds the history, and findings_for() puts the addresses under test
 * on To and calls check_recipients directly, so the switches and quieting of check_before_send
 * play no part in the table. A separate test goes through check_before_send to cover its condition
 * on an empty history. The last two tests cover the never-written-to lookup and the consumer
 * domain list, which need no input record.
 */
#include <gtest/gtest.h>

#include "intel/checks/send_checks.hpp"

namespace qm::intel {
namespace {

// A user who writes to people at a few organisations.
SendCheckInput writer() {
  SendCheckInput in;
  in.subject = "Hello";
  in.ownWords = "Hello";
  in.attachmentCount = 1;
  in.ownAddresses = {"me@mycorp.example", "me@gmail.com"};
  // The counts decide who is named as a usual contact. At bigcorp.com amy and bob have 4 each and
  // zed has 1, so the table expects amy and bob and not zed.
  in.writtenTo = {{"jane@example.com", 5},       {"jonathan@example.com", 2}, {"john@example.com", 1},
                  {"bob@bigcorp.com", 4},        {"amy@bigcorp.com", 4},       {"zed@bigcorp.com", 1},
                  {"solo@onetime.org", 1},       {"ann@acme.io", 3},           {"pal@gmail.com", 9},
                  {"colleague@mycorp.example", 2}, {"lee@shop.co.uk", 1}};
  // The domain index is derived from writtenTo so that the two maps agree. A test that changes one
  // of them by hand has to keep the other in step.
  for (const auto& [address, count] : in.writtenTo) {
    in.writtenToByDomain[address.substr(address.find('@') + 1)].push_back(address);
  }
  // writtenTo is unordered, so the lists come out in no fixed order. Sorting gives the ascending
  // order the input record asks for, which also settles ties between equal counts.
  for (auto& [domain, list] : in.writtenToByDomain) std::sort(list.begin(), list.end());
  return in;
}

// The defaulted comparison lets whole lists of findings be compared in one EXPECT_EQ.
struct Finding {
  std::string title, detail;
  friend bool operator==(const Finding&, const Finding&) = default;
};

// Replaces the To list of `in` and keeps the rest of the record. Along the way it checks that each
// finding is of the recipients kind and concerns exactly one address.
std::vector<Finding> findings_for(std::initializer_list<const char*> to, SendCheckInput in = writer()) {
  in.to.clear();
  for (const auto* a : to) in.to.push_back(core::Contact::make("", a));
  std::vector<Finding> out;
  for (const auto& issue : check_recipients(in)) {
    EXPECT_EQ(issue.check, SendCheckKind::recipients);
    EXPECT_EQ(issue.recipients.size(), 1u);
    out.push_back({issue.title, issue.detail});
  }
  return out;
}

TEST(CheckRecipients, Table) {
  struct Case {
    const char* to;
    std::vector<Finding> expected;
  };
  const Case cases[] = {
      {"jane@example.com", {}},
      {"JANE@Example.com", {}},
      {"jane@exarnple.com",
       {{"jane@exarnple.com looks like jane@example.com",
         "exarnple.com looks like example.com, where you've written before. Check it's the right address."}}},
      {"someone@examp1e.com",
       {{"someone@examp1e.com looks like an address you write to",
         "examp1e.com looks like example.com, where you've written before. Check it's the right address."}}},
      {"bob@bigcorp.co",  // one edit away, but another ending: first message to an unknown organisation
       {}},
      {"bob@bigcorps.com",
       {{"bob@bigcorps.com looks like bob@bigcorp.com",
         "bigcorps.com looks like bigcorp.com, where you've written before. Check it's the right address."}}},
      {"x@acne.io", {}},  // a four-letter label is matched by folding only
      {"jonathon@example.com",
       {{"jonathon@example.com looks like jonathan@example.com",
         "You've written to jonathan@example.com, never to jonathon@example.com. Check it's the right person."}}},
      {"jon@example.com",  // three letters: no look-alike test; a first message to example.com
       {{"First message to jon@example.com", "At example.com you usually write to jane@example.com and jonathan@example.com."}}},
      {"new@bigcorp.com",
       {{"First message to new@bigcorp.com", "At bigcorp.com you usually write to amy@bigcorp.com and bob@bigcorp.com."}}},
      {"new@mail.bigcorp.com",
       {{"First message to new@mail.bigcorp.com",
         "At bigcorp.com you usually write to amy@bigcorp.com and bob@bigcorp.com."}}},
      {"new@onetime.org", {}},  // one message there in all
      {"new@acme.io", {{"First message to new@acme.io", "At acme.io you usually write to ann@acme.io."}}},
      {"friend@gmail.com", {}},  // a consumer mail domain
      {"boss@mycorp.example", {}},  // the user's own organisation
      {"new@shop.co.uk", {}},
      {"me@gmail.com", {}},  // an own address
      {"nobody", {}},
      {"trailing@", {}},
      {"@", {}},
      {"a@b@example.com",
       {{"First message to a@b@example.com",
         "At example.com you usually write to jane@example.com and jonathan@example.com."}}},
  };
  for (const auto& c : cases) EXPECT_EQ(findings_for({c.to}), c.expected) << c.to;

  // A second message at an organisation makes it a usual one.
  auto in = writer();
  // The address is already in the domain index, so raising its count from 1 to 2 is enough.
  in.writtenTo["solo@onetime.org"] = 2;
  EXPECT_EQ(findings_for({"new@onetime.org"}, in),
            (std::vector<Finding>{{"First message to new@onetime.org", "At onetime.org you usually write to solo@onetime.org."}}));
  // Equal counts keep ascending address order.
  EXPECT_EQ(findings_for({"c@x.example"}, [] {
              auto w = writer();
              // z leads with 3 messages. a and b tie at 2 and just two names are shown, so the
              // earlier address, a, takes the second place.
              w.writtenTo = {{"b@x.example", 2}, {"a@x.example", 2}, {"z@x.example", 3}};
              w.writtenToByDomain = {{"x.example", {"a@x.example", "b@x.example", "z@x.example"}}};
              return w;
            }()),
            (std::vector<Finding>{{"First message to c@x.example", "At x.example you usually write to z@x.example and a@x.example."}}));
}

TEST(CheckRecipients, EmptyWrittenToGivesNothing) {
  auto in = writer();
  // The table shows that this address gives a look-alike finding when there is a history. With
  // writtenTo empty, check_before_send skips the step, even though the domain index is still
  // filled.
  in.writtenTo.clear();
  in.to = {core::Contact::make("", "jane@exarnple.com")};
  for (const auto& issue : check_before_send(in)) EXPECT_NE(issue.check, SendCheckKind::recipients);
}

TEST(IsNeverWrittenRecipient, KnownStoreAndFailure) {
  const std::unordered_set<std::string> known{"ann@example.com"};
  // Counts the lookups, to show that a known address is settled without asking the store: it is
  // still 0 after the first call and 3 after the other three.
  int asked = 0;
  const auto written = [&](std::optional<bool> answer) {
    return [&asked, answer](std::string_view) {
      ++asked;
      return answer;
    };
  };
  EXPECT_FALSE(is_never_written_recipient("Ann@EXAMPLE.com", known, written(false)));
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(is_never_written_recipient("new@example.com", known, written(false)));
  EXPECT_FALSE(is_never_written_recipient("old@example.com", known, written(true)));
  EXPECT_TRUE(is_never_written_recipient("old@example.com", known, written(std::nullopt)));
  EXPECT_EQ(asked, 3);
}

TEST(ConsumerMailDomains, Listed) {
  for (const char* d : {"gmail.com", "googlemail.com", "yahoo.co.uk", "web.de", "mail.ru", "163.com", "tutanota.com", "pm.me"})
    EXPECT_TRUE(is_consumer_mail_domain(d)) << d;
  // The upper-case entry shows that the lookup doesn't fold case, so callers must pass a
  // lower-cased domain.
  for (const char* d : {"google.com", "example.com", "GMAIL.COM"}) EXPECT_FALSE(is_consumer_mail_domain(d)) << d;
}

}  // namespace
}  // namespace qm::intel
