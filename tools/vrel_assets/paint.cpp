/*
 * Draws procedural RGBA pictures from seeded, tileable value noise. hash3 scrambles integer
 * lattice coordinates with a seed. tileNoise smoothly blends four hashed corners and wraps them at
 * period, and fbm sums octaves of it. Each picture builder maps every pixel centre to u,v, shades
 * a base colour by the noise, overlays fixed patterns and writes through Image::set. Images start
 * opaque white, and set clamps each channel to a byte.
 */
#include "paint.h"

#include <cmath>

#include "files.h"

namespace vrel::assets {

void Image::set(int x, int y, Rgb c, float a) {
  // Writes outside the image are dropped, so patterns may run past the edge.
  if (x < 0 || y < 0 || x >= w || y >= h) return;
  uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
  // Rounds to nearest and clamps: 254.6 becomes 255, -3 becomes 0 and 300 becomes 255.
  auto to8 = [](float v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v + 0.5f); };
  p[0] = to8(c.r);
  p[1] = to8(c.g);
  p[2] = to8(c.b);
  p[3] = to8(a);
}

Rgb Image::get(int x, int y) const {
  // Unlike set, get does no bounds check, so callers must pass in-range coordinates.
  const uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
  return {float(p[0]), float(p[1]), float(p[2])};
}

std::string Image::png() const {
  return assetkit::encodePng(w, h, rgba);
}

uint32_t hash3(int32_t x, int32_t y, uint32_t seed) {
  uint32_t h = seed ^ (static_cast<uint32_t>(x) * 0x8DA6B343u);
  h ^= static_cast<uint32_t>(y) * 0xD8163841u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return h;
}

static float unit(uint32_t h) {
  // Divides the low 24 bits by 2^24, giving [0, 1); 0xFFFFFF maps to about 0.99999994.
  return static_cast<float>(h & 0xFFFFFF) / 16777216.0f;
}

float tileNoise(float x, float y, int period, uint32_t seed) {
  float fx = std::floor(x), fy = std::floor(y);
  int xi = static_cast<int>(fx), yi = static_cast<int>(fy);
  float tx = x - fx, ty = y - fy;
  // The 3t²-2t³ fade gives zero slope at cell edges: t=0.5 stays 0.5, and t=0.25 becomes 0.15625.
  tx = tx * tx * (3 - 2 * tx);
  ty = ty * ty * (3 - 2 * ty);
  // Wraps lattice indices into [0, period), including negative ones. With period 4, -1 becomes 3,
  // so the last cell's right edge reuses column 0.
  auto w = [period](int v) { return ((v % period) + period) % period; };
  float a = unit(hash3(w(xi), w(yi), seed)), b = unit(hash3(w(xi + 1), w(yi), seed));
  float c = unit(hash3(w(xi), w(yi + 1), seed)), d = unit(hash3(w(xi + 1), w(yi + 1), seed));
  float top = a + (b - a) * tx, bot = c + (d - c) * tx;
  return top + (bot - top) * ty;
}

float fbm(float u, float v, int period, int octaves, uint32_t seed) {
  float sum = 0, amp = 0.5f, norm = 0;
  for (int o = 0; o < octaves; ++o) {
    // u,v in (0,1) are scaled to period cells so each layer tiles once across the image. Each
    // octave doubles period and offsets the seed.
    sum += tileNoise(u * static_cast<float>(period), v * static_cast<float>(period), period,
                     seed + static_cast<uint32_t>(o) * 101u) *
           amp;
    norm += amp;
    amp *= 0.5f;
    period *= 2;
  }
  // Dividing by the sum of the weights keeps the result in [0, 1); three octaves give norm 0.875.
  // This needs octaves ≥ 1.
  return sum / norm;
}

Rgb mix(Rgb a, Rgb b, float t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}
Rgb scale(Rgb a, float s) {
  return {a.r * s, a.g * s, a.b * s};
}
float clamp01(float v) {
  return v < 0 ? 0 : v > 1 ? 1 : v;
}

Image armourPicture(Rgb plate, uint32_t seed) {
  Image img(64, 64);
  const Rgb dark{46, 48, 54};
  for (int y = 0; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x) {
      // Sampling at pixel centres keeps u and v strictly inside (0,1).
      float u = (x + 0.5f) / img.w, v = (y + 0.5f) / img.h;
      float n = fbm(u, v, 4, 3, seed);
      Rgb c = scale(plate, 0.82f + 0.3f * n);
      // Panel seams every quarter and a dark under-suit band across the middle.
      if (x % 16 == 0 || y % 16 == 0) c = scale(c, 0.55f);
      // Runs after the seam test, so the band replaces seams at y=32 instead of darkening them.
      if (y >= 28 && y < 36) c = scale(dark, 0.9f + 0.2f * n);
      if (x >= 6 && x < 10 && y >= 6 && y < 22) c = mix(c, Rgb{240, 240, 230}, 0.7f);  // stripe
      img.set(x, y, c);
    }
  return img;
}

Image metalPicture(Rgb base, uint32_t seed, bool stripes) {
  Image img(64, 64);
  for (int y = 0; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x) {
      float u = (x + 0.5f) / img.w, v = (y + 0.5f) / img.h;
      float n = fbm(u, v, 8, 3, seed);
      // Samples 2 cells across x and 64 down y, so the noise changes fast vertically and slowly
      // horizontally, giving streaks.
      float brushed = tileNoise(u * 2, v * 64, 64, seed + 7) * 0.15f;
      Rgb c = scale(base, 0.8f + 0.25f * n + brushed);
      if (x % 32 == 0 || y % 32 == 0) c = scale(c, 0.6f);
      // Alternating diagonal bands 8 pixels wide, only on rows 53 to 63.
      if (stripes && ((x + y) / 8) % 2 == 0 && y > 52) c = mix(c, Rgb{230, 180, 40}, 0.8f);
      img.set(x, y, c);
    }
  return img;
}

Image glowPicture(Rgb c, float hardness) {
  Image img(32, 32);
  for (int y = 0; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x) {
      // Maps pixel centres to [-1, 1], so r is the distance from the centre in radii. The corners
      // have r > 1 and get alpha 0.
      float dx = (x + 0.5f) / 16.0f - 1, dy = (y + 0.5f) / 16.0f - 1;
      float r = std::sqrt(dx * dx + dy * dy);
      float a = clamp01(1 - r);
      // Raises alpha to the power 1/hardness: hardness 2 turns 0.25 into 0.5, which widens the
      // bright area. Hardness must be nonzero.
      a = std::pow(a, 1.0f / hardness);
      // Blends toward white near the centre, reaching plain c at r = 0.4.
      Rgb core = mix(c, Rgb{255, 255, 255}, clamp01(1 - r * 2.5f));
      img.set(x, y, core, 255 * a);
    }
  return img;
}

Image flatPicture(Rgb c) {
  Image img(8, 8);
  for (int y = 0; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x) img.set(x, y, c);
  return img;
}

}  // namespace vrel::assets
