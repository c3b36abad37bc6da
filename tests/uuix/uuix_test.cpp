#include "uuix.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

// The published minimal PCG32 (XSH-RR), written out again here as the reference.
struct ReferencePcg32 {
  std::uint64_t state = 0;
  std::uint64_t inc = 0;

  ReferencePcg32(std::uint64_t initstate, std::uint64_t initseq) {
    inc = (initseq << 1u) | 1u;
    next();
    state += initstate;
    next();
  }
  std::uint32_t next() {
    std::uint64_t oldstate = state;
    state = oldstate * 6364136223846793005ULL + inc;
    std::uint32_t xorshifted = static_cast<std::uint32_t>(((oldstate >> 18u) ^ oldstate) >> 27u);
    std::uint32_t rot = static_cast<std::uint32_t>(oldstate >> 59u);
    return (xorshifted >> rot) | (xorshifted << ((-rot) & 31));
  }
};

std::vector<std::uint8_t> reference_pool(std::uint64_t state, std::uint64_t stream) {
  ReferencePcg32 generator(state, stream);
  std::vector<std::uint8_t> pool;
  for (int i = 0; i < 1024; ++i) {
    const std::uint32_t x = generator.next();
    pool.insert(pool.end(),
                {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x >> 8),
                 static_cast<std::uint8_t>(x >> 16), static_cast<std::uint8_t>(x >> 24)});
  }
  return pool;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Why an id is malformed, or empty when it is a lowercase version-4 UUID.
std::string format_fault(const std::string& id) {
  if (id.size() != 36) {
    return "length " + std::to_string(id.size());
  }
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (id[i] == '-')) {
      return "dash at " + std::to_string(i);
    }
    if (!dash && !is_lower_hex(id[i])) {
      return "not lowercase hex at " + std::to_string(i);
    }
  }
  if (id[14] != '4') {
    return "version";
  }
  if (std::string("89ab").find(id[19]) == std::string::npos) {
    return "variant";
  }
  return {};
}

class Uuix : public ::testing::Test {
 protected:
  void SetUp() override { UUIX::initialize(); }
};

TEST_F(Uuix, HexTableAndEmptyPoolAfterInitialize) {
  ASSERT_EQ(UUIX::HEX.size(), 256U);
  EXPECT_EQ(UUIX::HEX[0x00], "00");
  EXPECT_EQ(UUIX::HEX[0x09], "09");
  EXPECT_EQ(UUIX::HEX[0xa5], "a5");
  EXPECT_EQ(UUIX::HEX[0xff], "ff");
  EXPECT_TRUE(UUIX::BUFFER.empty());
  EXPECT_EQ(UUIX::IDX, 0);
}

TEST_F(Uuix, RefillIsThePublishedPcg32LeastSignificantByteFirst) {
  // The published demo stream for seed 42, sequence 54.
  ReferencePcg32 reference(42, 54);
  for (std::uint32_t expected :
       {0xa15c02b7U, 0x7b47f409U, 0xba1d3330U, 0x83d2f293U, 0xbfa4784bU, 0xcbed606eU}) {
    ASSERT_EQ(reference.next(), expected);
  }
  UUIX::refill(42, 54);
  ASSERT_EQ(UUIX::BUFFER.size(), UUIX::POOL_SIZE);
  EXPECT_EQ(UUIX::IDX, 0);
  const std::vector<std::uint8_t> head(UUIX::BUFFER.begin(), UUIX::BUFFER.begin() + 8);
  EXPECT_EQ(head, (std::vector<std::uint8_t>{0xb7, 0x02, 0x5c, 0xa1, 0x09, 0xf4, 0x47, 0x7b}));
  EXPECT_EQ(UUIX::BUFFER, reference_pool(42, 54));
  // Wide seeds: the stream selector's top bit is shifted out of the increment.
  UUIX::refill(0xFFFFFFFFFFFFFFFFULL, 0x8000000000000001ULL);
  EXPECT_EQ(UUIX::BUFFER, reference_pool(0xFFFFFFFFFFFFFFFFULL, 0x8000000000000001ULL));
}

TEST_F(Uuix, IdsTakeSixteenPoolBytesWithVersionAndVariantSet) {
  UUIX::refill(42, 54);
  // Bytes b7 02 5c a1 09 f4 47 7b 30 33 1d ba 93 f2 d2 83; b6 0x47 stays, b8 0x30 -> 0xb0.
  EXPECT_EQ(UUIX::random(), "b7025ca1-09f4-477b-b033-1dba93f2d283");
  EXPECT_EQ(UUIX::IDX, 16);
}

TEST_F(Uuix, OneRefillServesTwoHundredFiftySixIds) {
  // The first id of the process refills the empty pool.
  const std::string first = UUIX::random();
  EXPECT_EQ(UUIX::BUFFER.size(), UUIX::POOL_SIZE);
  EXPECT_EQ(UUIX::IDX, 16);
  EXPECT_EQ(format_fault(first), "");

  UUIX::refill(42, 54);
  const std::vector<std::uint8_t> seeded = UUIX::BUFFER;
  std::string last;
  for (int i = 0; i < 256; ++i) {
    last = UUIX::random();
  }
  // The 256th id uses the pool's last 16 bytes, still from the seeded pool.
  EXPECT_EQ(UUIX::IDX, 4096);
  EXPECT_EQ(UUIX::BUFFER, seeded);
  std::string expected;
  for (std::size_t i = 4080; i < 4096; ++i) {
    std::uint8_t b = seeded[i];
    if (i == 4080 + 6) {
      b = static_cast<std::uint8_t>((b & 0x0F) | 0x40);
    }
    if (i == 4080 + 8) {
      b = static_cast<std::uint8_t>((b & 0x3F) | 0x80);
    }
    if (i == 4084 || i == 4086 || i == 4088 || i == 4090) {
      expected += '-';
    }
    expected += UUIX::HEX[b];
  }
  EXPECT_EQ(last, expected);

  // The 257th refills from the secure source.
  UUIX::random();
  EXPECT_EQ(UUIX::IDX, 16);
  EXPECT_EQ(UUIX::BUFFER.size(), UUIX::POOL_SIZE);
  EXPECT_NE(UUIX::BUFFER, seeded);
}

TEST_F(Uuix, EveryIdIsALowercaseVersionFourUuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 3000; ++i) {  // across several refills
    const std::string id = UUIX::random();
    ASSERT_EQ(format_fault(id), "") << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 3000U);
}

}  // namespace
