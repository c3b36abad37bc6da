#include "platform/random.hpp"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace {

// Makes getrandom fail with ENOSYS in this process, as on a kernel without it or under a
// seccomp profile that filters it.
bool filter_getrandom() {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Exits 0 when 64 drawn bytes came and are not all zero.
[[noreturn]] void draw_and_exit() {
  std::array<unsigned char, 64> bytes{};
  Runtime::secure_random(bytes.data(), bytes.size());
  for (const auto byte : bytes) {
    if (byte != 0) {
      std::_Exit(0);
    }
  }
  std::_Exit(3);
}

TEST(SecureRandom, Draws) { EXPECT_EXIT(draw_and_exit(), ::testing::ExitedWithCode(0), ""); }

TEST(SecureRandom, FallsBackToTheDeviceWithoutGetrandom) {
  EXPECT_EXIT(
      {
        unsigned char probe = 0;
        if (!filter_getrandom() || ::syscall(SYS_getrandom, &probe, 1, 0) != -1 ||
            errno != ENOSYS) {
          std::_Exit(2);
        }
        draw_and_exit();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
