// Any bytes as one backtrace line: the parser either yields a frame with a non-blank method
// or nothing, and the quoted form is always valid UTF-8; it never crashes on invalid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "backtracer/backtracer.hpp"
#include "backtracer/quote.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto configuration = [] {
    Backtracer::initialize();
    auto config = std::make_shared<Backtracer::Configuration>();
    config->src_path = "/app";
    config->context_lines = 0;  // no file reads from fuzzed paths
    return config;
  }();
  const std::string line(reinterpret_cast<const char*>(data), size);
  if (const auto frame = Backtracer::Backtrace::Frame::Parser::parse_opt(line, configuration)) {
    if (frame->method.empty()) {
      std::abort();
    }
    frame->relative_path();
    frame->module_name();
  }
  // The quoted form of the line must itself be a line that the parser takes.
  if (!Backtracer::Backtrace::Frame::Parser::parse_opt(Backtracer::quote(line), configuration)) {
    std::abort();
  }
  return 0;
}
