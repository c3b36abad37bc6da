#pragma once
// Turns the printable lines of a failure's backtrace into frames (method, path, line, column)
// and reads the source lines around a frame's line. Used by the developer exception page; the
// gateway only builds the constant patterns at start-up.
//
// Everything runs on the one thread: the global configuration is created on first use and
// only read afterwards; a frame's context cache belongs to whoever holds the frame.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backtracer/pattern.hpp"

namespace Backtracer {

// Takes one backtrace line and returns it (changed or not), or nothing to drop it.
using LineFilter = std::function<std::optional<std::string>(const std::string& line)>;

class Configuration {
 public:
  // The defaults; `src_path` is the working directory now, unset when it no longer exists.
  // Any other failure to read the working directory is raised.
  Configuration();

  std::optional<std::string> src_path;
  std::optional<std::int32_t> context_lines = 5;
  Pattern app_dirs_pattern;
  Pattern modules_pattern;
  // Created holding the default filter on the first parse with this configuration.
  std::optional<std::vector<LineFilter>> line_filters;

  // Built once (Backtracer::initialize, else on first use) and shared by every configuration.
  static const Pattern& IGNORED_LINES_PATTERN();
  static const Pattern& ADDR_FORMAT();
  static const std::array<Pattern, 4>& LINE_PATTERNS();

  // The line unchanged, or nothing when it is one of the runtime's own frames.
  static std::optional<std::string> default_filter(const std::string& line);
};

// Compiles the constant patterns and installs the backtrace support, so that failures that
// take a stack (Runtime::Backtrace) carry frames. Called once at start-up; repeating is
// harmless.
void initialize();

// The global configuration, created on the first call.
Configuration& configuration();
std::shared_ptr<Configuration> shared_configuration();

class Backtrace {
 public:
  class Frame {
   public:
    // The source around a frame's line; lines are stored without their line breaks.
    class Context {
     public:
      std::int32_t lineno = 0;
      std::vector<std::string> pre_context;
      std::string context_line;
      std::vector<std::string> post_context;

      // Line number to text, in ascending line order.
      std::map<std::int32_t, std::string> to_h() const;
    };

    class Parser {
     public:
      // A frame, or nothing when no line pattern takes the line or its method is blank.
      static std::optional<Frame> parse_opt(const std::string& line,
                                            std::shared_ptr<Configuration> configuration);
      // As parse_opt, but fails with std::invalid_argument
      // "Error parsing line: " followed by the quoted line.
      static Frame parse(const std::string& line, std::shared_ptr<Configuration> configuration);
    };

    explicit Frame(std::string method_name, std::optional<std::string> file_path = std::nullopt,
                   std::optional<std::int32_t> line_number = std::nullopt,
                   std::optional<std::int32_t> column_number = std::nullopt,
                   std::shared_ptr<Configuration> configuration = nullptr);

    std::string method;
    std::optional<std::string> path;
    std::optional<std::int32_t> lineno;
    std::optional<std::int32_t> column;
    // Contexts by context-line count; copies of a frame share it.
    std::shared_ptr<std::map<std::int32_t, Context>> context_cache;

    // The configuration the frame was parsed with; a frame without one takes the global one
    // on first use and keeps it.
    Configuration& configuration() const;

    std::optional<std::string> relative_path() const;
    bool under_src_path() const;
    std::optional<std::string> module_name() const;
    // The source around `lineno` with the configuration's `context_lines`; nothing when the
    // count is off, the line or path is unset, or the file is unreadable or too short.
    std::optional<Context> context() const;

   private:
    mutable std::shared_ptr<Configuration> configuration_;
  };

  class Parser {
   public:
    // Filters the lines, then parses every surviving line; the first line that fails ends
    // the whole parse with its failure.
    static Backtrace parse(const std::vector<std::string>& lines,
                           std::shared_ptr<Configuration> configuration);
  };

  std::vector<Frame> frames;
};

// The frames of a backtrace, with the given configuration or else the global one.
Backtrace parse(const std::vector<std::string>& lines,
                std::shared_ptr<Configuration> configuration = nullptr);

}  // namespace Backtracer
