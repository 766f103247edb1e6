// The recipients step of the pre-send checks, and the never-written test for drafts that an
// outside assistant saves.
#include <algorithm>
#include <array>

#include "core/domains.hpp"
#include "core/unicode.hpp"
#include "intel/checks/issue.hpp"
#include "intel/checks/send_checks.hpp"
#include "intel/phishing.hpp"
#include "intel/text_scan.hpp"

namespace qm::intel {
namespace {

// The large free mail services, where an address says nothing about an organisation.
constexpr std::array<std::string_view, 34> consumer_mail_domains{
    "gmail.com",     "googlemail.com",                               // Google
    "outlook.com",   "hotmail.com",   "live.com",   "msn.com",       // Microsoft
    "yahoo.com",     "yahoo.co.in",   "yahoo.co.uk", "ymail.com",    // Yahoo
    "icloud.com",    "me.com",        "mac.com",                     // Apple
    "aol.com",                                                       // AOL
    "proton.me",     "protonmail.com", "pm.me",                      // Proton
    "gmx.com",       "gmx.de",        "gmx.net",    "web.de",    "mail.com",  // United Internet
    "zoho.com",                                                      // Zoho
    "mail.ru",                                                       // VK
    "rediffmail.com",                                                // Rediff
    "fastmail.com",                                                  // Fastmail
    "hey.com",                                                       // HEY
    "qq.com",                                                        // Tencent
    "yandex.com",    "yandex.ru",                                    // Yandex
    "163.com",       "126.com",                                      // NetEase
    "naver.com",                                                     // Naver
    "tutanota.com",                                                  // Tutanota
};

// Without an "@" the whole address comes back, since find then returns npos.
std::string_view local_part(std::string_view address) { return address.substr(0, address.find('@')); }

// What the run needs of the addresses written to, worked out once per run.
struct WrittenTo {
  // Domains under one registrable domain are merged into one list, so mail.example.com and
  // example.com share their addresses. Each list is sorted, which makes the address picked for a
  // message the same from run to run.
  explicit WrittenTo(const SendCheckInput& input) : input(input) {
    std::vector<std::string> keys;
    for (const auto& [key, addresses] : input.writtenToByDomain) {
      keys.push_back(key);
      auto& at_org = by_org[core::registrable_domain(key)];
      at_org.insert(at_org.end(), addresses.begin(), addresses.end());
    }
    for (auto& [org, addresses] : by_org) std::sort(addresses.begin(), addresses.end());
    known = KnownDomains(keys);
  }

  const std::vector<std::string>& at_org(const std::string& org) const {
    // The function returns a reference, so the empty result needs an object that outlives the
    // call.
    static const std::vector<std::string> none;
    const auto it = by_org.find(org);
    return it == by_org.end() ? none : it->second;
  }

  const std::string& loose_local(const std::string& address) {
    // Folds each address once and keeps the result, as the same known address may be compared with
    // several new recipients. References into an unordered_map stay valid when later entries are
    // added.
    auto [it, inserted] = loose_locals.try_emplace(address);
    if (inserted) it->second = fold_lookalikes_loose(local_part(address));
    return it->second;
  }

  std::uint64_t count(const std::string& address) const {
    const auto it = input.writtenTo.find(address);
    return it == input.writtenTo.end() ? 0 : it->second;
  }

  // Held by reference, so the input must outlive this object.
  const SendCheckInput& input;
  std::unordered_map<std::string, std::vector<std::string>> by_org;
  std::unordered_map<std::string, std::string> loose_locals;
  KnownDomains known;
};

std::optional<SendIssue> lookalike_organisation(WrittenTo& written, const std::string& r, std::string_view local,
                                                const std::string& org) {
  // An organisation already written to is not an imitation of another, even if its name resembles
  // one.
  if (org.empty() || written.known.empty() || written.known.contains(org)) return std::nullopt;
  const auto k = written.known.first_imitated_by(org);
  if (!k) return std::nullopt;
  // The "@" is part of the prefix so that "ann" does not pick "anna@". If nobody at the imitated
  // organisation has the same local part, the general wording stands.
  const std::string prefix = std::string(local) + "@";
  std::string like = "an address you write to";
  for (const auto& a : written.at_org(*k)) {
    if (a.starts_with(prefix)) {
      like = a;
      break;
    }
  }
  return make_issue(SendCheckKind::recipients, r + " looks like " + like,
                    org + " looks like " + *k + ", where you've written before. Check it's the right address.", {r});
}

// Compares people within one domain, by the full domain and not the organisation, so a similar
// name at a sister subdomain raises nothing.
std::optional<SendIssue> lookalike_address(WrittenTo& written, const std::string& r, std::string_view local,
                                           const std::string& d) {
  const auto it = written.input.writtenToByDomain.find(d);
  if (it == written.input.writtenToByDomain.end()) return std::nullopt;
  // In very short names a single edit often separates two real people, such as "ann" and "anna",
  // so both sides need at least four characters.
  if (has_fewer_chars_than(local, 4)) return std::nullopt;
  const std::string loose = fold_lookalikes_loose(local);
  for (const auto& b : it->second) {
    const std::string_view other = local_part(b);
    if (other == local || has_fewer_chars_than(other, 4)) continue;
    // Two routes to a match: one edit between the names as written, or equal names after loose
    // folding, which also catches swaps of lookalike characters in more than one place.
    if (is_one_edit_apart(local, other) || written.loose_local(b) == loose)
      return make_issue(SendCheckKind::recipients, r + " looks like " + b,
                        "You've written to " + b + ", never to " + r + ". Check it's the right person.", {r});
  }
  return std::nullopt;
}

std::optional<SendIssue> first_message(const WrittenTo& written, const std::unordered_set<std::string>& own_orgs,
                                       const std::string& r, const std::string& org) {
  // Colleagues at one's own organisation and users of a shared mail service have no usual contact
  // there worth naming.
  if (is_consumer_mail_domain(org) || own_orgs.contains(org)) return std::nullopt;
  const auto& addresses = written.at_org(org);
  std::uint64_t sum = 0;
  for (const auto& a : addresses) sum += written.count(a);
  // A single earlier message is too little to speak of someone one usually writes to.
  if (addresses.empty() || sum < 2) return std::nullopt;
  std::string usual;
  if (addresses.size() == 1) {
    usual = addresses[0];
  } else {
    std::vector<std::string> by_count = addresses;
    // The list arrives in alphabetical order and the sort is stable, so equal counts are named
    // alphabetically: with adam 5, bea 5 and carl 1 the text names adam and bea. Two entries exist
    // here, as the lists of none and one are dealt with above.
    std::stable_sort(by_count.begin(), by_count.end(),
                     [&](const std::string& a, const std::string& b) { return written.count(a) > written.count(b); });
    usual = by_count[0] + " and " + by_count[1];
  }
  return make_issue(SendCheckKind::recipients, "First message to " + r,
                    "At " + org + " you usually write to " + usual + ".", {r});
}

}  // namespace

// Matches exactly, so the caller passes the registrable domain in lower case; a subdomain such as
// mail.gmx.de is not found.
bool is_consumer_mail_domain(std::string_view registrable) {
  return std::find(consumer_mail_domains.begin(), consumer_mail_domains.end(), registrable) !=
         consumer_mail_domains.end();
}

std::vector<SendIssue> check_recipients(const SendCheckInput& input) {
  std::unordered_set<std::string> own_orgs;
  for (const auto& own : input.ownAddresses) {
    if (auto d = domain_of(own)) own_orgs.insert(core::registrable_domain(*d));
  }
  WrittenTo written(input);

  std::vector<SendIssue> out;
  for (const auto& r : new_recipients(input)) {
    // The wording of the findings below rests on this: they tell the user that the recipient has
    // not been written to before.
    if (input.writtenTo.contains(r)) continue;
    const auto d = domain_of(r);
    if (!d) continue;
    const std::string_view local = local_part(r);
    const std::string org = core::registrable_domain(*d);
    // The tests run from the most to the least serious and stop at the first hit, so a recipient
    // yields at most one finding, and a lookalike is not also reported as a first message.
    auto issue = lookalike_organisation(written, r, local, org);
    if (!issue) issue = lookalike_address(written, r, local, *d);
    if (!issue) issue = first_message(written, own_orgs, r, org);
    if (issue) out.push_back(std::move(*issue));
  }
  return out;
}

bool is_never_written_recipient(std::string_view address, const std::unordered_set<std::string>& known,
                                const std::function<std::optional<bool>(std::string_view)>& has_written_to) {
  // The set is searched in lower case and must hold its addresses that way, while the callback
  // gets the address as it came. A hit here spares the callback.
  if (known.contains(lower(address))) return false;
  const std::optional<bool> written = has_written_to(address);
  // No answer from the callback counts as never written, so an unknown history leads to the
  // cautious result.
  return !written || !*written;
}

}  // namespace qm::intel
