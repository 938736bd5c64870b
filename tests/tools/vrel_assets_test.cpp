// The default content: vrel_assets writes the same bytes on every run, lacks none
// of the names the game looks up, and every file passes the game's own readers.
#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_vorbis.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "content.h"
#include "render/models.h"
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

// A voice line comes out the same the first time the process speaks it and after
// other lines, other voices and other code drawing from the C library's random
// numbers: the build writes the packs in a different order and with other work
// around them than a later run, and both must publish the same bytes.
TEST(VoiceLines, SoundTheSameWhateverTheProcessDidBefore) {
  struct Case {
    unsigned pack;
    const char* code;
  };
  const Case cases[] = {{6, "wattack"}, {7, "wbasundr"}, {9, "wtaunt1"}, {5, "wyes"}, {0, "whelp"}};
  std::vector<std::vector<float>> first;
  for (const Case& c : cases) {
    std::vector<float> pcm;
    int rate = 0;
    std::string error;
    ASSERT_TRUE(vrel::assets::speakLine(c.pack, c.code, pcm, rate, error)) << error;
    EXPECT_GT(rate, 0);
    EXPECT_GT(pcm.size(), static_cast<size_t>(rate / 10)) << c.code;
    first.push_back(std::move(pcm));
  }
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 1000; ++i) (void)std::rand();
    for (size_t i = std::size(cases); i-- > 0;) {
      std::vector<float> pcm;
      int rate = 0;
      std::string error;
      ASSERT_TRUE(vrel::assets::speakLine(cases[i].pack, cases[i].code, pcm, rate, error)) << error;
      EXPECT_TRUE(pcm == first[i]) << "pack " << cases[i].pack << " line " << cases[i].code
                                   << " differs when spoken again (round " << round << ")";
    }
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
  setenv("SDL_AUDIO_DRIVER", "dummy", 0);  // the mixer opens a device only when it has clips
  vrel::Audio audio;
  EXPECT_EQ(audio.init({(dir_ / "sounds").string()}), 50u + 10u * 63u);
  for (const char* cue : {"thrust", "rockexp", "hfootrhard", "male3.wyes", "female5.woops1"}) {
    const vrel::Audio::Clip* clip = audio.clip(cue);
    ASSERT_NE(clip, nullptr) << cue;
    EXPECT_GT(clip->pcm.size(), 1000u) << cue;
  }
  audio.shutdown();
}

// Loads every .glb of a folder with the client's model loader, uploading textures
// into a counting stand-in for the atlas.
std::map<std::string, vrel::Model> loadFolder(const fs::path& dir, size_t& textures) {
  vrel::Models set;
  int next = 0;
  vrel::Models::TextureUpload upload = [&next](const unsigned char*, int w, int h) {
    return w > 0 && h > 0 ? next++ : -1;
  };
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string bytes = vrel::test::readFile(e.path());
    std::string error;
    EXPECT_TRUE(set.addFromMemory(e.path().stem().string(),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  bytes.size(), &upload, error))
        << e.path() << ": " << error;
  }
  textures = static_cast<size_t>(next);
  std::map<std::string, vrel::Model> out;
  for (const std::string& name : set.names()) out[name] = *set.find(name);
  return out;
}

TEST_F(DefaultSet, ModelsLoadWithTheirJointsClipsAndTextures) {
  size_t textures = 0;
  const auto models = loadFolder(dir_ / "models", textures);
  EXPECT_EQ(models.size(), 46u);
  EXPECT_GT(textures, 20u);
  for (const auto& [name, m] : models) {
    EXPECT_GE(m.verts.size(), 12u) << name;
    size_t untextured = 0;
    for (const vrel::ModelVert& v : m.verts) untextured += v.layer < 0;
    EXPECT_EQ(untextured, 0u) << name << " has untextured vertices";
  }
  struct Expect {
    std::vector<std::string> names;
    std::vector<std::string> clips;
    size_t minJoints;
  };
  const std::vector<std::string> armourClips = {
      "run",           "runback",           "side left",     "jet",           "fall",
      "jump run",      "landing",           "die back",      "die chest",     "die head",
      "die leg right", "die leg left",      "die left side", "die grab back", "die right side",
      "die spin",      "die forward kneel", "die forward",   "die blown back"};
  const Expect expects[] = {
      {{"larmor", "marmor", "harmor"}, armourClips, 9},
      {{"disc", "grenadel", "mortargun", "plasma", "energygun", "chaingun", "sniper", "repairgun"},
       {"spin", "ambient", "fire", "reload", "activation"},
       5},
      {{"remoteturret", "hellfiregun", "missileturret", "mortar_turret", "chainturret", "indoorgun",
        "camera", "sensor_small", "radar_small", "sensor_jammer", "forcefield_4x8",
        "forcefield_4x17"},
       {"visibility", "deploy", "power", "ambient"},
       5},
      {{"grenade", "plasmabolt", "fusionbolt", "rocket"}, {"ambient"}, 2},
      {{"mine"}, {"deploy"}, 2},
  };
  for (const Expect& e : expects)
    for (const std::string& name : e.names) {
      auto it = models.find(name);
      ASSERT_NE(it, models.end()) << name;
      const vrel::Model& m = it->second;
      EXPECT_TRUE(m.animated()) << name;
      EXPECT_GE(m.skel.joints.size(), e.minJoints) << name;
      for (const std::string& clip : e.clips)
        EXPECT_GE(m.clip(clip), 0) << name << " lacks clip " << clip;
    }
  EXPECT_TRUE(models.at("larmor").skel.clips[0].cyclic) << "run loops";
  EXPECT_FALSE(models.at("larmor")
                   .skel.clips[static_cast<size_t>(models.at("larmor").clip("die back"))]
                   .cyclic);
  // Explosion shapes grow over a clip on "frame:" joints and draw translucent.
  for (const char* name : {"bluex", "fiery", "mortarex", "plasmaex", "shotgunex", "chainspk",
                           "laserhit", "shockwave", "shockwave_large", "enex"}) {
    const vrel::Model& m = models.at(name);
    EXPECT_TRUE(m.animated() && m.frameAnimated()) << name;
    EXPECT_NE(m.verts[0].blend, 0) << name;
  }
  // A deployable's status light sits on a "vis:" joint: hidden until shown.
  bool vis = false;
  for (const auto& j : models.at("remoteturret").skel.joints)
    vis = vis || j.name.rfind("vis:", 0) == 0;
  EXPECT_TRUE(vis);
  // The armours' plates carry the stem the team skins replace.
  vrel::Models one;
  const std::string larmor = vrel::test::readFile(dir_ / "models/larmor.glb");
  int next = 0;
  vrel::Models::TextureUpload upload = [&next](const unsigned char*, int, int) { return next++; };
  std::string error;
  ASSERT_TRUE(one.addFromMemory("larmor", reinterpret_cast<const unsigned char*>(larmor.data()),
                                larmor.size(), &upload, error));
  EXPECT_GE(one.layerOf("base.larmor"), 0);
}

TEST_F(DefaultSet, InteriorsLoadAsModels) {
  size_t textures = 0;
  const auto interiors = loadFolder(dir_ / "interiors", textures);
  EXPECT_EQ(interiors.size(), 8u);
  for (const char* name :
       {"betower2", "bunker4", "esmall2", "belfloatingpad", "cotpdrop", "command1"}) {
    auto it = interiors.find(name);
    ASSERT_NE(it, interiors.end()) << name;
    EXPECT_GT(it->second.hi.x - it->second.lo.x, 8.0f) << name;
  }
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

namespace {

// The audit line of `name` in the client's output, empty when there is none.
std::string auditLine(const std::string& output, const std::string& name) {
  const std::string head = "[audit] " + name + " ";
  const size_t at = output.find(head);
  if (at == std::string::npos) return {};
  return output.substr(at, output.find('\n', at) - at);
}

// The client itself over the default set: no "run: vrel assets" hints, and an
// audit line per model with the joints and clips the game plays.
TEST(DefaultSetGui, ClientLoadsAndAuditsTheDefaultSet) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under scripts/xvfb.sh)";
  const fs::path set = VREL_BUILD_DIR "/assets";
  ASSERT_TRUE(fs::is_directory(set / "models")) << "build the tree first";
  vrel::test::TempDir tmp("vrel_assets_gui");
  ASSERT_TRUE(vrel::test::writeFile(tmp.path / "client.cfg",
                                    "asset_sync = off\nassets = " + set.string() +
                                        "\nprops = " + (set / "props.layout").string() +
                                        "\nwidth = 160\nheight = 100\nanisotropy = 1\n"));
  auto r = vrel::test::runProcess(VREL_BUILD_DIR "/vrel_client", {"client.cfg", "--audit"},
                                  tmp.path, 240 * 1000, {"SDL_AUDIO_DRIVER=dummy"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("run: vrel assets"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("[client] 46 models from"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("[client] 680 sounds loaded"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("[client] 14 world textures"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("[client] props: 8 placed"), std::string::npos) << r.output;
  const struct {
    const char* name;
    const char* counts;
  } expect[] = {{"larmor", "joints   9 clips 19"},   {"harmor", "joints   9 clips 19"},
                {"chaingun", "joints   5 clips  5"}, {"remoteturret", "joints   5 clips  4"},
                {"bluex", "joints   3 clips  1"},    {"mine", "joints   6 clips  1"}};
  for (const auto& e : expect) {
    const std::string line = auditLine(r.output, e.name);
    EXPECT_NE(line.find(e.counts), std::string::npos) << e.name << ": " << line;
    EXPECT_NE(line.find("untextured     0"), std::string::npos) << e.name << ": " << line;
  }
  r = vrel::test::runProcess(VREL_BUILD_DIR "/vrel_client",
                             {"client.cfg", "--audit", "--interiors"}, tmp.path, 240 * 1000,
                             {"SDL_AUDIO_DRIVER=dummy"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[client] 8 interiors loaded for the audit/tour"), std::string::npos)
      << r.output;
  EXPECT_FALSE(auditLine(r.output, "betower2").empty()) << r.output;
}

}  // namespace
