/*
 * Checks the parts of the local client that need no server: the host rule, the making of a client,
 * status and transport errors, the chat body, stream lines and folder names. No request is sent,
 * which is why the transports here are null.
 */
#include "intel/ai/local.hpp"

#include <gtest/gtest.h>

#include "intel/ai/json_value.hpp"

namespace qm::intel::ai {
namespace {

TEST(LocalServer, OnlyThisComputer) {
  // The near misses matter most: a short form, a part above 255, a trailing dot and an IPv4
  // address mapped into IPv6 must all fail. A leading zero in a later part is accepted.
  const std::pair<const char*, bool> hosts[] = {
      {"localhost", true}, {"LOCALHOST", true}, {"[::1]", true}, {"::1", true}, {"127.0.0.1", true},
      {"127.255.0.9", true}, {"127.1", false}, {"0.0.0.0", false}, {"127.0.0.256", false}, {"128.0.0.1", false},
      {"myhost", false}, {"::ffff:127.0.0.1", false}, {"127.0.0.1.", false}, {"127.0.0.01", true}};
  for (const auto& [host, ok] : hosts) EXPECT_EQ(is_local_server_host(host), ok) << host;

  const std::string refusal = local_address_refusal();
  EXPECT_EQ(refusal.size(), 100u);
  EXPECT_EQ(refusal,
            "Quillmarch only uses a model server on this computer. Use an address like http://127.0.0.1:11434/v1.");
  auto made = make_local_server_client("  HTTP://LocalHost:11434/v1  ", " llama ", nullptr);
  // Stops the test on failure, because the next lines read through the result.
  ASSERT_TRUE(made);
  EXPECT_EQ(made->address, "HTTP://LocalHost:11434/v1");
  EXPECT_EQ(made->model, "llama");
  EXPECT_TRUE(make_local_server_client("http://[::1]:8080", "", nullptr));
  // Besides wrong hosts, the list has a wrong scheme, a missing scheme, an empty text and an
  // address without a host. Every one must give the same refusal sentence.
  for (const char* bad : {"http://127.1:11434/v1", "http://0.0.0.0:11434", "http://myhost:11434",
                          "ftp://127.0.0.1/v1", "127.0.0.1:11434", "", "http:///v1",
                          // the host connected to is a name that merely starts like the address
                          "http://127.0.0.1.far.test:11434/v1", "http://127.0.0.1%2Efar.test:11434/v1",
                          "http://127.0.0.1.:11434/v1", "http://user@127.0.0.1@far.test:11434/v1",
                          "http://2130706433:11434/v1", "http://0177.0.0.1:11434/v1", "http://[::ffff:127.0.0.1]:11434"}) {
    auto refused = make_local_server_client(bad, "", nullptr);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().user_message(), refusal) << bad;
  }
}

TEST(LocalServer, StatusesBodiesAndChunks) {
  EXPECT_EQ(check_local_reply_status(200, "b"), "b");
  EXPECT_EQ(check_local_reply_status(302, "").error().user_message(),
            "The model server tried to send Quillmarch to another address, so it stopped.");
  // With an empty body, the status number takes the place of the server's words.
  EXPECT_EQ(check_local_reply_status(404, "").error().user_message(), "The model server refused the request: status 404");
  const auto long_body = check_local_reply_status(500, std::string(1000, 'e'));
  // The error's text is only what the server said, cut from 1000 characters to 300; the sentence
  // around it belongs to user_message.
  EXPECT_EQ(long_body.error().text, std::string(300, 'e'));
  EXPECT_EQ(long_body.error().status, 500);

  // Wording an error reads only the address, so a client without a transport will do.
  LocalServerClient c{"http://127.0.0.1:1/v1", "", nullptr};
  EXPECT_EQ(local_transport_error(c, {TransportError::Kind::not_answering, ""}).user_message(),
            "No model server is answering at http://127.0.0.1:1/v1. Start Ollama or LM Studio, or check the address in "
            "Settings \u203a Intelligence.");
  EXPECT_EQ(local_transport_error(c, {TransportError::Kind::timed_out, ""}).user_message(),
            "The model server took too long to answer. A smaller model may help.");
  EXPECT_EQ(local_transport_error(c, {TransportError::Kind::other, "why"}).user_message(),
            "The model server couldn't be reached: why");

  // Pins the exact bytes: sorted keys at both levels, and no response_format for the text format.
  EXPECT_EQ(jv::sorted_text(local_chat_body("s", "u", ResponseFormat::text(), "m")),
            R"({"messages":[{"content":"s","role":"system"},{"content":"u","role":"user"}],"model":"m","stream":false,"temperature":0.3})");

  // Each line is paired with the piece expected. An empty string and nothing are different
  // results, and the "data:" prefix is case-sensitive, with or without a space after it.
  const std::pair<const char*, std::optional<std::string>> chunks[] = {
      {R"(data: {"choices":[{"delta":{"content":"He"}}]})", "He"},
      {R"(data:{"choices":[{"delta":{"content":""}}]})", ""},
      {"data: [DONE]", ""},
      {"data:  [DONE]  ", ""},
      {"DATA: [DONE]", std::nullopt},
      {"data", std::nullopt},
      {R"(data: {"choices":[]})", std::nullopt},
      {"data: {not json", std::nullopt},
      {": ping", std::nullopt}};
  for (const auto& [line, want] : chunks) EXPECT_EQ(parse_local_stream_chunk(line), want) << line;

  EXPECT_EQ(folder_display_name("inbox"), "Inbox");
  EXPECT_EQ(folder_display_name("Work/Projects"), "Projects");
  EXPECT_EQ(folder_display_name("Work/"), "Work");
  EXPECT_EQ(folder_display_name(""), "");
  // With no non-empty part, the name itself is kept.
  EXPECT_EQ(folder_display_name("//"), "//");
}

}  // namespace
}  // namespace qm::intel::ai
