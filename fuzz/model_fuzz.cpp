// libFuzzer target: arbitrary bytes as a glTF binary model file. Every input
// must either load or be rejected with a reason; nothing may crash, read out of
// bounds or allocate without bound. Textures go to a fake atlas.
//
// VREL_FUZZ_SEEDS=DIR writes the seed corpus (small valid models: a skinned,
// animated figure, textured triangles of every blend class, and small files
// claiming far more data than they hold) to DIR and exits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <stb_image.h>

#include "../tests/glbfixture.h"
#include "fuzz_seeds.h"
#include "render/models.h"
#include "render/textures.h"

// This target builds without the SDL-bound client library: the model loader's
// two outside calls get small stand-ins with the same contracts.
namespace vrel {

bool decodePng(const unsigned char* data, size_t size, Image& out) {
  if (!data || size == 0 || size > size_t(INT32_MAX)) return false;
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(data, int(size), &w, &h, &comp)) return false;
  if (w <= 0 || h <= 0 || int64_t(w) * h > 1024 * 1024) return false;
  unsigned char* px = stbi_load_from_memory(data, int(size), &w, &h, &comp, 4);
  if (!px) return false;
  out.w = w;
  out.h = h;
  out.rgba.assign(px, px + size_t(w) * h * 4);
  stbi_image_free(px);
  return true;
}

bool loadPng(const std::string&, Image&) { return false; }

int Renderer::addTexture(const unsigned char*, int, int) { return -1; }

}  // namespace vrel

namespace {

struct Input {
  std::string bytes;
};

// A 1 x 1 PNG is small enough to spell out: one stored (uncompressed) deflate
// block; stb does not check the checksums left at zero.
std::string tinyPng(uint8_t alpha) {
  const unsigned char png[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
      0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f,
      0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x01, 0x01, 0x05,
      0x00, 0xfa, 0xff, 0x00, 0xc8, 0x64, 0x32, alpha, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  return std::string(reinterpret_cast<const char*>(png), sizeof png);
}

void writeSeeds(const char* dir) {
  std::vector<std::pair<std::string, Input>> seeds;
  seeds.emplace_back("figure", Input{vrel::test::twoJointFigure()});
  seeds.emplace_back("sheet", Input{vrel::test::texturedTriangle("glass|ffffff|2000", tinyPng(255))});
  seeds.emplace_back("smoke", Input{vrel::test::texturedTriangle("smoke|ffffff|2000", tinyPng(90))});
  seeds.emplace_back("flame", Input{vrel::test::texturedTriangle("flame|ffffff|2100", tinyPng(0))});
  // Files that claim far more than they hold, so that mutations start from the
  // shapes that once made the loader allocate gigabytes.
  for (vrel::test::NamedFile& f : vrel::test::hostileModels())
    seeds.emplace_back(f.name, Input{std::move(f.bytes)});
  vrel::fuzz::writeSeedFiles(dir, seeds);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("VREL_FUZZ_SEEDS")) {
    writeSeeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vrel::Models set;
  int next = 8;
  vrel::Models::TextureUpload upload = [&next](const unsigned char*, int, int) { return next++; };
  std::string error;
  if (set.addFromMemory("m", data, size, &upload, error)) {
    // A loaded model must pose and draw within its own arrays.
    const vrel::Model& m = *set.find("m");
    std::vector<vrel::PoseLayer> layers;
    for (size_t i = 0; i < m.skel.clips.size(); ++i) layers.push_back({int(i), 0.7f});
    std::vector<vrel::SkinMat> pose = vrel::poseMatrices(m, layers);
    std::vector<vrel::Vertex> out;
    vrel::drawModel(out, m, vrel::Vec3{}, vrel::Vec3{1, 0, 0}, vrel::Vec3{0, 1, 0},
                    vrel::Vec3{0, 0, 1}, 1.0f, 8, 9, &pose);
    if (out.size() != m.verts.size()) std::abort();
  } else if (error.empty()) {
    std::abort();  // a rejection always says why
  }
  return 0;
}
