// The default content: vrel_assets writes the same bytes on every run, lacks none
// of the names the game looks up, and every file passes the game's own readers.
#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_vorbis.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "audio.h"
#include "props.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

const std::string kTool = VREL_BUILD_DIR "/vrel_assets";

// All regular files under `dir`, by path relative to it, with their bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      files[fs::relative(e.path(), dir).string()] = vrel::test::readFile(e.path());
  return files;
}

// The default set that the build writes next to the programs: the tests read it
// rather than generating their own, so only the determinism test pays for a run.
class DefaultSet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_directory(dir_ / "models"))
      GTEST_FAIL() << "no default set in " << dir_ << ": build the tree first";
  }
  const fs::path dir_ = VREL_BUILD_DIR "/assets";
};

TEST_F(DefaultSet, LacksNoNameTheGameLooksUp) {
  const auto check = vrel::test::runProcess(kTool, {"--check", dir_.string()}, "", 60 * 1000);
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output.find("missing"), std::string::npos) << check.output;
  EXPECT_NE(check.output.find("is complete"), std::string::npos) << check.output;
}

TEST_F(DefaultSet, AFreshRunWritesTheSameBytes) {
  vrel::test::TempDir fresh("vrel_assets");
  const auto run =
      vrel::test::runProcess(kTool, {"--threads", "1", fresh.path.string()}, "", 120 * 1000);
  ASSERT_EQ(run.status, 0) << run.output;
  // The build's set was written with two threads, this one with one.
  const auto built = snapshot(dir_), again = snapshot(fresh.path);
  EXPECT_GT(again.size(), 700u);
  for (const auto& [path, bytes] : again) {
    auto it = built.find(path);
    ASSERT_NE(it, built.end()) << path << " missing from the build's set";
    EXPECT_TRUE(it->second == bytes) << path << " differs between runs";
  }
}

TEST_F(DefaultSet, TexturesDecodeAsRgbaImages) {
  size_t count = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "textures")) {
    const std::string png = vrel::test::readFile(e.path());
    int w = 0, h = 0, n = 0;
    unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                                              static_cast<int>(png.size()), &w, &h, &n, 4);
    EXPECT_NE(px, nullptr) << e.path();
    EXPECT_GE(w, 8) << e.path();
    EXPECT_GE(h, 8) << e.path();
    stbi_image_free(px);
    ++count;
  }
  EXPECT_EQ(count, 6u + 8u + 9u);  // splats and surfaces, sky panels, team skins
}

TEST_F(DefaultSet, SoundsDecodeAsOggVorbis) {
  size_t count = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "sounds")) {
    const std::string ogg = vrel::test::readFile(e.path());
    int channels = 0, rate = 0;
    short* pcm = nullptr;
    const int frames =
        stb_vorbis_decode_memory(reinterpret_cast<const unsigned char*>(ogg.data()),
                                 static_cast<int>(ogg.size()), &channels, &rate, &pcm);
    EXPECT_GT(frames, 0) << e.path();
    EXPECT_EQ(channels, 1) << e.path();
    EXPECT_GT(rate, 0) << e.path();
    free(pcm);
    ++count;
  }
  EXPECT_EQ(count, 50u + 10u * 63u);  // cues and footsteps, ten voice packs of 63 lines
}

TEST_F(DefaultSet, TheMixerLoadsEverySoundByItsCueName) {
  vrel::Audio audio;
  EXPECT_EQ(audio.init({(dir_ / "sounds").string()}), 50u + 10u * 63u);
  for (const char* cue : {"thrust", "rockexp", "hfootrhard", "male3.wyes", "female5.woops1"}) {
    const vrel::Audio::Clip* clip = audio.clip(cue);
    ASSERT_NE(clip, nullptr) << cue;
    EXPECT_GT(clip->pcm.size(), 1000u) << cue;
  }
  audio.shutdown();
}

TEST_F(DefaultSet, InteriorsCollideWhereTheirWallsAreAndLetPlayersThroughDoorways) {
  for (const auto& e : fs::directory_iterator(dir_ / "collision")) {
    std::vector<vrel::Vec3> tri;
    EXPECT_TRUE(vrel::world::readCollisionFile(e.path().string(), tri)) << e.path();
    EXPECT_GE(tri.size(), 36u) << e.path();
  }
  // The layout places every interior on the continent.
  vrel::world::PropSet& props = vrel::world::PropSet::get();
  EXPECT_EQ(props.load(dir_.string(), (dir_ / "props.layout").string()), 8u);

  // The tower at the origin: its ground-floor doorway (3 m wide in the wall at
  // z = -6) lets a shot at chest height through; a metre and a half further along
  // the same wall is solid.
  props.clear();
  ASSERT_TRUE(props.ensureMesh(dir_.string(), "betower2"));
  props.add("betower2", {0, 0, 0}, 0);
  vrel::Vec3 at, normal;
  EXPECT_FALSE(props.segmentHit({0, 1.5f, -10}, {0, 1.5f, 0}, at, normal, nullptr));
  EXPECT_TRUE(props.segmentHit({3, 1.5f, -10}, {3, 1.5f, 0}, at, normal, nullptr));
  EXPECT_NEAR(at.z, -6.25f, 0.01f);
  // Its first-floor ramp: standing on the slope halfway up, the body is pushed
  // up out of the ramp, not sideways.
  vrel::Vec3 feet{-0.75f, 1.7f, 3.5f};
  vrel::Vec3 normals[8];
  const int n = props.pushOut(feet, normals, 8);
  EXPECT_GT(n, 0);
  EXPECT_GT(feet.y, 1.7f);
  props.clear();
}

TEST(VrelAssets, CheckListsWhatADirectoryLacks) {
  vrel::test::TempDir dir("vrel_assets_empty");
  ASSERT_TRUE(vrel::test::writeFile(dir.path / "textures" / "lcccc.png", "x"));
  const auto r = vrel::test::runProcess(kTool, {"--check", dir.path.string()}, "", 60 * 1000);
  EXPECT_EQ(r.status, 1);
  for (const char* line :
       {"missing: texture lssss", "missing: model larmor", "missing: sound male3.wyes",
        "missing: sound hfootrhard", "missing: interior command1", "missing: collision bunker4",
        "missing: file props.layout"})
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  EXPECT_EQ(r.output.find("missing: texture lcccc"), std::string::npos) << r.output;
}

}  // namespace
