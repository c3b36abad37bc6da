// A tunnel client that vanishes without a FIN or an RST (a laptop that sleeps, a network that
// drops): the kernel's keepalive probes go unanswered and the tunnel ends. The process runs in
// a network namespace of its own, entered before anything else in main, where a firewall rule
// can drop one connection's packets without touching the host.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log_lines.hpp"
#include "stdout_capture.hpp"
#include "tunnel_fixture.hpp"

namespace {

using namespace tunnel_testing;

// Why the namespace could not be had; empty once this process is in one.
std::string& no_namespace() {
  static std::string reason;
  return reason;
}

bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY);
  if (fd < 0) {
    return false;
  }
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// A network namespace with its loopback up: root gets one directly, anyone else inside a user
// namespace of their own.
std::string enter_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) {
    const auto uid = ::getuid();
    const auto gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return std::string("no network namespace for this process: ") + std::strerror(errno);
    }
    write_file("/proc/self/setgroups", "deny");
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "no uid map in the user namespace";
    }
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  if (fd >= 0) {
    ::close(fd);
  }
  if (!up) {
    return std::string("loopback cannot be brought up: ") + std::strerror(errno);
  }
  return {};
}

// Drops every packet to and from `port` from now on: the peer on it is gone for the other end.
bool vanish(unsigned short port) {
  const std::string rules =
      "table inet vanish {\n"
      "  chain input {\n"
      "    type filter hook input priority 0;\n"
      "    tcp sport " +
      std::to_string(port) + " drop\n    tcp dport " + std::to_string(port) +
      " drop\n"
      "  }\n"
      "}\n";
  FILE* nft = ::popen("nft -f -", "w");
  if (nft == nullptr) {
    return false;
  }
  std::fputs(rules.c_str(), nft);
  return ::pclose(nft) == 0;
}

class VanishedPeer : public TunnelEndpoint {};

TEST_F(VanishedPeer, EndsItsTunnelWithinTheKeepaliveBound) {
  if (!no_namespace().empty()) {
    GTEST_SKIP() << no_namespace();
  }
  if (std::system("nft --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "nft is not installed (Debian's nftables); scripts/deps installs it";
  }
  HTTP::WebSocket::Limits limits;
  limits.keepalive_idle = 1s;
  limits.keepalive_interval = 1s;
  limits.keepalive_probes = 2;
  limits.user_timeout = 3s;
  testing_support::StdoutCapture capture;
  std::chrono::steady_clock::duration took{};
  testing_support::run_co(
      [&]() -> asio::awaitable<void> {
        SocketController controller(SocketController::default_draw(), limits);
        ProxyController proxy(60s);
        tcp::socket client = co_await open(controller);
        co_await read_frame(client);
        start_relay(proxy, 0, "/waiting");
        co_await take(client);
        const auto start = std::chrono::steady_clock::now();
        const bool vanished = vanish(client.local_endpoint().port());
        EXPECT_TRUE(vanished) << "nft refused the rule";
        if (!vanished) {
          co_return;
        }
        co_await until([&] { return ended_ && answered(1); });
        took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(answers_[0]->status, 502);
        EXPECT_EQ(co_await State::get_channel_opt(name_), nullptr);
      },
      30s);
  // Probes from 1 s on, and the kernel gives up 3 s after the last word from the peer.
  EXPECT_LT(took, 15s);
  const auto messages = testing_support::log_messages(capture.text());
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Connection timed out -- name: \"" + name_ + "\""),
            messages.end());
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread or socket exists: the namespace is the whole process's.
  no_namespace() = enter_namespace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
