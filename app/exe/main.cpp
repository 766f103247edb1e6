/*
 * Starts the shell with false, where the smoke-test program passes true.
 */
#include "app/shell.hpp"

int main(int argc, char** argv) { qm::app::run(argc, argv, false); }
