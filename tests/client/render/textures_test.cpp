// PNG decoding, horizon averaging and the world texture set's directory rule.
#include "render/textures.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "render/renderer.h"
#include "render/worldgeo.h"
#include "testutil.h"

namespace vrel {
namespace {

namespace fs = std::filesystem;

// A PNG in memory with the given channel count, every pixel the value of its row.
std::vector<unsigned char> pngRows(int w, int h, int comp, const std::vector<unsigned char>& rows) {
  // The pixel buffer is w*h*comp bytes, rows packed with no padding, and every byte of row y is
  // rows[y], so rows needs at least h entries.
  std::vector<unsigned char> pixels(static_cast<size_t>(w) * h * comp);
  for (int y = 0; y < h; ++y) {
    for (size_t k = 0; k < static_cast<size_t>(w) * comp; ++k) {
      pixels[static_cast<size_t>(y) * w * comp + k] = rows[static_cast<size_t>(y)];
    }
  }
  std::vector<unsigned char> out;
  // The writer hands the encoded PNG to the callback in chunks, and the lambda appends each chunk
  // to out through ctx; the stride w*comp matches the packed buffer, and the write's return value
  // is ignored.
  stbi_write_png_to_func(
      [](void* ctx, void* data, int size) {
        auto* dst = static_cast<std::vector<unsigned char>*>(ctx);
        auto* bytes = static_cast<unsigned char*>(data);
        dst->insert(dst->end(), bytes, bytes + size);
      },
      &out, w, h, comp, pixels.data(), w * comp);
  return out;
}

// A scratch directory to hold PNG files.
class TempDir {
 public:
  std::string path() const { return dir_.path.string(); }
  void write(const std::string& name, const std::vector<unsigned char>& data) const {
    std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    // An ASSERT inside this helper only returns from write, so the calling test keeps running
    // after a failed write.
    ASSERT_TRUE(test::writeFile(dir_.path / name, bytes)) << name;
  }

 private:
  test::TempDir dir_{"vrel_tex"};
};

TEST(Textures, GreyscaleDecodesToRgba) {
  auto png = pngRows(3, 2, 1, {10, 200});
  Image img;
  ASSERT_TRUE(decodePng(png.data(), png.size(), img));
  EXPECT_EQ(img.w, 3);
  EXPECT_EQ(img.h, 2);
  // 3 x 2 pixels at 4 bytes each is 24: a one-channel image still decodes to RGBA.
  ASSERT_EQ(img.rgba.size(), 3u * 2 * 4);
  EXPECT_EQ(img.rgba[0], 10);
  EXPECT_EQ(img.rgba[3], 255) << "alpha is opaque for an image without alpha";
  // With width 3, index 3*4 is the first pixel of row 1, and +2 is its blue byte, which carries
  // the row value 200.
  EXPECT_EQ(img.rgba[3 * 4 + 2], 200) << "second row, blue channel";
}

TEST(Textures, UndecodableDataIsRejected) {
  const unsigned char junk[] = "definitely not a png";
  Image img;
  EXPECT_FALSE(decodePng(junk, sizeof junk, img));
  EXPECT_FALSE(decodePng(nullptr, 0, img));
  auto png = pngRows(4, 4, 3, {1, 2, 3, 4});
  // Half of a valid file must fail rather than decode into a partial image.
  EXPECT_FALSE(decodePng(png.data(), png.size() / 2, img)) << "truncated file";
  EXPECT_FALSE(loadPng("/nonexistent/dir/file.png", img));
}

TEST(Textures, LoadPngReadsTheFile) {
  TempDir dir;
  dir.write("a.png", pngRows(2, 2, 4, {7, 9}));
  Image img;
  ASSERT_TRUE(loadPng(dir.path() + "/a.png", img));
  EXPECT_EQ(img.w, 2);
  // Index 15 is the alpha byte of the last pixel; with 4 channels, alpha is also written as the
  // row value 9.
  EXPECT_EQ(img.rgba[2 * 2 * 4 - 1], 9);
}

TEST(Textures, AverageRows) {
  Image img;
  auto png = pngRows(2, 4, 3, {0, 51, 102, 153});
  ASSERT_TRUE(decodePng(png.data(), png.size(), img));
  struct Case {
    int first, rows;
    float mean;  // of every channel
  };
  // {-2, 6} spans rows -2..3, clipped to 0..3; {3, 10} reaches only row 3; {4, 6} and {-9, 3}
  // (rows -9..-7) hit no row and expect 0.6 for every channel.
  const Case cases[] = {
      {-2, 6, (0 + 51 + 102 + 153) / 4.0f / 255.0f},  // clipped to the 4 rows there are
      {2, 2, (102 + 153) / 2.0f / 255.0f},
      {3, 10, 153 / 255.0f},
      {4, 6, 0.6f},  // no rows: the neutral grey
      {-9, 3, 0.6f},
  };
  for (const Case& c : cases) {
    // The -1 start makes any channel left unwritten by averageRows fail the check.
    float rgb[3] = {-1, -1, -1};
    averageRows(img, c.first, c.rows, rgb);
    for (float v : rgb) EXPECT_NEAR(v, c.mean, 1e-5) << c.first << "+" << c.rows;
  }
}

// Needs a window and a GPU device: the atlas lives on the GPU.
class TexturesGui : public ::testing::Test {
 protected:
  void SetUp() override {
    // This skips before SDL_Init, so a machine without a display never starts video.
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no display";
    ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
    window_ = SDL_CreateWindow("textures", 64, 64, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    std::string error;
    ASSERT_TRUE(renderer_.init(window_, "auto", true, false, worldMeshes(buildWorldGeo()), error))
        << error;
    // g_worldTex is global, so it is reset here and in TearDown to keep one test's textures out of
    // the next.
    g_worldTex = WorldTextures{};
  }
  void TearDown() override {
    renderer_.shutdown();
    if (window_) SDL_DestroyWindow(window_);
    SDL_Quit();
    g_worldTex = WorldTextures{};
  }
  Renderer renderer_;
  SDL_Window* window_ = nullptr;
};

TEST_F(TexturesGui, FirstDirectoryWithGroundWins) {
  TempDir first, second;
  // The first directory holds everything except the ground texture.
  auto img = pngRows(8, 8, 3, {90, 90, 90, 90, 90, 90, 40, 40});
  first.write("lssss.png", img);
  first.write("base_tex.png", img);
  second.write("lcccc.png", img);
  second.write("padfloor.png", img);
  second.write("lsky3.png", img);

  // The missing path and the first directory lack the ground file, so the second directory
  // supplies the whole set and nothing is mixed in from the first.
  size_t n = loadWorldTextures(renderer_, {"/nonexistent", first.path(), second.path()});
  EXPECT_EQ(n, 3u) << "ground, deck and one sky panel from the second directory";
  EXPECT_EQ(g_worldTex.dir, second.path());
  EXPECT_EQ(g_worldTex.building, -1) << "not taken from the first directory";
  EXPECT_EQ(g_worldTex.metal, -1);
  // Free tiles start at 8 (see the probe in NoDirectoryChangesNothing), so the deck gets 8 and the
  // single sky panel gets 9.
  EXPECT_EQ(g_worldTex.deck, 8) << "first tile handed out by addTexture";
  EXPECT_EQ(g_worldTex.sky, std::vector<int>{9}) << "the sky panel's tile, for the dome";
}

TEST_F(TexturesGui, NoDirectoryChangesNothing) {
  TempDir empty;
  empty.write("lsky0.png", pngRows(2, 2, 3, {1, 2}));
  EXPECT_EQ(loadWorldTextures(renderer_, {empty.path()}), 0u);
  EXPECT_TRUE(g_worldTex.dir.empty());
  EXPECT_EQ(g_worldTex.deck, -1);
  EXPECT_TRUE(g_worldTex.sky.empty());
  // Asking for one more tile shows the next free index is still 8, so a failed load claimed no
  // atlas tile.
  EXPECT_EQ(renderer_.addTexture(nullptr, 0, 0), 8) << "no tile was used";
}

TEST_F(TexturesGui, AtlasRunsOutAfterTile1023) {
  std::vector<unsigned char> px(4 * 4 * 4, 128);
  int last = -1;
  // Starting from tile 8, 1016 additions hand out tiles 8..1023, and the 1017th has no tile left
  // and returns -1.
  for (int i = 0; i < 1016; ++i) last = renderer_.addTexture(px.data(), 4, 4);
  EXPECT_EQ(last, 1023);
  EXPECT_EQ(renderer_.addTexture(px.data(), 4, 4), -1);
}

}  // namespace
}  // namespace vrel
