/*
 * Entry point: passes the arguments to program_main and returns its result.
 */
#include "server/server.hpp"

int main(int argc, char** argv) { return program_main(argc, argv); }
