// World textures: the three terrain splats, building, metal and deck surfaces, the
// eight sky panels and the nine team skins of the armours.
#include <cmath>

#include "catalog.h"
#include "content.h"
#include "paint.h"

namespace vrel::assets {
namespace {

Image terrain(Rgb lo, Rgb hi, uint32_t seed, float speckle, bool strata) {
  Image img(256, 256);
  for (int y = 0; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x) {
      float u = (x + 0.5f) / img.w, v = (y + 0.5f) / img.h;
      float n = fbm(u, v, 4, 5, seed);
      float fine = tileNoise(u * 128, v * 128, 128, seed + 99);
      float t = clamp01((n - 0.3f) * 2.2f);
      if (strata)
        t = clamp01(t * 0.6f + 0.4f * (0.5f + 0.5f * std::sin((v + n * 0.35f) * 6.2831853f * 6)));
      Rgb c = mix(lo, hi, t);
      c = scale(c, 1 - speckle + 2 * speckle * fine);
      img.set(x, y, c);
    }
  return img;
}

Image building() {
  Image img(128, 128);
  for (int y = 0; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x) {
      float u = (x + 0.5f) / img.w, v = (y + 0.5f) / img.h;
      float n = fbm(u, v, 8, 4, 311);
      Rgb c = scale(Rgb{128, 126, 118}, 0.8f + 0.35f * n);
      // Concrete panels of a quarter texture with darker joints and rivets.
      if (x % 64 < 2 || y % 32 < 2) c = scale(c, 0.55f);
      if ((x % 64 == 6 || x % 64 == 57) && (y % 32 == 6 || y % 32 == 25)) c = scale(c, 0.7f);
      img.set(x, y, c);
    }
  return img;
}

Image deck() {
  Image img(128, 128);
  for (int y = 0; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x) {
      float u = (x + 0.5f) / img.w, v = (y + 0.5f) / img.h;
      float n = fbm(u, v, 8, 3, 517);
      Rgb c = scale(Rgb{92, 96, 104}, 0.85f + 0.25f * n);
      // Diamond tread plates with a hazard stripe along one edge.
      if (((x + y) % 8 == 0) || ((x - y + 128) % 8 == 0)) c = scale(c, 1.18f);
      if (x % 64 < 2 || y % 64 < 2) c = scale(c, 0.5f);
      if (y % 64 > 56 && ((x + y) / 6) % 2 == 0) c = mix(c, Rgb{225, 175, 40}, 0.85f);
      img.set(x, y, c);
    }
  return img;
}

// One sky panel: a gradient from the zenith to a hazy horizon band, with clouds
// that wrap from panel to panel (the noise is sampled continuously around the sky).
Image sky(int panel) {
  Image img(128, 128);
  const Rgb zenith{62, 108, 176}, horizon{188, 204, 218}, cloud{246, 246, 250};
  for (int y = 0; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x) {
      float v = (y + 0.5f) / img.h;
      float u = (static_cast<float>(panel) + (x + 0.5f) / img.w) / 8.0f;  // around the whole sky
      Rgb c = mix(zenith, horizon, std::pow(v, 1.6f));
      float n = fbm(u, v * 0.25f, 16, 5, 4242);
      float cover = clamp01((n - 0.52f) * 4.0f) * clamp01((0.92f - v) * 4.0f);
      c = mix(c, cloud, cover * 0.85f);
      img.set(x, y, c);
    }
  return img;
}

}  // namespace

void makeTextures(Output& out) {
  out.add("textures/lcccc.png",
          terrain({54, 88, 34}, {104, 138, 58}, 11, 0.12f, false).png());  // grass
  out.add("textures/lssss.png",
          terrain({92, 68, 44}, {142, 112, 78}, 23, 0.18f, false).png());  // soil
  out.add("textures/lrrrr.png",
          terrain({88, 86, 84}, {150, 146, 140}, 37, 0.10f, true).png());  // rock
  out.add("textures/base_tex.png", building().png());
  out.add("textures/shinny_tech.png", metalPicture({150, 156, 166}, 61, false).png());
  out.add("textures/padfloor.png", deck().png());
  for (int i = 0; i < 8; ++i) out.add("textures/lsky" + std::to_string(i) + ".png", sky(i).png());
  // Team skins: the armour picture in each faction's colour, per armour.
  const Rgb team[3] = {{205, 45, 45}, {60, 120, 225}, {235, 165, 35}};
  for (size_t t = 0; t < teamNames().size(); ++t)
    for (size_t a = 0; a < armourNames().size(); ++a)
      out.add("textures/" + teamNames()[t] + "." + armourNames()[a] + ".png",
              armourPicture(team[t], static_cast<uint32_t>(100 + a)).png());
}

}  // namespace vrel::assets
