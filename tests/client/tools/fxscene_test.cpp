// The effects test scene: its layout in front of the camera, its environment
// switches, and real pictures of it under the test display.
#include "tools/fxscene.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "testutil.h"
#include "render/textures.h"

namespace vrel {
namespace {

const FxCamera kCam{{0, 100, 0}, {0, 0, -1}, {1, 0, 0}, {0, 1, 0}};

TEST(FxSceneTest, RowOfEightCrossesAboveTheCentre) {
  FxSceneVars v;
  v.on = true;
  const auto shots = fxSceneShots(v, kCam, 10.0);
  ASSERT_EQ(shots.size(), 8u);
  std::set<uint32_t> ids;
  for (size_t i = 0; i < shots.size(); ++i) {
    EXPECT_EQ(shots[i].kind, kFxKinds[i]);
    EXPECT_GT(shots[i].pos.y, kCam.eye.y) << "the row keeps the view centre free";
    EXPECT_NEAR(shots[i].pos.z, -40.0f, 1e-3f);
    EXPECT_GT(shots[i].vel.x, 0.0f) << "flies to the right";
    ids.insert(shots[i].id);
  }
  EXPECT_EQ(ids.size(), 8u);
  // One second later every projectile moved right by its speed; a crossing that
  // restarts takes a new id, so no trail is drawn back across the view.
  const auto later = fxSceneShots(v, kCam, 11.0);
  for (size_t i = 0; i < 8; ++i) {
    if (later[i].id == shots[i].id) {
      EXPECT_NEAR(later[i].pos.x - shots[i].pos.x, shots[i].vel.x, 1e-3f);
    } else {
      EXPECT_LT(later[i].pos.x, shots[i].pos.x);
    }
  }
  const auto nextCycle = fxSceneShots(v, kCam, 10.0 + kFxCycle);
  for (size_t i = 0; i < 8; ++i) EXPECT_NE(nextCycle[i].id, shots[i].id);
  v.scale = 2.0f;
  EXPECT_NEAR(fxSceneShots(v, kCam, 10.0)[0].pos.z, -80.0f, 1e-3f) << "VREL_FXSCALE";
}

TEST(FxSceneTest, BurstsOneKindOrOneOfEach) {
  struct Case {
    const char* name;
    int kind;
    float age;
    size_t count;
  };
  const Case cases[] = {{"disc at 0.1 s", 0, 0.1f, 1},
                        {"plasma at 1 s", 3, 1.0f, 1},
                        {"one of each, cycling", -1, -1.0f, 8}};
  for (const Case& c : cases) {
    FxSceneVars v;
    v.on = true;
    v.kind = c.kind;
    v.age = c.age;
    const auto bursts = fxSceneBursts(v, kCam, 12.3);
    ASSERT_EQ(bursts.size(), c.count) << c.name;
    if (c.count == 1) {
      EXPECT_EQ(bursts[0].kind, c.kind) << c.name;
      EXPECT_EQ(bursts[0].age, c.age) << c.name;
      EXPECT_NEAR(bursts[0].pos.x, 0.0f, 1e-4f) << "in the middle of the view";
      EXPECT_NEAR(bursts[0].pos.y, 100.0f, 1e-4f) << c.name;
      continue;
    }
    for (size_t i = 0; i < bursts.size(); ++i) {
      EXPECT_EQ(bursts[i].kind, kFxKinds[i]);
      EXPECT_GE(bursts[i].age, 0.0f);
      EXPECT_LT(bursts[i].age, kFxBurstCycle);
      if (i > 0) {
        EXPECT_NEAR(bursts[i].pos.x - bursts[i - 1].pos.x, kFxBurstSpacing, 1e-3f);
      }
    }
  }
}

TEST(FxSceneTest, EnvironmentSwitches) {
  struct Case {
    const char* fx;
    const char* scale;
    const char* kind;
    const char* age;
    FxSceneVars want;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, {false, 1.0f, -1, -1.0f}},
      {"1", "2.5", "3", "0.4", {true, 2.5f, 3, 0.4f}},
      {"1", "nonsense", "x", "-2", {true, 1.0f, -1, -1.0f}},
      {"1", "1e30", "99999", "nan", {true, 1.0f, -1, -1.0f}},
  };
  for (const Case& c : cases) {
    auto set = [](const char* name, const char* value) {
      if (value) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    };
    set("VREL_FX", c.fx);
    set("VREL_FXSCALE", c.scale);
    set("VREL_FXKIND", c.kind);
    set("VREL_FXAGE", c.age);
    const FxSceneVars v = readFxSceneVars();
    EXPECT_EQ(v.on, c.want.on) << c.scale;
    EXPECT_EQ(v.scale, c.want.scale) << c.scale;
    EXPECT_EQ(v.kind, c.want.kind) << c.kind;
    EXPECT_EQ(v.age, c.want.age) << c.age;
  }
  for (const char* name : {"VREL_FX", "VREL_FXSCALE", "VREL_FXKIND", "VREL_FXAGE"}) {
    unsetenv(name);
  }
}

// Pictures of the scene from a fixed camera over open ground, small and without
// the interface; no game files are installed, so every effect draws its stand-in.
class FxSceneGui : public ::testing::Test {
 protected:
  static constexpr int kWidth = 160;
  static constexpr int kHeight = 100;
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no display (run under scripts/xvfb.sh)";
    ASSERT_FALSE(tmp_.path.empty());
    std::ofstream cfg(tmp_.path / "client.cfg");
    cfg << "asset_sync = off\nanisotropy = 1\nwidth = " << kWidth << "\nheight = " << kHeight << "\n";
  }
  // Takes one picture with the given environment; fails the test when it cannot.
  Image shot(const std::string& name, std::vector<std::string> env) {
    env.push_back("VREL_NOUI=1");
    env.push_back(test::kFewShotFrames);
    const test::ProcessResult r =
        test::runProcess(VREL_BUILD_DIR "/vrel_client",
                         {"client.cfg", "--cam", "2500", "30", "-1800", "0", "-10", "--shot", name},
                         tmp_.path, 240 * 1000, env);
    EXPECT_EQ(r.status, 0) << r.output;
    Image img;
    EXPECT_TRUE(loadPng((tmp_.path / name).string(), img)) << r.output;
    return img;
  }
  test::TempDir tmp_{"vrel_fx"};
};

// Pixels of the middle third of the picture clearly brighter than the same pixel
// of the baseline.
int brighterInCentre(const Image& fx, const Image& base) {
  if (fx.w != base.w || fx.h != base.h || fx.w == 0) return -1;
  int n = 0;
  for (int y = fx.h / 3; y < 2 * fx.h / 3; ++y) {
    for (int x = fx.w / 3; x < 2 * fx.w / 3; ++x) {
      const size_t i = (static_cast<size_t>(y) * fx.w + x) * 4;
      const int a = fx.rgba[i] + fx.rgba[i + 1] + fx.rgba[i + 2];
      const int b = base.rgba[i] + base.rgba[i + 1] + base.rgba[i + 2];
      if (a - b > 60) ++n;
    }
  }
  return n;
}

TEST_F(FxSceneGui, PlasmaBurstLightsTheViewCentre) {
  const Image base = shot("base.png", {});
  const Image fx = shot("fx.png", {"VREL_FX=1", "VREL_FXKIND=3", "VREL_FXAGE=0.35"});
  ASSERT_FALSE(HasFailure());
  EXPECT_GT(brighterInCentre(fx, base), 40) << "the burst's flash in the middle of the view";
}

}  // namespace
}  // namespace vrel
