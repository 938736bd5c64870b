#include "arms.h"

#include <gtest/gtest.h>

#include <cstring>

#include "classes.h"
#include "combat.h"

namespace {

using namespace vrel;

sim::Cmd cmdWith(uint32_t buttons, uint8_t weapon = 0) {
  sim::Cmd c;
  c.buttons = buttons;
  c.weapon = weapon;
  return c;
}

struct Trigger {
  float cooldown = 0.0f, spin = 0.0f;
  uint8_t ammo[6] = {10, 10, 10, 10, 10, 10};
  uint8_t carried = 0xFF;
  bool step(uint32_t buttons, uint8_t weapon, uint8_t* used = nullptr) {
    uint8_t w = 0;
    bool shot =
        arms::triggerStep(cooldown, spin, cmdWith(buttons, weapon), carried, false, ammo, w);
    if (used) *used = w;
    return shot;
  }
};

TEST(Arms, WeaponSelection) {
  struct Case {
    uint8_t requested, carried, expected;
  } cases[] = {
      {5, 0x31, 5},  // carried
      {3, 0x31, 0},  // not carried: lowest carried slot
      {9, 0x80, 7},  // clamped to 7
      {9, 0x30, 4},  // clamped, then lowest carried
      {2, 0x00, 2},  // nothing carried: as requested
  };
  for (const Case& c : cases)
    EXPECT_EQ(arms::selectWeapon(c.requested, c.carried), c.expected)
        << "requested " << int(c.requested) << " carried " << int(c.carried);
}

TEST(Arms, WindUpFiresOnTheTickItIsReached) {
  Trigger t;
  int firstShot = 0;
  for (int tick = 1; tick <= 40 && !firstShot; ++tick)
    if (t.step(sim::BtnFire1, combat::Chaingun)) firstShot = tick;
  // 0.5 s of wind-up at 0.032 s per tick: reached on the 16th tick (0.512 s).
  EXPECT_EQ(firstShot, 16);
  EXPECT_EQ(t.ammo[classes::ammoSlot(combat::Chaingun)], 9);
  EXPECT_FLOAT_EQ(t.cooldown, 0.2f);

  // Letting go during the cooldown loses the wind-up.
  EXPECT_FALSE(t.step(0, combat::Chaingun));
  EXPECT_GT(t.cooldown, 0.0f);
  EXPECT_EQ(t.spin, 0.0f);
}

TEST(Arms, EmptyCounterFiresNothingAndStartsNoCooldown) {
  Trigger t;
  t.ammo[classes::ammoSlot(combat::Disc)] = 0;
  EXPECT_FALSE(t.step(sim::BtnFire1, combat::Disc));
  EXPECT_EQ(t.cooldown, 0.0f);
  // The blaster draws on no counter.
  for (uint8_t& a : t.ammo) a = 0;
  EXPECT_TRUE(t.step(sim::BtnFire1, combat::Blaster));
  EXPECT_FLOAT_EQ(t.cooldown, 0.3f);
}

TEST(Arms, RepairToolPulsesWithoutProjectiles) {
  Trigger t;
  EXPECT_FALSE(t.step(sim::BtnFire1, combat::Repair));
  EXPECT_FLOAT_EQ(t.cooldown, 0.1f);
}

TEST(Arms, CooldownSpacesShots) {
  Trigger t;
  std::vector<int> shots;
  for (int tick = 1; tick <= 60; ++tick)
    if (t.step(sim::BtnFire1, combat::Disc)) shots.push_back(tick);
  // 1.25 s between discs = 39.06 ticks: the second shot on the 40th tick after the first.
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_EQ(shots[0], 1);
  EXPECT_EQ(shots[1], 41);
}

bool sameBits(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

struct Items {
  uint32_t prev = 0;
  float throwCd = 0.0f;
  loadout::Gear gear;
  arms::Prime prime;
  float energy = 60.0f;
  arms::ItemEvents step(uint32_t buttons, bool dead = false) {
    return arms::itemStep(cmdWith(buttons), dead, energy, prev, throwCd, gear, prime);
  }
};

TEST(Arms, GrenadeIsPrimedWhileHeldAndThrownOnRelease) {
  Items it;
  it.gear.grenades = 2;
  EXPECT_FALSE(it.step(sim::BtnGrenade).thrown);  // press: priming starts
  EXPECT_TRUE(it.prime.on);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(it.step(sim::BtnGrenade).thrown);
  arms::ItemEvents ev = it.step(0);
  ASSERT_TRUE(ev.thrown);
  EXPECT_EQ(ev.kind, combat::HandGrenade);
  EXPECT_NEAR(ev.heldFor, 10 * 0.032f, 1e-5f);
  EXPECT_EQ(it.gear.grenades, 1);
  EXPECT_FALSE(it.prime.on);
  EXPECT_FLOAT_EQ(it.throwCd, 0.5f);

  // The throw cooldown holds off the next grenade for 0.5 s.
  EXPECT_FALSE(it.step(sim::BtnGrenade).thrown);
  EXPECT_FALSE(it.prime.on);
}

TEST(Arms, HoldingToTheLimitThrowsAndTheClassPicksTheKind) {
  Items it;
  it.gear.cls = classes::Burster;
  it.gear.grenades = 1;
  it.step(sim::BtnGrenade);
  int ticks = 0;
  arms::ItemEvents ev;
  while (!ev.thrown && ticks < 100) {
    ev = it.step(sim::BtnGrenade);
    ++ticks;
  }
  ASSERT_TRUE(ev.thrown);
  EXPECT_EQ(ticks, 63) << "2 s of holding is 62.5 ticks";
  EXPECT_GE(ev.heldFor, combat::kGrenadeMaxHold);
  EXPECT_EQ(ev.kind, combat::ConcussionGrenade);
  EXPECT_EQ(it.gear.grenades, 0);
  // No grenades left: a press does not prime.
  it.throwCd = 0.0f;
  it.step(0);
  it.step(sim::BtnGrenade);
  EXPECT_FALSE(it.prime.on);
}

TEST(Arms, KitsShieldAndDeath) {
  Items it;
  it.gear.kits = 1;
  it.gear.pack = classes::PackShield;
  EXPECT_TRUE(it.step(sim::BtnKit).kitUsed);
  EXPECT_FALSE(it.step(sim::BtnKit).kitUsed) << "held, not pressed";
  it.step(0);
  EXPECT_FALSE(it.step(sim::BtnKit).kitUsed) << "no kits left";

  it.energy = 3.9f;
  it.step(sim::BtnPack);
  EXPECT_FALSE(it.gear.shield) << "too little energy to switch on";
  it.energy = 4.0f;
  it.step(0);
  it.step(sim::BtnPack);
  EXPECT_TRUE(it.gear.shield);
  it.energy = 0.0f;
  it.step(0);
  it.step(sim::BtnPack);
  EXPECT_FALSE(it.gear.shield) << "switching off needs no energy";

  it.gear.grenades = 3;
  it.step(0);
  it.step(sim::BtnGrenade);
  ASSERT_TRUE(it.prime.on);
  EXPECT_FALSE(it.step(sim::BtnGrenade, true).thrown);
  EXPECT_FALSE(it.prime.on) << "death stops priming";
}

// The client rebuilds a grenade's hold from the tick count of a snapshot and goes
// on priming from there; the hold at the throw must not depend on where that
// happened, or the thrown grenade flies a few ulps off the server's.
TEST(Arms, GrenadeHoldRebuiltFromTicksMatchesTheHoldHeldThrough) {
  for (int total = 1; total <= 63; ++total) {
    Items through;
    through.gear.grenades = 1;
    through.step(sim::BtnGrenade);
    for (int i = 0; i < total; ++i) through.step(sim::BtnGrenade);
    for (int at = 0; at <= total; ++at) {
      Items rebuilt;
      rebuilt.gear.grenades = 1;
      rebuilt.step(sim::BtnGrenade);
      for (int i = 0; i < at; ++i) rebuilt.step(sim::BtnGrenade);
      rebuilt.prime = arms::primeFromTicks(arms::primeToTicks(rebuilt.prime));
      for (int i = at; i < total; ++i) rebuilt.step(sim::BtnGrenade);
      if (!through.prime.on) continue;  // thrown at the limit on both sides
      ASSERT_TRUE(rebuilt.prime.on);
      EXPECT_TRUE(sameBits(rebuilt.prime.hold, through.prime.hold))
          << total << " ticks held, rebuilt after " << at << ": " << rebuilt.prime.hold << " vs "
          << through.prime.hold;
    }
  }
}

// A countdown sent as whole ticks ends on the same command at the receiver.
TEST(Arms, TimerTicksEndOnTheSameCommand) {
  auto ticksLeft = [](float t) {
    int n = 0;
    for (;;) {
      t -= arms::kTick;
      if (!(t > 0.0f)) return n;
      ++n;
    }
  };
  for (float fire : {0.1f, 0.2f, 0.3f, 0.5f, 1.25f, 1.5f, 2.0f}) {
    float t = fire;
    while (t > 0.0f) {
      EXPECT_EQ(ticksLeft(arms::timerFromTicks(arms::timerToTicks(t))), ticksLeft(t))
          << "fire time " << fire << " at " << t;
      t -= arms::kTick;
    }
  }
  EXPECT_EQ(arms::timerToTicks(0.0f), 0);
  EXPECT_EQ(arms::timerFromTicks(0), 0.0f);
  EXPECT_EQ(arms::timerToTicks(100.0f), 255);

  arms::Prime p{true, 10 * arms::kTick};
  EXPECT_EQ(arms::primeToTicks(p), 11);
  arms::Prime back = arms::primeFromTicks(11);
  EXPECT_TRUE(back.on);
  EXPECT_NEAR(back.hold, p.hold, 1e-6f);
  EXPECT_FALSE(arms::primeFromTicks(0).on);
  EXPECT_EQ(arms::spinToTicks(arms::spinFromTicks(7)), 7);
}

}  // namespace
