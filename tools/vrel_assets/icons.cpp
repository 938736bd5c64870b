// The program's icon for desktop menus and launchers, drawn at every size a
// desktop asks for: a gold chevron over a hex cell on the interface's dark green
// panel. Each size is drawn from the shapes (not scaled from another size), with
// 4 x 4 samples per pixel, so small icons stay sharp and every run writes the
// same bytes.
#include <algorithm>
#include <cmath>
#include <string>

#include "content.h"
#include "paint.h"

namespace vrel::assets {

namespace {

constexpr int kSamples = 4;  // samples per pixel along each axis

// Distance from (x, y) to the segment a-b.
float segmentDistance(float x, float y, float ax, float ay, float bx, float by) {
  const float dx = bx - ax, dy = by - ay;
  float t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy);
  t = std::clamp(t, 0.0f, 1.0f);
  const float px = ax + dx * t - x, py = ay + dy * t - y;
  return std::sqrt(px * px + py * py);
}

// Inside a square of half-size h centred on 0.5, with corners rounded by r.
bool inRoundedSquare(float x, float y, float h, float r) {
  const float qx = std::fabs(x - 0.5f) - (h - r), qy = std::fabs(y - 0.5f) - (h - r);
  const float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) <= r;
}

// Inside a regular hexagon (flat top) of circumradius r centred on (cx, cy).
bool inHex(float x, float y, float cx, float cy, float r) {
  const float ax = std::fabs(x - cx), ay = std::fabs(y - cy);
  const float k = 0.8660254f;  // sqrt(3) / 2
  return ay <= k * r && k * ax + 0.5f * ay <= k * r;
}

struct Rgba {
  Rgb c;
  float a = 0;  // 0..1
};

// The icon's colour at one point of the unit square (y grows downwards).
Rgba iconAt(float x, float y) {
  const float half = 0.46f;
  if (!inRoundedSquare(x, y, half, 0.12f)) return {};
  const Rgb panelTop{14, 52, 30}, panelBottom{4, 18, 10};
  Rgba out{mix(panelTop, panelBottom, clamp01((y - 0.04f) / 0.92f)), 1};
  // A one-sample rim in the interface's border green.
  if (!inRoundedSquare(x, y, half - 0.035f, 0.09f)) {
    out.c = Rgb{61, 255, 120};
    return out;
  }
  // The hex cell of the battle map behind the chevron.
  if (inHex(x, y, 0.5f, 0.5f, 0.36f) && !inHex(x, y, 0.5f, 0.5f, 0.31f))
    out.c = mix(out.c, Rgb{40, 160, 80}, 0.8f);
  // The chevron: two thick strokes meeting low in the middle.
  const float stroke = 0.075f;
  const float d = std::min(segmentDistance(x, y, 0.27f, 0.28f, 0.5f, 0.74f),
                           segmentDistance(x, y, 0.73f, 0.28f, 0.5f, 0.74f));
  if (d <= stroke) {
    const Rgb gold{255, 217, 77}, deep{230, 150, 30};
    out.c = mix(gold, deep, clamp01((y - 0.28f) / 0.5f));
  }
  return out;
}

Image drawIcon(int size) {
  Image img(size, size);
  const float inv = 1.0f / static_cast<float>(size * kSamples);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      float r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const float x = (static_cast<float>(px * kSamples + sx) + 0.5f) * inv;
          const float y = (static_cast<float>(py * kSamples + sy) + 0.5f) * inv;
          const Rgba s = iconAt(x, y);
          // Premultiplied sums, so edges blend towards transparent, not black.
          r += s.c.r * s.a;
          g += s.c.g * s.a;
          b += s.c.b * s.a;
          a += s.a;
        }
      }
      const float n = static_cast<float>(kSamples * kSamples);
      if (a > 0)
        img.set(px, py, Rgb{r / a, g / a, b / a}, a / n * 255.0f);
      else
        img.set(px, py, Rgb{}, 0);
    }
  }
  return img;
}

}  // namespace

const int kIconSizes[kIconSizeCount] = {16, 24, 32, 48, 64, 128, 256};

void makeIcons(Output& out) {
  for (int size : kIconSizes) {
    const std::string dim = std::to_string(size);
    out.add(dim + "x" + dim + "/apps/velocitor.png", drawIcon(size).png());
  }
}

}  // namespace vrel::assets
