#pragma once
// Sends standard output (the log writer's destination) to a temporary file while alive. text()
// sets the log up again, which writes every queued entry at once, so a test reads what its
// requests logged without waiting on the writer task.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/log.hpp"

namespace testing_support {

class StdoutCapture {
 public:
  // The log is set up at `level` first, so only the entries of this capture are read.
  explicit StdoutCapture(Log::Severity level = Log::Severity::Info) : file_(std::tmpfile()) {
    Log::setup(level);
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  ~StdoutCapture() {
    restore();
    std::fclose(file_);  // NOLINT(cppcoreguidelines-owning-memory): the capture owns file_
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written so far, the queued log entries included; ends the capture.
  std::string text() {
    Log::setup(Log::Severity::Info);
    restore();
    std::string out;
    std::rewind(file_);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) {
      out.append(buffer, n);
    }
    return out;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }

  std::FILE* file_;
  int saved_ = -1;
};

}  // namespace testing_support
