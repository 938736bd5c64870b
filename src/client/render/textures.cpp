/*
 * Decodes PNG data with stb_image into RGBA images and loads the world's texture set into the
 * renderer's atlas. loadWorldTextures uses the first directory holding the marker file. It puts
 * the three splat images into the fixed tiles 0..2 and appends the rest to the next free tiles,
 * recording their tile numbers in g_worldTex. The sky panels also give the fog its colour, so fog
 * blends into their lower edge.
 */
#include "render/textures.h"

#include <stb_image.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "render/renderer.h"

namespace vrel {

WorldTextures g_worldTex;

namespace {

// Checked before reading, so loadPng never allocates a whole-file buffer larger than 64 MiB.
constexpr uintmax_t kMaxPngBytes = 64u << 20;  // no world texture comes near this
constexpr int kMaxPixels = 8192 * 8192;        // decoded size bound (256 MiB of RGBA)

}  // namespace

bool decodePng(const unsigned char* data, size_t size, Image& out) {
  // stb_image takes the length as an int, so sizes above INT32_MAX are refused rather than
  // truncated.
  if (!data || size == 0 || size > static_cast<size_t>(INT32_MAX)) return false;
  int w = 0, h = 0, comp = 0;
  // Check the header's dimensions first, so a hostile file cannot make us
  // allocate an absurd pixel buffer.
  if (!stbi_info_from_memory(data, static_cast<int>(size), &w, &h, &comp)) return false;
  // The product is taken in long long so a huge header cannot overflow int; 8192 x 8192 passes,
  // 8193 x 8192 does not.
  if (w <= 0 || h <= 0 || static_cast<long long>(w) * h > kMaxPixels) return false;
  // Asking for 4 channels makes stb return RGBA whatever the file holds, so the copy below is
  // exactly w * h * 4 bytes.
  unsigned char* pixels = stbi_load_from_memory(data, static_cast<int>(size), &w, &h, &comp, 4);
  if (!pixels) return false;
  out.w = w;
  out.h = h;
  out.rgba.assign(pixels, pixels + static_cast<size_t>(w) * h * 4);
  stbi_image_free(pixels);
  return true;
}

bool loadPng(const std::string& path, Image& out) {
  std::error_code ec;
  uintmax_t bytes = std::filesystem::file_size(path, ec);
  if (ec || bytes == 0 || bytes > kMaxPngBytes) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<unsigned char> data(static_cast<size_t>(bytes));
  if (!in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(bytes))) {
    return false;
  }
  return decodePng(data.data(), data.size(), out);
}

void averageRows(const Image& img, int firstRow, int rows, float rgb[3]) {
  int y0 = std::max(firstRow, 0);
  int y1 = std::min(img.h, firstRow + rows);
  double sum[3] = {0, 0, 0};
  size_t count = 0;
  // An image whose pixel data is shorter than w * h * 4 is skipped, leaving count at zero and
  // giving the grey fallback.
  if (img.w > 0 && img.rgba.size() >= static_cast<size_t>(img.w) * img.h * 4) {
    for (int y = y0; y < y1; ++y) {
      const unsigned char* p = img.rgba.data() + static_cast<size_t>(y) * img.w * 4;
      for (int x = 0; x < img.w; ++x, p += 4) {
        sum[0] += p[0];
        sum[1] += p[1];
        sum[2] += p[2];
        ++count;
      }
    }
  }
  if (count == 0) {
    rgb[0] = rgb[1] = rgb[2] = 0.6f;
    return;
  }
  for (int c = 0; c < 3; ++c) rgb[c] = static_cast<float>(sum[c] / (255.0 * count));
}

size_t loadWorldTextures(Renderer& r, const std::vector<std::string>& dirs) {
  std::string dir;
  for (const std::string& d : dirs) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(std::filesystem::path(d) / "lcccc.png", ec)) {
      dir = d;
      break;
    }
  }
  if (dir.empty()) return 0;
  g_worldTex.dir = dir;
  auto file = [&](const std::string& name) { return dir + "/" + name; };

  size_t count = 0;
  static const char* const kSplats[3] = {"lcccc.png", "lssss.png", "lrrrr.png"};
  for (int i = 0; i < 3; ++i) {
    Image img;
    if (loadPng(file(kSplats[i]), img)) {
      // A splat counts once it decodes, because setTexture reports no result.
      r.setTexture(i, img.rgba.data(), img.w, img.h);
      ++count;
    }
  }

  auto addOne = [&](const char* name) {
    Image img;
    if (!loadPng(file(name), img)) return -1;
    int tile = r.addTexture(img.rgba.data(), img.w, img.h);
    if (tile >= 0) ++count;
    return tile;
  };
  g_worldTex.building = addOne("base_tex.png");
  g_worldTex.metal = addOne("shinny_tech.png");
  g_worldTex.deck = addOne("padfloor.png");

  std::vector<int> sky;
  float horizon[3] = {0, 0, 0};
  // Files 0..7 are tried in order; a missing or unplaced one is skipped, so the sky list holds
  // only placed tiles, still in file order.
  for (int digit = 0; digit < 8; ++digit) {
    Image img;
    if (!loadPng(file("lsky" + std::to_string(digit) + ".png"), img)) continue;
    int tile = r.addTexture(img.rgba.data(), img.w, img.h);
    if (tile < 0) continue;
    sky.push_back(tile);
    // The bottom rows are the horizon band the fog has to blend into.
    float rgb[3];
    // For an image under 6 rows high the start goes negative and averageRows clamps it to row 0.
    averageRows(img, img.h - 6, 6, rgb);
    for (int c = 0; c < 3; ++c) horizon[c] += rgb[c];
    ++count;
  }
  g_worldTex.sky = sky;
  if (!sky.empty()) {
    float n = static_cast<float>(sky.size());
    r.setFog(Vec3{horizon[0] / n, horizon[1] / n, horizon[2] / n}, 1500.0f, 14000.0f, 0.88f);
  }
  return count;
}

}  // namespace vrel
