// Draws the developer exception page's logo (a tunnel mouth inside a disc), encodes it as an
// 8-bit RGBA PNG of 501 by 502 pixels, and writes it both as a file and as a C++ string
// literal holding its "data:image/png;base64," URI.
//
//   make_logo <uri.inc> <logo.png>
//
// The PNG is padded with a text chunk to a fixed size, so the URI has the same length on
// every zlib version.

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t WIDTH = 501;
constexpr std::size_t HEIGHT = 502;
constexpr std::size_t PNG_SIZE = 21627;
constexpr int SAMPLES = 4;  // per axis, for smooth edges

struct Rgba {
  double r, g, b, a;
};

double length(double x, double y) { return std::sqrt(x * x + y * y); }

// Coverage of one sample point: which paint lies on top there.
Rgba paint_at(double x, double y) {
  const double cx = WIDTH / 2.0;
  const double cy = HEIGHT / 2.0;
  const Rgba clear{0, 0, 0, 0};
  // The disc is lit from the top: a soft vertical gradient.
  const double shade = std::clamp((y - 20.0) / (HEIGHT - 40.0), 0.0, 1.0);
  const Rgba disc{122 - 34 * shade, 66 - 24 * shade, 176 - 38 * shade, 255};
  const Rgba rim{72, 30, 112, 255};
  const Rgba light{255, 255, 255, 255};
  const Rgba road{230, 214, 245, 255};

  const double r = length(x - cx, y - cy);
  if (r > 240) {
    return clear;
  }
  if (r > 222) {
    return rim;
  }
  // The tunnel mouth: an arch of a half circle over two walls, drawn as a band 34 px wide.
  const double arch_y = cy - 20;
  const double outer = 130;
  const double inner = 96;
  const double floor_y = cy + 120;
  bool on_arch = false;
  if (y <= arch_y) {
    const double d = length(x - cx, y - arch_y);
    on_arch = d <= outer && d >= inner;
  } else if (y <= floor_y) {
    const double dx = std::abs(x - cx);
    on_arch = dx <= outer && dx >= inner;
  }
  if (on_arch) {
    return light;
  }
  // The road running into the mouth: a trapezoid narrowing towards the inside.
  if (y > arch_y + 40 && y <= floor_y) {
    const double t = (y - (arch_y + 40)) / (floor_y - (arch_y + 40));
    const double half = 10 + t * 40;
    if (std::abs(x - cx) <= half) {
      return road;
    }
  }
  // The ground line under the mouth.
  if (y > floor_y && y <= floor_y + 24 && std::abs(x - cx) <= outer + 30) {
    return light;
  }
  return disc;
}

std::vector<std::uint8_t> draw() {
  std::vector<std::uint8_t> pixels(WIDTH * HEIGHT * 4);
  for (std::size_t py = 0; py < HEIGHT; ++py) {
    for (std::size_t px = 0; px < WIDTH; ++px) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < SAMPLES; ++sy) {
        for (int sx = 0; sx < SAMPLES; ++sx) {
          const Rgba c = paint_at(static_cast<double>(px) + (sx + 0.5) / SAMPLES,
                                  static_cast<double>(py) + (sy + 0.5) / SAMPLES);
          // Premultiplied, so edges against the clear background do not darken.
          r += c.r * c.a;
          g += c.g * c.a;
          b += c.b * c.a;
          a += c.a;
        }
      }
      auto* out = &pixels[(py * WIDTH + px) * 4];
      if (a > 0) {
        out[0] = static_cast<std::uint8_t>(std::lround(r / a));
        out[1] = static_cast<std::uint8_t>(std::lround(g / a));
        out[2] = static_cast<std::uint8_t>(std::lround(b / a));
      }
      out[3] = static_cast<std::uint8_t>(std::lround(a / (SAMPLES * SAMPLES)));
    }
  }
  return pixels;
}

void put32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  png += body;
  put32(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                              static_cast<uInt>(body.size()))));
}

std::string compress_rows(const std::vector<std::uint8_t>& pixels) {
  // Every row with the "up" filter: flat areas become zero runs.
  const std::size_t stride = WIDTH * 4;
  std::string raw;
  raw.reserve((stride + 1) * HEIGHT);
  for (std::size_t y = 0; y < HEIGHT; ++y) {
    raw += '\x02';
    for (std::size_t i = 0; i < stride; ++i) {
      const std::uint8_t above = y > 0 ? pixels[(y - 1) * stride + i] : 0;
      raw += static_cast<char>(static_cast<std::uint8_t>(pixels[y * stride + i] - above));
    }
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                9) != Z_OK) {
    std::fprintf(stderr, "make_logo: compression failed\n");
    std::exit(1);
  }
  out.resize(size);
  return out;
}

std::string base64(const std::string& bytes) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Shifted as unsigned: a byte promoted to int would be shifted as a signed value.
  const auto at = [&](std::size_t k) -> std::uint32_t { return std::uint8_t(bytes[k]); };
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += ALPHABET[(n >> 6) & 63];
    out += ALPHABET[n & 63];
  }
  if (i + 1 == bytes.size()) {
    const std::uint32_t n = at(i) << 16;
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += ALPHABET[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_logo <uri.inc> <logo.png>\n");
    return 2;
  }
  const std::string idat = compress_rows(draw());

  std::string ihdr;
  put32(ihdr, WIDTH);
  put32(ihdr, HEIGHT);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, deflate, no interlace

  constexpr std::size_t SIGNATURE = 8;
  constexpr std::size_t OVERHEAD = 12;  // length, type and CRC of one chunk
  const std::size_t unpadded =
      SIGNATURE + (OVERHEAD + ihdr.size()) + (OVERHEAD + idat.size()) + OVERHEAD;
  const std::string keyword = std::string("Comment") + '\0';
  const std::string text = "tolvane developer page logo";

  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", ihdr);
  if (unpadded + OVERHEAD + keyword.size() + text.size() <= PNG_SIZE) {
    std::string comment = keyword + text;
    comment.resize(PNG_SIZE - unpadded - OVERHEAD, ' ');
    chunk(png, "tEXt", comment);
  } else {
    std::fprintf(stderr, "make_logo: image is %zu bytes, over %zu: left unpadded\n", unpadded,
                 PNG_SIZE);
  }
  chunk(png, "IDAT", idat);
  chunk(png, "IEND", "");

  std::ofstream(argv[2], std::ios::binary) << png;
  const std::string uri = "data:image/png;base64," + base64(png);
  std::ofstream inc(argv[1], std::ios::binary);
  inc << "// Generated by make_logo: the developer page's logo as a data URI (" << uri.size()
      << " characters).\n";
  for (std::size_t i = 0; i < uri.size(); i += 96) {
    inc << '"' << uri.substr(i, 96) << "\"\n";
  }
  return inc ? 0 : 1;
}
