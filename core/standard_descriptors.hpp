#pragma once
// Standard input, output and error taken before a program opens anything else.

namespace qm::core {

// What a closed standard output becomes: /dev/null for a program whose output nobody reads
// (the desktop window), or, for one whose output is its answer, /dev/null opened for reading
// only: every write then fails, as it would on the closed descriptor, and the program's own
// check of its output reports it.
enum class ClosedOutput { discard, fail };

// Opens any of descriptors 0, 1 and 2 that is closed: input on /dev/null (it reads as empty),
// error output on /dev/null, standard output as `closed_output` says. Called first in main: a
// descriptor left closed is taken by the next file or socket opened (libcurl's socket pair, the
// runtime's event descriptors), and the program's output then goes into it unnoticed.
void take_standard_descriptors(ClosedOutput closed_output);

}  // namespace qm::core
