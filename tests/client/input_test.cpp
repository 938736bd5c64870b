/*
 * Tests for the client input layer: Bindings::load reading key and mouse names from a Config,
 * MouseLook clamping pitch and wrapping yaw, cycleWeapon stepping through the process-wide
 * g_weaponMask and g_selectedWeapon, and sampleInput turning an InputSnapshot plus bindings and
 * view into a sim::Cmd. Tests that touch the weapon globals use WeaponTest so each starts from
 * slot 0 with every slot carried. FakeInput builds the snapshot that sampleInput reads.
 */
#include "input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <numbers>

#include "config.h"

using namespace vrel;

namespace {

// Builds a Config from literal text, so each case can supply a single "name = value" line.
Config parsed(const std::string& text) {
  Config c;
  c.parse(text);
  return c;
}

// Restores the process-wide weapon state after each test.
class WeaponTest : public ::testing::Test {
 protected:
  // Puts back slot 0 with all eight mask bits set, so a case that narrows the mask or moves the
  // selection cannot leak into the next test.
  void TearDown() override {
    g_selectedWeapon = 0;
    g_weaponMask = 0xFF;
  }
};

}  // namespace

TEST(Bindings, DefaultsWithoutConfig) {
  // An empty Config leaves every binding at its default; mouse bindings hold SDL button masks
  // rather than button numbers.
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
  // Key names match whatever their case; an unknown or empty name keeps jet on its default, space.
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
  // Button words match only in lower case: "Right", "LEFT", an empty value and a digit all leave
  // fire1 on its default, left.
  const Case cases[] = {{"left", SDL_BUTTON_LMASK},   {"right", SDL_BUTTON_RMASK},
                        {"middle", SDL_BUTTON_MMASK}, {"Right", SDL_BUTTON_LMASK},
                        {"LEFT", SDL_BUTTON_LMASK},   {"", SDL_BUTTON_LMASK},
                        {"4", SDL_BUTTON_LMASK}};
  for (const Case& c : cases) {
    Config cfg = parsed(std::string("mouse.fire1 = ") + c.value + "\n");
    EXPECT_EQ(Bindings::load(cfg).fire1, c.expected) << "mouse.fire1 = '" << c.value << "'";
  }
  // The setting's own name is matched without regard to case.
  EXPECT_EQ(Bindings::load(parsed("Mouse.Fire2 = middle\n")).fire2, SDL_BUTTON_MMASK);
}

TEST(MouseLook, PitchClampsAndYawWraps) {
  MouseLook look;
  // With sensitivity 0.01, a dy of -1e6 asks for 10000 radians of pitch, so only the clamp at 1.5
  // can produce the expected value; negative dy raises the view.
  look.sensitivity = 0.01f;
  look.apply(0, -1e6f);  // far up
  EXPECT_EQ(look.pitch, 1.5f);
  look.apply(0, 1e6f);  // far down
  EXPECT_EQ(look.pitch, -1.5f);

  MouseLook inverted;
  inverted.sensitivity = 0.01f;
  inverted.invertY = true;
  inverted.apply(0, 10);  // down raises the view when inverted
  // Inverted, dy 10 times 0.01 gives +0.1 rather than -0.1.
  EXPECT_FLOAT_EQ(inverted.pitch, 0.1f);

  MouseLook yaw;
  yaw.sensitivity = 1;
  yaw.yaw = 3.1f;
  yaw.apply(-0.1f, 0);  // left turns to increasing yaw, past pi
  // A dx of -0.1 at sensitivity 1 takes yaw from 3.1 to 3.2, past pi, so it comes back as 3.2 -
  // 2pi, about -3.08.
  EXPECT_NEAR(yaw.yaw, 3.2f - 2 * std::numbers::pi_v<float>, 1e-5f);
  // A thousand turns of 0.7 add up to 700 radians; the check is that wrapping holds yaw within
  // [-pi, pi] however far it goes.
  for (int i = 0; i < 1000; i++) yaw.apply(0.7f, 0);
  EXPECT_LE(std::fabs(yaw.yaw), std::numbers::pi_v<float>);
}

TEST_F(WeaponTest, CycleWeapon) {
  struct Case {
    uint8_t mask, from;
    int dir;
    uint8_t expected;
  };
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

namespace {

// A keyboard with the given keys held and the given mouse buttons down.
struct FakeInput {
  bool keys[SDL_SCANCODE_COUNT] = {};
  InputSnapshot snap;
  // snap.keys points into this object's own keys array, so the snapshot is only valid while this
  // FakeInput lives.
  FakeInput(std::initializer_list<SDL_Scancode> held, uint32_t buttons = 0) {
    for (SDL_Scancode sc : held) keys[sc] = true;
    snap.keys = keys;
    snap.numKeys = SDL_SCANCODE_COUNT;
    snap.mouseButtons = buttons;
  }
};

}  // namespace

TEST_F(WeaponTest, SampleInputMovementAndButtons) {
  struct Case {
    std::initializer_list<SDL_Scancode> keys;
    uint32_t mouse;
    int moveX, moveZ;
    uint32_t buttons;
  };
  const Case cases[] = {
      {{}, 0, 0, 0, 0},
      {{SDL_SCANCODE_W}, 0, 0, 127, 0},
      {{SDL_SCANCODE_S}, 0, 0, -127, 0},
      {{SDL_SCANCODE_W, SDL_SCANCODE_S}, 0, 0, 0, 0},  // opposite keys cancel
      {{SDL_SCANCODE_A, SDL_SCANCODE_W}, 0, -127, 127, 0},
      {{SDL_SCANCODE_D}, 0, 127, 0, 0},
      {{SDL_SCANCODE_SPACE, SDL_SCANCODE_LCTRL}, 0, 0, 0, sim::BtnJet | sim::BtnJump},
      {{SDL_SCANCODE_G, SDL_SCANCODE_H, SDL_SCANCODE_B},
       0,
       0,
       0,
       sim::BtnGrenade | sim::BtnKit | sim::BtnPack},
      {{}, SDL_BUTTON_LMASK, 0, 0, sim::BtnFire1},
      {{}, SDL_BUTTON_RMASK | SDL_BUTTON_LMASK, 0, 0, sim::BtnFire1 | sim::BtnFire2},
      {{}, SDL_BUTTON_MMASK, 0, 0, 0},
  };
  Bindings binds;
  MouseLook look;
  look.yaw = 0.5f;
  look.pitch = -0.25f;
  for (const Case& c : cases) {
    FakeInput in(c.keys, c.mouse);
    // The view comes from look unchanged, while seq, loadout and spawn stay zero whatever is held.
    sim::Cmd cmd = sampleInput(binds, look, true, in.snap);
    EXPECT_EQ(cmd.moveX, c.moveX);
    EXPECT_EQ(cmd.moveZ, c.moveZ);
    EXPECT_EQ(cmd.buttons, c.buttons);
    EXPECT_EQ(cmd.yaw, 0.5f);
    EXPECT_EQ(cmd.pitch, -0.25f);
    EXPECT_EQ(cmd.seq, 0u);
    EXPECT_EQ(cmd.loadout, 0u);
    EXPECT_EQ(cmd.spawn, 0);
  }
}

TEST_F(WeaponTest, SampleInputInactiveKeepsOnlyTheView) {
  // Inactive (false), held keys and buttons yield no movement or buttons and the key 3 does not
  // switch; the yaw and the current weapon still go out.
  FakeInput in({SDL_SCANCODE_W, SDL_SCANCODE_SPACE, SDL_SCANCODE_3}, SDL_BUTTON_LMASK);
  MouseLook look;
  look.yaw = 1.0f;
  g_selectedWeapon = 1;
  sim::Cmd cmd = sampleInput(Bindings(), look, false, in.snap);
  EXPECT_EQ(cmd.moveZ, 0);
  EXPECT_EQ(cmd.buttons, 0u);
  EXPECT_EQ(cmd.yaw, 1.0f);
  EXPECT_EQ(cmd.weapon, 1);
  EXPECT_EQ(g_selectedWeapon, 1) << "number keys are ignored in menus";
}

TEST_F(WeaponTest, SampleInputNumberKeys) {
  struct Case {
    std::initializer_list<SDL_Scancode> keys;
    uint8_t mask, before, expected;
  };
  const Case cases[] = {
      {{SDL_SCANCODE_2, SDL_SCANCODE_5}, 0xFF, 0, 4},        // highest held wins
      {{SDL_SCANCODE_2, SDL_SCANCODE_5}, 0b00000010, 0, 1},  // slot 4 not carried
      {{SDL_SCANCODE_8}, 0xFF, 0, 7},
      {{SDL_SCANCODE_9}, 0xFF, 3, 3},  // 9 is the voice menu's, not a weapon
      {{SDL_SCANCODE_3}, 0b00000001, 6, 6},
  };
  for (const Case& c : cases) {
    g_weaponMask = c.mask;
    g_selectedWeapon = c.before;
    FakeInput in(c.keys);
    sim::Cmd cmd = sampleInput(Bindings(), MouseLook(), true, in.snap);
    EXPECT_EQ(int(cmd.weapon), int(c.expected));
    EXPECT_EQ(int(g_selectedWeapon), int(c.expected));
  }
}

TEST_F(WeaponTest, SampleInputUsesBindings) {
  Config cfg;
  // Three rebindings: forward to Up, jet to Left Shift, fire1 to the right button.
  cfg.parse("key.forward = Up\nkey.jet = Left Shift\nmouse.fire1 = right\n");
  Bindings binds = Bindings::load(cfg);
  FakeInput in({SDL_SCANCODE_UP, SDL_SCANCODE_LSHIFT, SDL_SCANCODE_W}, SDL_BUTTON_RMASK);
  sim::Cmd cmd = sampleInput(binds, MouseLook(), true, in.snap);
  EXPECT_EQ(cmd.moveZ, 127);
  // The right button now raises both fire1 (rebound) and fire2 (its default), and Left Shift gives
  // jet.
  EXPECT_EQ(cmd.buttons, sim::BtnJet | sim::BtnFire1 | sim::BtnFire2);
}
