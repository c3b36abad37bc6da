/*
 * Builds the gateway's options in three layers: the struct's defaults, then LOG_LEVEL, then the
 * command-line flags, each later one overriding the earlier. The parser's callbacks write straight
 * into the options. Version and help print through the given io and exit, and an unknown or
 * missing option prints the error with the usage text and exits with 1. startup feeds it the
 * process's arguments and environment, then sets up the log and the signal traps.
 */
#include "server/startup.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/options.hpp"
#include "platform/runtime.hpp"
#include "shared/errors.hpp"

namespace {

constexpr std::string_view VERSION = "2023-r0";

constexpr std::string_view ENVIRONMENT_HELP =
    "Environment variables\n"
    "    LOG_LEVEL\n"
    "        Default: info\n"
    "        Levels: trace, debug, info, notice, warn, error, fatal\n"
    "  ";

// Uppercases only the first letter by its ASCII offset, so it expects a lowercase name: "info"
// becomes "Info".
std::string capitalized(Log::Severity severity) {
  std::string name(Log::name_of(severity));
  name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

Log::Severity severity_of(const std::string& text) {
  if (const auto severity = Options::read_severity(text)) {
    return *severity;
  }
  throw std::invalid_argument("Invalid log severity: '" + text + "'");
}

// std::invalid_argument is not one of the errors configure catches, so an unreadable port or
// severity skips the usage text and reaches program_main's catch.
std::int32_t int32_of(const std::string& text) {
  if (const auto value = Options::read_int32(text)) {
    return *value;
  }
  throw std::invalid_argument("Invalid Int32: '" + text + "'");
}

// Flushed after each write, since io.exit may end the process right after.
void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

const StartupIo& process_io() {
  static const StartupIo io{
      [](std::string_view text) { write(stdout, text); },
      [](std::string_view text) { write(stderr, text); },
      [](int status) { Runtime::exit(status); },
  };
  return io;
}

}  // namespace

StartupOptions configure(const std::vector<std::string>& arguments,
                         const std::optional<std::string>& log_level_variable,
                         const StartupIo& io) {
  StartupOptions options;
  // Read before the parser is set up, so the help's default shows it (LOG_LEVEL=debug shows
  // "Default: Debug") and --log-level still overrides it.
  if (log_level_variable) {
    // Taken as the environment holds it: no white space is removed here.
    options.log_level = severity_of(*log_level_variable);
  }

  Options::Parser parser;
  try {
    parser.banner("Usage: tolvane [OPTIONS]");
    parser.separator("Options");
    // The descriptions show the values as they stand now, whatever the command line says.
    parser.on("-i IP", "--ip=IP", "Bind to IP address (Default: " + options.ip + ")",
              [&](const std::string& value) { options.ip = Options::strip(value); });
    parser.on("-p PORT", "--port=PORT",
              "Bind to port (Default: " + std::to_string(options.port) + ")",
              [&](const std::string& value) { options.port = int32_of(Options::strip(value)); });
    parser.on(
        "--log-level=SEVERITY", "Log level (Default: " + capitalized(options.log_level) + ")",
        [&](const std::string& value) { options.log_level = severity_of(Options::strip(value)); });
    // Runs while parse is under way, so io.exit must not return or parsing goes on.
    parser.on("-v", "--version", "Show version", [&](const std::string&) {
      io.out(std::string(VERSION) + "\n");
      io.exit(0);
    });
    parser.on("-h", "--help", "Show help", [&](const std::string&) {
      io.out(parser.help() + "\n");
      io.exit(0);
    });
    parser.separator(std::string(ENVIRONMENT_HELP));
    // Only leftovers in the first list fail, naming the first of them; the second list is accepted
    // unchecked.
    parser.unknown_args(
        [](const std::vector<std::string>& before, const std::vector<std::string>&) {
          if (!before.empty()) {
            throw InvalidOptionError(before.front());
          }
        });
    parser.missing_option([](const std::string& flag) { throw MissingOptionError(flag); });
    parser.invalid_option([](const std::string& argument) { throw InvalidOptionError(argument); });

    parser.parse(arguments);
  } catch (const InvalidOptionError& error) {
    io.err("ERROR: " + std::string(error.what()) + "\n\n" + parser.help() + "\n");
    io.exit(1);
  } catch (const MissingOptionError& error) {
    io.err("ERROR: " + std::string(error.what()) + "\n\n" + parser.help() + "\n");
    io.exit(1);
  }
  return options;
}

StartupOptions startup(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    arguments.emplace_back(argv[i]);
  }
  std::optional<std::string> log_level_variable;
  if (const char* value = std::getenv("LOG_LEVEL")) {
    log_level_variable = value;
  }
  StartupOptions options = configure(arguments, log_level_variable, process_io());
  // Set up only after configure, so configure's errors are written through io rather than the log.
  Log::setup(options.log_level);
  Runtime::trap(SIGINT, sigint_handler);
  Runtime::trap(SIGTERM, sigterm_handler);
  return options;
}

void sigint_handler(int signo) { Runtime::stop_handler(signo); }
void sigterm_handler(int signo) { Runtime::stop_handler(signo); }
