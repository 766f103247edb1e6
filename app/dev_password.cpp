#include "app/dev_password.hpp"

#ifndef QM_TEST_BUILD
#define QM_TEST_BUILD 0
#endif

namespace qm::app {

std::optional<std::string_view> fixed_test_password() {
#if QM_TEST_BUILD
  // The same for every test account; the test servers' user files carry it too.
  return std::string_view("ravenink");
#else
  return std::nullopt;
#endif
}

}  // namespace qm::app
