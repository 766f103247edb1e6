/*
 * Turns questions, deadlines, addresses and counts into short texts or keywords, and decides which
 * IP addresses may be fetched from. The functions keep no state between calls, so they can be used
 * in any order. The address check first unwraps IPv4-mapped addresses and then hands over to a
 * range check for IPv4 or IPv6, and the IPv6 check passes an embedded IPv4 address back to the
 * IPv4 one.
 */
#include "api/intel_helpers.hpp"

#include <algorithm>
#include <array>

#include "core/unicode.hpp"

namespace qm::api {

// Stop words are matched exactly, so capitals would slip past the list. Repeated words are kept.
// For "when is the q3 review?" only "review" remains: "when" and "the" are stop words, "is" and
// "q3" are too short.
std::vector<std::string> question_keywords(std::string_view question) {
  static constexpr std::array<std::string_view, 32> stop{
      "what", "when", "where", "which", "who", "whom", "does", "did",  "the",  "and",   "for",
      "from", "with", "about", "that",  "this", "have", "has",  "was",  "were", "are",   "you",
      "your", "my",   "me",    "any",   "there", "how", "much", "many", "email", "mail"};
  std::vector<std::string> words;
  std::string word;
  // Counts code points, not bytes: "für" is 4 bytes but 3 characters and qualifies.
  std::size_t chars = 0;
  auto finish = [&] {
    if (chars >= 3 && std::find(stop.begin(), stop.end(), word) == stop.end()) words.push_back(word);
    word.clear();
    chars = 0;
  };
  for (std::size_t pos = 0; pos < question.size();) {
    const std::size_t start = pos;
    // decode_utf8() moves pos past the character, so start to pos is its original bytes.
    const char32_t c = core::decode_utf8(question, pos);
    if (core::is_alphanumeric(c)) {
      word.append(question.substr(start, pos - start));
      ++chars;
    } else {
      finish();
    }
  }
  // The last word has no separator after it to end it.
  finish();
  return words;
}

// Both moments become local dates before they are compared, so "tomorrow" means the next calendar
// day and not 24 hours: at 23:30 a deadline at 00:30 gives "Due tomorrow, 00:30". Past days take
// the weekday form.
std::string due_text(core::Instant now, core::Instant due, bool all_day, const date::time_zone* zone) {
  // Index 0 is Sunday. Day 0 gives (0 + 11) % 7 = 4, Thu. Before 1970 the first remainder can fall
  // to -6, and adding 11 keeps the index from going negative: -6 + 11 = 5, Fri.
  static constexpr std::array<std::string_view, 7> weekdays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto today = core::instant_to_local(zone, now);
  const auto when = core::instant_to_local(zone, due);
  const auto today_days = core::days_from_civil(today.year, today.month, today.day);
  const auto due_days = core::days_from_civil(when.year, when.month, when.day);
  std::string day;
  if (due_days == today_days) {
    day = "today";
  } else if (due_days == today_days + 1) {
    day = "tomorrow";
  } else {
    // 1970-01-01 was a Thursday.
    const auto weekday = static_cast<std::size_t>(((due_days % 7) + 11) % 7);
    day = std::string(weekdays[weekday]) + " " + std::to_string(when.day) + " " + std::string(months[when.month - 1]);
  }
  std::string text = "Due " + day;
  if (!all_day) {
    char time[8];
    std::snprintf(time, sizeof time, "%02u:%02u", when.hour, when.minute);
    text += ", ";
    text += time;
  }
  return text;
}

std::optional<std::string> address_domain(std::string_view address) {
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return core::to_lower(address.substr(at + 1));
}

std::vector<std::string> count_texts(std::span<const LabelledCount> counts) {
  std::vector<std::string> texts;
  auto replace_every = [](std::string text, std::string_view from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement is not scanned again.
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
      text.replace(at, from.size(), to);
    return text;
  };
  for (const auto& c : counts) {
    // Zero counts are left out, so positions in the result need not match those in the input.
    if (c.count == 0) continue;
    const std::string number = std::to_string(c.count);
    std::string text = c.count == 1 ? c.label.one : c.label.other;
    text = replace_every(std::move(text), "%1$lld", number);
    texts.push_back(replace_every(std::move(text), "%lld", number));
  }
  return texts;
}

namespace {

bool in_v4(std::uint32_t address, std::uint32_t network, unsigned prefix) {
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for prefix 0. Prefix 8
  // gives the mask 0xff000000.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == (network & mask);
}

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

bool public_v4(std::uint32_t a) {
  struct Range {
    std::uint32_t network;
    unsigned prefix;
  };
  static constexpr Range refused[] = {{v4(0, 0, 0, 0), 8},     {v4(10, 0, 0, 0), 8},    {v4(100, 64, 0, 0), 10},
                                      {v4(127, 0, 0, 0), 8},   {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12},
                                      {v4(192, 0, 0, 0), 24},  {v4(192, 168, 0, 0), 16}, {v4(198, 18, 0, 0), 15}};
  for (const auto& r : refused)
    if (in_v4(a, r.network, r.prefix)) return false;
  // First bytes from 224 up are multicast and reserved addresses, including broadcast.
  return (a >> 24) < 224;
}

// Takes group i, from 0 to 7, with the high byte first.
std::uint16_t group(const boost::asio::ip::address_v6::bytes_type& b, std::size_t i) {
  return static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
}

std::uint32_t last_32(const boost::asio::ip::address_v6::bytes_type& b) {
  return std::uint32_t(b[12]) << 24 | std::uint32_t(b[13]) << 16 | std::uint32_t(b[14]) << 8 | b[15];
}

bool public_v6(const boost::asio::ip::address_v6& address) {
  const auto b = address.to_bytes();
  if (address.is_unspecified() || address.is_loopback()) return false;
  if (b[0] == 0xff) return false;                       // ff00::/8
  if ((b[0] & 0xfe) == 0xfc) return false;              // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0x80) == 0x80) return false;  // fe80::/9
  // Refuses the whole of ::/16, not only the unspecified and loopback addresses.
  if (group(b, 0) == 0) return false;
  if (group(b, 0) == 0x2001 && group(b, 1) == 0x0db8) return false;  // 2001:db8::/32
  if (group(b, 0) == 0x0064 && group(b, 1) == 0xff9b) {
    if (group(b, 2) == 0 && group(b, 3) == 0 && group(b, 4) == 0 && group(b, 5) == 0)
      return public_v4(last_32(b));  // 64:ff9b::/96 carries an IPv4 address
    return false;
  }
  return true;
}

}  // namespace

bool is_fetchable_address(bool test_only, bool emulator_host, const boost::asio::ip::address& given) {
  boost::asio::ip::address address = given;
  // Must come before the checks below: public_v6() would refuse every mapped address, even a
  // public one, because its first group is 0.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  // Test mode replaces the public rules instead of adding to them, so public addresses are refused
  // here. The emulator flag has no effect outside this mode.
  if (test_only) {
    if (address.is_v4()) {
      const auto a = address.to_v4().to_uint();
      return in_v4(a, v4(127, 0, 0, 0), 8) || (emulator_host && a == v4(10, 0, 2, 2));
    }
    return address.to_v6().is_loopback();
  }
  if (address.is_v4()) return public_v4(address.to_v4().to_uint());
  return public_v6(address.to_v6());
}

}  // namespace qm::api
