// Statistics of a screenshot's rectangle for the window tests: how bright it
// is, how many colours it holds (a drawn window or scene has many, an empty
// backdrop few) and how much of it is fire-coloured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>

#include "render/textures.h"

namespace vrel::test {

struct Patch {
  double mean = 0;   // mean of r, g and b over the rectangle, 0..255
  size_t colours = 0;
  int warm = 0;  // pixels in the orange of flames and blasts
};

// The rectangle [x0, x1) x [y0, y1) of an RGBA picture; it must lie inside it.
inline Patch patch(const Image& img, int x0, int y0, int x1, int y1) {
  std::set<uint32_t> colours;
  Patch out;
  double sum = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const unsigned char* p = &img.rgba[(static_cast<size_t>(y) * img.w + x) * 4];
      sum += p[0] + p[1] + p[2];
      colours.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
      if (p[0] > 150 && p[0] > p[2] + 60 && p[1] > 60) ++out.warm;
    }
  }
  out.mean = sum / (3.0 * (x1 - x0) * (y1 - y0));
  out.colours = colours.size();
  return out;
}

}  // namespace vrel::test
