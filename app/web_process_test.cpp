#include "app/web_process.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qm::app {
namespace {

using namespace std::chrono_literals;
using Answer = WebProcessRestarts::Answer;

TEST(WebProcessRestarts, ReloadsAtMostOnceAMinute) {
  struct Case {
    const char* name;
    std::vector<std::chrono::seconds> ends;  // when each web process ended, from the start
    std::vector<Answer> answers;
  };
  const std::vector<Case> cases = {
      {"the first end reloads", {0s}, {Answer::reload}},
      {"a second end within the minute gives up", {0s, 59s}, {Answer::reload, Answer::give_up}},
      {"a second end a minute later reloads again", {0s, 60s}, {Answer::reload, Answer::reload}},
      {"ends long apart always reload", {0s, 3600s, 7200s}, {Answer::reload, Answer::reload, Answer::reload}},
      // A refused reload is not a reload: the minute still runs from the last one.
      {"the minute runs from the last reload", {0s, 30s, 61s}, {Answer::reload, Answer::give_up, Answer::reload}},
  };
  const auto start = WebProcessRestarts::Clock::time_point{} + 1000h;
  for (const auto& c : cases) {
    WebProcessRestarts restarts;
    std::vector<Answer> got;
    for (auto at : c.ends) got.push_back(restarts.on_terminated(start + at));
    EXPECT_EQ(got, c.answers) << c.name;
  }
}

}  // namespace
}  // namespace qm::app
