#pragma once
// The command-line option parser: a banner, separator lines, options declared by their flag
// definitions as the help text shows them ("-p PORT", "--port=PORT"), three callbacks for the
// arguments that fit no option, and the help text made from the declarations. Also the readings
// that option values go through: white space removal, a severity, a 32-bit integer.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/log.hpp"

namespace Options {

// Receives the option's value; the empty text for an option that takes none.
using Handler = std::function<void(const std::string& value)>;
// The leftover arguments before a "--" and every argument after it, in command-line order.
using LeftoverHandler = std::function<void(const std::vector<std::string>& before,
                                           const std::vector<std::string>& after)>;
using FlagHandler = std::function<void(const std::string& text)>;

class Parser {
 public:
  void banner(std::string text);
  // A help line of its own, between the options declared before and after it.
  void separator(std::string text);
  // One definition ("-v", "--log-level=SEVERITY") or a short and a long one ("-i IP",
  // "--ip=IP"). A value name after blanks or "=" makes the option take a value.
  void on(std::string definition, std::string description, Handler handler);
  void on(std::string short_definition, std::string long_definition, std::string description,
          Handler handler);

  void unknown_args(LeftoverHandler handler);
  // Runs with the flag as typed when an option that takes a value is the last argument.
  void missing_option(FlagHandler handler);
  // Runs, after the leftover callback, for every leftover before "--" that looks like a flag.
  void invalid_option(FlagHandler handler);

  // The arguments without the program name. Handlers run as their arguments are reached.
  void parse(const std::vector<std::string>& arguments) const;

  // The banner, a line break, and the items joined by line breaks (none after the last).
  std::string help() const;

 private:
  struct Option {
    std::string flag_text;
    bool takes_value = false;
    std::string description;
    Handler handler;
  };

  void declare(std::vector<std::string> definitions, std::string description, Handler handler);

  std::string banner_;
  std::vector<Option> options_;
  std::vector<std::variant<std::string, std::size_t>> items_;  // a separator or an option's index
  std::map<std::string, std::size_t, std::less<>> keys_;
  LeftoverHandler unknown_args_;
  FlagHandler missing_option_;
  FlagHandler invalid_option_;
};

// The text without white space at either end: tab, line feed, vertical tab, form feed, carriage
// return, space, and the Unicode space, line and paragraph separators. Reads UTF-8.
std::string strip(std::string_view text);

// A severity name in any case, with "_" between letters allowed ("WARN", "w_a_r_n", "warn_");
// empty when the text names none (a leading "_" or blank included).
std::optional<Log::Severity> read_severity(std::string_view text);

// An optional sign and decimal digits, nothing else, within the 32-bit signed range.
std::optional<std::int32_t> read_int32(std::string_view text);

}  // namespace Options
