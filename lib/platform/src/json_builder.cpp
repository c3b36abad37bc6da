// The whole-document reader: Boost.JSON's parser drives a Builder that makes the Value, with
// work space kept per thread between documents.
#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>
#include <iterator>
#include <vector>

#include "json_nesting.hpp"
#include "platform/json.hpp"
#include "platform/json_parts.hpp"

namespace JSON {

// Work space of the reader, kept between documents so that steady reading allocates only
// the values themselves. Containers being read keep their elements at the end of `elements`
// or `members`; each finished one moves out into a value of exactly its size.
struct Scratch {
  struct Frame {
    bool object;
    std::size_t start;
  };
  std::vector<Frame> frames;
  std::vector<Value> elements;
  std::vector<Value::Member> members;
  TextParts text;
};

// Builds a Value from the parser's events. A member's key goes into `members` first with a
// null value, which the member's value then replaces, nested containers included.
class Builder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit Builder(Scratch& scratch) : scratch_(scratch), frames_(scratch.frames) {
    frames_.clear();
    scratch_.elements.clear();
    scratch_.members.clear();
    scratch_.text.clear();
  }

  Value take() { return std::move(result_); }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_array_begin(boost::system::error_code&) {
    frames_.push_back(Scratch::Frame{false, scratch_.elements.size()});
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    add(Value(close_frame<Value::Array>(scratch_.elements)));
    return true;
  }
  bool on_object_begin(boost::system::error_code&) {
    frames_.push_back(Scratch::Frame{true, scratch_.members.size()});
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    add(Value(close_frame<Value::Object>(scratch_.members)));
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    scratch_.text.add(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    scratch_.members.emplace_back(scratch_.text.copy(s), Value());
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    scratch_.text.add(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    add(Value(scratch_.text.copy(s)));
    return true;
  }

  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    scratch_.text.add(s);
    return true;
  }
  bool on_int64(std::int64_t, boost::json::string_view s, boost::system::error_code&) {
    return number(s);
  }
  bool on_uint64(std::uint64_t, boost::json::string_view s, boost::system::error_code&) {
    return number(s);
  }
  bool on_double(double, boost::json::string_view s, boost::system::error_code&) {
    return number(s);
  }

  bool on_bool(bool b, boost::system::error_code&) {
    add(Value(b));
    return true;
  }
  bool on_null(boost::system::error_code&) {
    add(Value());
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  bool number(boost::json::string_view s) {
    // The parser has checked the grammar already.
    add(Value::number_unchecked(scratch_.text.copy(s)));
    return true;
  }

  // Ends the innermost container: what it gathered on `gathered` since it began moves out.
  template <class Container, class Gathered>
  Container close_frame(Gathered& gathered) {
    const std::size_t start = frames_.back().start;
    frames_.pop_back();
    Container done(std::make_move_iterator(gathered.begin() + static_cast<std::ptrdiff_t>(start)),
                   std::make_move_iterator(gathered.end()));
    gathered.resize(start);
    return done;
  }

  void add(Value&& value) {
    if (frames_.empty()) {
      result_ = std::move(value);
    } else if (frames_.back().object) {
      scratch_.members.back().second = std::move(value);
    } else {
      scratch_.elements.push_back(std::move(value));
    }
  }

  Scratch& scratch_;
  std::vector<Scratch::Frame>& frames_;
  Value result_;
};

Value parse(std::string_view text, std::size_t max_depth) {
  boost::json::parse_options options;
  options.max_depth = max_depth;
  // One thread reads at a time per scratch; a parse never suspends.
  thread_local Scratch scratch;
  boost::json::basic_parser<Builder> parser(options, scratch);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec == boost::json::error::too_deep) {
    throw detail::too_deep(max_depth);
  }
  if (ec) {
    throw ParseError(fmt::format("invalid JSON: {} at offset {}", ec.message(), used));
  }
  if (used != text.size()) {
    throw ParseError(fmt::format("invalid JSON: text after the value at offset {}", used));
  }
  return parser.handler().take();
}

}  // namespace JSON
