#pragma once
// The logger: named sources, eight severities, structured data items, an attached failure,
// and one writer task on standard output fed by a queue of at most 2048 entries.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Log {

enum class Severity : std::uint8_t { Trace, Debug, Info, Notice, Warn, Error, Fatal, None };

// "trace" ... "none".
std::string_view name_of(Severity severity);

// One data item: written as key: "value" with the value escaped.
struct Item {
  std::string key;
  std::string value;
};
using Data = std::vector<Item>;

// A log source. Cheap to copy; the level is the process-wide one set by Log::setup.
class Logger {
 public:
  explicit Logger(std::string source = {});

  const std::string& source() const { return source_; }
  // True when an entry of this severity would be written: test it before building data.
  bool enabled(Severity severity) const;

  // Queues one entry; waits only while the queue is full. Dropped when below the level.
  boost::asio::awaitable<void> log(Severity severity, std::string message, Data data = {},
                                   std::exception_ptr failure = nullptr) const;
  boost::asio::awaitable<void> trace(std::string message, Data data = {}) const;
  boost::asio::awaitable<void> debug(std::string message, Data data = {}) const;
  boost::asio::awaitable<void> info(std::string message, Data data = {}) const;
  boost::asio::awaitable<void> warn(std::string message, Data data = {}) const;
  boost::asio::awaitable<void> error(std::string message, Data data = {},
                                     std::exception_ptr failure = nullptr) const;

 private:
  std::string source_;
};

// The top-level logger (empty source).
const Logger& top();

// Clears the current set-up and binds every source at `level` to a new backend: a queue of
// up to 2048 entries and a writer task on standard output. The first call (default set-up,
// level info) happens in Runtime::initialize. At exit every queued entry is written.
void setup(Severity level);

// The line for one entry, without the final line break (exposed for tests).
// `time` is the real-time clock in microseconds since the epoch.
std::string format_line(std::int64_t time_us, Severity severity, std::string_view source,
                        std::string_view message, const Data& data,
                        std::exception_ptr failure = nullptr);

}  // namespace Log
