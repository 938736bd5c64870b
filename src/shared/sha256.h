// SHA-256 (FIPS 180-4) over one byte stream, used to verify downloaded game files
// and to name the asset server's revisions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vrel {

class Sha256 {
 public:
  Sha256();
  // Feeds n bytes; may be called any number of times before hex().
  void update(const void* data, size_t n);
  // Completes the hash (padding and length) and returns the 64-character
  // lower-case hexadecimal digest. The object is spent afterwards.
  std::string hex();
  // The 32-byte digest; same completion rule as hex().
  void digest(uint8_t out[32]);

 private:
  void block(const uint8_t* p);                 // one 64-byte block, portable code
  void blocks(const uint8_t* p, size_t count);  // many blocks, fastest code available

  uint32_t h_[8];
  uint8_t buf_[64];
  uint64_t len_ = 0;  // bytes hashed so far
  size_t fill_ = 0;   // bytes waiting in buf_
};

// For tests and benchmarks: use the portable code even where the CPU's SHA
// instructions are available.
void sha256ForcePortable(bool on);

// Convenience: the hex digest of one buffer.
std::string sha256Hex(const void* data, size_t n);

}  // namespace vrel
