#include "core/standard_descriptors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

namespace qm::core {
namespace {

struct Case {
  const char* name;
  std::vector<int> closed;
  ClosedOutput output;
};

dev_t device_of(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 ? st.st_rdev : 0;
}

// Run in a child process, whose descriptors it may close: 0 when each standard descriptor is
// open as it should be after take_standard_descriptors, else a code naming what was wrong.
int check_taken(const Case& c) {
  std::array<struct stat, 3> before{};
  for (int fd = 0; fd <= 2; ++fd) ::fstat(fd, &before[static_cast<std::size_t>(fd)]);
  for (const int fd : c.closed) ::close(fd);
  take_standard_descriptors(c.output);
  for (int fd = 0; fd <= 2; ++fd) {
    if (std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end()) continue;
    struct stat now {};
    ::fstat(fd, &now);
    const auto& was = before[static_cast<std::size_t>(fd)];
    if (now.st_dev != was.st_dev || now.st_ino != was.st_ino) return 70 + fd;
  }
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) == -1) return 10 + fd;
  // The next file opened no longer lands on a standard descriptor.
  if (::open("/dev/null", O_RDONLY) <= 2) return 20;
  for (const int fd : c.closed) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 30 + fd;
    const bool failing = fd == STDOUT_FILENO && c.output == ClosedOutput::fail;
    if (st.st_rdev != device_of("/dev/null")) return 40 + fd;
    if ((::fcntl(fd, F_GETFL) & O_ACCMODE) != (fd == STDIN_FILENO || failing ? O_RDONLY : O_WRONLY)) return 50 + fd;
  }
  // A failing output fails a write as the closed descriptor would; a discarding one takes it.
  const bool out_closed = std::find(c.closed.begin(), c.closed.end(), STDOUT_FILENO) != c.closed.end();
  if (out_closed) {
    const ssize_t n = ::write(STDOUT_FILENO, "x", 1);
    if (c.output == ClosedOutput::fail && !(n < 0 && errno == EBADF)) return 60;
    if (c.output == ClosedOutput::discard && n != 1) return 61;
  }
  return 0;
}

TEST(StandardDescriptors, ClosedOnesAreTakenAndOpenOnesKept) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<Case> cases = {
      {"none closed", {}, ClosedOutput::fail},
      {"input", {0}, ClosedOutput::fail},
      {"output, failing", {1}, ClosedOutput::fail},
      {"output, discarding", {1}, ClosedOutput::discard},
      {"error output", {2}, ClosedOutput::fail},
      {"output and error output", {1, 2}, ClosedOutput::fail},
      {"all three, failing", {0, 1, 2}, ClosedOutput::fail},
      {"all three, discarding", {0, 1, 2}, ClosedOutput::discard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(::_exit(check_taken(c)), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace qm::core
