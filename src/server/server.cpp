#include "server/server.hpp"

int program_main(int, char**) { return 0; }
