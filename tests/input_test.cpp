/*
 * Tests key and mouse bindings read from a Config, mouse-look pitch clamping and yaw wrapping, and
 * weapon cycling over a process-wide carried-weapons mask. Setting names match regardless of case.
 * Key names also ignore case, but mouse button words must be lowercase. An unknown key name or
 * button word falls back to that binding's default. The cycleWeapon cases share global state, so a
 * fixture restores it after each test.
 */
#include "input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "config.h"

using namespace vrel;

namespace {

Config parsed(const std::string& text) {
  Config c;
  c.parse(text);
  return c;
}

// Restores the process-wide weapon state after each test.
class WeaponTest : public ::testing::Test {
 protected:
  // Slot 0 is selected again and the 0xFF mask marks all eight slots as carried.
  void TearDown() override {
    g_selectedWeapon = 0;
    g_weaponMask = 0xFF;
  }
};

}  // namespace

TEST(Bindings, DefaultsWithoutConfig) {
  Bindings b = Bindings::load(Config());
  EXPECT_EQ(b.forward, SDL_SCANCODE_W);
  EXPECT_EQ(b.jet, SDL_SCANCODE_SPACE);
  EXPECT_EQ(b.jump, SDL_SCANCODE_LCTRL);
  EXPECT_EQ(b.teamChat, SDL_SCANCODE_Y);
  EXPECT_EQ(b.voice, SDL_SCANCODE_V);
  EXPECT_EQ(b.fire1, SDL_BUTTON_LMASK);
  EXPECT_EQ(b.fire2, SDL_BUTTON_RMASK);
}

TEST(Bindings, KeyNames) {
  struct Case {
    const char* value;
    SDL_Scancode expected;
  };
  // An unknown or empty key name falls back to Space, the jet key's default.
  const Case cases[] = {
      {"Left Shift", SDL_SCANCODE_LSHIFT},
      {"left shift", SDL_SCANCODE_LSHIFT},
      {"LEFT SHIFT", SDL_SCANCODE_LSHIFT},
      {"F", SDL_SCANCODE_F},
      {"Tab", SDL_SCANCODE_TAB},
      {"NoSuchKey", SDL_SCANCODE_SPACE},
      {"", SDL_SCANCODE_SPACE},
  };
  for (const Case& c : cases) {
    Config cfg = parsed(std::string("key.jet = ") + c.value + "\n");
    EXPECT_EQ(Bindings::load(cfg).jet, c.expected) << "key.jet = '" << c.value << "'";
  }
}

TEST(Bindings, ButtonWords) {
  struct Case {
    const char* value;
    uint32_t expected;
  };
  // Only lowercase words match; "Right", "LEFT", "" and "4" all give the left button, fire1's
  // default.
  const Case cases[] = {{"left", SDL_BUTTON_LMASK},   {"right", SDL_BUTTON_RMASK},
                        {"middle", SDL_BUTTON_MMASK}, {"Right", SDL_BUTTON_LMASK},
                        {"LEFT", SDL_BUTTON_LMASK},   {"", SDL_BUTTON_LMASK},
                        {"4", SDL_BUTTON_LMASK}};
  for (const Case& c : cases) {
    Config cfg = parsed(std::string("mouse.fire1 = ") + c.value + "\n");
    EXPECT_EQ(Bindings::load(cfg).fire1, c.expected) << "mouse.fire1 = '" << c.value << "'";
  }
  // The setting name matches in any case.
  EXPECT_EQ(Bindings::load(parsed("Mouse.Fire2 = middle\n")).fire2, SDL_BUTTON_MMASK);
}

// A mouse move upward (negative dy) raises the pitch, which stops at +1.5, and a large downward
// move stops at -1.5.
TEST(MouseLook, PitchClampsAndYawWraps) {
  MouseLook look;
  look.sensitivity = 0.01f;
  look.apply(0, -1e6f);  // far up
  EXPECT_EQ(look.pitch, 1.5f);
  look.apply(0, 1e6f);  // far down
  EXPECT_EQ(look.pitch, -1.5f);

  MouseLook inverted;
  inverted.sensitivity = 0.01f;
  inverted.invertY = true;
  // With invertY, dy 10 times sensitivity 0.01 raises the pitch by 0.1.
  inverted.apply(0, 10);  // down raises the view when inverted
  EXPECT_FLOAT_EQ(inverted.pitch, 0.1f);

  MouseLook yaw;
  yaw.sensitivity = 1;
  yaw.yaw = 3.1f;
  // A dx of -0.1 moves yaw from 3.1 to 3.2; that passes pi, so 2 pi is subtracted.
  yaw.apply(-0.1f, 0);  // left turns to increasing yaw, past pi
  EXPECT_NEAR(yaw.yaw, 3.2f - 2 * std::numbers::pi_v<float>, 1e-5f);
  // 700 rad of turning still leaves the yaw within [-pi, pi].
  for (int i = 0; i < 1000; i++) yaw.apply(0.7f, 0);
  EXPECT_LE(std::fabs(yaw.yaw), std::numbers::pi_v<float>);
}

TEST_F(WeaponTest, CycleWeapon) {
  struct Case {
    uint8_t mask, from;
    int dir;
    uint8_t expected;
  };
  // In mask 0b00001001, only slots 0 and 3 are carried. Cycling moves to the next carried slot in
  // the given direction and wraps at either end.
  const Case cases[] = {
      {0b00001001, 7, +1, 0},                          // wraps to the first carried slot
      {0b00001001, 0, +1, 3}, {0b00001001, 0, -1, 3},  // backwards wraps too
      {0b00001001, 3, -1, 0}, {0b00000000, 5, +1, 5},  // nothing carried: unchanged
      {0b00010000, 4, +1, 4},                          // only the current one: stays
      {0xFF, 6, +1, 7},
  };
  for (const Case& c : cases) {
    g_weaponMask = c.mask;
    g_selectedWeapon = c.from;
    cycleWeapon(c.dir);
    EXPECT_EQ(int(g_selectedWeapon), int(c.expected))
        << "mask " << int(c.mask) << " from " << int(c.from) << " dir " << c.dir;
  }
}
