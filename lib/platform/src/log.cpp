#include "platform/log.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>

#include "escape.hpp"
#include "platform/runtime.hpp"

namespace Log {

namespace asio = boost::asio;

namespace {

constexpr std::size_t QUEUE_LIMIT = 2048;

constexpr std::array<std::string_view, 8> NAMES{"trace", "debug", "info",  "notice",
                                                "warn",  "error", "fatal", "none"};
constexpr std::array<std::string_view, 8> LABELS{"TRACE", "DEBUG", "INFO",  "NOTICE",
                                                 "WARN",  "ERROR", "FATAL", "NONE"};

// One set-up's queue of formatted lines and the timers that wake its writer (something was
// queued) and its producers (room was made). Shared by the writer task and the set-up.
struct Backend {
  explicit Backend(asio::any_io_executor executor)
      : ready(executor, asio::steady_timer::time_point::max()),
        space(executor, asio::steady_timer::time_point::max()) {}

  // Writes everything queued, blocking; never suspends, so no entry is ever half taken.
  void write_all() {
    if (lines.empty()) {
      return;
    }
    std::string batch;
    for (auto& line : lines) {
      batch += line;
    }
    lines.clear();
    std::fwrite(batch.data(), 1, batch.size(), stdout);
    std::fflush(stdout);
    space.cancel();
  }

  std::deque<std::string> lines;
  asio::steady_timer ready;
  asio::steady_timer space;
  bool closed = false;
};

struct State {
  Severity level = Severity::Info;
  std::shared_ptr<Backend> backend;
  bool exit_hook = false;
};

State& state() {
  static State instance;
  return instance;
}

asio::awaitable<void> writer(std::shared_ptr<Backend> backend) {
  while (!backend->closed) {
    if (backend->lines.empty()) {
      co_await backend->ready.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    backend->write_all();
  }
}

const std::shared_ptr<Backend>& current() {
  auto& s = state();
  if (!s.backend) {
    setup(Severity::Info);
  }
  return s.backend;
}

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string_view name_of(Severity severity) { return NAMES.at(static_cast<std::size_t>(severity)); }

Logger::Logger(std::string source) : source_(std::move(source)) {}

bool Logger::enabled(Severity severity) const {
  return severity != Severity::None && severity >= state().level;
}

boost::asio::awaitable<void> Logger::log(Severity severity, std::string message, Data data,
                                         std::exception_ptr failure) const {
  if (!enabled(severity)) {
    co_return;
  }
  // The time is the moment of the call, not of the write; `this` is not used after this line.
  std::string line = format_line(now_us(), severity, source_, message, data, failure);
  line += '\n';
  for (;;) {
    // A copy, not a reference: it keeps this backend alive through the wait below, while a
    // set-up meanwhile replaces the one current() returns.
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
    const auto backend = current();
    if (backend->closed) {
      co_return;
    }
    if (backend->lines.size() < QUEUE_LIMIT) {
      backend->lines.push_back(std::move(line));
      backend->ready.cancel();
      co_return;
    }
    // A set-up made meanwhile wakes us too; the loop then queues on the new backend.
    co_await backend->space.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

boost::asio::awaitable<void> Logger::trace(std::string message, Data data) const {
  return log(Severity::Trace, std::move(message), std::move(data));
}
boost::asio::awaitable<void> Logger::debug(std::string message, Data data) const {
  return log(Severity::Debug, std::move(message), std::move(data));
}
boost::asio::awaitable<void> Logger::info(std::string message, Data data) const {
  return log(Severity::Info, std::move(message), std::move(data));
}
boost::asio::awaitable<void> Logger::warn(std::string message, Data data) const {
  return log(Severity::Warn, std::move(message), std::move(data));
}
boost::asio::awaitable<void> Logger::error(std::string message, Data data,
                                           std::exception_ptr failure) const {
  return log(Severity::Error, std::move(message), std::move(data), std::move(failure));
}

const Logger& top() {
  static const Logger logger;
  return logger;
}

void setup(Severity level) {
  auto& s = state();
  if (s.backend) {
    // Whatever the old set-up still holds is written now, so no entry is lost.
    s.backend->write_all();
    s.backend->closed = true;
    s.backend->ready.cancel();
    s.backend->space.cancel();
  }
  s.level = level;
  // The writer is the process's, whichever loop runs the caller.
  s.backend = std::make_shared<Backend>(Runtime::process_context().get_executor());
  Runtime::spawn_process_task(writer(s.backend), "log_writer");
  if (!s.exit_hook) {
    s.exit_hook = true;
    Runtime::at_exit([] {
      auto& backend = state().backend;
      backend->write_all();
      backend->closed = true;
    });
  }
}

std::string format_line(std::int64_t time_us, Severity severity, std::string_view source,
                        std::string_view message, const Data& data, std::exception_ptr failure) {
  constexpr std::int64_t PER_SECOND = 1'000'000;
  std::int64_t seconds = time_us / PER_SECOND;
  std::int64_t micros = time_us % PER_SECOND;
  if (micros < 0) {
    micros += PER_SECOND;
    seconds -= 1;
  }
  const auto clock = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&clock, &utc);

  std::string line =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>6} - ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros,
                  LABELS.at(static_cast<std::size_t>(severity)));
  if (!source.empty()) {
    line += source;
    line += ": ";
  }
  line += message;
  if (!data.empty()) {
    line += " -- ";
    bool first = true;
    for (const auto& item : data) {
      if (!first) {
        line += ", ";
      }
      first = false;
      line += item.key;
      line += ": \"";
      Platform::escape_into(line, item.value);
      line += '"';
    }
  }
  if (failure) {
    line += '\n';
    line += Runtime::describe(failure);
  }
  return line;
}

}  // namespace Log
