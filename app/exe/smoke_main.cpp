// The smoke-test program: the same as quillmarch, except that the first successful "app.info"
// from the window writes one line and ends the process (status 0).
#include "app/shell.hpp"

int main(int argc, char** argv) { qm::app::run(argc, argv, true); }
