// The asset build from sources: vrel_shape2glb converts models made by others
// (Debian's assimp test models) into game models and collision meshes, and
// vrel_manifest builds what a manifest lists, naming the manifest line of every
// problem and leaving earlier results in place when a build fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "props.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

const std::string kShape2glb = VREL_BUILD_DIR "/vrel_shape2glb";
const std::string kManifest = VREL_BUILD_DIR "/vrel_manifest";
const fs::path kModels = "/usr/share/assimp/models";

vrel::test::ProcessResult run(const std::string& exe, const std::vector<std::string>& args) {
  return vrel::test::runProcess(exe, args, "", 60 * 1000);
}

// The JSON chunk of a .glb file, empty when the header is not a glTF binary.
std::string glbJson(const std::string& bytes) {
  if (bytes.size() < 20 || bytes.compare(0, 4, "glTF") != 0) return {};
  uint32_t len = 0;
  for (int i = 0; i < 4; ++i)
    len |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[12 + i])) << (8 * i);
  if (bytes.compare(16, 4, "JSON") != 0 || 20 + size_t(len) > bytes.size()) return {};
  return bytes.substr(20, len);
}

class Shape2Glb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_directory(kModels)) GTEST_SKIP() << "assimp-testmodels is not installed";
  }
  vrel::test::TempDir dir{"vrel_shape2glb"};
};

TEST_F(Shape2Glb, ConvertsObjAndColladaModelsOfOthers) {
  struct Case {
    const char* source;
    size_t minTriangles;
  };
  const Case cases[] = {
      {"OBJ/spider.obj", 1000},    // several materials, a JPEG texture beside it
      {"Collada/duck.dae", 4000},  // embedded node transforms, a TGA texture
      {"OBJ/box.obj", 12},
  };
  for (const Case& c : cases) {
    const fs::path glb = dir.path / (fs::path(c.source).stem().string() + ".glb");
    const fs::path col = dir.path / (fs::path(c.source).stem().string() + ".col");
    const auto r =
        run(kShape2glb, {(kModels / c.source).string(), glb.string(), "--col", col.string()});
    ASSERT_EQ(r.status, 0) << c.source << ": " << r.output;
    const std::string json = glbJson(vrel::test::readFile(glb));
    ASSERT_FALSE(json.empty()) << c.source;
    EXPECT_NE(json.find("\"materials\""), std::string::npos) << c.source;
    EXPECT_NE(json.find("|"), std::string::npos)
        << "material names follow stem|RRGGBB|flags: " << json.substr(0, 400);
    std::vector<vrel::Vec3> tri;
    ASSERT_TRUE(vrel::world::readCollisionFile(col.string(), tri)) << c.source;
    EXPECT_GE(tri.size() / 3, c.minTriangles) << c.source;
  }
  // The spider's texture file sits next to it and is embedded as PNG.
  const std::string spider = vrel::test::readFile(dir.path / "spider.glb");
  EXPECT_NE(glbJson(spider).find("image/png"), std::string::npos);
}

TEST_F(Shape2Glb, ScaleRotateAndBoxCollision) {
  const fs::path col = dir.path / "box.col";
  const auto r = run(
      kShape2glb, {(kModels / "OBJ/spider.obj").string(), (dir.path / "box.glb").string(), "--col",
                   col.string(), "--collision", "box", "--scale", "0.01", "--rotate", "0,90,0"});
  ASSERT_EQ(r.status, 0) << r.output;
  std::vector<vrel::Vec3> tri;
  ASSERT_TRUE(vrel::world::readCollisionFile(col.string(), tri));
  ASSERT_EQ(tri.size(), 36u);  // the bounding box as twelve triangles
  float lo[3] = {1e9f, 1e9f, 1e9f}, hi[3] = {-1e9f, -1e9f, -1e9f};
  for (const vrel::Vec3& v : tri) {
    const float c[3] = {v.x, v.y, v.z};
    for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], c[k]), hi[k] = std::max(hi[k], c[k]);
  }
  // The spider is about 151 × 80 × 193 units; scaled to metres and turned a
  // quarter about y, its x and z extents swap.
  EXPECT_NEAR(hi[0] - lo[0], 1.93f, 0.05f);
  EXPECT_NEAR(hi[1] - lo[1], 0.80f, 0.05f);
  EXPECT_NEAR(hi[2] - lo[2], 1.51f, 0.05f);
}

TEST_F(Shape2Glb, HostileSourcesGiveAClearErrorAndNoOutput) {
  struct Case {
    const char* name;
    std::string content;
    const char* message;
  };
  const std::string plyHead =
      "ply\nformat ascii 1.0\nelement vertex 1000000000\nproperty float x\nproperty float y\n"
      "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n";
  const Case cases[] = {
      {"billion.ply", plyHead + "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", "cannot import"},
      {"nan.obj", "v 0 0 0\nv nan 1 0\nv 1 0 0\nf 1 2 3\n", "is not a finite number"},
      {"far.obj", "v 0 0 0\nv 1e12 1 0\nv 1 0 0\nf 1 2 3\n", "from the origin"},
      {"empty.obj", "# nothing\n", "no"},
      {"garbage.fbx", std::string(4096, '\x7f'), "cannot import"},
  };
  for (const Case& c : cases) {
#if defined(VREL_ADDRESS_SANITIZER)
    // The converter turns an absurd size claim into a quick error through its
    // address-space cap, which the address sanitizer's shadow memory rules out:
    // there the importer would try to read a billion vertices.
    if (std::string_view(c.name) == "billion.ply") continue;
#endif
    const fs::path src = dir.path / c.name, out = dir.path / (std::string(c.name) + ".glb");
    ASSERT_TRUE(vrel::test::writeFile(src, c.content));
    const auto r =
        run(kShape2glb, {src.string(), out.string(), "--col", (dir.path / "x.col").string()});
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << ": " << r.output;
    EXPECT_FALSE(fs::exists(out)) << c.name;
  }
  const auto missing =
      run(kShape2glb, {(dir.path / "nothere.obj").string(), (dir.path / "n.glb").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("no such file"), std::string::npos) << missing.output;
}

class ManifestBuild : public Shape2Glb {
 protected:
  vrel::test::ProcessResult build(const std::string& manifest) {
    EXPECT_TRUE(vrel::test::writeFile(dir.path / "src" / "assets.manifest", manifest));
    return run(kManifest, {"build", (dir.path / "src" / "assets.manifest").string(),
                           (dir.path / "out").string(), kShape2glb});
  }
  void SetUp() override {
    Shape2Glb::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(dir.path / "src");
    for (const char* f : {"OBJ/spider.obj", "OBJ/spider.mtl", "OBJ/SpiderTex.jpg", "OBJ/box.obj",
                          "Collada/duck.dae", "Collada/duckCM.tga"})
      fs::copy_file(kModels / f, dir.path / "src" / fs::path(f).filename());
  }
};

TEST_F(ManifestBuild, BuildsInteriorsThatThePropsPlaceAndCollideWith) {
  const auto r = build(
      "# two interiors and a texture\n"
      "asset crate interior box.obj scale=4 collision=box\n"
      "asset spider interior spider.obj scale=0.05 rotate=0,45,0\n"
      "asset duck interior duck.dae collision=none\n"
      "asset skin texture SpiderTex.jpg\n"
      "tex spider SpiderTex SpiderTex.jpg\n");
  ASSERT_EQ(r.status, 0) << r.output;
  const fs::path out = dir.path / "out";
  for (const char* f : {"interiors/crate.glb", "collision/crate.col", "interiors/spider.glb",
                        "collision/spider.col", "interiors/duck.glb", "textures/skin.png"})
    EXPECT_TRUE(fs::exists(out / f)) << f;
  EXPECT_FALSE(fs::exists(out / "collision/duck.col")) << "collision=none writes no collision mesh";

  // The props code places the crate (a 4 m cube from the unit box) and stops a
  // shot at its face.
  ASSERT_TRUE(vrel::test::writeFile(out / "props.layout",
                                    "prop crate 10 0 10 0\nprop spider 30 0 10 90\n"));
  vrel::world::PropSet& props = vrel::world::PropSet::get();
  EXPECT_EQ(props.load(out.string(), (out / "props.layout").string()), 2u);
  vrel::Vec3 at, normal;
  ASSERT_TRUE(props.segmentHit({10, 1, 0}, {10, 1, 10}, at, normal, nullptr));
  EXPECT_NEAR(at.z, 8.0f, 0.01f);
  props.clear();
}

// Ids name files in lower case, the names the editor and the layout use; an
// id that differs from another only in case is a duplicate, not a second set
// of files.
TEST_F(ManifestBuild, IdsWithCapitalsWriteLowerCaseFiles) {
  const auto r =
      build("asset Crate interior box.obj collision=box\nasset CRATE interior box.obj\n");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("assets.manifest:2: duplicate asset 'CRATE'"), std::string::npos)
      << r.output;
  const fs::path out = dir.path / "out";
  EXPECT_TRUE(fs::exists(out / "interiors/crate.glb")) << r.output;
  EXPECT_TRUE(fs::exists(out / "collision/crate.col")) << r.output;
  EXPECT_FALSE(fs::exists(out / "interiors/Crate.glb"));
  EXPECT_FALSE(fs::exists(out / "collision/Crate.col"));
  ASSERT_TRUE(vrel::test::writeFile(out / "props.layout", "prop crate 10 0 10 0\n"));
  vrel::world::PropSet& props = vrel::world::PropSet::get();
  EXPECT_EQ(props.load(out.string(), (out / "props.layout").string()), 1u);
  props.clear();
}

TEST_F(ManifestBuild, ProblemsNameTheirManifestLineAndKeepEarlierFiles) {
  ASSERT_EQ(build("asset crate interior box.obj\n").status, 0);
  const fs::path glb = dir.path / "out/interiors/crate.glb";
  const std::string before = vrel::test::readFile(glb);
  ASSERT_FALSE(before.empty());

  ASSERT_TRUE(
      vrel::test::writeFile(dir.path / "src/broken.obj", "v 0 0 0\nv nan 0 0\nv 0 1 0\nf 1 2 3\n"));
  const auto r = build(
      "# the crate's source is now broken, and other lines have problems\n"
      "asset crate interior broken.obj\n"
      "asset gone interior missing.obj\n"
      "asset odd model box.obj\n"
      "asset ../escape interior box.obj\n"
      "tex nobody material x.png\n" +
      std::string("asset long interior box.obj ") + std::string(1 << 20, 'x') + "\n");
  EXPECT_EQ(r.status, 1) << r.output;
  for (const char* line :
       {"assets.manifest:2: asset 'crate': conversion of broken.obj failed",
        "assets.manifest:3: asset 'gone': cannot read source missing.obj: no such file",
        "assets.manifest:4: unknown kind 'model'", "assets.manifest:5: asset '../escape': the id",
        "assets.manifest:6: tex refers to unknown asset 'nobody'",
        "assets.manifest:7: unknown option"})
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output.substr(0, 2000);
  EXPECT_LT(r.output.size(), 8000u) << "a 1 MB line is not echoed whole";
  EXPECT_EQ(vrel::test::readFile(glb), before) << "a failed build replaced the earlier model";
  EXPECT_FALSE(fs::exists(dir.path / "escape.glb"));
}

}  // namespace
