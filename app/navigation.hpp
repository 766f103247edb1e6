#pragma once
// The window never leaves the interface: which addresses its frames may load, what happens to
// a link the page wants opened in a new window, what a second start of the program does, and
// which addresses the link opener hands to the system.

#include <optional>
#include <string>
#include <string_view>

#include "app/launch_args.hpp"

namespace qm::app {

// True for an address of the interface's own origin ("quillmarch://app/...").
bool is_interface_address(std::string_view uri);

// A frame (main frame or subframe) may load only the interface's own pages, "about:blank" and
// "about:srcdoc"; every other navigation is refused.
bool navigation_allowed(std::string_view uri);

// What a new-window request from the page turns into.
struct NewWindowRoute {
  enum class Kind { compose_mailto, open_external, test_only_refused, drop };
  Kind kind = Kind::drop;
  std::string address;  // the mailto text unchanged, or the cleaned external address
};
NewWindowRoute route_new_window(std::string_view address, bool test_only);

// What a second start does in the running program: show the window (or not), and hand the
// interface a mailto link (or not).
struct SecondStart {
  bool show_window = false;
  std::optional<std::string> mailto;
};
SecondStart second_start_action(Args args);

// The link opener's own check, applied again inside the opener: only http, https, mailto and
// tel addresses (scheme in any case) reach the system.
bool opener_accepts(std::string_view address);

// The test-only line for a link that a test copy didn't open.
inline constexpr std::string_view test_only_link_line =
    "[test-only] a link from a message wasn't opened (test copies don't hand links to the system)";

}  // namespace qm::app
