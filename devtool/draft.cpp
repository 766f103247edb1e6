// qm-dev draft build: the draft the compose window would start from, as the draft's stored
// JSON on one line. The sender's HTML passes the reading view's sanitiser, as in the program.
#include <array>
#include <filesystem>
#include <iostream>
#include <string>

#include "devtool/registry.hpp"
#include "devtool/store_support.hpp"
#include "reader/quoted_html.hpp"
#include "store/accounts/account_store.hpp"
#include "store/accounts/draft_factory.hpp"
#include "store/db/store.hpp"
#include "store/mail/thread_loader.hpp"
#include "store/mail/thread_view.hpp"

namespace qm::dev {
namespace {

constexpr std::string_view draft_usage =
    "draft build DIR --kind new|reply|replyAll|forward|sendAgain|followUp [--thread ID] [--message ID] "
    "[--identity ID | --account ID]";

// The position of a name is cast to DraftKind, so the order must follow the enumerators:
// "replyAll" at index 2 becomes the kind with value 2. A name moved here would silently choose
// another kind.
constexpr std::array<std::string_view, 6> kind_names{"new", "reply", "replyAll", "forward", "sendAgain", "followUp"};

int fail(const store::StoreError& e) {
  std::cerr << store::read_failure_text(e) << "\n";
  return 1;
}

int cmd_draft_build(std::span<const std::string> args) {
  if (args.empty()) return usage_error(draft_usage);
  const std::string kind_text = option(args, "--kind", "new");
  // Stays empty when no name matches. The comparison is exact, so "replyall" ends in the usage
  // text.
  std::optional<store::DraftKind> kind;
  for (std::size_t i = 0; i < kind_names.size(); ++i)
    if (kind_names[i] == kind_text) kind = static_cast<store::DraftKind>(i);
  if (!kind) return usage_error(draft_usage);
  // Checked first, so a folder without a store file is turned away before Store::open is called.
  if (!has_store_file(args[0])) return 1;
  auto opened = store::Store::open(args[0]);
  if (!opened) return fail(opened.error());
  store::Store& s = **opened;

  store::ReplyDraftRequest request;
  request.kind = *kind;
  if (auto t = option(args, "--thread"); !t.empty()) request.threadId = t;
  if (auto m = option(args, "--message"); !m.empty()) request.messageId = m;
  request.sanitize = [](std::string_view html) { return reader::sanitize_quoted_html(html); };

  // The identity: the one named, or the default of the account named, or of the thread's.
  std::string account = option(args, "--account");
  // A named identity wins, and --account is then not looked at.
  if (const auto id = option(args, "--identity"); !id.empty()) {
    auto found = store::identity(s, id);
    if (!found) return fail(found.error());
    // Two layers: the outer result says whether the lookup worked, the inner one whether the
    // identity exists.
    if (!*found) {
      std::cerr << "qm-dev: no identity " << id << "\n";
      return 1;
    }
    request.identity = std::move(**found);
  } else {
    if (account.empty() && request.threadId) {
      auto thread = thread_messages(s, *request.threadId);
      if (!thread) return fail(thread.error());
      // The first message's account speaks for the thread. A thread that is missing or has no
      // messages leaves the account empty, which ends in the usage text below.
      if (*thread && !(*thread)->messages.empty()) account = (*thread)->messages.front().message.accountID;
    }
    if (account.empty()) return usage_error(draft_usage);
    auto identities = store::account_identities(s, account);
    if (!identities) return fail(identities.error());
    if (identities->empty()) {
      std::cerr << "qm-dev: no account " << account << "\n";
      return 1;
    }
    // The first identity listed serves as the account's default; the check above ensures there is
    // one.
    request.identity = identities->front();
  }

  auto draft = store::build_reply_draft(s, request);
  if (!draft) return fail(draft.error());
  std::cout << draft->serialize() << "\n";
  return 0;
}

// Cuts the 12 characters of "draft build " so the help text starts at DIR. The number must change
// if the command is renamed.
const Register draft_build{"draft build", draft_usage.substr(12), cmd_draft_build};

}  // namespace
}  // namespace qm::dev
