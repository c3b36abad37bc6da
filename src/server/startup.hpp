#pragma once
// Start-up of the gateway: the configuration from defaults, LOG_LEVEL and the command line,
// the version and help output, option errors, the log set-up and the SIGINT/SIGTERM traps.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.hpp"

// Written only while the command line is read; read-only afterwards.
struct StartupOptions {
  std::string ip = "127.0.0.1";
  std::int32_t port = 8080;
  Log::Severity log_level = Log::Severity::Info;
};

// Where the configuration writes its output and how it ends the process. program_main gives
// the process's own streams and Runtime::exit; `exit` must not return.
struct StartupIo {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  std::function<void(int)> exit;
};

// Defaults, then the LOG_LEVEL value (nothing when the variable is unset), then the arguments
// without the program name. Option errors are reported through `io` and end the process; a
// value that cannot be read raises (the top-level failure report).
StartupOptions configure(const std::vector<std::string>& arguments,
                         const std::optional<std::string>& log_level_variable, const StartupIo& io);

// The whole start-up on the process's arguments and environment: configure, set the log up at
// the chosen level, trap SIGINT and SIGTERM.
StartupOptions startup(int argc, char** argv);

// Log "Stopping" at info, then exit with status 0 (Runtime::stop_handler).
void sigint_handler(int signo);
void sigterm_handler(int signo);
