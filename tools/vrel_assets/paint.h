#pragma once
// Procedural pictures for the default content: seeded value noise, gradients and
// panel patterns drawn into RGBA images, all in integer-seeded, fixed-order
// arithmetic so every run gives the same pixels.
#include <cstdint>
#include <string>
#include <vector>

namespace vrel::assets {

struct Rgb {
  float r = 0, g = 0, b = 0;  // 0..255
};

struct Image {
  int w = 0, h = 0;
  std::vector<uint8_t> rgba;
  Image(int width, int height)
      : w(width), h(height), rgba(static_cast<size_t>(width) * height * 4, 255) {}
  void set(int x, int y, Rgb c, float a = 255);
  Rgb get(int x, int y) const;
  std::string png() const;
};

uint32_t hash3(int32_t x, int32_t y, uint32_t seed);
// Tileable value noise in [0, 1): `period` cells across the image wrap around.
float tileNoise(float x, float y, int period, uint32_t seed);
// Sum of `octaves` tileable noise layers, each twice as fine and half as strong, in [0, 1).
float fbm(float u, float v, int period, int octaves, uint32_t seed);
Rgb mix(Rgb a, Rgb b, float t);
Rgb scale(Rgb a, float s);
float clamp01(float v);

// Named pictures used by several models: armour plates in a colour, metal, glow.
Image armourPicture(Rgb plate, uint32_t seed);
Image metalPicture(Rgb base, uint32_t seed, bool stripes);
// A round glow: colour with alpha falling from the centre to 0 at the rim.
Image glowPicture(Rgb c, float hardness);
Image flatPicture(Rgb c);

}  // namespace vrel::assets
