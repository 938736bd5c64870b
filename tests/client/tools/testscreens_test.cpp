// The test screens' rules that need no window: the list and the picture names,
// the aim at another player, the trigger of the "disc" screen, and the settling
// and waiting before each screen's picture.
#include "tools/testscreens.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace vrel;

namespace {

TEST(TestScreens, TestScreensAndTheirPictures) {
  EXPECT_EQ(parseTestScreens("hud,pause,map"), (std::vector<std::string>{"hud", "pause", "map"}));
  EXPECT_EQ(parseTestScreens("chat,,../x,PAUSE,voice"),
            (std::vector<std::string>{"chat", "voice"}));
  EXPECT_EQ(parseTestScreens(std::string(1000, ',')).size(), 0u);
  const std::string tooLong(100, 'a');
  EXPECT_EQ(parseTestScreens(tooLong + ",b").size(), 1u);
  std::string many;
  for (int i = 0; i < 100; ++i) many += "hud,";
  EXPECT_EQ(parseTestScreens(many).size(), kMaxTestScreens);
  EXPECT_EQ(testShotPath("shot.png", "pause"), "shot-pause.png");
  EXPECT_EQ(testShotPath("/tmp/a.b/shot", "map"), "/tmp/a.b/shot-map.png");
  EXPECT_EQ(testShotPath("dir/s.png", "chat"), "dir/s-chat.png");
}

// The screens that turn the view aim with the same angles the camera and the
// commands use: the forward direction of the result points at the target.
TEST(TestScreens, AimAtPointsTheViewAtItsTarget) {
  const Vec3 eye{10, 20, 30};
  const Vec3 targets[] = {{10, 20, 0},  {40, 20, 30}, {10, 20, 60},   {-5, 20, 30},
                          {22, 15, 18}, {10, 45, 20}, {-3, 20.5f, 70}};
  for (const Vec3& t : targets) {
    float yaw = 9, pitch = 9;
    aimAt(eye, t, yaw, pitch);
    const Vec3 want = normalize(t - eye);
    const Vec3 got = viewForward(yaw, pitch);
    EXPECT_NEAR(got.x, want.x, 1e-5f) << t.x << " " << t.y << " " << t.z;
    EXPECT_NEAR(got.y, want.y, 1e-5f) << t.x << " " << t.y << " " << t.z;
    EXPECT_NEAR(got.z, want.z, 1e-5f) << t.x << " " << t.y << " " << t.z;
    EXPECT_LE(std::fabs(pitch), 1.5f);
  }
  // Straight up or down the view stops at the pitch limit.
  float yaw = 0.5f, pitch = -0.25f;
  aimAt(eye, eye + Vec3{0, 5, 0}, yaw, pitch);
  EXPECT_EQ(pitch, 1.5f);
  aimAt(eye, eye - Vec3{0, 5, 0}, yaw, pitch);
  EXPECT_EQ(pitch, -1.5f);
  // A target at the eye gives no direction: the view stays as it was.
  yaw = 0.5f;
  pitch = -0.25f;
  aimAt(eye, eye, yaw, pitch);
  EXPECT_EQ(yaw, 0.5f);
  EXPECT_EQ(pitch, -0.25f);
}

// The "disc" screen holds the trigger for exactly the ticks it asked for and
// leaves the rest of the command as it was.
TEST(TestScreens, TriggerHeldForTheAskedTicks) {
  TestScreens ts;
  ts.fire = 2;
  std::vector<bool> fired;
  for (int tick = 0; tick < 4; ++tick) {
    sim::Cmd cmd;
    cmd.moveX = 1;
    testScreensTrigger(ts, cmd);
    fired.push_back((cmd.buttons & sim::BtnFire1) != 0);
    EXPECT_EQ(cmd.moveX, 1) << "tick " << tick;
  }
  EXPECT_EQ(fired, (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(ts.fire, 0);
}

// The first screen's picture is due at once; each further one after its
// settling frames; the screens that wait for a sight only once it was in view
// long enough; after the last screen there is no next one.
TEST(TestScreens, PicturesSettleWaitAndEndAfterTheLastScreen) {
  TestScreens none;
  EXPECT_TRUE(testPictureDue(none));
  EXPECT_FALSE(nextTestScreen(none));

  TestScreens ts;
  ts.screens = {"hud", "remote", "pause"};
  EXPECT_TRUE(testPictureDue(ts));
  ASSERT_TRUE(nextTestScreen(ts));
  EXPECT_EQ(currentTestScreen(ts), "remote");
  // The settling frames pass, then "remote" waits for another player in view.
  for (int i = 0; i < kTestSettleFrames; ++i) EXPECT_FALSE(testPictureDue(ts)) << "frame " << i;
  EXPECT_EQ(ts.settle, 0);
  EXPECT_FALSE(testScreenReady(ts));
  EXPECT_FALSE(testPictureDue(ts));
  ts.sightFrames = kTestSightFrames - 1;
  EXPECT_FALSE(testPictureDue(ts));
  ts.sightFrames = kTestSightFrames;
  EXPECT_TRUE(testPictureDue(ts));
  ASSERT_TRUE(nextTestScreen(ts));
  EXPECT_EQ(currentTestScreen(ts), "pause");
  for (int i = 0; i < kTestSettleFrames; ++i) EXPECT_FALSE(testPictureDue(ts)) << "frame " << i;
  EXPECT_TRUE(testPictureDue(ts));
  EXPECT_FALSE(nextTestScreen(ts));
  EXPECT_EQ(currentTestScreen(ts), "pause");
}

}  // namespace
