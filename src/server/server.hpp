#pragma once
// The gateway's top-level code: start-up from the command line, assembly, serving.

// Runs the gateway. The process ends inside, through Runtime::exit (0 when serving ends, 1
// after a failure report); the 0 returned is only there for main.
int program_main(int argc, char** argv);
