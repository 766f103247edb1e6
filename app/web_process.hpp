#pragma once
// What the window does when its web process ends without being asked to (a crash, the memory
// limit, a renderer killed from outside): the page is gone and the window would stay blank, with
// the page's own keys (Ctrl+Q among them) dead. The interface is loaded again, at most once a
// minute; a web process that keeps dying gets a plain message with Quit instead of a reload loop.

#include <chrono>
#include <optional>
#include <string_view>

namespace qm::app {

class WebProcessRestarts {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds min_gap{60};

  enum class Answer { reload, give_up };

  // Called once per ended web process, with the time it was noticed. Answers reload for the
  // first one and for one that ends at least a minute after the last reload; give_up otherwise
  // (a reload is not counted then, so the next answer is judged from the last reload too).
  Answer on_terminated(Clock::time_point now);

 private:
  std::optional<Clock::time_point> last_reload_;
};

// The message shown when the window gives up, and its one button.
inline constexpr std::string_view web_process_gave_up_title = "Quillmarch's window stopped working";
inline constexpr std::string_view web_process_gave_up_detail =
    "The part of Quillmarch that draws the window ended twice within a minute. Your mail and settings are safe. "
    "Quit, then start Quillmarch again.";
inline constexpr std::string_view web_process_gave_up_quit = "Quit";

}  // namespace qm::app
