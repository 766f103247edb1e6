#pragma once
// The shared 100,000-message database for benchmarks.
//
//   #include "bench/big_store.hpp"
//   const std::filesystem::path& folder = qm::bench::big_store_folder();   // empty on failure
//   auto store = qm::store::Store::open(folder);
//
// `big_store_folder()` builds the database once under /tmp/qm-bench-big-store-v1 (a lock
// file keeps two benchmark processes from building it at the same time) and reuses it while
// its "complete" mark matches (message count, generator version, a hash of the schema); an
// unfinished or outdated folder is rebuilt. The first build takes about 30 to 60 seconds in
// the release build. Treat the folder as read-only: a benchmark that writes takes
// its own copy with `copy_big_store(to)` (a plain file copy, far faster than a rebuild).
//
// Every row comes through the store's own write paths, so threads, references, aliases,
// categories and full-text rows are exactly what the product makes: accounts and identities
// through account_store, headers through insert_fetched_messages (100 per write
// transaction), bodies and attachments through save_message_body (500 per write
// transaction). Folders, thread state (pins, snoozes, mutes), sender overrides and reply
// expectations, which no store function writes yet, are written with plain SQL. The content
// is fixed by a seed: every build is the same.
//
// What is in it:
// - 10 accounts, `account_id(0)` .. `account_id(9)` ("A0" .. "A9"), each with 10,000
//   messages and one default identity; the owner's address is `owner_address(i)`.
// - Folders per account, `folder_id(account, name)`: "INBOX" (inbox), "Sent" (sent),
//   "Archive" (archive), "Trash" (trash), "Junk" (junk), "Drafts" (drafts) and the user
//   folders "Projects", "Receipts", "Travel" (role other). UIDs rise with the date.
// - Conversations with people: mostly 1 to 5 messages, a few up to 30, the owner's replies
//   in Sent; conversations the owner started, to 1-3 people with 0-3 in Cc (about 2,000
//   distinct addresses written to across the sent folders).
// - In account A0, one 200-message conversation among the owner and six colleagues over 60
//   days: `long_thread_id()`, subject `long_thread_subject`, root `long_thread_root_id`.
// - 2,000 people as senders with a Zipf-like frequency: `sender_address(0)` (=
//   `frequent_sender()`) writes most, `sender_address(1999)` least.
// - List mail from 100 lists (List-Id `list_id(k)`, List-Unsubscribe web and mail addresses,
//   one-click on even k), receipts and notices from automated senders, sign-in codes, social
//   notifications (filed as "social" through sender overrides), junk. Categories spread
//   "primary", "updates", "promotions", "social".
// - The owner's sent mail in conversations: half judged to expect a reply (expectsReply,
//   source "rules"), with repliedAt where an answer followed; so some conversations wait.
// - Flags: read except recent mail (a share of the last 30 days unread), ~2% flagged, answered
//   where the owner replied. About 1% of people conversations pinned, 1% snoozed past
//   `big_store_now()`, 0.3% muted.
// - Bodies for ~90% of messages (plain text, or HTML with a text part for lists and
//   automated senders); attachments on ~7% of people mail (not downloaded), a few inline
//   pictures with bytes, every 10th message of the long conversation with a PDF.
// - Dates across the two years before `big_store_now()` (2026-12-01T00:00:00Z).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "mime/header.hpp"
#include "mime/parts.hpp"
#include "store/records/account.hpp"
#include "store/accounts/account_store.hpp"
#include "store/mail/fetched_headers.hpp"
#include "store/records/identity.hpp"
#include "store/mail/message_bodies.hpp"
#include "store/db/schema.hpp"
#include "store/db/store.hpp"

namespace qm::bench {

inline constexpr int big_account_count = 10;
inline constexpr int big_messages_per_account = 10'000;
inline constexpr int big_message_count = big_account_count * big_messages_per_account;
inline constexpr int big_sender_count = 2'000;
inline constexpr int big_list_count = 100;
inline constexpr int long_thread_length = 200;
inline constexpr std::string_view long_thread_subject = "Northwind launch planning";
inline constexpr std::string_view long_thread_root_id = "<northwind-launch-0@plan.northwind.example>";
inline const std::filesystem::path big_store_path = "/tmp/qm-bench-big-store-v1";

// The database's present: every message is dated in the two years before it.
inline core::Instant big_store_now() { return *core::instant_from_ms(1'796'083'200'000); }  // 2026-12-01T00:00:00Z

inline std::string account_id(int i) { return "A" + std::to_string(i); }
inline std::string owner_address(int i) {
  return "owner" + std::to_string(i) + "@quill" + std::to_string(i) + ".example";
}
inline std::string folder_id(int account, std::string_view name) {
  return account_id(account) + "/" + std::string(name);
}
// The long conversation lives in account 0.
inline std::string long_thread_id() { return store::new_thread_id(account_id(0), std::string(long_thread_root_id)); }

namespace big_detail {

inline constexpr std::array<std::string_view, 40> first_names{
    "Ada",  "Ben",    "Clara", "Dev",    "Elena", "Farid", "Greta",  "Hiro",   "Ines",  "Jonas",
    "Kira", "Liam",   "Maya",  "Nils",   "Olga",  "Pablo", "Quinn",  "Rosa",   "Sami",  "Tara",
    "Uma",  "Victor", "Wen",   "Ximena", "Yusuf", "Zoe",   "Aron",   "Bea",    "Cyril", "Dana",
    "Emil", "Fleur",  "Gus",   "Hanna",  "Ivo",   "José",  "Katrin", "Lőrinc", "Mette", "Noor"};
inline constexpr std::array<std::string_view, 50> last_names{
    "Adams", "Berg",   "Costa",  "Dubois", "Eriksen", "Fischer", "García", "Hughes", "Ito",     "Jensen",
    "Kowal", "Larsen", "Moreau", "Novak",  "Okafor",  "Patel",   "Quist",  "Rossi",  "Schmidt", "Tanaka",
    "Ueda",  "Varga",  "Weber",  "Xu",     "Yilmaz",  "Zhang",   "Abbott", "Brandt", "Cruz",    "Dietz",
    "Engel", "Fox",    "Grant",  "Holm",   "Iqbal",   "Joshi",   "Klein",  "Lund",   "Meyer",   "Nagy",
    "Olsen", "Price",  "Reyes",  "Stone",  "Torres",  "Ulloa",   "Vidal",  "Wolf",   "Young",   "Zeller"};
inline constexpr std::array<std::string_view, 24> domains{
    "northwind.example",    "contoso.example",       "fabrikam.example",   "tailspin.example",
    "litware.example",      "adatum.example",        "proseware.example",  "wingtip.example",
    "fourthcoffee.example", "margie.example",        "lucerne.example",    "treyresearch.example",
    "woodgrove.example",    "alpine.example",        "blueyonder.example", "cohovineyard.example",
    "consolidated.example", "graphicdesign.example", "humongous.example",  "nod.example",
    "southridge.example",   "wideworld.example",     "gmail.example",      "fastmail.example"};
inline constexpr std::array<std::string_view, 48> words{
    "meeting", "invoice", "project",  "budget",   "review", "schedule", "report", "update",   "team",     "client",
    "release", "quarter", "deadline", "proposal", "design", "summary",  "travel", "booking",  "delivery", "order",
    "account", "payment", "contract", "draft",    "agenda", "notes",    "launch", "feature",  "question", "answer",
    "weekend", "office",  "coffee",   "lunch",    "follow", "thanks",   "please", "attached", "document", "minutes",
    "Zürich",  "café",    "naïve",    "résumé",   "garçon", "Ångström", "東京",   "München"};
inline constexpr std::array<std::string_view, 12> topics{
    "Budget review",   "Hiring plan",   "Offsite agenda", "Contract draft", "Design feedback", "Release notes",
    "Lunch on Friday", "Customer call", "Travel booking", "Board deck",     "Roadmap",         "Invoice question"};
inline constexpr std::array<std::string_view, 10> list_topics{
    "Weekly digest",          "Product news",         "Community roundup",           "Flash sale: 30% off",
    "New arrivals this week", "Release announcement", "Exclusive offer for members", "Monthly newsletter",
    "Event invitation",       "Tips and tricks"};
inline constexpr std::array<std::string_view, 6> social_domains{"linkedin.com", "facebookmail.com", "meetup.com",
                                                                "strava.com",   "reddit.com",       "x.com"};
inline constexpr std::array<std::string_view, 8> attachment_names{
    "report.pdf", "budget.xlsx", "slides.pptx", "photo.jpg", "contract.docx", "notes.txt", "plan.pdf", "scan.png"};
inline constexpr std::array<std::string_view, 8> attachment_types{
    "application/pdf",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    "image/jpeg",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "text/plain",
    "application/pdf",
    "image/png"};

// Platform-independent draws (std::mt19937_64 is fully specified; the distributions are not).
class Dice {
 public:
  explicit Dice(std::uint64_t seed) : rng_(seed) {}
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }
  double unit() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }
  bool chance(double p) { return unit() < p; }
  std::int64_t between(std::int64_t lo, std::int64_t hi) { return lo + static_cast<std::int64_t>(below(hi - lo + 1)); }

 private:
  std::mt19937_64 rng_;
};

// Ranks 0..n-1 drawn with weight 1/(rank+1).
class Zipf {
 public:
  explicit Zipf(int n) {
    double sum = 0;
    for (int k = 0; k < n; ++k) cumulative_.push_back(sum += 1.0 / (k + 1));
  }
  int draw(Dice& dice) const {
    const double x = dice.unit() * cumulative_.back();
    const auto rank = std::upper_bound(cumulative_.begin(), cumulative_.end(), x) - cumulative_.begin();
    return static_cast<int>(std::min<std::ptrdiff_t>(rank, std::ssize(cumulative_) - 1));
  }

 private:
  std::vector<double> cumulative_;
};

inline std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

}  // namespace big_detail

// Every rank below 2,000 gets its own pair of first and last name.
inline std::size_t last_name_index(int rank) { return static_cast<std::size_t>((rank / 40 + 17 * (rank % 40)) % 50); }

inline std::string sender_name(int rank) {
  using namespace big_detail;
  return std::string(first_names[rank % 40]) + " " + std::string(last_names[last_name_index(rank)]);
}
// Rank 0 sends the most mail, rank 1,999 the least.
inline std::string sender_address(int rank) {
  using namespace big_detail;
  std::string first = lower_ascii(first_names[rank % 40]);
  std::string last = lower_ascii(last_names[last_name_index(rank)]);
  // Names with letters outside ASCII get an ASCII local part.
  for (char& ch : first)
    if (static_cast<unsigned char>(ch) >= 0x80) ch = 'x';
  for (char& ch : last)
    if (static_cast<unsigned char>(ch) >= 0x80) ch = 'x';
  return first + "." + last + "@" + std::string(domains[(rank * 7) % domains.size()]);
}
inline std::string frequent_sender() { return sender_address(0); }
inline std::string list_slug(int k) { return "list" + std::to_string(k); }
inline std::string list_id(int k) { return "<" + list_slug(k) + ".lists.example>"; }
inline std::string list_sender(int k) { return "news@" + list_slug(k) + ".lists.example"; }

namespace big_detail {

// One message before it is stored.
struct Planned {
  std::string folder;
  mime::MessageHeader header;
  std::optional<mime::ParsedBody> body;
  std::optional<bool> expects_reply;       // sent mail judged by the reply-expectation rules
  std::optional<std::int64_t> replied_at;  // when the answer came
};

class Planner {
 public:
  Planner(int account, std::uint64_t seed)
      : account_(account), dice_(seed), people_(big_sender_count), lists_(big_list_count) {}

  // Root Message-IDs of the conversations that get a thread state, in plan order.
  const std::vector<std::string>& state_roots() const { return pins_; }

  std::vector<Planned> plan() {
    if (account_ == 0) long_thread();
    while (static_cast<int>(out_.size()) < big_messages_per_account) {
      const double kind = dice_.unit();
      if (kind < 0.50)
        conversation(false);
      else if (kind < 0.58)
        conversation(true);
      else if (kind < 0.80)
        list_mail();
      else if (kind < 0.88)
        automated();
      else if (kind < 0.94)
        social();
      else if (kind < 0.97)
        junk();
      else if (kind < 0.985)
        draft();
      else
        sign_in();
    }
    out_.resize(big_messages_per_account);
    std::stable_sort(out_.begin(), out_.end(),
                     [](const Planned& a, const Planned& b) { return a.header.date < b.header.date; });
    return std::move(out_);
  }

 private:
  static constexpr std::int64_t span_ms = 2LL * 365 * 86'400'000;

  std::int64_t start_ms() {
    return big_store_now().to_ms() - span_ms + static_cast<std::int64_t>(dice_.below(span_ms - 40LL * 86'400'000));
  }
  std::string text(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
      if (i > 0) out += (i % 14 == 0) ? ".\n\n" : " ";
      out += words[dice_.below(words.size())];
    }
    return out + ".";
  }
  std::string next_message_id(std::string_view domain) {
    return "<" + account_id(account_) + "." + std::to_string(serial_++) + "@" + std::string(domain) + ">";
  }
  core::Contact person(int rank) { return {sender_name(rank), sender_address(rank)}; }
  core::Contact owner() { return {"Owner " + std::to_string(account_), owner_address(account_)}; }

  bool unread_at(std::int64_t ms) {
    return dice_.chance(big_store_now().to_ms() - ms < 30LL * 86'400'000 ? 0.4 : 0.03);
  }
  Planned& add(std::string folder, mime::MessageHeader h) {
    out_.push_back({std::move(folder), std::move(h), std::nullopt});
    return out_.back();
  }
  void text_body(Planned& p, int word_count, bool html) {
    if (!dice_.chance(0.9)) return;
    mime::ParsedBody b;
    b.text = "Hi,\n\n" + text(word_count) + "\n\n-- \n" + p.header.from.name + "\n";
    b.text_expected = true;
    if (html)
      b.html = "<html><body><p>" + text(word_count) +
               "</p><p><a href=\"https://example.com/more\">More</a></p></body></html>";
    p.body = std::move(b);
  }
  void maybe_attach(Planned& p, double chance) {
    if (!dice_.chance(chance)) return;
    const int n = 1 + static_cast<int>(dice_.below(2));
    if (!p.body) {
      p.body.emplace();
      p.body->text = text(30);
      p.body->text_expected = true;
    }
    for (int i = 0; i < n; ++i) {
      const auto k = dice_.below(attachment_names.size());
      mime::FetchedAttachment a;
      a.filename = std::string(attachment_names[k]);
      a.mime_type = std::string(attachment_types[k]);
      a.section = std::to_string(i + 2);
      a.size = static_cast<std::uint64_t>(dice_.between(8'000, 3'000'000));
      p.header.attachment_names.push_back(a.filename);
      p.body->attachments.push_back(std::move(a));
    }
    if (dice_.chance(0.05)) {  // an inline picture the HTML shows keeps its bytes
      mime::FetchedAttachment a;
      a.filename = "logo.png";
      a.mime_type = "image/png";
      a.section = "9";
      a.content_id = "logo" + std::to_string(serial_) + "@inline";
      a.data = std::string(2048, '\x42');
      a.size = 2048;
      a.is_inline = true;
      p.body->html = "<html><body><img src=\"cid:" + *a.content_id + "\"><p>" + text(20) + "</p></body></html>";
      p.body->attachments.push_back(std::move(a));
    }
    p.header.has_attachments = true;
  }

  // People mail; `own` when the owner writes first.
  void conversation(bool own) {
    const double l = dice_.unit();
    int length = l < 0.5    ? 1
                 : l < 0.7  ? 2
                 : l < 0.82 ? 3
                 : l < 0.9  ? 4
                 : l < 0.95 ? 5
                 : l < 0.99 ? 6 + static_cast<int>(dice_.below(7))
                            : 13 + static_cast<int>(dice_.below(18));
    if (own && length == 1 && dice_.chance(0.5)) length = 2;
    const double f = dice_.unit();
    const std::string folder = f < 0.62   ? "INBOX"
                               : f < 0.87 ? "Archive"
                               : f < 0.92 ? "Projects"
                               : f < 0.95 ? "Travel"
                               : f < 0.97 ? "Receipts"
                                          : "Trash";
    std::vector<core::Contact> others{person(people_.draw(dice_))};
    const int extra = dice_.chance(0.25) ? 1 + static_cast<int>(dice_.below(2)) : 0;
    for (int i = 0; i < extra; ++i)
      others.push_back(person(own ? static_cast<int>(dice_.below(big_sender_count)) : people_.draw(dice_)));
    const std::string subject(topics[dice_.below(topics.size())]);
    std::int64_t at = start_ms();
    std::vector<std::string> refs;
    std::optional<std::size_t> waiting;  // the owner's last message, until it is answered
    for (int i = 0; i < length; ++i) {
      const bool from_owner = (i % 2 == 0) == own;
      if (!from_owner && waiting) {
        out_[*waiting].replied_at = std::min(at, big_store_now().to_ms() - 60'000);
        waiting.reset();
      }
      mime::MessageHeader h;
      h.from = from_owner ? owner() : others[i == 0 ? 0 : dice_.below(others.size())];
      h.message_id = next_message_id(from_owner ? "quill.example" : "mail.example");
      if (!refs.empty()) {
        h.in_reply_to = refs.back();
        h.references = refs.size() > 10 ? std::vector<std::string>{refs.front()} : refs;
        if (refs.size() > 10) h.references.insert(h.references.end(), refs.end() - 9, refs.end());
      }
      h.subject = (i == 0 ? "" : "Re: ") + subject;
      if (from_owner) {
        h.to = {others[0]};
        for (std::size_t k = 1; k < others.size(); ++k) h.cc.push_back(others[k]);
        if (own && i == 0)
          for (int k = static_cast<int>(dice_.below(4)); k > 0; --k)
            h.cc.push_back(person(static_cast<int>(dice_.below(big_sender_count))));
      } else {
        h.to = {owner()};
        for (std::size_t k = 1; k < others.size(); ++k)
          if (others[k].address != h.from.address) h.cc.push_back(others[k]);
      }
      h.date = *core::instant_from_ms(std::min(at, big_store_now().to_ms() - 60'000));
      h.is_seen = from_owner || !unread_at(at);
      h.is_flagged = !from_owner && dice_.chance(0.02);
      h.is_answered = !from_owner && i + 1 < length;
      h.size = 2'000 + static_cast<std::uint32_t>(dice_.below(40'000));
      refs.push_back(*h.message_id);
      Planned& p = add(from_owner ? "Sent" : folder, std::move(h));
      if (from_owner) {
        p.expects_reply = dice_.chance(0.5);
        if (*p.expects_reply) waiting = out_.size() - 1;
      }
      text_body(p, 40 + static_cast<int>(dice_.below(160)), dice_.chance(0.3));
      maybe_attach(p, 0.07);
      at += dice_.between(10 * 60'000, 2 * 86'400'000);
    }
    if (dice_.chance(0.023)) pins_.push_back(refs.front());
  }

  void long_thread() {
    std::vector<core::Contact> team;
    for (int r : {0, 3, 8, 15, 27, 42}) team.push_back(person(r));
    std::int64_t at = big_store_now().to_ms() - 70LL * 86'400'000;
    std::vector<std::string> refs;
    for (int i = 0; i < long_thread_length; ++i) {
      mime::MessageHeader h;
      const bool from_owner = i % 5 == 2;
      h.from = from_owner ? owner() : team[i % team.size()];
      h.message_id = i == 0 ? std::string(long_thread_root_id)
                            : "<northwind-launch-" + std::to_string(i) + "@plan.northwind.example>";
      if (!refs.empty()) {
        h.in_reply_to = refs.back();
        h.references = {refs.front()};
        h.references.insert(h.references.end(), refs.end() - std::min<std::ptrdiff_t>(9, std::ssize(refs) - 1),
                            refs.end());
      }
      h.subject = (i == 0 ? "" : "Re: ") + std::string(long_thread_subject);
      h.to = from_owner ? std::vector<core::Contact>{team[0]} : std::vector<core::Contact>{owner()};
      for (const auto& t : team)
        if (t.address != h.from.address && t.address != h.to[0].address) h.cc.push_back(t);
      h.date = *core::instant_from_ms(at);
      h.is_seen = from_owner || i < long_thread_length - 6;
      h.size = 12'000;
      refs.push_back(*h.message_id);
      Planned& p = add(from_owner ? "Sent" : "INBOX", std::move(h));
      mime::ParsedBody b;
      b.text = "Team,\n\n" + text(60 + static_cast<int>(dice_.below(120))) +
               "\n\nOn an earlier day someone wrote:\n> " + text(30) + "\n";
      b.text_expected = true;
      if (i % 3 == 0)
        b.html = "<html><body><p>" + text(80) + "</p><blockquote>" + text(30) + "</blockquote></body></html>";
      if (i % 10 == 5) {
        mime::FetchedAttachment a{"launch-plan-v" + std::to_string(i / 10) + ".pdf",
                                  "application/pdf",
                                  std::nullopt,
                                  std::nullopt,
                                  "2",
                                  250'000,
                                  false};
        p.header.has_attachments = true;
        p.header.attachment_names.push_back(a.filename);
        b.attachments.push_back(std::move(a));
      }
      p.body = std::move(b);
      at += dice_.between(20 * 60'000, 7 * 3'600'000);
    }
  }

  void list_mail() {
    const int k = lists_.draw(dice_);
    mime::MessageHeader h;
    h.from = {"List " + std::to_string(k) + " News", list_sender(k)};
    h.to = {owner()};
    h.message_id = next_message_id(list_slug(k) + ".lists.example");
    h.subject =
        std::string(list_topics[(k + dice_.below(3)) % list_topics.size()]) + " #" + std::to_string(dice_.below(500));
    h.is_bulk = true;
    h.list_id = list_id(k);
    h.unsubscribe =
        core::UnsubscribeInfo{"https://" + list_slug(k) + ".lists.example/unsubscribe?a=" + account_id(account_),
                              "mailto:unsubscribe@" + list_slug(k) + ".lists.example", k % 2 == 0};
    const std::int64_t at = start_ms();
    h.date = *core::instant_from_ms(at);
    h.is_seen = !unread_at(at) && dice_.chance(0.8);
    h.size = 30'000 + static_cast<std::uint32_t>(dice_.below(60'000));
    const double f = dice_.unit();
    Planned& p = add(f < 0.7 ? "INBOX" : f < 0.9 ? "Archive" : "Trash", std::move(h));
    text_body(p, 120, true);
  }

  void automated() {
    static constexpr std::array<std::string_view, 6> shops{"shop", "bank", "airline", "courier", "utility", "cloud"};
    static constexpr std::array<std::string_view, 6> subjects{
        "Your receipt", "Your statement is ready", "Your booking confirmation", "Your order has shipped",
        "Your bill",    "Payment received"};
    const auto k = dice_.below(shops.size());
    const int n = static_cast<int>(dice_.below(5));
    mime::MessageHeader h;
    h.from = {std::string(shops[k]) + " " + std::to_string(n),
              "noreply@" + std::string(shops[k]) + std::to_string(n) + ".example"};
    h.to = {owner()};
    h.message_id = next_message_id(std::string(shops[k]) + ".example");
    h.subject = std::string(subjects[k]) + " " + std::to_string(10'000 + dice_.below(90'000));
    const std::int64_t at = start_ms();
    h.date = *core::instant_from_ms(at);
    h.is_seen = !unread_at(at);
    Planned& p = add(dice_.chance(0.6) ? "INBOX" : "Receipts", std::move(h));
    text_body(p, 50, true);
    maybe_attach(p, 0.2);
  }

  void social() {
    const auto k = dice_.below(social_domains.size());
    mime::MessageHeader h;
    h.from = {"Social " + std::to_string(k), "notifications@" + std::string(social_domains[k])};
    h.to = {owner()};
    h.message_id = next_message_id(social_domains[k]);
    h.subject = sender_name(people_.draw(dice_)) + " mentioned you";
    const std::int64_t at = start_ms();
    h.date = *core::instant_from_ms(at);
    h.is_seen = !unread_at(at);
    Planned& p = add("INBOX", std::move(h));
    text_body(p, 30, true);
  }

  void junk() {
    mime::MessageHeader h;
    const int n = static_cast<int>(dice_.below(300));
    h.from = {"Prize Desk", "winner@prize" + std::to_string(n) + ".example"};
    h.to = {owner()};
    h.message_id = next_message_id("prize.example");
    h.subject = "Exclusive deal: claim your prize now, limited time";
    h.date = *core::instant_from_ms(start_ms());
    Planned& p = add("Junk", std::move(h));
    text_body(p, 40, true);
  }

  void draft() {
    mime::MessageHeader h;
    h.from = owner();
    h.to = {person(people_.draw(dice_))};
    h.message_id = next_message_id("quill.example");
    h.subject = std::string(topics[dice_.below(topics.size())]) + " (draft)";
    h.date = *core::instant_from_ms(start_ms());
    h.is_seen = true;
    Planned& p = add("Drafts", std::move(h));
    text_body(p, 30, false);
  }

  void sign_in() {
    mime::MessageHeader h;
    h.from = {"Account Security", "security@login" + std::to_string(dice_.below(20)) + ".example"};
    h.to = {owner()};
    h.message_id = next_message_id("login.example");
    h.subject = "Your sign-in code";
    const std::int64_t at = start_ms();
    h.date = *core::instant_from_ms(at);
    h.is_seen = !unread_at(at);
    Planned& p = add("INBOX", std::move(h));
    mime::ParsedBody b;
    b.text = "Your verification code is " + std::to_string(100'000 + dice_.below(900'000)) +
             ". It expires in 10 minutes. If you did not ask for it, ignore this message.";
    b.text_expected = true;
    p.body = std::move(b);
  }

 private:
  std::vector<std::string> pins_;  // root Message-IDs of conversations to pin, snooze or mute
  int account_;
  Dice dice_;
  Zipf people_;
  Zipf lists_;
  std::vector<Planned> out_;
  std::uint64_t serial_ = 0;
};

template <class... Args>
store::StoreResult<void> run(store::Connection& c, std::string_view sql, const Args&... args) {
  auto st = c.prepare_cached(sql);
  if (!st) return std::unexpected(store::StoreError(st.error()));
  if (auto b = st->bind_all(args...); !b) return std::unexpected(store::StoreError(b.error()));
  if (auto r = st->run(); !r) return std::unexpected(store::StoreError(r.error()));
  return {};
}

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9> folders{{{"INBOX", "inbox"},
                                                                                       {"Sent", "sent"},
                                                                                       {"Archive", "archive"},
                                                                                       {"Trash", "trash"},
                                                                                       {"Junk", "junk"},
                                                                                       {"Drafts", "drafts"},
                                                                                       {"Projects", "other"},
                                                                                       {"Receipts", "other"},
                                                                                       {"Travel", "other"}}};

// Builds one account's rows; false (with a line on stderr) on the first failure.
inline bool build_account(store::Store& s, int a) {
  store::Account account;
  account.id = account_id(a);
  account.name = "Owner " + std::to_string(a);
  account.address = owner_address(a);
  account.colorIndex = a;
  account.configuration.username = owner_address(a);
  account.configuration.imap = {"imap.quill" + std::to_string(a) + ".example", 993, core::Security::tls};
  account.configuration.smtp = {"smtp.quill" + std::to_string(a) + ".example", 465, core::Security::tls};
  account.createdAt = *core::instant_from_ms(big_store_now().to_ms() - 800LL * 86'400'000 + a * 1000);
  auto fail = [](const store::StoreError& e) {
    std::fprintf(stderr, "big store: %s\n", e.text().c_str());
    return false;
  };
  if (auto r = store::insert_account(s, account); !r) return fail(r.error());
  store::Identity identity = store::Identity::make(account.id, account.name, account.address);
  identity.id = account.id + "-identity";
  if (auto r = store::save_identity(s, identity); !r) return fail(r.error());

  Planner planner(a, 0x9e3779b97f4a7c15ULL ^ static_cast<std::uint64_t>(a * 7919 + 1));
  std::vector<Planned> plan = planner.plan();
  std::map<std::string, std::int64_t> next_uid;
  std::vector<std::pair<std::string, const Planned*>> stored;  // row id, plan
  stored.reserve(plan.size());

  auto written = s.write([&](store::Connection& c) -> store::StoreResult<void> {
    for (const auto& [name, role] : folders)
      if (auto r = run(c, "INSERT INTO folder (id, accountID, name, role, uidValidity) VALUES (?, ?, ?, ?, 1)",
                       folder_id(a, name), account.id, name, role);
          !r)
        return r;
    for (std::string_view domain : social_domains)
      if (auto r =
              run(c, "INSERT OR IGNORE INTO senderOverride (address, categoryID, updatedAt) VALUES (?, 'social', ?)",
                  "notifications@" + std::string(domain), big_store_now().to_ms());
          !r)
        return r;
    return {};
  });
  if (!written) return fail(written.error());

  for (std::size_t start = 0; start < plan.size(); start += 100) {
    auto batch = s.write([&](store::Connection& c) -> store::StoreResult<void> {
      for (std::size_t i = start; i < std::min(plan.size(), start + 100); ++i) {
        const Planned& p = plan[i];
        const std::string folder = folder_id(a, p.folder);
        const std::int64_t uid = ++next_uid[folder];
        auto inserted = store::insert_fetched_messages(c, account.id, folder, uid, p.header);
        if (!inserted) return std::unexpected(inserted.error());
        if (!*inserted) continue;
        if (p.body) stored.emplace_back((*inserted)->id, &p);
        if (p.expects_reply)
          if (auto r = run(
                  c, "UPDATE message SET expectsReply = ?, expectsReplySource = 'rules', repliedAt = ? WHERE id = ?",
                  *p.expects_reply ? 1 : 0, p.replied_at, (*inserted)->id);
              !r)
            return r;
      }
      return {};
    });
    if (!batch) return fail(batch.error());
  }
  for (std::size_t start = 0; start < stored.size(); start += 500) {
    auto batch = s.write([&](store::Connection& c) -> store::StoreResult<void> {
      for (std::size_t i = start; i < std::min(stored.size(), start + 500); ++i)
        if (auto r = store::save_message_body(c, stored[i].first, *stored[i].second->body); !r) return r;
      return {};
    });
    if (!batch) return fail(batch.error());
  }

  auto finished = s.write([&](store::Connection& c) -> store::StoreResult<void> {
    for (const auto& [name, role] : folders) {
      (void)role;
      if (auto r = run(c,
                       "UPDATE folder SET highestUID = ?, historyComplete = 1, olderOnServer = 0, lastSyncedAt = ? "
                       "WHERE id = ?",
                       next_uid[folder_id(a, name)], big_store_now().to_ms(), folder_id(a, name));
          !r)
        return r;
    }
    // Pins, snoozes and mutes on the chosen conversations (by their root's thread).
    for (std::size_t i = 0; i < planner.state_roots().size(); ++i) {
      const std::string& root = planner.state_roots()[i];
      auto thread = c.prepare_cached("SELECT threadID FROM message WHERE accountID = ? AND messageID = ? LIMIT 1");
      if (!thread) return std::unexpected(store::StoreError(thread.error()));
      if (auto b = thread->bind_all(account.id, root); !b) return std::unexpected(store::StoreError(b.error()));
      auto row = thread->step();
      if (!row) return std::unexpected(store::StoreError(row.error()));
      if (!*row) continue;
      auto text = thread->column_text(0);
      if (!text) return std::unexpected(store::StoreError(text.error()));
      const std::string id = std::move(*text);
      thread->reset();
      const std::int64_t t = big_store_now().to_ms() - static_cast<std::int64_t>(i) * 3'600'000;
      const int kind = static_cast<int>(i % 23);  // 10 pinned, 10 snoozed, 3 muted in every 23
      const bool pinned = kind < 10;
      const bool snoozed = kind >= 10 && kind < 20;
      if (auto r = run(
              c,
              "INSERT OR REPLACE INTO threadState (threadID, snoozedUntil, resurfacedAt, muted, pinnedAt) "
              "VALUES (?, ?, NULL, ?, ?)",
              id,
              snoozed ? std::optional<std::int64_t>(big_store_now().to_ms() + (kind - 9) * 86'400'000LL) : std::nullopt,
              kind >= 20 ? 1 : 0, pinned ? std::optional<std::int64_t>(t) : std::nullopt);
          !r)
        return r;
    }
    return {};
  });
  if (!finished) return fail(finished.error());
  return true;
}

// Bump when the generated content changes.
inline constexpr int generator_version = 3;

// What a complete build records: the message count, the generator's version and a hash of
// the schema it was built with, so a schema that gained tables since gets a fresh build.
inline std::string completion_mark() {
  std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
  for (char ch : store::schema_sql()) hash = (hash ^ static_cast<unsigned char>(ch)) * 1099511628211ULL;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return std::to_string(big_message_count) + " v" + std::to_string(generator_version) + " schema " + hex;
}

inline bool is_complete(const std::filesystem::path& folder) {
  std::ifstream mark(folder / "complete");
  std::string text;
  std::getline(mark, text);
  return text == completion_mark();
}

}  // namespace big_detail

// The data folder of the 100k database, built on first use; empty when it could not be built.
inline const std::filesystem::path& big_store_folder() {
  static const std::filesystem::path folder = []() -> std::filesystem::path {
    const std::filesystem::path& path = big_store_path;
    const std::string lock_path = path.string() + ".lock";
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    struct Unlock {
      int fd;
      ~Unlock() {
        if (fd >= 0) ::close(fd);
      }
    } unlock{lock};
    if (big_detail::is_complete(path)) return path;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    std::fprintf(stderr, "building the %d-message benchmark database in %s (once)...\n", big_message_count,
                 path.c_str());
    const auto began = std::chrono::steady_clock::now();
    {
      auto s = store::Store::open(path);
      if (!s) {
        std::fprintf(stderr, "big store: %s\n", s.error().text().c_str());
        return {};
      }
      for (int a = 0; a < big_account_count; ++a)
        if (!big_detail::build_account(**s, a)) return {};
    }
    std::ofstream(path / "complete") << big_detail::completion_mark() << "\n";
    std::fprintf(stderr, "built in %.1f s\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    return path;
  }();
  return folder;
}

// Copies the built database into `to` (replaced) for a benchmark that writes; false when the
// database is missing or the copy fails.
inline bool copy_big_store(const std::filesystem::path& to) {
  const auto& from = big_store_folder();
  if (from.empty()) return false;
  std::error_code ec;
  std::filesystem::remove_all(to, ec);
  std::filesystem::create_directories(to, ec);
  if (ec) return false;
  for (const char* name : {"mail.sqlite", "mail.sqlite-wal"}) {
    if (!std::filesystem::exists(from / name)) continue;
    std::filesystem::copy_file(from / name, to / name, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return false;
  }
  return true;
}

}  // namespace qm::bench
