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
  // A failing output is /dev/null opened for reading only: every write fails with EBADF, as on
  // the closed descriptor, with no device beyond the one every system has.
  if (is_closed(STDOUT_FILENO))
    open_as(STDOUT_FILENO, "/dev/null", closed_output == ClosedOutput::fail ? O_RDONLY : O_WRONLY);
  if (is_closed(STDERR_FILENO)) open_as(STDERR_FILENO, "/dev/null", O_WRONLY);
}

}  // namespace qm::core
