// Real pictures: the client started unattended under the test display takes a
// screenshot of the continent and exits; the picture must show the world.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "render/renderer.h"
#include "render/textures.h"
#include "render/worldgeo.h"
#include "testutil.h"

namespace vrel {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 200;

using ClientRun = test::ProcessResult;

class RendererGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no display (run under scripts/xvfb.sh)";
    ASSERT_FALSE(tmp_.path.empty());
    dir_ = tmp_.path.string();
    // No asset server in tests: the world draws with its built-in fallbacks.
    std::ofstream cfg(dir_ + "/client.cfg");
    cfg << "asset_sync = off\nwidth = " << kWidth << "\nheight = " << kHeight << "\n";
  }
  // Runs the client in the temporary directory with a hard time limit (240 s);
  // env entries are "NAME=value".
  ClientRun client(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    std::vector<std::string> all = {"client.cfg"};
    all.insert(all.end(), args.begin(), args.end());
    env.push_back(test::kFewShotFrames);
    return test::runProcess(VREL_BUILD_DIR "/vrel_client", all, dir_, 240 * 1000, env);
  }

  test::TempDir tmp_{"vrel_shot"};
  std::string dir_;
};

struct Rgb {
  int r, g, b;
};
Rgb pixel(const Image& img, int x, int y) {
  const unsigned char* p = &img.rgba[(static_cast<size_t>(y) * img.w + x) * 4];
  return Rgb{p[0], p[1], p[2]};
}
// Mean brightness of a band of rows.
double bandMean(const Image& img, int y0, int y1) {
  double sum = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = 0; x < img.w; ++x) {
      Rgb p = pixel(img, x, y);
      sum += p.r + p.g + p.b;
    }
  }
  return sum / (3.0 * img.w * (y1 - y0));
}
size_t distinctColours(const Image& img, int y0, int y1) {
  std::set<int> colours;
  for (int y = y0; y < y1; ++y) {
    for (int x = 0; x < img.w; ++x) {
      Rgb p = pixel(img, x, y);
      colours.insert(p.r << 16 | p.g << 8 | p.b);
    }
  }
  return colours.size();
}

TEST_F(RendererGui, CamShotShowsWorld) {
  // Above the white border between the Nexus cell and its eastern neighbour
  // (the edge runs along z at x = 866), looking north and down onto it.
  ClientRun r = client({"--cam", "866", "120", "420", "0", "-25", "--shot", "out.png"}, {"VREL_NOUI=1"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[client] screenshot out.png: saved"), std::string::npos) << r.output;

  Image img;
  ASSERT_TRUE(loadPng(dir_ + "/out.png", img)) << r.output;
  EXPECT_EQ(img.w, kWidth);
  EXPECT_EQ(img.h, kHeight);

  // Sky (top rows) and ground (bottom rows) differ.
  double sky = bandMean(img, 0, 10);
  double ground = bandMean(img, kHeight - 60, kHeight);
  EXPECT_GT(std::abs(sky - ground), 20.0) << "sky " << sky << " ground " << ground;
  // The terrain is shaded, not one flat colour.
  EXPECT_GT(distinctColours(img, kHeight / 2, kHeight), 50u);
  // The white region-border ribbon runs up the middle of the lower half.
  int white = 0;
  for (int y = kHeight / 2; y < kHeight; ++y) {
    for (int x = kWidth / 3; x < 2 * kWidth / 3; ++x) {
      Rgb p = pixel(img, x, y);
      if (p.r > 235 && p.g > 235 && p.b > 235) ++white;
    }
  }
  EXPECT_GT(white, 100) << "border ribbon pixels";
}

TEST_F(RendererGui, IdleOrbitShotShowsContinent) {
  ClientRun r = client({"--shot", "orbit.png"});
  ASSERT_EQ(r.status, 0) << r.output;
  Image img;
  ASSERT_TRUE(loadPng(dir_ + "/orbit.png", img)) << r.output;
  EXPECT_EQ(img.w, kWidth);
  EXPECT_EQ(img.h, kHeight);
  EXPECT_GT(distinctColours(img, kHeight / 2, kHeight), 50u);
}

TEST_F(RendererGui, FrameLimitEndsTheRun) {
  ClientRun r = client({"--frames", "5"}, {"VREL_NOUI=1"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[client] renderer: vulkan (requested auto)"), std::string::npos)
      << r.output;
}

TEST_F(RendererGui, NoVulkanDriverFailsCleanly) {
  ClientRun r = client({"--frames", "5"}, {"VK_ICD_FILENAMES=/nonexistent/icd.json",
                                           "VK_DRIVER_FILES=/nonexistent/icd.json"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("[client] renderer init failed: cannot create a vulkan device: "),
            std::string::npos)
      << r.output;
}

TEST_F(RendererGui, UnavailableBackendIsNamed) {
  ClientRun r = client({"--backend", "metal", "--frames", "5"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("[client] renderer init failed: the 'metal' renderer is not "
                          "available on this system (use vulkan)"),
            std::string::npos)
      << r.output;
}

// The renderer on its own, one frame at a time: clear colour, gamma, fog, the
// sky flag and the translucent pipelines, read back through a screenshot.
class RendererFrameGui : public ::testing::Test {
 protected:
  static constexpr int kSize = 64;
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no display (run under scripts/xvfb.sh)";
    ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
    window_ = SDL_CreateWindow("frame", kSize, kSize, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    std::string error;
    ASSERT_TRUE(renderer_.init(window_, "auto", true, false, worldMeshes(buildWorldGeo()), error))
        << error;
    ASSERT_FALSE(tmp_.path.empty());
    dir_ = tmp_.path.string();
  }
  void TearDown() override {
    renderer_.shutdown();
    if (window_) SDL_DestroyWindow(window_);
    SDL_Quit();
  }

  // Renders one frame looking steeply up from high above the continent (no
  // terrain in view) and returns the picture's centre pixel.
  Rgb frame(const std::vector<Vertex>& opaque, const std::vector<Vertex>& alpha = {},
            const std::vector<Vertex>& additive = {}) {
    std::string path = dir_ + "/frame.png";
    renderer_.requestScreenshot(path);
    renderer_.setEffects(alpha, additive);
    renderer_.render(viewProj(), eye(), opaque, nullptr);
    EXPECT_TRUE(renderer_.screenshotDone());
    Image img;
    EXPECT_TRUE(loadPng(path, img));
    if (img.w != kSize || img.h != kSize) return Rgb{-1, -1, -1};
    return pixel(img, kSize / 2, kSize / 2);
  }
  static Vec3 eye() { return Vec3{30000, 5000, 0}; }
  static Vec3 forward() { return viewForward(0.0f, 1.2f); }
  static Mat4 viewProj() {
    return perspective(1.0f, 1.0f, 0.2f, 60000.0f) *
           lookAt(eye(), eye() + forward(), Vec3{0, 1, 0});
  }
  // A square facing the camera, centred distance metres along the view.
  static std::vector<Vertex> quad(float distance, float half, Color c, uint8_t a, float layer,
                                  Vec3 origin) {
    Vec3 f = forward();
    Vec3 right = normalize(cross(f, Vec3{0, 1, 0}));
    Vec3 up = cross(right, f);
    Vec3 centre = origin + f * distance;
    std::vector<Vertex> out;
    const float corners[6][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, -1}, {1, 1}, {-1, 1}};
    for (const auto& k : corners) {
      Vec3 p = centre + right * (k[0] * half) + up * (k[1] * half);
      // Sprites: coordinates 0 at the centre, full strength there. Tiles: the
      // centre of the tile, away from the neighbouring tiles' texels.
      float uvCentre = layer < -2.5f ? 0.0f : 0.5f;
      out.push_back(Vertex{p.x, p.y, p.z, c.r, c.g, c.b, a, uvCentre + k[0] * 0.25f,
                           uvCentre + k[1] * 0.25f, layer});
    }
    return out;
  }
  static int shaded(float linear, float gamma) {
    return static_cast<int>(std::lround(std::pow(linear, 1.0f / std::max(gamma, 0.1f)) * 255.0f));
  }

  SDL_Window* window_ = nullptr;
  Renderer renderer_;
  test::TempDir tmp_{"vrel_frame"};
  std::string dir_;
};

TEST_F(RendererFrameGui, ClearIsFogColourThroughGamma) {
  const float fog[3] = {0.64f, 0.72f, 0.70f};
  for (float gamma : {1.4f, 0.1f, 0.05f}) {
    renderer_.setGamma(gamma);
    Rgb p = frame({});
    EXPECT_NEAR(p.r, shaded(fog[0], gamma), 1) << "gamma " << gamma;
    EXPECT_NEAR(p.g, shaded(fog[1], gamma), 1) << "gamma " << gamma;
    EXPECT_NEAR(p.b, shaded(fog[2], gamma), 1) << "gamma " << gamma;
  }
}

TEST_F(RendererFrameGui, FarFlatVertexIsFoggedSkyVertexIsNot) {
  const Color c{200, 40, 40};
  const float fog[3] = {0.64f, 0.72f, 0.70f};
  // 20,000 m away the default fog (600..9000 m, amount 0.92) is at full weight.
  Rgb far = frame(quad(20000, 8000, c, 255, kLayerFlat, eye()));
  EXPECT_NEAR(far.r, shaded(200 / 255.0f * 0.08f + fog[0] * 0.92f, 1.4f), 2);
  EXPECT_NEAR(far.g, shaded(40 / 255.0f * 0.08f + fog[1] * 0.92f, 1.4f), 2);
  // The same square flagged as sky (alpha 0) is placed relative to the camera
  // and keeps its colour.
  Rgb sky = frame(quad(20000, 8000, c, 0, kLayerFlat, Vec3{0, 0, 0}));
  EXPECT_NEAR(sky.r, shaded(200 / 255.0f, 1.4f), 2);
  EXPECT_NEAR(sky.g, shaded(40 / 255.0f, 1.4f), 2);
}

TEST_F(RendererFrameGui, TranslucentListsBlend) {
  renderer_.setGamma(1.0f);
  renderer_.setFog(Vec3{0.2f, 0.4f, 0.6f}, 600.0f, 9000.0f, 0.0f);
  // A red sprite at half alpha over the clear colour, then the same added.
  auto sprite = quad(50, 20, Color{255, 0, 0}, 128, kLayerSprite, eye());
  float a = 128 / 255.0f;
  Rgb blended = frame({}, sprite);
  EXPECT_NEAR(blended.r, std::lround((1.0f * a + 0.2f * (1 - a)) * 255), 2);
  EXPECT_NEAR(blended.b, std::lround((0.6f * (1 - a)) * 255), 2);
  Rgb added = frame({}, {}, sprite);
  EXPECT_NEAR(added.r, std::lround(std::min(1.0f, a + 0.2f) * 255), 2);
  EXPECT_NEAR(added.b, std::lround(0.6f * 255), 2);
  // Effects are drawn by one frame only: a second frame without setEffects is clear.
  renderer_.setEffects(sprite, {});
  renderer_.render(viewProj(), eye(), {}, nullptr);
  std::string path = dir_ + "/after.png";
  renderer_.requestScreenshot(path);
  renderer_.render(viewProj(), eye(), {}, nullptr);
  Image img;
  ASSERT_TRUE(loadPng(path, img));
  EXPECT_NEAR(pixel(img, kSize / 2, kSize / 2).r, std::lround(0.2f * 255), 1);
}

TEST_F(RendererFrameGui, TexturedTilesTestAndBlendAlpha) {
  renderer_.setGamma(1.0f);
  renderer_.setFog(Vec3{0.2f, 0.4f, 0.6f}, 600.0f, 9000.0f, 0.0f);
  std::vector<unsigned char> clear(4 * 4 * 4, 0), half(4 * 4 * 4, 255);
  for (size_t i = 3; i < half.size(); i += 4) half[i] = 128;
  int hole = renderer_.addTexture(clear.data(), 4, 4);
  int glass = renderer_.addTexture(half.data(), 4, 4);
  ASSERT_EQ(hole, 8);
  ASSERT_EQ(glass, 9);
  // Alpha-tested: a transparent texel is discarded; an opaque mode ignores alpha.
  Rgb p = frame(quad(50, 20, Color{170, 170, 170}, 255, static_cast<float>(hole), eye()));
  EXPECT_NEAR(p.r, std::lround(0.2f * 255), 1) << "discarded";
  p = frame(quad(50, 20, Color{170, 85, 170}, 255, static_cast<float>(glass), eye()));
  EXPECT_NEAR(p.r, 255, 1) << "texel 1 x 170/255 x 1.5";
  EXPECT_NEAR(p.g, 128, 1);
  // Translucent (tile + 1000): texel alpha times vertex alpha.
  p = frame({}, quad(50, 20, Color{170, 170, 170}, 255, 1000.0f + glass, eye()));
  float a = 128 / 255.0f;
  EXPECT_NEAR(p.r, std::lround((a + 0.2f * (1 - a)) * 255), 2);
}

}  // namespace
}  // namespace vrel
