// The client as a content checker, run for real under the test display: the
// audit's exact lines and exit status, a model placed in the fixed camera's
// view, and the tour's pictures. The models are small files written here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "glbfixture.h"
#include "math.h"
#include "testutil.h"
#include "render/textures.h"
#include "world.h"

namespace vrel {
namespace {

namespace fs = std::filesystem;

// A red cube 2 m on a side centred on its origin (material hull|ff0000, no texture).
std::string redCube() {
  // Builds 24 vertices (four per face, not shared between faces) and 36 indices, which is why the
  // audit line for this cube expects 36 verts and a size of 2.0 on each axis.
  test::Glb g;
  std::vector<float> pos;
  std::vector<uint16_t> idx;
  // Six faces, four corners each, two triangles each.
  const float s = 1.0f;
  // Each face lists its corners in order around its edge, so the triangles (0,1,2) and (0,2,3)
  // split it into two halves without crossing.
  const float faces[6][4][3] = {
      {{-s, s, -s}, {s, s, -s}, {s, s, s}, {-s, s, s}},      {{-s, -s, -s}, {s, -s, -s}, {s, -s, s}, {-s, -s, s}},
      {{s, -s, -s}, {s, s, -s}, {s, s, s}, {s, -s, s}},      {{-s, -s, -s}, {-s, s, -s}, {-s, s, s}, {-s, -s, s}},
      {{-s, -s, s}, {s, -s, s}, {s, s, s}, {-s, s, s}},      {{-s, -s, -s}, {s, -s, -s}, {s, s, -s}, {-s, s, -s}},
  };
  for (int f = 0; f < 6; ++f) {
    // pos holds three floats per vertex, so this is the count of vertices already added; for the
    // third face (f = 2) it is 8, giving indices 8 to 11.
    const uint16_t base = uint16_t(pos.size() / 3);
    for (int c = 0; c < 4; ++c) pos.insert(pos.end(), faces[f][c], faces[f][c] + 3);
    idx.insert(idx.end(), {base, uint16_t(base + 1), uint16_t(base + 2), base, uint16_t(base + 2),
                           uint16_t(base + 3)});
  }
  // p and i are the indices that test::Glb returns for the position and index data; they are
  // spliced into the mesh JSON below.
  const int p = g.floats(pos, 3);
  const int i = g.indices(idx);
  return g.file("\"materials\":[{\"name\":\"hull|ff0000\"}],\"meshes\":[{\"primitives\":[{"
                "\"attributes\":{\"POSITION\":" + std::to_string(p) + "},\"indices\":" +
                std::to_string(i) + ",\"material\":0}]}]");
}

class TestModesGui : public ::testing::Test {
 protected:
  // Every test writes its models under assets/, which the config names as the asset folder;
  // asset_sync is off so the client reads only those files.
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no display (run under scripts/xvfb.sh)";
    ASSERT_FALSE(tmp_.path.empty());
    ASSERT_TRUE(test::writeFile(tmp_.path / "client.cfg",
                                "asset_sync = off\nassets = assets\nwidth = 160\nheight = 100\nanisotropy = 1\n"));
  }
  // client.cfg is always the first argument; the client runs in the temporary folder, so relative
  // paths such as shot.png and pictures/run land there, with a 240 s limit.
  test::ProcessResult client(const std::vector<std::string>& args,
                             std::vector<std::string> env = {}) {
    std::vector<std::string> all = {"client.cfg"};
    all.insert(all.end(), args.begin(), args.end());
    env.push_back(test::kFewShotFrames);
    return test::runProcess(VREL_BUILD_DIR "/vrel_client", all, tmp_.path, 240 * 1000, env);
  }
  test::TempDir tmp_{"vrel_testmodes"};
};

// Strongly red texels in the rectangle [x0, x1) x [y0, y1).
size_t redTexels(const Image& img, int x0, int y0, int x1, int y1) {
  size_t n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      // Four bytes per pixel, row by row; the loop does not clip, so the rectangle must lie inside
      // the image.
      const unsigned char* p = &img.rgba[(size_t(y) * img.w + x) * 4];
      n += p[0] > 150 && p[1] < 90 && p[2] < 90;
    }
  return n;
}

TEST_F(TestModesGui, AuditPrintsOneLinePerModelAndExits) {
  ASSERT_TRUE(test::writeFile(tmp_.path / "assets/models/fig.glb", test::twoJointFigure()));
  ASSERT_TRUE(test::writeFile(tmp_.path / "assets/models/cube.glb", redCube()));
  ASSERT_TRUE(test::writeFile(tmp_.path / "assets/models/junk.glb", "not a model"));
  ASSERT_TRUE(test::writeFile(tmp_.path / "assets/interiors/hall.glb", redCube()));
  test::ProcessResult r = client({"--audit"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[client] 2 models from assets/models\n"), std::string::npos) << r.output;
  // The expected lines are built with the same format as the audit's lines, so column widths must
  // match exactly; fig has 6 verts, 2 joints and 2 clips at 1 x 1 x 1.
  char fig[400], cube[400];
  snprintf(fig, sizeof fig,
           "[audit] %-22s verts %6zu  opaque %6zu alpha %5zu add %5zu sheet %5zu  untextured %5zu  "
           "hidden-at-rest %5zu (%zu joints)  joints %3zu clips %2zu  size %.1f x %.1f x %.1f\n",
           "fig", size_t(6), size_t(6), size_t(0), size_t(0), size_t(0), size_t(6), size_t(0),
           size_t(0), size_t(2), size_t(2), 1.0, 1.0, 1.0);
  snprintf(cube, sizeof cube,
           "[audit] %-22s verts %6zu  opaque %6zu alpha %5zu add %5zu sheet %5zu  untextured %5zu  "
           "hidden-at-rest %5zu (%zu joints)  joints %3zu clips %2zu  size %.1f x %.1f x %.1f\n",
           "cube", size_t(36), size_t(36), size_t(0), size_t(0), size_t(0), size_t(36), size_t(0),
           size_t(0), size_t(0), size_t(0), 2.0, 2.0, 2.0);
  // cube.glb is written after fig.glb, yet its line must come first, so the audit sorts by name
  // rather than by write order.
  const size_t atCube = r.output.find(cube), atFig = r.output.find(fig);
  EXPECT_NE(atCube, std::string::npos) << r.output;
  EXPECT_NE(atFig, std::string::npos) << r.output;
  EXPECT_LT(atCube, atFig) << "name order";
  // The rejected file is not counted, which is why the count line above says 2 models.
  EXPECT_NE(r.output.find("junk.glb rejected"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("hall"), std::string::npos) << "interiors audited without --interiors";

  // With --interiors only the interiors folder is audited: hall appears and fig does not.
  r = client({"--audit", "--interiors"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[client] 1 interiors loaded for the audit/tour\n"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("[audit] hall "), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("[audit] fig "), std::string::npos) << r.output;
}

TEST_F(TestModesGui, ModelDrawnWhereTheCameraLooks) {
  ASSERT_TRUE(test::writeFile(tmp_.path / "assets/models/cube.glb", redCube()));
  // The tour's open view: eye 12 m above the ground at (0, -2500), looking
  // level along -z; the cube 4 m ahead on the view axis.
  const Vec3 eye{0, world::terrainHeight(0, -2500) + 12, -2500};
  // viewForward(0, 0) gives the level view direction, so the cube centre sits 4 m ahead at eye
  // height.
  const Vec3 at = eye + viewForward(0, 0) * 4.0f;
  char where[100];
  // VREL_AT carries the cube position as three space-separated numbers.
  snprintf(where, sizeof where, "VREL_AT=%f %f %f", at.x, at.y, at.z);
  test::ProcessResult r = client({"--cam", "0", "12", "-2500", "0", "0", "--shot", "shot.png"},
                                 {"VREL_NOUI=1", "VREL_MODEL=cube", where});
  ASSERT_EQ(r.status, 0) << r.output;
  Image img;
  ASSERT_TRUE(loadPng((tmp_.path / "shot.png").string(), img)) << r.output;
  // The cube fills the middle of the picture; the top corners show sky.
  const size_t middle = redTexels(img, img.w * 2 / 5, img.h * 2 / 5, img.w * 3 / 5, img.h * 3 / 5);
  const size_t area = size_t(img.w / 5) * size_t(img.h / 5);
  EXPECT_GT(middle, area / 2) << "the model is not where the camera looks";
  // The top-left fifth must hold no red pixels at all.
  EXPECT_EQ(redTexels(img, 0, 0, img.w / 5, img.h / 5), 0u);
}

TEST_F(TestModesGui, TourPhotographsBaselineAndEveryModelThenExits) {
  ASSERT_TRUE(test::writeFile(tmp_.path / "assets/models/cube.glb", redCube()));
  ASSERT_TRUE(test::writeFile(tmp_.path / "assets/models/fig.glb", test::twoJointFigure()));
  // The tour writes one PNG per model plus _baseline into the given folder, relative to the
  // working folder.
  test::ProcessResult r = client({"--tour", "pictures/run"});
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* name : {"_baseline", "cube", "fig"})
    EXPECT_TRUE(fs::exists(tmp_.path / "pictures/run" / (std::string(name) + ".png"))) << name;
  Image base, cube;
  ASSERT_TRUE(loadPng((tmp_.path / "pictures/run/_baseline.png").string(), base));
  ASSERT_TRUE(loadPng((tmp_.path / "pictures/run/cube.png").string(), cube));
  // The cube stands in the middle of the view where the baseline shows none.
  const int x0 = cube.w / 3, y0 = cube.h / 3, x1 = cube.w * 2 / 3, y1 = cube.h * 2 / 3;
  EXPECT_EQ(redTexels(base, x0, y0, x1, y1), 0u);
  EXPECT_GT(redTexels(cube, x0, y0, x1, y1), size_t(x1 - x0) * size_t(y1 - y0) / 2);
}

}  // namespace
}  // namespace vrel
