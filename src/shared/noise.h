#pragma once
// Integer hashing and 2-D value noise: the only source of "randomness" in the
// shared world, bit-identical on every platform.
#include <cstdint>

namespace vrel::noise {

// 32-bit hash of a lattice point and a seed; unsigned arithmetic with wrap-around.
inline uint32_t hash(int32_t x, int32_t z, uint32_t seed) {
  uint32_t h = seed ^ (static_cast<uint32_t>(x) * 0x8DA6B343u);
  h = h ^ (static_cast<uint32_t>(z) * 0xD8163841u);
  h = h ^ (h >> 15);
  h = h * 0x2C1B3C6Du;
  h = h ^ (h >> 12);
  h = h * 0x297A2D39u;
  h = h ^ (h >> 15);
  return h;
}

// Maps a hash onto [-1, 1) using its top 24 bits.
inline float unit(uint32_t h) {
  return static_cast<float>(h >> 8) * (1.0f / 8388608.0f) - 1.0f;
}

// Quintic smoothstep on [0, 1].
inline float fade(float t) {
  return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f);
}

// Value noise in [-1, 1): bilinear blend (with fade) of the four corner hashes.
// Non-finite coordinates give a non-finite result but never undefined behaviour.
float value(float x, float z, uint32_t seed);

}  // namespace vrel::noise
