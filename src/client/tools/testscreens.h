#pragma once
// Unattended pictures of the battle screens: "VREL_TEST_SCREEN" names the
// screens (hud, chat, voice, pause, map, inventory, death, hostile, remote, aim,
// disc) that a battle shows one after another, one picture each (see the
// README); "faction" first in the list is a picture of the faction screen
// after the automatic login, before the battle. Each screen's overlays are held
// while it shows; some screens wait for what their picture is for (another
// player to face, the burst of an own shot). The frame loop calls testScreensStep each battle frame, lets
// testScreensTrigger into each tick's command, asks testPictureDue before a
// picture, and after one logs its layout and moves to the next screen.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "math.h"
#include "sim.h"

namespace vrel {

struct FrameState;

inline constexpr size_t kMaxTestScreens = 16;   // screens one test run may ask for
inline constexpr int kTestSettleFrames = 6;     // frames a test screen shows before its picture
inline constexpr float kTestAimPitch = -0.21f;  // the "aim" and "disc" screens look this far down
inline constexpr int kTestSightFrames = 3;  // frames an awaited sight is shown before its picture
inline constexpr int kTestRefireFrames = 120;  // frames the "disc" screen waits for its burst
inline constexpr int kTestFactionFrames = 30;  // frames the faction screen shows before its picture

// What the test screens keep from frame to frame; empty `screens` leaves the
// battle as it is.
struct TestScreens {
  std::vector<std::string> screens;
  size_t index = 0;    // the screen shown now
  size_t shown = 0;    // index + 1 once that screen was set up
  int settle = 0;      // frames left before the next screen's picture
  bool death = false;  // the death screen is shown whatever the health
  // The screens that turn the view wait for what they show: "remote" for another
  // player to face, "disc" for the burst of its own shot.
  int fire = 0;            // ticks the "disc" screen still holds the trigger
  bool fired = false;      // the "disc" screen's shot has left
  int waited = 0;          // frames since, without its burst
  uint32_t boomFloor = 0;  // explosions up to this id came before that shot
  int sightFrames = 0;     // frames the awaited sight has been in view
  bool sightLogged = false;
  int factionFrames = 0;  // frames the faction screen has been shown
};

// The screens of "VREL_TEST_SCREEN" (none when it is unset).
TestScreens readTestScreens();

// With "faction" first in the list, automatic play stops at the faction screen
// after its login (with its faction chosen) until that screen's picture.
void holdAtTestFactionScreen(FrameState& fs);
// Whether the held faction screen has shown long enough for its picture.
bool factionPictureDue(FrameState& fs);
// After a picture: when it was of the held faction screen, lets automatic
// play deploy and true when further screens follow (false otherwise).
bool leaveTestFactionScreen(FrameState& fs);

// The test screens' part of a battle frame, before its screens are drawn: the
// screen's overlays held, its chat lines and notices, its view and trigger.
void testScreensStep(FrameState& fs);
// Holds the trigger of one tick's command while the "disc" screen fires.
void testScreensTrigger(TestScreens& ts, sim::Cmd& cmd);
// Whether the picture of the screen shown now may be taken, once the battle
// itself is ready: a further screen first settles for a few frames (counted
// by this call), then waits until testScreenReady.
bool testPictureDue(TestScreens& ts);
// After a picture in a battle: moves to the next screen and true, or false
// when the last one was taken.
bool nextTestScreen(TestScreens& ts);
// After a test screen's picture: where its windows and the HUD's notices lay,
// one "[client] ..." line each, so that a test can check what covers what.
void logTestPictureLayout(const FrameState& fs);

// The test screen shown now (the last one once all are done); the list must not
// be empty.
const std::string& currentTestScreen(const TestScreens& ts);
// True when the test screen shown now has what its picture is for (a player to
// face, a burst to show); the other screens are always ready.
bool testScreenReady(const TestScreens& ts);
// View angles from `eye` to `target`: yaw 0 looks along -z, pitch is positive up.
void aimAt(Vec3 eye, Vec3 target, float& yaw, float& pitch);

// The screenshot path for this frame: with test screens in a battle, the
// screen's name joins the path ("shot.png" -> "shot-pause.png").
std::string shotPathNow(const FrameState& fs);
std::string testShotPath(const std::string& shotPath, const std::string& screen);
// The test screens of "VREL_TEST_SCREEN": comma-separated lower-case names,
// at most kMaxTestScreens; anything else is skipped.
std::vector<std::string> parseTestScreens(const std::string& list);

}  // namespace vrel
