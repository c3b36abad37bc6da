/*
 * Declarations made through on() map each key to an index in options_, and items_ keeps
 * declarations and separators in the order help() lists them. parse() walks the arguments once and
 * calls the handler of each matched option with its value. Arguments it cannot match are gathered,
 * and so is everything after "--"; both lists then go to the optional leftover handlers. The free
 * functions strip separator spaces from both ends and read severity names and 32-bit integers,
 * each giving nullopt when the text does not fit.
 */
#include "platform/options.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include "platform/ascii.hpp"
#include "utf8/decode.hpp"
#include "utf8/space.hpp"

namespace Options {

namespace {

constexpr std::size_t FLAG_COLUMNS = 33;
constexpr std::string_view INDENT = "    ";
// Four columns of INDENT plus the FLAG_COLUMNS of 33 give 37, so a description that starts on its
// own line or continues after a newline lines up with one that follows a short flag.
constexpr std::string_view DESCRIPTION_INDENT = "                                     ";  // 37

// Help columns count characters, not bytes.
std::size_t characters(std::string_view text) {
  // Counting only bytes that are not continuation bytes gives one per character: "--größe" is 9
  // bytes but 7 characters.
  std::size_t count = 0;
  for (const char c : text) {
    if (!UTF8::is_continuation(static_cast<unsigned char>(c))) {
      ++count;
    }
  }
  return count;
}

// Options read a character by its bit pattern alone: an overlong form, say, reads as the code
// point it spells.
UTF8::Char decode(std::string_view text, std::size_t at) { return UTF8::read_pattern(text, at); }

// The key of a definition and whether it takes a value: "--port=PORT" is "--port" with a
// value, "-p PORT" is "-p" with a value, "-v" is itself without one.
std::pair<std::string, bool> key_of(std::string_view definition) {
  if (definition.starts_with("--")) {
    // A long definition's key ends at the first '=', space or tab, so "--port PORT" also takes a
    // value and "--verbose" does not.
    const auto end = definition.find_first_of("= \t");
    if (end == std::string_view::npos) {
      return {std::string(definition), false};
    }
    return {std::string(definition.substr(0, end)), true};
  }
  if (definition.starts_with("-") && definition.size() >= 2) {
    return {std::string(definition.substr(0, 2)), definition.size() > 2};
  }
  // A definition with no dash, or a lone "-", is refused here when it is declared, not later when
  // arguments are parsed.
  throw std::invalid_argument("Invalid option definition: '" + std::string(definition) + "'");
}

}  // namespace

void Parser::banner(std::string text) { banner_ = std::move(text); }

void Parser::separator(std::string text) { items_.emplace_back(std::move(text)); }

void Parser::on(std::string definition, std::string description, Handler handler) {
  declare({std::move(definition)}, std::move(description), std::move(handler));
}

void Parser::on(std::string short_definition, std::string long_definition, std::string description,
                Handler handler) {
  declare({std::move(short_definition), std::move(long_definition)}, std::move(description),
          std::move(handler));
}

void Parser::declare(std::vector<std::string> definitions, std::string description,
                     Handler handler) {
  Option option;
  const std::size_t index = options_.size();
  for (const auto& definition : definitions) {
    // A definition takes a value if any of its spellings does, so "-p" paired with "--port=PORT"
    // takes one too.
    auto [key, takes_value] = key_of(definition);
    option.takes_value = option.takes_value || takes_value;
    // try_emplace keeps a key's first owner: a later option that repeats a key is still listed by
    // help() but is never reached through that key.
    keys_.try_emplace(std::move(key), index);
    if (!option.flag_text.empty()) {
      option.flag_text += ", ";
    }
    option.flag_text += definition;
  }
  option.description = std::move(description);
  option.handler = std::move(handler);
  options_.push_back(std::move(option));
  items_.emplace_back(index);
}

void Parser::unknown_args(LeftoverHandler handler) { unknown_args_ = std::move(handler); }
void Parser::missing_option(FlagHandler handler) { missing_option_ = std::move(handler); }
void Parser::invalid_option(FlagHandler handler) { invalid_option_ = std::move(handler); }

void Parser::parse(const std::vector<std::string>& arguments) const {
  std::vector<std::string> before;
  std::vector<std::string> after;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--") {
      // Everything after "--" skips matching, even text that looks like an option.
      after.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, arguments.end());
      break;
    }
    std::string_view flag = argument;
    std::optional<std::string> attached;
    if (argument.starts_with("--")) {
      if (const auto equals = argument.find('='); equals != std::string::npos) {
        flag = std::string_view(argument).substr(0, equals);
        attached = argument.substr(equals + 1);
      }
    } else if (argument.starts_with("-") && argument.size() > 2) {
      flag = std::string_view(argument).substr(0, 2);
      attached = argument.substr(2);
    }
    const auto found = keys_.find(flag);
    if (found == keys_.end()) {
      before.push_back(argument);
      continue;
    }
    const Option& option = options_[found->second];
    if (!option.takes_value) {
      // An option without a value that comes with one ("--verbose=1", "-vx") is not run; it lands
      // among the leftovers, where invalid_option_ later reports it.
      if (attached) {
        before.push_back(argument);
      } else {
        option.handler(std::string());
      }
      continue;
    }
    if (!attached) {
      // A value option that is the last argument runs no handler, and only missing_option_ hears
      // of it.
      if (i + 1 == arguments.size()) {
        if (missing_option_) {
          missing_option_(std::string(flag));
        }
        continue;
      }
      // The next argument is the value, whatever it looks like ("-h", "--").
      attached = arguments[++i];
    }
    option.handler(*attached);
  }
  if (unknown_args_) {
    // The leftover handlers run only after every matched handler, and unknown_args_ runs before
    // any report from invalid_option_.
    unknown_args_(before, after);
  }
  if (invalid_option_) {
    for (const auto& argument : before) {
      // Only leftovers before "--" are checked, and a lone "-" counts as an ordinary argument.
      if (argument.starts_with("-") && argument != "-") {
        invalid_option_(argument);
      }
    }
  }
}

std::string Parser::help() const {
  // Lines are joined with '\n', so the text ends without a newline after its last item.
  std::string text = banner_;
  text += '\n';
  bool first = true;
  for (const auto& item : items_) {
    if (!first) {
      text += '\n';
    }
    first = false;
    if (const auto* separator = std::get_if<std::string>(&item)) {
      text += *separator;
      continue;
    }
    const Option& option = options_[std::get<std::size_t>(item)];
    text += INDENT;
    text += option.flag_text;
    const std::size_t width = characters(option.flag_text);
    // For "-p, --port=PORT" (15 characters), 18 spaces pad it to 33, so the description starts at
    // column 37; a flag text of 33 characters or more moves the description to the next line.
    if (width < FLAG_COLUMNS) {
      text.append(FLAG_COLUMNS - width, ' ');
    } else {
      text += '\n';
      text += DESCRIPTION_INDENT;
    }
    for (const char c : option.description) {
      text += c;
      if (c == '\n') {
        text += DESCRIPTION_INDENT;
      }
    }
  }
  return text;
}

std::string strip(std::string_view text) {
  std::size_t begin = 0;
  // Leading characters are dropped while they decode and are separator spaces; bytes that do not
  // decode stop the stripping.
  while (begin < text.size()) {
    const auto decoded = decode(text, begin);
    if (!decoded || !UTF8::is_separator_space(decoded.code)) {
      break;
    }
    begin += decoded.width;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The last sequence starts at the last byte that is no continuation byte.
    std::size_t start = end - 1;
    // Backing up at most three continuation bytes stays within the longest sequence, four bytes.
    while (start > begin && end - start < 4 &&
           UTF8::is_continuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    const auto decoded = decode(text, start);
    // If the decoded sequence does not end exactly at end, the tail is stray continuation bytes
    // and stripping stops there: for a two-byte character at bytes 5 and 6 of seven, start backs
    // up from 6 to 5, 5 + 2 == 7, and end moves to 5 if it is a separator space.
    if (!decoded || start + decoded.width != end || !UTF8::is_separator_space(decoded.code)) {
      break;
    }
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::optional<Log::Severity> read_severity(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  // The first character and each one after a dropped "_" are upper-cased, then everything is
  // lower-cased. Only ASCII letters, and the two letters whose capitals are ASCII (dotless i,
  // long s), can end up in a severity name; anything else makes the text name none.
  std::string folded;
  bool raised = true;
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = decode(text, i);
    if (!decoded) {
      return std::nullopt;
    }
    const char32_t code = decoded.code;
    i += decoded.width;
    // A leading '_' is kept, so no severity name matches it; later underscores are dropped:
    // "war_n" reads as "warn".
    if (code == U'_' && !folded.empty()) {
      raised = true;
      continue;
    }
    if (code < 0x80) {
      folded += ASCII::lower(static_cast<char>(code));
    } else if (raised && code == 0x131) {
      folded += 'i';
    } else if (raised && code == 0x17F) {
      folded += 's';
    } else {
      return std::nullopt;
    }
    raised = false;
  }
  // The loop runs through None, so "none" is accepted and gives Severity::None.
  for (std::size_t i = 0; i <= static_cast<std::size_t>(Log::Severity::None); ++i) {
    const auto severity = static_cast<Log::Severity>(i);
    if (folded == Log::name_of(severity)) {
      return severity;
    }
  }
  return std::nullopt;
}

std::optional<std::int32_t> read_int32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  // The negative limit is 2147483648, one above the positive one, so "-2147483648" reads and
  // "2147483648" does not.
  const std::int64_t limit =
      negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
               : std::numeric_limits<std::int32_t>::max();
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
    // Checking after each digit keeps value below about 10 times the limit, far inside int64;
    // signs alone, whitespace and empty text give nullopt.
    if (value > limit) {
      return std::nullopt;
    }
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

}  // namespace Options
