// WebKit's JavaScript engine is C++ too and calls the standard library's out-of-line helper
// that releases the last reference of a shared_ptr. When the program defines that helper with
// default visibility, the dynamic linker exports the program's copy and the engine calls it
// instead of its own; in the sanitizer build that copy checks the engine's objects against
// type information the engine keeps hidden and stops the program. One definition compiled
// with hidden inline functions makes the program's copy hidden (the linker keeps the most
// restrictive visibility of all definitions), so each side uses its own.
#include <memory>

namespace qm::app {

void release_one_shared_reference(std::shared_ptr<int>& p) { p.reset(); }

}  // namespace qm::app
