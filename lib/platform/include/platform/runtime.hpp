#pragma once
// The process runtime: one io_context on the main thread, tasks as C++20 coroutines,
// unbuffered channels, signal traps that run as ordinary tasks, and the exit path.

#include <boost/asio.hpp>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "platform/channel.hpp"

namespace Runtime {

namespace asio = boost::asio;

// The loop tasks start on: the process's own io_context, run on the main thread by
// Runtime::run, or the one a ContextScope has put in its place.
asio::io_context& context();
inline asio::any_io_executor executor() { return context().get_executor(); }

// The process's own loop, whatever context() is now: the home of the tasks that live as long
// as the process (the log writer, the signal dispatch, an application's own such tasks).
asio::io_context& process_context();

// While alive, context() is `io`: what starts meanwhile runs on `io` and ends with it, while
// the tasks of the process stay on the process loop, so whoever runs `io` runs that one too
// (tests/support/run_co.hpp gives every test a loop of its own this way). Scopes nest.
class ContextScope {
 public:
  explicit ContextScope(asio::io_context& io);
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  asio::io_context* previous_;
};

// Platform start-up: ignores SIGPIPE, installs the crash handler, raises the open-files soft
// limit to the hard limit (every tunnel holds a descriptor), starts the signal-dispatch machinery.
void initialize();

// SIGSEGV and SIGBUS write one line on standard error naming the signal, the faulting address
// and where the program was loaded, then the stack's raw addresses from the faulting
// instruction outwards, one a line; then the signal takes its default action, so the exit
// status (and any core dump) is the signal's. Replaces a handler installed before, a
// sanitizer's included (sanitizers allow it unless told otherwise), so every build reports a
// crash the same way.
void install_crash_handler();

// Starts a task. An exception that escapes it is printed on standard error (the task's name,
// the message and the class); an I/O failure (boost::system::system_error) ends it quietly.
void spawn(asio::awaitable<void> task, std::string name = {});
// The same for a task of the process itself, on the process loop.
void spawn_process_task(asio::awaitable<void> task, std::string name);

// Runs the loop on the calling thread until it has no more work.
void run();

// Installs `handler` for `signo`, replacing the one installed before. The handler runs in a
// task of its own, started by the signal dispatch when the running task next waits.
void trap(int signo, std::function<void(int)> handler);

// A handler for `trap` that stops the process: "Stopping" at info on the top-level logger (when
// it passes info), then exit with status 0.
void stop_handler(int signo);

// Exit hooks run, in registration order, before the process ends through Runtime::exit.
void at_exit(std::function<void()> hook);

// Runs the exit hooks, flushes standard output and standard error, and ends the process.
[[noreturn]] void exit(int status);

// An exception that knows its own full class name ("Weir::Exceptions::NotFound").
class Named {
 public:
  virtual ~Named() = default;
  virtual std::string_view class_name() const noexcept = 0;
};

// The class name of a failure: a Named's own name, else the demangled type name.
std::string class_name_of(const std::exception& failure);
// "message (class)" followed by the failure's backtrace lines, if it carries any.
std::string describe(std::exception_ptr failure);

// The top-level failure report: "Unhandled exception: message (class)", a line break, then
// "  from " and a line break around each frame of the failure's backtrace.
std::string failure_report(std::exception_ptr failure);

// Ends the process for a failure nothing caught: exit hooks, then the failure report on
// standard error, status 1.
[[noreturn]] void report_failure(std::exception_ptr failure);

}  // namespace Runtime
