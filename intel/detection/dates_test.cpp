#include "intel/detection/dates.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intel/detection/test_support.hpp"

namespace qm::intel::detection {
namespace {

using testing::local;
using testing::local_text;

// "2026-10-23 00:00 d" (a written date) or "... t" (a day placed at the reference's time).
std::vector<std::string> describe(const std::vector<FoundDate>& dates, const char* zone_name) {
  std::vector<std::string> out;
  for (const FoundDate& d : dates) out.push_back(local_text(zone_name, d.at) + (d.dateOnly ? " d" : " t"));
  return out;
}

struct DateCase {
  const char* text;
  std::vector<std::string> want;
};

// The message is dated Tuesday 20 October 2026, 09:15 in Berlin.
TEST(DatePhrases, PlacedAgainstTheMessageDate) {
  const std::vector<DateCase> cases{
      {"Friday the 23rd of October", {"2026-10-23 00:00 d"}},
      {"Fri, Oct 23", {"2026-10-23 00:00 d"}},
      {"23.10.2026", {"2026-10-23 00:00 d"}},
      {"2026-10-23", {"2026-10-23 00:00 d"}},
      {"Oct 23, 2026", {"2026-10-23 00:00 d"}},
      {"Oct 10:30", {}},
      {"Oct 10", {"2026-10-10 00:00 d"}},
      {"10/23", {"2026-10-23 00:00 d"}},
      {"05/06", {"2027-06-05 00:00 d"}},
      {"23.10.26", {"2026-10-23 00:00 d"}},
      {"23/10/26", {"2026-10-23 00:00 d"}},  // a two-digit slash year is this century
      {"23/10/2027", {"2027-10-23 00:00 d"}},
      // A two-digit year written with dots or hyphens is not read: the date falls in the year
      // around the message date.
      {"05.06.30", {"2027-06-05 00:00 d"}},
      {"05-06-30", {"2027-06-05 00:00 d"}},
      {"05/06/30", {"2030-06-05 00:00 d"}},
      {"05-06-2030", {"2030-06-05 00:00 d"}},
      {"January 5", {"2027-01-05 00:00 d"}},
      {"30 February", {}},
      {"tomorrow", {"2026-10-21 09:15 t"}},
      {"tonight", {"2026-10-20 09:15 t"}},
      {"Today", {"2026-10-20 09:15 t"}},
      {"Friday", {"2026-10-23 09:15 t"}},
      {"next Friday", {"2026-10-30 09:15 t"}},
      {"Tuesday", {"2026-10-20 09:15 t"}},
      {"next Tuesday", {"2026-10-27 09:15 t"}},
      // "last" looks back from the message date: a week back on the message's own weekday.
      {"last Friday", {"2026-10-16 09:15 t"}},
      {"Last Monday", {"2026-10-19 09:15 t"}},
      {"last Tuesday", {"2026-10-13 09:15 t"}},
      {"last Wednesday", {"2026-10-14 09:15 t"}},
      {"at last Friday", {"2026-10-16 09:15 t"}},
      {"the blast Friday", {"2026-10-23 09:15 t"}},
      {"last  Friday", {"2026-10-23 09:15 t"}},
      {"Thu", {"2026-10-22 09:15 t"}},
      {"thu", {}},
      {"THURSDAY", {"2026-10-22 09:15 t"}},
      {"3 May", {"2027-05-03 00:00 d"}},
      {"3 may", {}},
      {"Order date: 23 Oct 2026", {}},
      {"Order date:\n23 Oct 2026", {"2026-10-23 00:00 d"}},
      {"paid on 23 Oct 2026", {}},
      // The longest phrase, spread out, and phrase letters outside ASCII (long s, Kelvin sign).
      {"Transaction \t date - on 23 Oct 2026", {}},
      {"Transaction date : on   23 Oct 2026", {}},
      {"\u017Fent on 23 Oct 2026", {}},
      {"boo\u212Aed on 23 Oct 2026", {}},
      {"Order date: 23 Oct 2026, 24 Oct 2026", {"2026-10-24 00:00 d"}},
      {"Order date (23 Oct 2026)", {"2026-10-23 00:00 d"}},
      {"3.10.05.2026", {}},
      {"version 1.2.3", {}},
      {"Due:10/05", {"2027-05-10 00:00 d"}},
      {"Fri \u00b7 23 Oct", {"2026-10-23 00:00 d"}},
      {"23\u201325 Oct", {"2026-10-25 00:00 d"}},
      // Numeric dates as German, French, Spanish and Brazilian mail writes them.
      {"am 23.10.2026 um 14 Uhr", {"2026-10-23 00:00 d"}},
      {"le 23/10/2026", {"2026-10-23 00:00 d"}},
      {"el 23-10-2026", {"2026-10-23 00:00 d"}},
      {"em 23/10", {"2026-10-23 00:00 d"}},
      {"23.\u00a010.2026", {}},  // a no-break space breaks a numeric date
      {"23\u00a0Oct\u00a02026", {"2026-10-23 00:00 d"}},
      {"Oct\u202f23", {"2026-10-23 00:00 d"}},
      // Month and weekday words of other languages are not read.
      {"23 Oktober 2026", {}},
      {"vendredi 23 octobre", {}},
      {"viernes 23 de octubre", {}},
      {"sexta-feira, 23 de outubro", {}},
      {"Montag", {}},
      // Years out of range and impossible dates give nothing; the rest of the text is read.
      {"31.04.2026 or 1.5.2026", {"2026-05-01 00:00 d"}},
      {"2099-13-40", {}},
      {"Mon 9999-12-31", {"2026-10-26 09:15 t"}},
  };
  const core::Instant reference = local("Europe/Berlin", "2026-10-20 09:15");
  for (const DateCase& c : cases) {
    EXPECT_EQ(describe(parse_model_date(c.text, reference, testing::zone("Europe/Berlin")), "Europe/Berlin"), c.want)
        << c.text;
  }
}

TEST(DatePhrases, SpansIndexTheInput) {
  const std::string text = "Due by Fri \u00b7 23 Oct";
  const auto found = parse_model_date(text, local("UTC", "2026-10-20 09:15"), testing::zone("UTC"));
  // The blanked middle dot lets the weekday and the date read as one phrase.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(text.substr(found[0].start, found[0].end - found[0].start), "Fri \u00b7 23 Oct");
}

TEST(DatePhrases, ZonesAndTransitions) {
  struct ZoneCase {
    const char* zone;
    const char* reference;  // local
    const char* text;
    std::vector<std::string> want;
  };
  const std::vector<ZoneCase> cases{
      // Midnight of 6 September 2026 does not exist in Santiago: the offset before the gap applies.
      {"America/Santiago", "2026-09-01 12:00", "6 Sept", {"2026-09-06 01:00 d"}},
      {"Asia/Kathmandu", "2026-10-20 23:50", "tomorrow", {"2026-10-21 23:50 t"}},
      {"Asia/Kolkata", "2026-10-20 05:00", "23/10", {"2026-10-23 00:00 d"}},
      {"America/Sao_Paulo", "2026-12-31 22:00", "02/01", {"2027-01-02 00:00 d"}},
      {"UTC", "2026-12-31 22:00", "Friday", {"2027-01-01 22:00 t"}},
  };
  for (const ZoneCase& c : cases) {
    EXPECT_EQ(describe(parse_model_date(c.text, local(c.zone, c.reference), testing::zone(c.zone)), c.zone), c.want)
        << c.zone << " " << c.text;
  }
}

TEST(DatePhrases, MessageDatesOutOfRangeGiveNothing) {
  const core::Instant far{core::Instant::max_seconds + 10, 0};
  EXPECT_TRUE(parse_model_date("tomorrow", far, testing::zone("UTC")).empty());
  EXPECT_FALSE(timestamp_to_civil(far, testing::zone("UTC")));
  // Moving the last representable day forward fails rather than wrapping.
  const core::Instant last = local("UTC", "9999-12-30 12:00");
  EXPECT_TRUE(parse_model_date("tomorrow", last, testing::zone("UTC")).empty());
}

TEST(DatePhrases, MonthWords) {
  const std::vector<std::pair<const char*, unsigned>> cases{
      {"January", 1}, {"SEPT", 9}, {"sep", 9}, {"dec", 12}, {"May", 5}};
  for (const auto& [word, month] : cases) EXPECT_EQ(month_from_name(word), month) << word;
  EXPECT_FALSE(month_from_name("Ja"));
  EXPECT_FALSE(month_from_name("Oktober"));
}

TEST(DatePhrases, BlankingKeepsOffsets) {
  const std::string text = "due by Fri \u00b7 3\u20135";
  const std::string blanked = date_regex_captures(text);
  EXPECT_EQ(blanked.size(), text.size());
  EXPECT_EQ(blanked, "       Fri    3   5");
}

TEST(DatePhrases, LongLineOfDatesStaysLinear) {
  std::string text;
  for (int i = 0; i < 20'000; ++i) text += "23.10.2026 ";
  const auto found = parse_model_date(text, local("UTC", "2026-10-20 09:15"), testing::zone("UTC"));
  EXPECT_EQ(found.size(), 20'000u);
}

}  // namespace
}  // namespace qm::intel::detection
