#pragma once
// The gateway's top-level code: start-up from the command line, assembly, serving.

// Runs the gateway; returns the exit status (most ways out end the process themselves).
int program_main(int argc, char** argv);
