/*
 * Allows a reload only when min_gap has passed since the last one.
 */
#include "app/web_process.hpp"

namespace qm::app {

WebProcessRestarts::Answer WebProcessRestarts::on_terminated(Clock::time_point now) {
  if (last_reload_ && now - *last_reload_ < min_gap) return Answer::give_up;
  last_reload_ = now;
  return Answer::reload;
}

}  // namespace qm::app
