/*
 * Binds the server's listening TCP socket for a host and port. bind_tcp checks the port range,
 * turns non-ASCII host labels into "xn--" Punycode through host_to_ascii (decode_utf8, then
 * punycode with adapt and digit), resolves with getaddrinfo and tries the addresses in order. A
 * failed bind or listen moves on to the next address, while failing to create or configure a
 * socket throws at once. The first listening socket becomes an asio acceptor kept in acceptors_,
 * and its local endpoint is returned. AddressList and Descriptor free the lookup result and close
 * an unclaimed socket on every exit path.
 */
#include "http_bind.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/http/server.hpp"
#include "platform/runtime.hpp"
#include "utf8/decode.hpp"

namespace HTTP {

namespace detail {

namespace {

// Code points of a UTF-8 text; nothing when it is not valid UTF-8.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = UTF8::decode(text, i);
    if (!c) {
      return std::nullopt;
    }
    out.push_back(c.code);
    i += c.width;
  }
  return out;
}

// RFC 3492 section 6.3, with its parameters.
constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;

// Bias adaptation: the first delta is divided by kDamp and later ones halved, then grown by
// delta/points; each loop pass divides by 35 and moves k up one digit position. For example,
// adapt(700, 1, true): 700/700 = 1, plus 1/1 gives 2, there is no loop pass since 2 <= 455, and
// the result is 0 + 36*2/40 = 1.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

// Values 0..25 give 'a'..'z' and 26..35 give '0'..'9'; both callers pass values below 36.
char digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// ASCII code points are copied first, in order, with a '-' after them only when there is one; each
// later round encodes every occurrence of the next larger code point.
std::optional<std::string> punycode(const std::vector<char32_t>& input) {
  std::string out;
  for (const auto c : input) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    }
  }
  const auto basic = static_cast<std::uint32_t>(out.size());
  if (basic > 0) {
    out += '-';
  }
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias, handled = basic;
  const auto total = static_cast<std::uint32_t>(input.size());
  while (handled < total) {
    char32_t m = 0x10FFFF + 1;
    for (const auto c : input) {
      if (c >= n && c < m) {
        m = c;
      }
    }
    // The check divides instead of multiplying, so it cannot overflow itself; a label whose delta
    // would pass 32 bits gets no encoding, and host_to_ascii then returns the host unchanged.
    if ((m - n) > (UINT32_MAX - delta) / (handled + 1)) {
      return std::nullopt;
    }
    delta += (m - n) * (handled + 1);
    n = m;
    for (const auto c : input) {
      if (c < n && ++delta == 0) {
        return std::nullopt;
      }
      if (c == n) {
        std::uint32_t q = delta;
        // Writes delta as a variable-length number: the threshold t is k - bias clamped to 1..26,
        // and a digit below t ends it. With bias 72 and delta 5, k = 36 gives t = 1 and digit 5
        // ('f') with q = 0; at k = 72 q < 1, so 'a' follows, giving "fa".
        for (std::uint32_t k = kBase;; k += kBase) {
          const std::uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
          if (q < t) {
            break;
          }
          out += digit(t + (q - t) % (kBase - t));
          q = (q - t) / (kBase - t);
        }
        out += digit(q);
        bias = adapt(delta, handled + 1, handled == basic);
        delta = 0;
        ++handled;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

}  // namespace

// Labels are split on '.', and an empty label (as after a trailing dot) counts as ASCII and is
// kept, so every dot stays where it was.
std::string host_to_ascii(std::string_view host) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const auto end = host.find('.', start);
    const auto label =
        host.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    bool ascii = true;
    for (const char c : label) {
      ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    if (ascii) {
      out += label;
    } else {
      const auto points = decode_utf8(label);
      const auto encoded = points ? punycode(*points) : std::nullopt;
      if (!encoded) {
        return std::string(host);
      }
      out += "xn--";
      out += *encoded;
    }
    if (end == std::string_view::npos) {
      return out;
    }
    out += '.';
    start = end + 1;
  }
}

std::string error_text(int error) {
  if (error == EADDRINUSE) {
    return "Address in use";
  }
  return std::strerror(error);
}

}  // namespace detail

namespace {

struct AddressList {
  addrinfo* first = nullptr;
  ~AddressList() {
    if (first != nullptr) {
      freeaddrinfo(first);
    }
  }
};

std::string lookup_failure(int rc, int error, const std::string& port) {
  switch (rc) {
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return "No address found";
    case EAI_SERVICE:
      return "The requested service " + port +
             " is not available for the requested socket type STREAM";
    case EAI_SOCKTYPE:
      return "The requested socket type STREAM protocol TCP is not supported";
    case EAI_SYSTEM:
      return detail::error_text(error);
    default:
      return gai_strerror(rc);
  }
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

boost::asio::ip::tcp::endpoint Server::bind_tcp(const std::string& host, std::int32_t port) {
  const std::string service = std::to_string(port);
  const std::string lookup = "Hostname lookup for " + host + " failed: ";
  // The resolver takes any decimal service text; a port must also fit 16 bits.
  if (port < 0 || port > 65535) {
    // For example, port 70000 is refused here as "The requested service 70000 is not available
    // ..." without any lookup.
    throw std::runtime_error(lookup + lookup_failure(EAI_SERVICE, 0, service));
  }
  const auto ascii_host = detail::host_to_ascii(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  AddressList addresses;
  const int rc = getaddrinfo(ascii_host.c_str(), service.c_str(), &hints, &addresses.first);
  const int lookup_errno = errno;
  if (rc != 0) {
    throw std::runtime_error(lookup + lookup_failure(rc, lookup_errno, service));
  }

  // Each failed bind or listen overwrites this, so the error thrown after the loop names the last
  // address's failure; it stays "No address found" only when the list is empty.
  std::string last_failure = lookup + "No address found";
  for (const addrinfo* address = addresses.first; address != nullptr; address = address->ai_next) {
    Descriptor socket(
        ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
    if (socket.get() < 0) {
      throw std::runtime_error("Failed to create socket: " + detail::error_text(errno));
    }
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
      throw std::runtime_error("fcntl() failed: " + detail::error_text(errno));
    }
    const int on = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
      throw std::runtime_error("setsockopt: " + detail::error_text(errno));
    }
    if (::bind(socket.get(), address->ai_addr, address->ai_addrlen) < 0) {
      last_failure =
          "Could not bind to '" + host + ":" + service + "': " + detail::error_text(errno);
      continue;
    }
    if (::listen(socket.get(), 128) < 0) {
      last_failure = "Listen failed: " + detail::error_text(errno);
      continue;
    }
    const auto protocol =
        address->ai_family == AF_INET6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4();
    boost::asio::ip::tcp::acceptor acceptor(Runtime::context());
    acceptor.assign(protocol, socket.get());
    // The acceptor now owns the descriptor, so Descriptor must not close it; if assign threw, the
    // descriptor is still closed.
    socket.release();
    // The bound address: with port 0 this holds the port the system chose.
    auto endpoint = acceptor.local_endpoint();
    acceptors_.push_back(std::move(acceptor));
    return endpoint;
  }
  throw std::runtime_error(last_failure);
}

}  // namespace HTTP
