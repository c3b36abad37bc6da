#include "backtracer/backtracer.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "backtracer/capture.hpp"
#include "backtracer/quote.hpp"
#include "utf8/decode.hpp"
#include "utf8/space.hpp"

namespace Backtracer {

namespace {

// The address group, case-insensitive on its own inside otherwise case-sensitive patterns.
std::string address_group() { return "(?i-msx:" + Configuration::ADDR_FORMAT().source() + ")"; }

std::optional<std::string> working_directory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return buffer;
    }
    if (errno == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (errno == ENOENT) {
      return std::nullopt;
    }
    throw std::system_error(errno, std::generic_category(), "getcwd");
  }
}

// `text` is valid UTF-8 here: it is a group of a match in UTF mode. Blank is Unicode white
// space, so that a method of no-break spaces counts as blank too.
bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = UTF8::decode(text, i);
    if (!c || !UTF8::is_white_space(c.code)) {
      return false;
    }
    i += c.width;
  }
  return true;
}

std::optional<std::string> present(std::optional<std::string_view> group) {
  if (!group || is_blank(*group)) {
    return std::nullopt;
  }
  return std::string(*group);
}

// Decimal digits as a 32-bit signed number; Unicode digits that \d also takes are no number.
std::optional<std::int32_t> read_int32(std::optional<std::string_view> group) {
  if (!group || group->empty()) {
    return std::nullopt;
  }
  std::int32_t value = 0;
  const char* end = group->data() + group->size();
  const auto [ptr, ec] = std::from_chars(group->data(), end, value, 10);
  if (ec != std::errc{} || ptr != end) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

Configuration::Configuration()
    : src_path(working_directory()),
      app_dirs_pattern("^src/"),
      modules_pattern("^lib/(?<name>[^/]+)/(?:.+)") {}

const Pattern& Configuration::IGNORED_LINES_PATTERN() {
  // The runtime's own frames, as the backtrace support prints them: the signal trampoline,
  // the terminate handler, the throw and unwind entry points, the stack capture itself, and
  // the library helpers that only ever throw.
  static const Pattern pattern(
      "__restore_rt|__verbose_terminate_handler|__cxa_throw|__cxa_rethrow|"
      "_Unwind_RaiseException|_Unwind_Resume|std::rethrow_exception|"
      "backtrace_simple|Runtime::Backtrace::|Backtracer::capture_addresses|"
      "std::__throw_|boost::throw_exception|boost::asio::detail::throw_");
  return pattern;
}

const Pattern& Configuration::ADDR_FORMAT() {
  static const Pattern pattern("(?<addr>0x[a-f0-9]+)", Pattern::Case::Insensitive);
  return pattern;
}

const std::array<Pattern, 4>& Configuration::LINE_PATTERNS() {
  static const std::array<Pattern, 4> patterns{
      Pattern(
          R"(^(?<file>[^:]+)(?:\:(?<line>\d+)(?:\:(?<col>\d+))?)? in '\*?(?<method>.*?)'(?: at )" +
          address_group() + ")?$"),
      Pattern(R"(^(?<method>~[^@]+)@(?<file>[^:]+)(?:\:(?<line>\d+))(?: at )" + address_group() +
              ")?$"),
      Pattern(R"(^\[)" + address_group() +
              R"(\] \*?(?<method>.*?) \+\d+(?: \((?<times>\d+) times\))?$)"),
      Pattern("^(?<method>.+?)$"),
  };
  return patterns;
}

std::optional<std::string> Configuration::default_filter(const std::string& line) {
  if (IGNORED_LINES_PATTERN().matches(line)) {
    return std::nullopt;
  }
  return line;
}

void initialize() {
  Configuration::IGNORED_LINES_PATTERN();
  Configuration::ADDR_FORMAT();
  Configuration::LINE_PATTERNS();
  install_capture();
}

std::shared_ptr<Configuration> shared_configuration() {
  // A failure while it is created (other than a vanished working directory) propagates and
  // leaves nothing stored, so the next call tries again.
  static const std::shared_ptr<Configuration> global = std::make_shared<Configuration>();
  return global;
}

Configuration& configuration() { return *shared_configuration(); }

// Frame.

Backtrace::Frame::Frame(std::string method_name, std::optional<std::string> file_path,
                        std::optional<std::int32_t> line_number,
                        std::optional<std::int32_t> column_number,
                        std::shared_ptr<Configuration> configuration)
    : method(std::move(method_name)),
      path(std::move(file_path)),
      lineno(line_number),
      column(column_number),
      context_cache(std::make_shared<std::map<std::int32_t, Context>>()),
      configuration_(std::move(configuration)) {}

Configuration& Backtrace::Frame::configuration() const {
  if (!configuration_) {
    configuration_ = shared_configuration();
  }
  return *configuration_;
}

bool Backtrace::Frame::under_src_path() const {
  const auto& root = configuration().src_path;
  if (!root || !path) {
    return false;
  }
  return path->compare(0, root->size(), *root) == 0;
}

std::optional<std::string> Backtrace::Frame::relative_path() const {
  if (!path) {
    return std::nullopt;
  }
  if (path->empty() || (*path)[0] != '/') {
    return *path;
  }
  if (!under_src_path()) {
    return std::nullopt;
  }
  std::string_view root = *configuration().src_path;
  if (!root.empty() && root.back() == '/') {
    root.remove_suffix(1);
  }
  // Only a path that continues with a separator lies below the root: "/app2/x" is not
  // inside "/app", and the root itself has no path relative to it.
  if (path->size() <= root.size() + 1 || (*path)[root.size()] != '/') {
    return std::nullopt;
  }
  return path->substr(root.size() + 1);
}

std::optional<std::string> Backtrace::Frame::module_name() const {
  const auto relative = relative_path();
  if (!relative) {
    return std::nullopt;
  }
  const auto match = configuration().modules_pattern.match(*relative);
  if (!match) {
    return std::nullopt;
  }
  const auto name = match->group("name");
  if (!name) {
    return std::nullopt;
  }
  return std::string(*name);
}

std::optional<Backtrace::Frame::Context> Backtrace::Frame::context() const {
  const auto& count = configuration().context_lines;
  if (!count || *count <= 0) {
    return std::nullopt;
  }
  const std::int32_t n = *count;
  if (const auto cached = context_cache->find(n); cached != context_cache->end()) {
    return cached->second;
  }
  if (!lineno || *lineno <= 0 || !path || ::access(path->c_str(), R_OK) != 0) {
    return std::nullopt;
  }
  std::ifstream file(*path);
  if (!file) {
    return std::nullopt;
  }
  // 64-bit arithmetic: a line near the top of the 32-bit range plus the count must not wrap.
  const std::int64_t target = *lineno;
  const std::int64_t first = target - n;
  const std::int64_t last = target + n;
  Context built;
  built.lineno = *lineno;
  bool found = false;
  std::string line;
  std::int64_t k = 0;
  while (std::getline(file, line)) {
    ++k;
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (k >= first && k < target) {
      built.pre_context.push_back(line);
    } else if (k == target) {
      built.context_line = line;
      found = true;
    } else if (k > target && k <= last && k <= std::numeric_limits<std::int32_t>::max()) {
      built.post_context.push_back(line);
    }
  }
  if (!found) {
    return std::nullopt;
  }
  context_cache->emplace(n, built);
  return built;
}

std::map<std::int32_t, std::string> Backtrace::Frame::Context::to_h() const {
  std::map<std::int32_t, std::string> lines;
  std::int32_t number = lineno - static_cast<std::int32_t>(pre_context.size());
  for (const auto& text : pre_context) {
    lines.emplace(number++, text);
  }
  lines.emplace(lineno, context_line);
  number = lineno;
  for (const auto& text : post_context) {
    lines.emplace(++number, text);
  }
  return lines;
}

// Parsers.

std::optional<Backtrace::Frame> Backtrace::Frame::Parser::parse_opt(
    const std::string& line, std::shared_ptr<Configuration> configuration) {
  // The first pattern that takes the line decides, even when its values are unusable.
  std::optional<Match> match;
  for (const auto& pattern : Configuration::LINE_PATTERNS()) {
    match = pattern.match(line);
    if (match) {
      break;
    }
  }
  if (!match) {
    return std::nullopt;
  }
  auto method = present(match->group("method"));
  if (!method) {
    return std::nullopt;
  }
  return Frame(std::move(*method), present(match->group("file")), read_int32(match->group("line")),
               read_int32(match->group("col")), std::move(configuration));
}

Backtrace::Frame Backtrace::Frame::Parser::parse(const std::string& line,
                                                 std::shared_ptr<Configuration> configuration) {
  auto frame = parse_opt(line, std::move(configuration));
  if (!frame) {
    throw std::invalid_argument("Error parsing line: " + quote(line));
  }
  return std::move(*frame);
}

Backtrace Backtrace::Parser::parse(const std::vector<std::string>& lines,
                                   std::shared_ptr<Configuration> configuration) {
  if (!configuration) {
    configuration = shared_configuration();
  }
  if (!configuration->line_filters) {
    configuration->line_filters = std::vector<LineFilter>{&Configuration::default_filter};
  }
  const auto& filters = *configuration->line_filters;
  Backtrace backtrace;
  for (const auto& input : lines) {
    std::optional<std::string> line = input;
    for (const auto& filter : filters) {
      line = filter(*line);
      if (!line) {
        break;
      }
    }
    if (line) {
      backtrace.frames.push_back(Frame::Parser::parse(*line, configuration));
    }
  }
  return backtrace;
}

Backtrace parse(const std::vector<std::string>& lines,
                std::shared_ptr<Configuration> configuration) {
  return Backtrace::Parser::parse(lines, std::move(configuration));
}

}  // namespace Backtracer
