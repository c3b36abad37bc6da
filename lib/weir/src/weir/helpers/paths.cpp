/*
 * Implements the lexical path helpers. expand_path splits base and then path on "/", drops empty
 * and "." segments, pops one segment for each "..", and joins what is left; the one-argument form
 * takes the working directory as base. percent_decode and percent_encode_path work byte by byte
 * through hex_value and stays_in_path.
 */
#include "weir/helpers/paths.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace Weir::Helpers {

namespace {

// A hex digit's value in either case; -1 tells percent_decode to keep the "%" as written.
int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

bool stays_in_path(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

std::string working_directory() {
  std::string buffer(256, '\0');
  // getcwd fails with ERANGE while the buffer is too short, so the size doubles (256, 512, …)
  // until it fits; any other error is thrown.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      throw std::system_error(errno, std::generic_category(), "Unable to get working directory");
    }
    buffer.resize(buffer.size() * 2);
  }
  // Cuts the string at the NUL that getcwd wrote.
  buffer.resize(buffer.find('\0'));
  return buffer;
}

}  // namespace

std::string expand_path(std::string_view path, std::string_view base) {
  // The segments are views into `path` and `base`, copied into `expanded` before the return, so
  // the inputs need only outlive this call.
  std::vector<std::string_view> segments;
  auto take = [&segments](std::string_view text) {
    while (!text.empty()) {
      auto slash = text.find('/');
      auto segment = text.substr(0, slash);
      text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1);
      // Example: base "/srv" and path "a/../b//c" leave srv, b, c, which gives "/srv/b/c".
      if (segment.empty() || segment == ".") {
        continue;
      }
      if (segment == "..") {
        if (!segments.empty()) {
          segments.pop_back();
        }
        continue;
      }
      segments.push_back(segment);
    }
  };
  // An absolute path ignores `base` entirely.
  if (!path.starts_with('/')) {
    take(base);
  }
  take(path);
  if (segments.empty()) {
    return "/";
  }
  std::string expanded;
  for (auto segment : segments) {
    expanded += '/';
    expanded += segment;
  }
  return expanded;
}

std::string expand_path(std::string_view path) {
  if (path.starts_with('/')) {
    return expand_path(path, "/");
  }
  return expand_path(path, working_directory());
}

std::string percent_decode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the "%": "%4" at the end, or "%zz", is kept as written.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // Example: "%41" gives 4 × 16 + 1 = 65.
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    decoded += text[i];
  }
  return decoded;
}

std::string percent_encode_path(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (stays_in_path(byte)) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += HEX[byte >> 4];
      encoded += HEX[byte & 0x0F];
    }
  }
  return encoded;
}

std::string html_escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace Weir::Helpers
