// Real pictures: the client started unattended under the test display takes a
// screenshot of the continent and exits; the picture must show the world.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "textures.h"

namespace vrel {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 320;
constexpr int kHeight = 200;

struct ClientRun {
  int status = -1;
  std::string output;  // standard output and error
};

class RendererGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no display (run under scripts/xvfb.sh)";
    std::string tmpl = (fs::temp_directory_path() / "vrel_shot_XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    // No asset server in tests: the world draws with its built-in fallbacks.
    std::ofstream cfg(dir_ + "/client.cfg");
    cfg << "asset_sync = off\nwidth = " << kWidth << "\nheight = " << kHeight << "\n";
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Runs the client in the temporary directory with a hard time limit.
  ClientRun client(const std::string& args, const std::string& env = "") {
    std::string cmd = "cd '" + dir_ + "' && " + env +
                      " timeout 240 '" VREL_BUILD_DIR "/vrel_client' client.cfg " + args +
                      " > run.log 2>&1";
    ClientRun r;
    int raw = std::system(cmd.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream log(dir_ + "/run.log");
    std::stringstream ss;
    ss << log.rdbuf();
    r.output = ss.str();
    return r;
  }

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
  ClientRun r = client("--cam 866 120 420 0 -25 --shot out.png", "VREL_NOUI=1");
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
  ClientRun r = client("--shot orbit.png");
  ASSERT_EQ(r.status, 0) << r.output;
  Image img;
  ASSERT_TRUE(loadPng(dir_ + "/orbit.png", img)) << r.output;
  EXPECT_EQ(img.w, kWidth);
  EXPECT_EQ(img.h, kHeight);
  EXPECT_GT(distinctColours(img, kHeight / 2, kHeight), 50u);
}

TEST_F(RendererGui, FrameLimitEndsTheRun) {
  ClientRun r = client("--frames 5", "VREL_NOUI=1");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[client] renderer: vulkan (requested auto)"), std::string::npos)
      << r.output;
}

TEST_F(RendererGui, NoVulkanDriverFailsCleanly) {
  ClientRun r = client(
      "--frames 5", "VK_ICD_FILENAMES=/nonexistent/icd.json VK_DRIVER_FILES=/nonexistent/icd.json");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("[client] renderer init failed: cannot create a vulkan device: "),
            std::string::npos)
      << r.output;
}

TEST_F(RendererGui, UnavailableBackendIsNamed) {
  ClientRun r = client("--backend metal --frames 5");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("[client] renderer init failed: the 'metal' renderer is not "
                          "available on this system (use vulkan)"),
            std::string::npos)
      << r.output;
}

}  // namespace
}  // namespace vrel
