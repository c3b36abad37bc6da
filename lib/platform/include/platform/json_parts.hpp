#pragma once
// The text of one key, string or number as a handler of the JSON parser receives it: whole in
// one call, or in parts (around escapes, or across a long string) and then a last one. Both the
// value reader and the wire-message reader's plain road gather parts here. Most texts come
// whole, and then nothing is gathered and nothing copied twice.

#include <string>
#include <string_view>
#include <utility>

namespace JSON {

class TextParts {
 public:
  void add(std::string_view part) { parts_.append(part); }

  // Forgets a text left unfinished by a failed parse.
  void clear() noexcept { parts_.clear(); }

  // The whole text whose last part is `last`, in a string of exactly its size; the room the
  // parts took stays here for the next text (a reader that lives across documents).
  std::string copy(std::string_view last) {
    return parts_.empty() ? std::string(last) : joined(last, false);
  }

  // The whole text whose last part is `last`, taking the parts' room with it: no copy of what
  // was gathered (a reader that lives for one document).
  std::string take(std::string_view last) {
    return parts_.empty() ? std::string(last) : joined(last, true);
  }

 private:
  std::string joined(std::string_view last, bool take_room) {
    parts_.append(last);
    std::string whole = take_room ? std::move(parts_) : std::string(parts_);
    parts_.clear();
    return whole;
  }

  std::string parts_;
};

}  // namespace JSON
