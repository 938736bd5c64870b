#include "tools/viewer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "render/models.h"
#include "picture.h"
#include "testutil.h"
#include "render/textures.h"
#include "world.h"

namespace {

using vrel::Clip;
using vrel::Model;
using vrel::Models;
using vrel::Vec3;
using vrel::Viewer;

// A model with one joint per name given and the clips (name, cyclic, duration),
// its bounds spanning `extent` metres.
Model makeModel(const std::vector<std::string>& joints,
                const std::vector<std::tuple<std::string, bool, float>>& clips, float extent) {
  Model m;
  for (const std::string& j : joints) {
    vrel::Joint joint;
    joint.name = j;
    m.skel.joints.push_back(joint);
  }
  for (const auto& [name, cyclic, duration] : clips) {
    Clip c;
    c.name = name;
    c.cyclic = cyclic;
    c.duration = duration;
    m.skel.clips.push_back(c);
  }
  m.lo = Vec3{0, 0, 0};
  m.hi = Vec3{extent * 0.5f, extent, extent * 0.25f};
  return m;
}

class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models_.put("chaingun",
                makeModel({"barrel"}, {{"ambient", true, 1.0f}, {"root", false, 2.0f}}, 0.8f));
    models_.put("flipbook",
                makeModel({"frame:0", "frame:1"}, {{"a", false, 1.0f}, {"b", true, 0.5f}}, 3.0f));
    models_.put("pebble", makeModel({}, {}, 0.1f));
    models_.put("shot", makeModel({"j"}, {{"fire", false, 1.0f}, {"spin", true, 0.4f}}, 1.0f));
  }
  SDL_Event wheel(float y) {
    SDL_Event e{};
    e.type = SDL_EVENT_MOUSE_WHEEL;
    e.wheel.y = y;
    return e;
  }

  Models models_;
  Viewer viewer_;
};

TEST_F(ViewerTest, StartListsModelsAndPicksTheDefault) {
  viewer_.start({&models_, nullptr});
  EXPECT_TRUE(viewer_.active());
  EXPECT_EQ(viewer_.names(), (std::vector<std::string>{"chaingun", "flipbook", "pebble", "shot"}));
  EXPECT_TRUE(viewer_.sounds().empty());
  EXPECT_EQ(viewer_.model(), "chaingun");
  Vec3 t = viewer_.target();
  EXPECT_EQ(t.x, 0.0f);
  EXPECT_EQ(t.z, -2500.0f);
  EXPECT_EQ(t.y, vrel::world::terrainHeight(0.0f, -2500.0f) + 60.0f);
  // "root" comes first among the default clips.
  EXPECT_EQ(viewer_.playing(), (std::map<std::string, bool>{{"root", true}}));
  EXPECT_NEAR(viewer_.distance(), 2.2f * 0.8f, 1e-5f);
}

TEST_F(ViewerTest, PickModelTicksDefaultsAndFitsDistance) {
  viewer_.start({&models_, nullptr});
  viewer_.pickModel("flipbook");
  EXPECT_EQ(viewer_.playing(), (std::map<std::string, bool>{{"a", true}, {"b", true}}))
      << "a frame-animated model plays every clip";
  EXPECT_NEAR(viewer_.distance(), 6.6f, 1e-5f);
  viewer_.pickModel("shot");
  EXPECT_EQ(viewer_.playing(), (std::map<std::string, bool>{{"spin", true}}));
  viewer_.pickModel("pebble");
  EXPECT_TRUE(viewer_.playing().empty());
  EXPECT_EQ(viewer_.distance(), 0.6f) << "a tiny model is viewed from 0.6 m";
  viewer_.pickModel("missing");
  EXPECT_EQ(viewer_.model(), "missing");
  EXPECT_EQ(viewer_.distance(), 0.6f);
}

TEST_F(ViewerTest, WheelZoomIsBounded) {
  viewer_.start({&models_, nullptr});
  viewer_.pickModel("pebble");
  for (int i = 0; i < 40; ++i) viewer_.event(wheel(1), nullptr, false);
  EXPECT_EQ(viewer_.distance(), 0.3f);
  for (int i = 0; i < 200; ++i) viewer_.event(wheel(-1), nullptr, false);
  EXPECT_EQ(viewer_.distance(), 80.0f);
  viewer_.event(wheel(5), nullptr, true);
  EXPECT_EQ(viewer_.distance(), 80.0f) << "the interface has the mouse";
}

TEST_F(ViewerTest, LoopingOneShotRestartsWithAHold) {
  viewer_.start({&models_, nullptr});
  viewer_.pickModel("shot");  // "spin" ticked (cyclic)
  const Model& m = *models_.find("shot");
  struct Case {
    bool loop;
    float clock;
    float fireTime;  // expected time of the non-cyclic 1 s clip
  };
  const Case cases[] = {
      {true, 0.5f, 0.5f},  {true, 1.2f, 1.2f},  {true, 1.35f, 0.0f},
      {true, 2.0f, 0.65f}, {false, 2.0f, 2.0f},  // without Loop the clip holds its last pose
  };
  for (const Case& c : cases) {
    viewer_.pickModel("shot");
    viewer_.setLoop(c.loop);
    viewer_.update(c.clock);
    viewer_.setPlaying("fire", true);
    std::vector<vrel::PoseLayer> layers = viewer_.layers(m);
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0].clip, m.clip("fire")) << "name order: fire before spin";
    EXPECT_NEAR(layers[0].time, c.fireTime, 1e-5f) << "loop " << c.loop << " clock " << c.clock;
    EXPECT_NEAR(layers[1].time, c.clock, 1e-5f) << "a cyclic clip is not held";
  }
}

TEST_F(ViewerTest, PausedScrubMovesThePoseNotTheClock) {
  viewer_.start({&models_, nullptr});
  viewer_.pickModel("shot");
  viewer_.update(0.25f);
  viewer_.setPaused(true);
  viewer_.setScrub(0.1f);
  viewer_.update(1.0f);
  EXPECT_EQ(viewer_.clock(), 0.25f);
  std::vector<vrel::PoseLayer> layers = viewer_.layers(*models_.find("shot"));
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(layers[0].time, 0.1f);
}

TEST_F(ViewerTest, EffectsWithoutModels) {
  // No models: nothing to list or draw for the model, and the projectile
  // demonstration stays off even when ticked; fire and the pod still run.
  viewer_.start({nullptr, nullptr});
  EXPECT_TRUE(viewer_.names().empty());
  viewer_.showEffects(true, true, true);
  std::vector<vrel::Vertex> solid, glow;
  viewer_.draw(solid, glow, 0.016f);
  EXPECT_FALSE(solid.empty()) << "the drop pod";
  EXPECT_GE(viewer_.effects().count(), 3u) << "three fire puffs a frame";

  viewer_.showEffects(false, false, false);
  Viewer plain;
  plain.start({nullptr, nullptr});
  std::vector<vrel::Vertex> none, noGlow;
  plain.draw(none, noGlow, 0.016f);
  EXPECT_TRUE(none.empty());
}

TEST_F(ViewerTest, ProjectileDemoDrawsWithModels) {
  viewer_.start({&models_, nullptr});
  viewer_.pickModel("pebble");
  viewer_.showEffects(true, false, false);
  std::vector<vrel::Vertex> solid, glow;
  for (int i = 0; i < 10; ++i) viewer_.draw(solid, glow, 0.05f);
  EXPECT_FALSE(glow.empty()) << "projectile looks, trails and blasts";
}

// An empty model set is as good as none: the projectile demonstration stays
// off, as it does without a set.
TEST_F(ViewerTest, ProjectileDemoStaysOffWithAnEmptyModelSet) {
  Models none;
  viewer_.start({&none, nullptr});
  viewer_.showEffects(true, false, false);
  std::vector<vrel::Vertex> solid, glow;
  for (int i = 0; i < 10; ++i) viewer_.draw(solid, glow, 0.05f);
  EXPECT_TRUE(solid.empty());
  EXPECT_TRUE(glow.empty());
  EXPECT_EQ(viewer_.effects().count(), 0u);
}

// Each crossing of the lane is a new projectile: the frame in which one
// starts over lays no trail back along the lane it has just crossed.
TEST_F(ViewerTest, ProjectileDemoStartsEachCrossingAfresh) {
  viewer_.start({&models_, nullptr});
  viewer_.pickModel("pebble");
  viewer_.showEffects(true, false, false);
  const float dt = 1.0f / 60;
  const Vec3 target = viewer_.target();
  float widest = 0.0f;
  size_t trailPuffs = 0;
  for (int frame = 0; frame < 60 * 8; ++frame) {  // several crossings of every lane
    std::vector<vrel::Vertex> solid, glow;
    viewer_.draw(solid, glow, dt);
    // Puffs born this frame near the lanes' start (the blasts are farther off),
    // lane by lane: one frame's trail is a few centimetres long.
    float lo[8], hi[8];
    for (int k = 0; k < 8; ++k) lo[k] = 1e9f, hi[k] = -1e9f;
    for (const vrel::Particle& p : viewer_.effects().particles()) {
      const float z = p.pos.z - target.z;
      if (p.age > 1.5f * dt || z < -9.0f || z > 0.0f) continue;
      const int lane = int(std::lround((p.pos.x - target.x + 6.3f) / 1.8f));
      if (lane < 0 || lane > 7) continue;
      lo[lane] = std::min(lo[lane], z);
      hi[lane] = std::max(hi[lane], z);
      ++trailPuffs;
    }
    for (int k = 0; k < 8; ++k)
      if (hi[k] >= lo[k]) widest = std::max(widest, hi[k] - lo[k]);
  }
  EXPECT_GT(trailPuffs, 0u) << "the lanes leave trails";
  EXPECT_LT(widest, 1.0f) << "one frame laid a trail along the lane";
}

using vrel::test::Patch;
using vrel::test::patch;

// The viewer started from the command line with its effect demonstrations:
// the "Model" window on the left, "Effects, reticles, sounds" on the right, and
// between them the continent with the burning player in the middle.
TEST(ViewerGui, ViewerShotShowsItsWindowsAndEffects) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under scripts/xvfb.sh)";
  constexpr int kW = 720, kH = 160;
  vrel::test::TempDir dir;
  std::filesystem::create_directories(dir.path / "assets" / "models");
  ASSERT_TRUE(vrel::test::writeFile(dir.path / "client.cfg",
                                    "width = 720\nheight = 160\nasset_sync = off\nanisotropy = 1\n"));
  vrel::test::ProcessResult r = vrel::test::runProcess(
      VREL_BUILD_DIR "/vrel_client", {"client.cfg", "--viewer", "--shot", "view.png"}, dir.path,
      300 * 1000, {"VREL_VIEWER_FX=1", vrel::test::kFewShotFrames});
  ASSERT_EQ(r.status, 0) << r.output;
  vrel::Image img;
  ASSERT_TRUE(vrel::loadPng((dir.path / "view.png").string(), img)) << r.output;
  ASSERT_EQ(img.w, kW);
  ASSERT_EQ(img.h, kH);

  const Patch world = patch(img, 315, 30, 375, 150);  // between the two windows
  const Patch model = patch(img, 16, 60, 300, 100);   // "Model" at (8, 30)
  const Patch fx = patch(img, 390, 60, 710, 100);  // "Effects, reticles, sounds" at (W - 340, 30)
  const Patch menu = patch(img, 600, 2, 700, 14);  // the menu bar
  EXPECT_GT(world.colours, 40u) << "the shaded continent between the windows";
  EXPECT_GT(world.warm, 5) << "the burning player's flames";
  for (const Patch& p : {model, fx, menu}) {
    EXPECT_LT(p.mean, 60.0) << "a window's dark background";
    EXPECT_GT(world.mean, p.mean + 20.0) << "the world is brighter than the windows";
  }
}

}  // namespace
