#pragma once
// A regular expression compiled once with PCRE2 in UTF mode (Unicode classes, duplicate group
// names allowed) and prepared by the JIT. A Pattern is an immutable value: copies share the
// compiled code, so constants and configurations can hand it around freely.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Backtracer {

class Pattern;

// The groups of one successful match; views into the subject, which must outlive it.
class Match {
 public:
  // The text of the named group, or nothing when the group did not take part. With duplicate
  // names the first group of that name that took part wins.
  std::optional<std::string_view> group(std::string_view name) const;
  std::string_view whole() const;

  // A group name and its number, in the compiled pattern's name table order.
  struct Name {
    std::string name;
    std::uint32_t number;
  };

 private:
  friend class Pattern;
  struct Span {
    std::size_t start;
    std::size_t end;
    bool set;
  };
  std::string_view subject_;
  std::vector<Span> spans_;
  std::shared_ptr<const std::vector<Name>> names_;
};

class Pattern {
 public:
  enum class Case { Sensitive, Insensitive };

  // Fails with std::invalid_argument carrying PCRE2's message and the offset.
  explicit Pattern(std::string_view source, Case letter_case = Case::Sensitive);

  const std::string& source() const noexcept;

  // A search from the first character of `subject`. Text that is not valid UTF-8 never
  // matches: PCRE2 checks it and its refusal counts as no match.
  std::optional<Match> match(std::string_view subject) const;
  bool matches(std::string_view subject) const { return match(subject).has_value(); }

 private:
  struct Code;
  std::shared_ptr<const Code> code_;
};

}  // namespace Backtracer
