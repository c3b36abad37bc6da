/*
 * Tests configure, which builds the server's options from LOG_LEVEL and the command line. It runs
 * through a StartupIo that collects standard output and error into strings and turns the exit call
 * into an Exited exception, so the test keeps running. `run` reduces each outcome to one line: the
 * options, "exit N", or "failure: " plus the exception's description. `describe` appends the
 * outputs, shortened by `named`, and the table compares that line. Two more tests pin the help
 * text and the error report byte for byte.
 */
#include "server/startup.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/runtime.hpp"
#include "shown.hpp"

namespace {

using testing_support::shown;

// The help text with LOG_LEVEL unset, byte for byte; written out, not built.
constexpr std::string_view HELP =
    "Usage: tolvane [OPTIONS]\n"
    "Options\n"
    "    -i IP, --ip=IP                   Bind to IP address (Default: 127.0.0.1)\n"
    "    -p PORT, --port=PORT             Bind to port (Default: 8080)\n"
    "    --log-level=SEVERITY             Log level (Default: Info)\n"
    "    -v, --version                    Show version\n"
    "    -h, --help                       Show help\n"
    "Environment variables\n"
    "    LOG_LEVEL\n"
    "        Default: info\n"
    "        Levels: trace, debug, info, notice, warn, error, fatal\n"
    "  \n";

// Only the default shown on the --log-level line follows LOG_LEVEL; find hits the single
// "(Default: Info)", so "Debug" gives "(Default: Debug)" while "Default: info" under Environment
// variables stays as it is.
std::string help_with_level(std::string_view level) {
  std::string help(HELP);
  const std::string from = "(Default: Info)";
  help.replace(help.find(from), from.size(), "(Default: " + std::string(level) + ")");
  return help;
}

// Thrown from the exit callback, so configure stops at the point where it would end the process,
// and `run` learns the status.
struct Exited {
  int status;
};

struct Run {
  std::string result;  // the options, "exit N" or "failure: ..."
  std::string out;
  std::string err;
};

Run run(const std::vector<std::string>& arguments, const std::optional<std::string>& variable) {
  Run run;
  // The output callbacks capture `run` by reference, so everything printed lands in the Run being
  // built.
  const StartupIo io{
      [&](std::string_view text) { run.out += text; },
      [&](std::string_view text) { run.err += text; },
      [](int status) { throw Exited{status}; },
  };
  try {
    const auto options = configure(arguments, variable, io);
    run.result = "ip=" + options.ip + " port=" + std::to_string(options.port) +
                 " level=" + std::string(Log::name_of(options.log_level));
  } catch (const Exited& exited) {
    run.result = "exit " + std::to_string(exited.status);
  } catch (...) {
    // Any other exception is a failure of configure, such as an invalid port, shown in
    // Runtime::describe's words.
    run.result = "failure: " + Runtime::describe(std::current_exception());
  }
  return run;
}

// Names the known outputs so that the table stays readable; anything else shows as it is.
std::string named(const std::string& text, const std::string& help) {
  if (text == help) {
    return "help";
  }
  // The version output, written as a literal; any other version text falls through and shows
  // quoted.
  if (text == "2023-r0\n") {
    return "version";
  }
  const std::string tail = "\n\n" + help;
  // An error report is "ERROR: ...", an empty line, and the help. Only the message line is kept:
  // "ERROR: '-p' is missing something.\n\n" plus the help gives "ERROR: '-p' is missing
  // something.". The size check requires something before the tail.
  if (text.starts_with("ERROR: ") && text.size() > tail.size() && text.ends_with(tail)) {
    return text.substr(0, text.size() - tail.size());
  }
  // The quotes make white space at either end visible.
  return "'" + text + "'";
}

std::string describe(const Run& run, const std::string& help) {
  std::string text = run.result;
  if (!run.out.empty()) {
    text += " out:" + named(run.out, help);
  }
  if (!run.err.empty()) {
    text += " err:" + named(run.err, help);
  }
  return text;
}

struct Case {
  std::vector<std::string> arguments;
  std::optional<std::string> variable;
  std::string expected;
};
// Each case's test name shows its arguments and LOG_LEVEL.
void PrintTo(const Case& c, std::ostream* os) {
  *os << shown(c.arguments) << " LOG_LEVEL=" << (c.variable ? shown(*c.variable) : "unset");
}

class Configure : public ::testing::TestWithParam<Case> {};

TEST_P(Configure, FromDefaultsEnvironmentAndCommandLine) {
  const auto& [arguments, variable, expected] = GetParam();
  // Only rows with LOG_LEVEL "debug" print help while the variable is set; every other set value
  // either prints no help or fails before printing any.
  const std::string help =
      variable && variable == "debug" ? help_with_level("Debug") : std::string(HELP);
  std::string typed;
  // The brackets make empty and white-space arguments visible in the failure message.
  for (const auto& argument : arguments) {
    typed += " [" + argument + "]";
  }
  EXPECT_EQ(describe(run(arguments, variable), help), expected)
      << "arguments:" << typed << " LOG_LEVEL=" << (variable ? "[" + *variable + "]" : "unset");
}

// An empty optional stands for LOG_LEVEL not being set at all.
const std::optional<std::string> UNSET;

// Prefixes of the failure line; the rest is the rejected text in quotes, followed by the exception
// type.
const std::string INVALID_INT = "failure: Invalid Int32: ";
const std::string INVALID_LEVEL = "failure: Invalid log severity: ";

// -h and -v exit at once with 0, and the first of them wins; "--" ends option parsing unless it is
// taken as a value, as in "-i --". Port text loses white space, Unicode spaces included, and takes
// a sign and leading zeros, but not '_', hex, or anything past the Int32 maximum; there is no
// range check, so 70000 and -1 pass. Severity names ignore case, and "no_tice" is read as notice,
// while "_info" is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, Configure,
    ::testing::Values(
        Case{{}, UNSET, "ip=127.0.0.1 port=8080 level=info"},
        Case{{"-h"}, UNSET, "exit 0 out:help"}, Case{{"--help"}, UNSET, "exit 0 out:help"},
        Case{{"-v"}, UNSET, "exit 0 out:version"}, Case{{"--version"}, UNSET, "exit 0 out:version"},
        Case{{"-h"}, "debug", "exit 0 out:help"},
        Case{{"-p", "9000", "-h"}, UNSET, "exit 0 out:help"},
        Case{{"--log-level=trace", "-i", "0.0.0.0", "-h"}, UNSET, "exit 0 out:help"},
        // Leftovers are looked at only after the last argument; a missing value at once.
        Case{{"--bogus", "-h"}, UNSET, "exit 0 out:help"},
        Case{{"-h", "--bogus"}, UNSET, "exit 0 out:help"},
        Case{{"--bogus", "-p"}, UNSET, "exit 1 err:ERROR: '-p' is missing something."},
        Case{{"-p"}, UNSET, "exit 1 err:ERROR: '-p' is missing something."},
        Case{{"--port"}, UNSET, "exit 1 err:ERROR: '--port' is missing something."},
        Case{{"-i"}, UNSET, "exit 1 err:ERROR: '-i' is missing something."},
        Case{{"--ip"}, UNSET, "exit 1 err:ERROR: '--ip' is missing something."},
        Case{{"--log-level"}, UNSET, "exit 1 err:ERROR: '--log-level' is missing something."},
        Case{{"-p", "-h"}, UNSET, INVALID_INT + "'-h' (std::invalid_argument)"},
        Case{{"--port="}, UNSET, INVALID_INT + "'' (std::invalid_argument)"},
        Case{{"-p8080"}, UNSET, "ip=127.0.0.1 port=8080 level=info"},
        Case{{"-p", "8080"}, UNSET, "ip=127.0.0.1 port=8080 level=info"},
        Case{{"--port", "8080"}, UNSET, "ip=127.0.0.1 port=8080 level=info"},
        Case{{"--port=8080"}, UNSET, "ip=127.0.0.1 port=8080 level=info"},
        Case{{"-p", " \t8080\u3000"}, UNSET, "ip=127.0.0.1 port=8080 level=info"},
        Case{{"-p", "+8080"}, UNSET, "ip=127.0.0.1 port=8080 level=info"},
        Case{{"-p", "08080"}, UNSET, "ip=127.0.0.1 port=8080 level=info"},
        Case{{"-p", "8_080"}, UNSET, INVALID_INT + "'8_080' (std::invalid_argument)"},
        Case{{"-p", "0x1f90"}, UNSET, INVALID_INT + "'0x1f90' (std::invalid_argument)"},
        Case{{"-p=8080"}, UNSET, INVALID_INT + "'=8080' (std::invalid_argument)"},
        Case{{"-p", "2147483648"}, UNSET, INVALID_INT + "'2147483648' (std::invalid_argument)"},
        Case{{"-p", "70000"}, UNSET, "ip=127.0.0.1 port=70000 level=info"},
        Case{{"-p", "0"}, UNSET, "ip=127.0.0.1 port=0 level=info"},
        Case{{"-p", "-1"}, UNSET, "ip=127.0.0.1 port=-1 level=info"},
        Case{{"--version=1"}, UNSET, "exit 1 err:ERROR: '--version=1' is not a valid option."},
        Case{{"--help="}, UNSET, "exit 1 err:ERROR: '--help=' is not a valid option."},
        Case{{"-vx"}, UNSET, "exit 1 err:ERROR: '-vx' is not a valid option."},
        Case{{"-hx"}, UNSET, "exit 1 err:ERROR: '-hx' is not a valid option."},
        Case{{"foo"}, UNSET, "exit 1 err:ERROR: 'foo' is not a valid option."},
        Case{{"-"}, UNSET, "exit 1 err:ERROR: '-' is not a valid option."},
        Case{{""}, UNSET, "exit 1 err:ERROR: '' is not a valid option."},
        Case{{"--bogus", "foo"}, UNSET, "exit 1 err:ERROR: '--bogus' is not a valid option."},
        Case{{"-I", "x"}, UNSET, "exit 1 err:ERROR: '-I' is not a valid option."},
        Case{{"--IP", "x"}, UNSET, "exit 1 err:ERROR: '--IP' is not a valid option."},
        Case{{"--", "--bogus", "foo"}, UNSET, "ip=127.0.0.1 port=8080 level=info"},
        Case{{"foo", "--", "bar"}, UNSET, "exit 1 err:ERROR: 'foo' is not a valid option."},
        Case{{"-i", "--", "-p", "9"}, UNSET, "ip=-- port=9 level=info"},
        Case{{"-ip"}, UNSET, "ip=p port=8080 level=info"},
        Case{{"--ip", "\u00a0 10.0.0.1\n"}, UNSET, "ip=10.0.0.1 port=8080 level=info"},
        Case{{"-p", "1", "-p", "2"}, UNSET, "ip=127.0.0.1 port=2 level=info"},
        Case{{"-v", "-h"}, UNSET, "exit 0 out:version"},
        Case{{"-h", "-v"}, UNSET, "exit 0 out:help"},
        Case{{"--log-level=NOTICE"}, UNSET, "ip=127.0.0.1 port=8080 level=notice"},
        Case{{"--log-level=no_tice"}, UNSET, "ip=127.0.0.1 port=8080 level=notice"},
        Case{{"--log-level", " info\t"}, "debug", "ip=127.0.0.1 port=8080 level=info"},
        Case{{"--log-level=_info"}, UNSET, INVALID_LEVEL + "'_info' (std::invalid_argument)"},
        Case{{"--log-level= x "}, UNSET, INVALID_LEVEL + "'x' (std::invalid_argument)"},
        Case{{"--log-level=none"}, UNSET, "ip=127.0.0.1 port=8080 level=none"},
        Case{{}, "WARN", "ip=127.0.0.1 port=8080 level=warn"},
        Case{{}, "none", "ip=127.0.0.1 port=8080 level=none"},
        Case{{"--log-level=error"}, "debug", "ip=127.0.0.1 port=8080 level=error"},
        // LOG_LEVEL is read before any argument and as it is held: no white space removed.
        Case{{"-h"}, " info", INVALID_LEVEL + "' info' (std::invalid_argument)"},
        Case{{"-h"}, "", INVALID_LEVEL + "'' (std::invalid_argument)"},
        Case{{"-v"}, "loud", INVALID_LEVEL + "'loud' (std::invalid_argument)"}));

TEST(Help, ExactTextWithLogLevelUnsetAndSet) {
  const auto unset = run({"-h"}, UNSET);
  // With LOG_LEVEL unset, the help must match the written-out constant exactly, trailing "  \n"
  // included.
  EXPECT_EQ(unset.out, HELP);
  EXPECT_EQ(unset.err, "");
  const auto debug = run({"--help"}, "debug");
  EXPECT_EQ(debug.out, help_with_level("Debug"));
  // The Environment variables section keeps "Default: info" whatever LOG_LEVEL holds.
  EXPECT_NE(debug.out.find("        Default: info\n"), std::string::npos);
  // LOG_LEVEL "NONE" shows as "None" in the help, just as "debug" showed as "Debug".
  const auto none = run({"-h"}, "NONE");
  EXPECT_EQ(none.out, help_with_level("None"));
}

// The report goes only to standard error, with nothing on standard output; even an empty argument
// is quoted in it.
TEST(OptionError, ReportIsMessageEmptyLineAndHelp) {
  const auto missing = run({"-p"}, UNSET);
  EXPECT_EQ(missing.result, "exit 1");
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "ERROR: '-p' is missing something.\n\n" + std::string(HELP));
  const auto empty = run({""}, UNSET);
  EXPECT_EQ(empty.err, "ERROR: '' is not a valid option.\n\n" + std::string(HELP));
}

}  // namespace
