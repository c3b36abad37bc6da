#pragma once
// Test fixtures for handlers that write files: temporary directories and files, a request
// context whose response goes to an in-memory wire, and a reader of what reached the wire.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/context.hpp"
#include "run_co.hpp"

namespace files_testing {

// A directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tolvane-files-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::string& path, std::string_view contents) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

// Bytes that differ from position to position, so a slice taken from the wrong offset shows.
inline std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
  }
  return bytes;
}

// Text that compresses well.
inline std::string text_of(std::size_t size) {
  std::string text;
  while (text.size() < size) {
    text += "<p>line " + std::to_string(text.size()) + " of a page that repeats</p>\n";
  }
  text.resize(size);
  return text;
}

// Records every write the response makes; `on_write` runs after each one.
class Wire : public HTTP::ResponseOutput {
 public:
  boost::asio::awaitable<void> write(std::string_view bytes) override {
    bytes_.append(bytes);
    writes_.push_back(bytes.size());
    if (on_write) {
      on_write();
    }
    co_return;
  }
  const std::string& bytes() const { return bytes_; }
  const std::vector<std::size_t>& writes() const { return writes_; }
  std::function<void()> on_write;

 private:
  std::string bytes_;
  std::vector<std::size_t> writes_;
};

// What reached the wire, read back: status line, headers and the body without its framing.
struct Answer {
  int status = 0;
  HTTP::Headers headers;
  std::string body;
  bool chunked = false;
};

inline Answer read_answer(const std::string& wire, bool head_only) {
  Answer answer;
  auto end_of_head = wire.find("\r\n\r\n");
  if (end_of_head == std::string::npos) {
    ADD_FAILURE() << "no complete head on the wire: '" << wire << "'";
    return answer;
  }
  std::string head = wire.substr(0, end_of_head + 2);
  std::string rest = wire.substr(end_of_head + 4);
  auto line_end = head.find("\r\n");
  answer.status = std::stoi(head.substr(9, 3));
  for (auto at = line_end + 2; at < head.size();) {
    auto next = head.find("\r\n", at);
    auto line = head.substr(at, next - at);
    auto colon = line.find(':');
    answer.headers.add_unchecked(line.substr(0, colon), line.substr(colon + 2));
    at = next + 2;
  }
  if (head_only) {
    EXPECT_EQ(rest, "") << "a HEAD answer put body bytes on the wire";
    return answer;
  }
  if (answer.headers.contains("Transfer-Encoding")) {
    answer.chunked = true;
    std::size_t at = 0;
    for (;;) {
      auto size_end = rest.find("\r\n", at);
      if (size_end == std::string::npos) {
        ADD_FAILURE() << "chunked body without its last chunk";
        break;
      }
      auto size = std::stoul(rest.substr(at, size_end - at), nullptr, 16);
      if (size == 0) {
        break;
      }
      answer.body += rest.substr(size_end + 2, size);
      at = size_end + 2 + size + 2;
    }
  } else {
    answer.body = rest;
  }
  return answer;
}

// One request through a coroutine that writes the answer, then the server's completion.
struct Exchange {
  explicit Exchange(std::string method, std::string path = "/", bool head_request = false)
      : head_only(head_request) {
    context.request.method = std::move(method);
    context.request.path = std::move(path);
    context.response = HTTP::Response(&wire, head_request, true);
  }

  // Runs `handle` on the context; a failure it raises is kept in `failure` and the response
  // is then left as it was, as when the failure would reach the server.
  void run(std::function<boost::asio::awaitable<void>(HTTP::Context&)> handle) {
    testing_support::run_co([this, handle]() -> boost::asio::awaitable<void> {
      try {
        co_await handle(context);
      } catch (...) {
        failure = std::current_exception();
      }
      if (!failure) {
        co_await context.response.finish();
      }
    });
  }

  Answer answer() const { return read_answer(wire.bytes(), head_only); }

  std::string failure_message() const {
    try {
      if (failure) {
        std::rethrow_exception(failure);
      }
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }

  Wire wire;
  HTTP::Context context;
  bool head_only;
  std::exception_ptr failure;
};

}  // namespace files_testing
