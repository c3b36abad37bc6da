#pragma once
// Request ids: lowercase version-4 UUIDs drawn from a pool of pseudo-random bytes. The pool is
// refilled from a PCG32 generator seeded afresh from the secure random source, once every 256
// ids. The tables are shared by every relay of the process and change only inside `random`,
// which never suspends, so the one thread's tasks never see them half-changed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace UUIX {

// Bytes in a full pool: 1024 PCG32 outputs of 4 bytes.
inline constexpr std::size_t POOL_SIZE = 4096;

// Entry i is the byte value i as two lowercase hexadecimal digits.
extern std::vector<std::string> HEX;
// The pool; empty until the first id is made, then exactly POOL_SIZE bytes.
extern std::vector<std::uint8_t> BUFFER;
// Position in the pool of the next byte to take.
extern std::int32_t IDX;

// Builds HEX and empties the pool. Run once at start-up, before the first id.
void initialize();

// A fresh id: 36 characters, "xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx" with N one of 8, 9, a, b.
std::string random();

// Refills the pool from a PCG32 generator seeded with `state` and `stream` selector.
void refill(std::uint64_t state, std::uint64_t stream);
// Refills the pool with a seed drawn from the secure random source.
void refill();

}  // namespace UUIX
