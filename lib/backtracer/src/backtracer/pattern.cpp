/*
 * Wraps PCRE2 behind two value types. The Pattern constructor compiles the source, throws on a
 * compile error, prepares the JIT and reads the group-name table once. The compiled code and that
 * table live in a Code object held by a shared pointer, so copies of a Pattern share one
 * compilation. match() runs one search and copies the offsets into a Match, which keeps its own
 * pointer to the name table and resolves group names against it.
 */
#include "backtracer/pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace Backtracer {

// Sole owner of the compiled code, freed in the destructor; copying is deleted so the code can
// never be freed twice.
struct Pattern::Code {
  std::string source;
  pcre2_code* code = nullptr;
  // Group names in table order, so a duplicated name lists its groups by number.
  std::shared_ptr<const std::vector<Match::Name>> names;

  Code() = default;
  Code(const Code&) = delete;
  Code& operator=(const Code&) = delete;
  ~Code() { pcre2_code_free(code); }
};

namespace {

// PCRE2 reports a negative length for an unknown error code or a message longer than the 256-unit
// buffer; either way the numeric code is given instead.
std::string error_text(int error) {
  PCRE2_UCHAR buffer[256];
  const int length = pcre2_get_error_message(error, buffer, sizeof buffer);
  if (length < 0) {
    return "unknown PCRE2 error " + std::to_string(error);
  }
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// The name table is a run of fixed-size entries, each as wide as the longest name plus the two
// number bytes and the terminator.
std::shared_ptr<const std::vector<Match::Name>> read_names(const pcre2_code* code) {
  std::uint32_t count = 0;
  std::uint32_t entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
  auto names = std::make_shared<std::vector<Match::Name>>();
  for (std::uint32_t i = 0; i < count; ++i) {
    // With an entry size of 6, entry 2 starts at byte 12; bytes 0x00 0x03 there give group number
    // 3.
    const PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
    // Each entry: the group number in two bytes, then the zero-terminated name.
    const auto number = static_cast<std::uint32_t>((entry[0] << 8) | entry[1]);
    names->push_back({std::string(reinterpret_cast<const char*>(entry + 2)), number});
  }
  return names;
}

}  // namespace

Pattern::Pattern(std::string_view source, Case letter_case) {
  // The source is copied into Code before compiling, so the pointer handed to PCRE2 and the text
  // in the error message both come from storage this object owns.
  auto code = std::make_shared<Code>();
  code->source = std::string(source);
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_DUPNAMES;
  if (letter_case == Case::Insensitive) {
    flags |= PCRE2_CASELESS;
  }
  int error = 0;
  PCRE2_SIZE offset = 0;
  code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(code->source.data()), code->source.size(),
                             flags, &error, &offset, nullptr);
  if (code->code == nullptr) {
    // The offset is in bytes into the source, where PCRE2 stopped reading.
    throw std::invalid_argument("Invalid pattern \"" + code->source + "\" at offset " +
                                std::to_string(offset) + ": " + error_text(error));
  }
  // Without JIT support PCRE2 falls back to its interpreter; matching stays correct.
  pcre2_jit_compile(code->code, PCRE2_JIT_COMPLETE);
  // Read once here so that every Match shares this list rather than querying PCRE2 again.
  code->names = read_names(code->code);
  // Assigned only after every step has succeeded, so a throw never leaves a half-built Pattern.
  code_ = std::move(code);
}

const std::string& Pattern::source() const noexcept { return code_->source; }

std::optional<Match> Pattern::match(std::string_view subject) const {
  using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;
  // Fresh match data on every call: nothing is kept between searches, and it is sized from the
  // pattern so that every group has a slot.
  MatchData data(pcre2_match_data_create_from_pattern(code_->code, nullptr),
                 &pcre2_match_data_free);
  if (!data) {
    throw std::bad_alloc();
  }
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), 0, 0, data.get(), nullptr);
  if (rc < 0) {
    // No match, invalid UTF-8 in the subject, or a resource limit: all are no match.
    return std::nullopt;
  }
  // The count is the number of capture groups plus one, since pair 0 is the whole match.
  const std::uint32_t pairs = pcre2_get_ovector_count(data.get());
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  Match match;
  match.subject_ = subject;
  match.names_ = code_->names;
  match.spans_.reserve(pairs);
  for (std::uint32_t i = 0; i < pairs; ++i) {
    const PCRE2_SIZE start = ovector[2 * i];
    const PCRE2_SIZE end = ovector[2 * i + 1];
    // Groups beyond the highest one that matched (rc) are unset, as are those marked unset.
    const bool set = i < static_cast<std::uint32_t>(rc) && start != PCRE2_UNSET;
    match.spans_.push_back({set ? start : 0, set ? end : 0, set});
  }
  return match;
}

std::optional<std::string_view> Match::group(std::string_view name) const {
  // A name listed under several numbers is tried in table order; an entry whose group did not take
  // part, or whose number has no span, is passed over and the next one is tried.
  for (const auto& entry : *names_) {
    if (entry.name != name || entry.number >= spans_.size()) {
      continue;
    }
    const Span& span = spans_[entry.number];
    if (span.set) {
      return subject_.substr(span.start, span.end - span.start);
    }
  }
  return std::nullopt;
}

std::string_view Match::whole() const {
  // Span 0 is the whole match.
  return subject_.substr(spans_[0].start, spans_[0].end - spans_[0].start);
}

}  // namespace Backtracer
