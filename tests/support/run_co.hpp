#pragma once
// Runs a coroutine test body on the process's io_context with a time limit, so a missing
// wake-up fails the test instead of hanging it. Tasks the body leaves behind (a registry
// task, say) stay on the context for later tests.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <exception>
#include <functional>

#include "platform/runtime.hpp"

namespace testing_support {

inline void run_co(std::function<boost::asio::awaitable<void>()> body,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto& io = Runtime::context();
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    done = true;
    failure = e;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) {
      io.restart();
    }
    io.run_one_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(done) << "coroutine test did not finish within " << limit.count() << " ms";
  if (failure) {
    std::rethrow_exception(failure);
  }
}

}  // namespace testing_support
