#include "core/standard_descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qm::core {

namespace {

bool is_closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// Opens `path` as descriptor `fd`, or leaves it closed when the device can't be opened.
bool open_as(int fd, const char* path, int flags) {
  const int opened = ::open(path, flags);
  if (opened < 0) return false;
  if (opened != fd) {
    ::dup2(opened, fd);
    ::close(opened);
  }
  return true;
}

}  // namespace

void take_standard_descriptors(ClosedOutput closed_output) {
  // In order: a closed 0 is the lowest free descriptor, so each open lands on its own number.
  if (is_closed(STDIN_FILENO)) open_as(STDIN_FILENO, "/dev/null", O_RDONLY);
  if (is_closed(STDOUT_FILENO)) {
    const bool failing = closed_output == ClosedOutput::fail && open_as(STDOUT_FILENO, "/dev/full", O_WRONLY);
    if (!failing) open_as(STDOUT_FILENO, "/dev/null", O_WRONLY);
  }
  if (is_closed(STDERR_FILENO)) open_as(STDERR_FILENO, "/dev/null", O_WRONLY);
}

}  // namespace qm::core
