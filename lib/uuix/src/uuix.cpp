/*
 * Turns pooled PCG32 bytes into version-4 UUID strings, 16 bytes each. initialize builds HEX
 * first; random refills the pool from a fresh secure seed when it is empty or too short for 16
 * more bytes.
 */
#include "uuix.hpp"

#include <cassert>
#include <cstring>

#include "platform/random.hpp"

namespace UUIX {

std::vector<std::string> HEX;
std::vector<std::uint8_t> BUFFER;
std::int32_t IDX = 0;

namespace {

constexpr std::uint64_t MULTIPLIER = 6364136223846793005ULL;

// PCG32, the XSH-RR variant: 64-bit state, 32-bit output.
class Pcg32 {
 public:
  Pcg32(std::uint64_t initial_state, std::uint64_t stream) : increment_((stream << 1U) | 1U) {
    advance();
    state_ += initial_state;
    advance();
  }

  std::uint32_t next() {
    const std::uint64_t old = state_;
    advance();
    // Output comes from the state before the step: its high bits xorshifted, then rotated by its
    // top five bits.
    const auto shifted = static_cast<std::uint32_t>(((old >> 18U) ^ old) >> 27U);
    const auto rotation = static_cast<std::uint32_t>(old >> 59U);
    // The & 31 keeps the left shift under 32 when rotation is 0.
    return (shifted >> rotation) | (shifted << ((32U - rotation) & 31U));
  }

 private:
  void advance() { state_ = state_ * MULTIPLIER + increment_; }

  std::uint64_t state_ = 0;
  std::uint64_t increment_;
};

}  // namespace

void initialize() {
  static constexpr char DIGITS[] = "0123456789abcdef";
  HEX.clear();
  HEX.reserve(256);
  for (unsigned i = 0; i < 256; ++i) {
    HEX.push_back(std::string{DIGITS[i >> 4U], DIGITS[i & 0xFU]});
  }
  BUFFER.clear();
  IDX = 0;
}

void refill(std::uint64_t state, std::uint64_t stream) {
  Pcg32 generator(state, stream);
  std::vector<std::uint8_t> pool;
  pool.reserve(POOL_SIZE);
  for (std::size_t i = 0; i < POOL_SIZE / 4; ++i) {
    const std::uint32_t output = generator.next();
    // Four bytes per output, least significant first: 1024 outputs fill 4096 bytes.
    for (unsigned shift = 0; shift < 32; shift += 8) {
      pool.push_back(static_cast<std::uint8_t>(output >> shift));
    }
  }
  BUFFER = std::move(pool);
  IDX = 0;
}

void refill() {
  std::uint64_t seed[2];
  Runtime::secure_random(seed, sizeof seed);
  refill(seed[0], seed[1]);
}

std::string random() {
  assert(HEX.size() == 256 && "UUIX::initialize runs before the first id");
  // IDX 4080 still fits (4080 + 16 = 4096), so each pool gives 256 ids.
  if (BUFFER.empty() || static_cast<std::size_t>(IDX) + 16 > POOL_SIZE) {
    refill();
  }
  std::uint8_t b[16];
  std::memcpy(b, BUFFER.data() + IDX, sizeof b);
  IDX += 16;
  // Version nibble 4 and variant bits 10: hex digit 13 is 4, digit 17 is 8, 9, a or b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0FU) | 0x40U);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3FU) | 0x80U);

  // Written in place: every relay makes one, and appending piece by piece checks the room each
  // time.
  std::string id(36, '-');
  char* out = id.data();
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      ++out;  // the '-' already there
    }
    std::memcpy(out, HEX[b[i]].data(), 2);
    out += 2;
  }
  return id;
}

}  // namespace UUIX
