#include "platform/runtime.hpp"

#include <cxxabi.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/system/system_error.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "escape.hpp"
#include "platform/backtrace.hpp"
#include "platform/log.hpp"

namespace Runtime {

namespace {

// Trapped signals and their handlers. The signal_set records a delivered signal; the dispatch
// task picks it up when the running task next waits, so handlers run as ordinary code.
struct Signals {
  asio::signal_set set{process_context()};
  std::map<int, std::function<void(int)>> handlers;
  bool dispatching = false;
};

Signals& signals() {
  static Signals instance;
  return instance;
}

std::vector<std::function<void()>>& exit_hooks() {
  static std::vector<std::function<void()>> hooks;
  return hooks;
}

void write_error(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

asio::awaitable<void> run_handler(std::function<void(int)> handler, int signo) {
  handler(signo);
  co_return;
}

asio::awaitable<void> dispatch_signals() {
  auto& state = signals();
  for (;;) {
    auto [ec, signo] = co_await state.set.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return;
    }
    // The handler in force now, not the one at the time of delivery.
    if (auto found = state.handlers.find(signo); found != state.handlers.end()) {
      spawn(run_handler(found->second, signo), "signal_handler");
    }
  }
}

void start_dispatch() {
  auto& state = signals();
  if (!state.dispatching) {
    state.dispatching = true;
    spawn_process_task(dispatch_signals(), "signal_dispatch");
  }
}

constexpr int LARGE_ALLOCATION_THRESHOLD = 32 * 1024 * 1024;
constexpr int KEPT_FREE_HEAP = 64 * 1024 * 1024;

void raise_open_files_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

// "message (class)", without the frames.
std::string headline(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return fmt::format("{} ({})", e.what(), class_name_of(e));
  } catch (...) {
    const auto* type = abi::__cxa_current_exception_type();
    return fmt::format("unknown failure ({})", type ? demangle(type->name()) : "unknown");
  }
}

// `first` as a line, then "  from " and a line break around each frame of the failure's
// backtrace: the shape of every report of a failure nothing caught.
std::string with_frames(std::string first, std::exception_ptr failure) {
  first += '\n';
  for (const auto& frame : backtrace_lines(failure)) {
    first += "  from " + frame + "\n";
  }
  return first;
}

}  // namespace

namespace detail {

namespace {
using ChannelList =
    boost::intrusive::list<ChannelLink, boost::intrusive::constant_time_size<false>>;

// Never destroyed: channels held in other statics leave it at process exit, in an order nobody
// controls, and the tasks waiting on them stay reachable until the leak check has run.
ChannelList& channels() {
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): never destroyed, as above
  static ChannelList* list = new ChannelList;
  return *list;
}
}  // namespace

void link_channel(ChannelLink& link) { channels().push_back(link); }

namespace {

// Tasks to resume, and the batch being resumed. Never destroyed: queued resumptions own
// the frames of their tasks.
struct Ready {
  std::vector<Resumption> queued;
  std::vector<Resumption> running;
  bool scheduled = false;
};

Ready& ready() {
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): never destroyed, as above
  static Ready* instance = new Ready;
  return *instance;
}

// Resumptions a drain runs before it lets the loop poll for I/O.
constexpr std::size_t DRAIN_BOUND = 1024;

asio::io_context*& scoped_context() {
  static asio::io_context* io = nullptr;
  return io;
}

// True while Runtime::run drives the loop: it drains after every handler itself, so nothing
// is posted. A post costs the scheduler a pass through the reactor (an epoll_wait) before it
// runs, once per hand-over between tasks.
bool inline_drain = false;

// Runs queued resumptions, up to the bound; true when some are left.
bool drain_batch() {
  Ready& r = ready();
  std::size_t resumed = 0;
  while (!r.queued.empty() && resumed < DRAIN_BOUND) {
    // Tasks resumed now queue others onto the emptied vector, for the next round.
    std::swap(r.queued, r.running);
    for (auto& resumption : r.running) {
      resumption();
    }
    resumed += r.running.size();
    r.running.clear();
  }
  return !r.queued.empty();
}

void drain() {
  Ready& r = ready();
  if (drain_batch()) {
    asio::post(context(), drain);
  } else {
    r.scheduled = false;
  }
}

// A scope has ended: a drain it had posted is on a loop that may never run again.
void drain_on_current_context() {
  if (ready().scheduled) {
    asio::post(context(), drain);
  }
}

}  // namespace

void resume_soon(Resumption resumption) {
  Ready& r = ready();
  r.queued.push_back(std::move(resumption));
  if (!r.scheduled && !inline_drain) {
    r.scheduled = true;
    asio::post(context(), drain);
  }
}

}  // namespace detail

asio::io_context& context() {
  auto* scoped = detail::scoped_context();
  return scoped ? *scoped : process_context();
}

ContextScope::ContextScope(asio::io_context& io) : previous_(detail::scoped_context()) {
  detail::scoped_context() = &io;
}

ContextScope::~ContextScope() {
  detail::scoped_context() = previous_;
  detail::drain_on_current_context();
}

asio::io_context& process_context() {
  // Never destroyed: timers and channels held in other statics end at process exit in an order
  // nobody controls, and each needs the loop's services while it goes.
  union Forever {
    Forever() : io(1) {}
    ~Forever() {}
    asio::io_context io;
  };
  static Forever forever;
  return forever.io;
}

void initialize() {
  // Relayed bodies are held whole. With malloc's adaptive thresholds every new large buffer
  // was a fresh mapping whose pages had to fault in, and freed room went straight back to the
  // system: relaying large bodies ran several times slower until the thresholds settled, and
  // sometimes never did. Fixed thresholds keep large buffers on the heap, and up to a bounded
  // amount of freed room for the next body. They are glibc's: under tcmalloc, which the
  // gateway binary links, mallopt does nothing and tcmalloc's page heap keeps freed spans.
  mallopt(M_MMAP_THRESHOLD, LARGE_ALLOCATION_THRESHOLD);
  mallopt(M_TRIM_THRESHOLD, KEPT_FREE_HEAP);
  std::signal(SIGPIPE, SIG_IGN);
  install_crash_handler();
  raise_open_files_limit();
  Log::setup(Log::Severity::Info);
  start_dispatch();
}

namespace {

void spawn_on(asio::io_context& io, asio::awaitable<void> task, std::string name) {
  asio::co_spawn(io, std::move(task), [name = std::move(name)](std::exception_ptr failure) {
    if (!failure) {
      return;
    }
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error&) {
      return;  // an I/O failure ends the task quietly
    } catch (...) {
    }
    // The message comes from anywhere (peer input included), so it is escaped onto one line;
    // the frames are ours.
    write_error(
        with_frames(fmt::format("Unhandled exception in spawn({}): {}", Platform::escape(name),
                                Platform::escape(headline(failure))),
                    failure));
  });
}

}  // namespace

void spawn(asio::awaitable<void> task, std::string name) {
  spawn_on(context(), std::move(task), std::move(name));
}

void spawn_process_task(asio::awaitable<void> task, std::string name) {
  spawn_on(process_context(), std::move(task), std::move(name));
}

void run() {
  auto& io = context();
  if (io.stopped()) {
    io.restart();
  }
  // One handler at a time, then the tasks it made ready; past the drain's bound, the loop
  // polls for I/O before it drains on.
  struct InlineDrain {
    InlineDrain() { detail::inline_drain = true; }
    ~InlineDrain() { detail::inline_drain = false; }  // also when a handler throws
    InlineDrain(const InlineDrain&) = delete;
    InlineDrain& operator=(const InlineDrain&) = delete;
  } inline_drain;
  for (;;) {
    if (detail::drain_batch()) {
      io.poll();
      continue;
    }
    if (io.run_one() == 0) {
      // Out of work; resumptions queued by the last handler may still make more.
      if (detail::ready().queued.empty()) {
        break;
      }
      io.restart();
    }
  }
}

void trap(int signo, std::function<void(int)> handler) {
  auto& state = signals();
  const bool known = state.handlers.contains(signo);
  state.handlers[signo] = std::move(handler);
  if (!known) {
    state.set.add(signo);
  }
  start_dispatch();
}

namespace {

asio::awaitable<void> stop() {
  const auto& log = Log::top();
  if (log.enabled(Log::Severity::Info)) {
    co_await log.info("Stopping");
  }
  exit(0);
}

}  // namespace

// A trap handler cannot wait, and logging may (the queue can be full): the stop runs as a task.
void stop_handler(int) { spawn(stop(), "stop"); }

void at_exit(std::function<void()> hook) { exit_hooks().push_back(std::move(hook)); }

void exit(int status) {
  static bool exiting = false;
  if (!exiting) {
    exiting = true;
    // Hooks may register further hooks (a last report): index, do not iterate.
    auto& hooks = exit_hooks();
    for (std::size_t i = 0; i < hooks.size(); ++i) {
      auto hook = hooks[i];
      hook();
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Static destructors would tear down the loop under running tasks: leave without them.
  ::_exit(status);
}

std::string class_name_of(const std::exception& failure) {
  if (const auto* named = dynamic_cast<const Named*>(&failure)) {
    return std::string(named->class_name());
  }
  return demangle(typeid(failure).name());
}

std::string describe(std::exception_ptr failure) {
  if (!failure) {
    return {};
  }
  std::string text = headline(failure);
  for (const auto& line : backtrace_lines(failure)) {
    text += "\n  ";
    text += line;
  }
  return text;
}

std::string failure_report(std::exception_ptr failure) {
  return with_frames("Unhandled exception: " + headline(failure), failure);
}

void report_failure(std::exception_ptr failure) {
  // Registered last, so it runs after the log's hook has written what was queued.
  at_exit([report = failure_report(failure)] { write_error(report); });
  exit(1);
}

}  // namespace Runtime
