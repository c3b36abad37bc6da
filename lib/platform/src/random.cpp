/*
 * Fills a caller's buffer with bytes from the kernel's random source. getrandom is called in a
 * loop that retries on EINTR and carries on after short counts. Any other getrandom failure
 * refills the whole buffer from /dev/urandom, and std::system_error is thrown if that also fails.
 */
#include "platform/random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace Runtime {

namespace {

// True only when all `size` bytes arrived. A zero-byte read or a non-EINTR error stops early and
// yields false.
bool read_urandom(unsigned char* out, std::size_t size) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, out + done, size - done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return done == size;
}

}  // namespace

void secure_random(void* out, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  while (done < size) {
    // A short count is possible, so each call asks only for what is still missing, from `done` on.
    const ssize_t got = ::getrandom(bytes + done, size - done, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      // The device gives the same bytes; what getrandom already gave is drawn again.
      if (read_urandom(bytes, size)) {
        return;
      }
      throw std::system_error(errno, std::generic_category(), "no secure random source");
    }
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace Runtime
