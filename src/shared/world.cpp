#include "world.h"

#include <cmath>

#include "hexmap.h"
#include "noise.h"

namespace vrel::world {

float smooth01(float a, float b, float x) {
  float t = (x - a) / (b - a);
  t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
  return t * t * (3.0f - 2.0f * t);
}

float ridged(float x, float z, uint32_t seed) {
  float r = 1.0f - std::fabs(noise::value(x, z, seed));
  return r * r;
}

float rawHeight(float x, float z) {
  // Central dome.
  float d = std::sqrt(x * x + z * z) / 1600.0f;
  float t = d < 1.0f ? d : 1.0f;
  float h = (1.0f - t * t * (3.0f - 2.0f * t)) * 360.0f;

  // Base relief, added in this order; true divisions by the scales.
  h = h + noise::value(x / 3200.0f, z / 3200.0f, 81) * 300.0f;
  h = h + noise::value(x / 1500.0f + 17.3f, z / 1500.0f - 9.1f, 167) * 170.0f;
  h = h + noise::value(x / 700.0f - 5.7f, z / 700.0f + 23.9f, 60) * 80.0f;
  h = h + noise::value(x / 330.0f + 41.2f, z / 330.0f + 6.6f, 225) * 34.0f;
  h = h + noise::value(x / 150.0f - 8.4f, z / 150.0f + 3.3f, 155) * 9.0f;
  h = h + noise::value(x * 0.015625f + 1.9f, z * 0.015625f - 6.2f, 195) * 2.0f;

  // Mountain mask: smooth01(-0.05, 0.45, m), spelled out so that the normalisation
  // is evaluated exactly as (m + 0.05) * 2 on every side.
  float m = noise::value(x / 4200.0f + 3.1f, z / 4200.0f - 7.7f, 119);
  float mt = (m + 0.05f) * 2.0f;
  mt = mt < 0.0f ? 0.0f : (mt > 1.0f ? 1.0f : mt);
  float mtn = mt * mt * (3.0f - 2.0f * mt);

  float peaks = ridged(x / 1800.0f, z / 1800.0f, 19) * 260.0f +
                ridged(x / 650.0f + 9.0f, z / 650.0f - 4.0f, 43) * 70.0f;
  return h + peaks * mtn;
}

namespace {

// Flattens h to a base's pad within 48 m and blends back to the natural ground
// by 150 m.
float flatten(float h, float x, float z, const Base& b) {
  float dx = x - b.x;
  float dz = z - b.z;
  float d = std::sqrt(dx * dx + dz * dz);
  if (d < 48.0f) return b.padY;
  if (d < 150.0f) {
    float t = (d - 48.0f) / 102.0f;
    float s = t * t * (3.0f - 2.0f * t);
    return (h - b.padY) * s + b.padY;
  }
  return h;
}

}  // namespace

float terrainHeight(float x, float z) {
  float h = rawHeight(x, z);
  const WorldMap& m = WorldMap::get();
  const std::vector<Base>& bases = m.bases();
  int id = m.baseAtWorld(x, z);
  if (id >= 0) h = flatten(h, x, z, bases[static_cast<size_t>(id)]);
  for (int f : m.forwardsNear(x, z)) h = flatten(h, x, z, bases[static_cast<size_t>(f)]);

  float r = std::sqrt(x * x + z * z);
  if (r > 4814.1016f) {
    float t = (r - 4814.1016f) / 1250.0f;
    t = t < 1.0f ? t : 1.0f;
    h = h + (3.0f - 2.0f * t) * ((600.0f * t) * t);
  }
  return h;
}

}  // namespace vrel::world
