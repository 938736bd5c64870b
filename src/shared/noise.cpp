#include "noise.h"

#include <cmath>

namespace vrel::noise {

namespace {

// float -> int lattice index. In range this is the plain conversion; NaN and values
// beyond int range (which would be undefined behaviour) map to fixed cells instead.
int32_t latticeIndex(float f) {
  if (f >= -2147483648.0f && f < 2147483648.0f) return static_cast<int32_t>(f);
  return f > 0.0f ? INT32_MAX : INT32_MIN;  // NaN lands here too, as INT32_MIN
}

// xi + 1 with wrap-around, as the hash sees it.
int32_t nextIndex(int32_t i) {
  return static_cast<int32_t>(static_cast<uint32_t>(i) + 1u);
}

}  // namespace

float value(float x, float z, uint32_t seed) {
  float fx = std::floor(x);
  float fz = std::floor(z);
  int32_t xi = latticeIndex(fx);
  int32_t zi = latticeIndex(fz);
  float tx = fade(x - fx);
  float tz = fade(z - fz);
  float a = unit(hash(xi, zi, seed));
  float b = unit(hash(nextIndex(xi), zi, seed));
  float c = unit(hash(xi, nextIndex(zi), seed));
  float d = unit(hash(nextIndex(xi), nextIndex(zi), seed));
  float ab = a + (b - a) * tx;
  float cd = c + (d - c) * tx;
  return ab + (cd - ab) * tz;
}

}  // namespace vrel::noise
