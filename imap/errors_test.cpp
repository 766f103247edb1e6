/*
 * Pins the wording and sorting of mail errors, from a raw failure up to the sentence a user reads.
 * Tables pair inputs with expected results: sign-in failures become an ImapError, wire failures
 * become a SessionFailure with a kind and a trimmed reply. A reply keeps its bracketed code in
 * front, which is the form refused_with_code looks for. The protocol log tests use a ManualClock
 * or hand-made instants, so elapsed times don't depend on the machine's speed.
 */
#include "imap/errors.hpp"

#include <gtest/gtest.h>

#include "imap/protocol_log.hpp"

namespace qm::imap {
namespace {

using namespace std::chrono_literals;

// Wraps the reply as a Rejected failure, so a table row needs only a provider and a reply.
ImapError rejected(core::ProviderKind p, std::string reply) {
  return sign_in_failure_text(p, {SignInFailure::Rejected{std::move(reply)}});
}

// Words such as LIMIT and inuse turn a rejection into Failed, which promises another try, with or
// without brackets and in either letter case. The custom provider shows both outcomes: "[inuse]
// mailbox busy" is temporary, while "[AUTHENTICATIONFAILED]" ends as SignInRefused. The refusal's
// wording follows the provider: the Gmail reply itself says nothing of an app password.
TEST(SignInFailureText, RejectionsTemporaryWordsAndProviderTexts) {
  struct Case {
    core::ProviderKind provider;
    std::string reply;
    ImapError expected;
  } cases[] = {
      {core::ProviderKind::zoho, "[UNAVAILABLE] Try later",
       {ImapError::Failed{"The server can't sign you in just now. Quillmarch will try again.", {}}}},
      {core::ProviderKind::gmail, "Too many logins, LIMIT reached",
       {ImapError::Failed{"The server can't sign you in just now. Quillmarch will try again.", {}}}},
      {core::ProviderKind::custom, "[inuse] mailbox busy",
       {ImapError::Failed{"The server can't sign you in just now. Quillmarch will try again.", {}}}},
      {core::ProviderKind::zoho, "[AUTHENTICATIONFAILED] bad",
       {ImapError::SignInRefused{"Zoho rejected the sign-in. Check that IMAP Access is on in Zoho Mail, and use an "
                                 "app-specific password if you sign in with two factors.",
                                 {}}}},
      {core::ProviderKind::custom, "[AUTHENTICATIONFAILED] Authentication failed.",
       {ImapError::SignInRefused{"The server rejected the user name or password.", {}}}},
      {core::ProviderKind::gmail, "Invalid credentials",
       {ImapError::SignInRefused{
           "The server rejected the sign-in. This service needs an app password, not your normal password.", {}}}},
  };
  // Several rows expect the same text, so the reply is printed to tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(rejected(c.provider, c.reply), c.expected) << c.reply;
}

TEST(SignInFailureText, TemporaryFailuresNameTheProvider) {
  EXPECT_EQ(imap_error_display(sign_in_failure_text(core::ProviderKind::custom, {SignInFailure::TimedOut{}})),
            "The server didn't answer the sign-in in time. Quillmarch will try again.");
  // This wording blames the Bridge and says the password was accepted, so the user isn't sent to
  // check it.
  EXPECT_EQ(imap_error_display(sign_in_failure_text(core::ProviderKind::proton, {SignInFailure::StoppedAnswering{}})),
            "Proton Mail Bridge accepted the password, then stopped answering. Quillmarch will try again.");
  EXPECT_EQ(imap_error_display(sign_in_failure_text(core::ProviderKind::gmx, {SignInFailure::ConnectionLost{}})),
            "Lost the connection while signing in. Quillmarch will try again.");
}

// Only the code's name is shown: UIDNEXT with the value 42 gives "[UIDNEXT] Try later". An empty
// text leaves no blank after the bracket, and blanks and tabs around the text are trimmed.
TEST(ServerReplyText, CodeNamesWithoutTheirData) {
  struct Case {
    std::optional<ResponseCode> code;
    std::string text;
    std::string expected;
  } cases[] = {
      {ResponseCode{"ALERT", {}}, "Account locked", "[ALERT] Account locked"},
      {ResponseCode{"READ-ONLY", {}}, "", "[READ-ONLY]"},
      {ResponseCode{"UIDNEXT", {Value{ValueKind::atom, "42", {}}}}, "Try later", "[UIDNEXT] Try later"},
      {std::nullopt, "  Mailbox doesn't exist \t", "Mailbox doesn't exist"},
      {std::nullopt, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(server_reply_text(c.code, c.text), c.expected);
}

TEST(ImapErrorDisplay, FixedAndCarriedTexts) {
  EXPECT_EQ(imap_error_display({ImapError::Refused{"Quota exceeded"}}), "The server refused: Quota exceeded");
  // An empty reason still keeps the fixed prefix with its trailing blank.
  EXPECT_EQ(imap_error_display({ImapError::Refused{""}}), "The server refused: ");
  EXPECT_EQ(imap_error_display({ImapError::MoveUnsafe{}}),
            "This mail server can't move messages without risking others in the same folder, so they were left where "
            "they were.");
  // The link is the second field of SignInRefused; a Connection error carries none, which must
  // come back as nullopt and not as an empty string.
  EXPECT_EQ(imap_error_help_link({ImapError::SignInRefused{"x", "https://example/guide"}}), "https://example/guide");
  EXPECT_EQ(imap_error_help_link({ImapError::Connection{"x"}}), std::nullopt);
}

// The closing bracket is part of the match, so TRYCREATEX doesn't pass for TRYCREATE. The code
// must open the text, and the error must be Refused: a Failed with the same text doesn't count.
TEST(RefusedWithCode, OnlyARefusalThatStartsWithTheCode) {
  const struct {
    ImapError error;
    bool expected;
  } cases[] = {
      {{ImapError::Refused{"[TRYCREATE] Mailbox doesn't exist: Drafts"}}, true},
      {{ImapError::Refused{"[TRYCREATE]"}}, true},
      {{ImapError::Refused{"[TRYCREATEX] no"}}, false},
      {{ImapError::Refused{"Mailbox doesn't exist [TRYCREATE]"}}, false},
      {{ImapError::Refused{"[TRYCREAT"}}, false},
      {{ImapError::Failed{"[TRYCREATE] no", {}}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(refused_with_code(c.error, "TRYCREATE"), c.expected) << imap_error_display(c.error);
}

// The reply is filled only for no and bad, where the server itself gave a reason. Local texts such
// as "no answer in time" are dropped, so they are never shown as the server's words.
TEST(ClassifyProtocolFailure, EachKindOfWireFailure) {
  using K = ProtocolFailure::Kind;
  using S = SessionFailure::Kind;
  struct Case {
    ProtocolFailure failure;
    S kind;
    std::string reply;
  } cases[] = {
      {{K::io_timeout, {}, "no answer in time"}, S::TimedOut, ""},
      {{K::io_other, {}, "incoming data too large"}, S::ConnectionLost, ""},
      {{K::io_other, {}, "bytes remaining in stream"}, S::ConnectionLost, ""},
      {{K::closed, {}, ""}, S::ConnectionLost, ""},
      {{K::unparsable, {}, "parse: unterminated list"}, S::Unreadable, ""},
      {{K::no, ResponseCode{"TRYCREATE", {}}, "No such mailbox"}, S::Refused, "[TRYCREATE] No such mailbox"},
      {{K::bad, {}, " Unknown command "}, S::Refused, "Unknown command"},
      {{K::append_refused, {}, ""}, S::ConnectionLost, ""},
  };
  for (const auto& c : cases) {
    const auto s = classify_protocol_failure(c.failure);
    EXPECT_EQ(s.kind, c.kind) << c.failure.describe();
    EXPECT_EQ(s.reply, c.reply) << c.failure.describe();
  }
  // Checked apart from the table because this kind carries a finished ImapError, which the rows
  // don't compare.
  const auto arg = classify_protocol_failure({K::bad_argument, {}, "line break"});
  ASSERT_EQ(arg.kind, S::Error);
  EXPECT_EQ(arg.error, (ImapError{ImapError::Failed{"That name can't be sent to the mail server.", {}}}));
}

// The loop notes N0 to N40, one more than the log holds, so N0 falls out and N1 becomes the
// oldest.
TEST(ProtocolLog, KeepsTheLast40AndRendersElapsedTenths) {
  runtime::ManualClock clock;
  ProtocolLog log(clock);
  EXPECT_EQ(log.render(), "");
  for (int i = 0; i < 41; ++i) {
    log.note("N" + std::to_string(i));
    clock.advance(10ms);
  }
  const auto entries = log.entries();
  // An assertion that stops the test, since front() below needs a non-empty list.
  ASSERT_EQ(entries.size(), 40u);
  EXPECT_EQ(entries.front().label, "N1");
  // N2 was noted 10 ms after N1, too little to show in tenths.
  EXPECT_TRUE(log.render().starts_with("N1 +0.0s, N2 +0.0s"));
}

// The boundary lies at 50 ms: 1249 ms gives 1.2 and 1250 ms gives 1.3. Seconds don't roll over
// into minutes, so 59960 ms reads 60.0s. An entry's own text stands between its label and its
// time.
TEST(ProtocolLog, EntryTextRoundsHalfUpToTenths) {
  const runtime::Instant o{};
  struct Case {
    runtime::Duration after;
    std::optional<std::string> text;
    std::string expected;
  } cases[] = {
      {1249ms, std::nullopt, "L +1.2s"},
      {1250ms, std::nullopt, "L +1.3s"},
      {59960ms, std::nullopt, "L +60.0s"},
      {0ms, "30 s", "L 30 s +0.0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_entry_text({c.text, "L", o + c.after}, o), c.expected);
  // The entry lies 5 s before the origin, and the elapsed time stops at zero instead of going
  // negative.
  EXPECT_EQ(log_entry_text({std::nullopt, "L", o}, o + 5s), "L +0.0s");  // before the oldest
  EXPECT_EQ(time_limit_text(30s), "30 s");
  EXPECT_EQ(time_limit_text(2500ms), "2.5 s");
  // Whole seconds print without a decimal, and the extra 999 microseconds don't bring one back.
  EXPECT_EQ(time_limit_text(30s + std::chrono::microseconds(999)), "30 s");
}

}  // namespace
}  // namespace qm::imap
