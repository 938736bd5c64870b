// The server's battle rules without the network: hits, blasts, structures,
// the repair tool, capture timing and respawns.
#include "gameworld.h"

#include <gtest/gtest.h>

#include <cmath>

#include "capture.h"
#include "classes.h"
#include "deployables.h"
#include "hexmap.h"
#include "protocol.h"
#include "structures.h"
#include "world.h"

namespace vrel::server {
namespace {

// Checks GameWorld's battle rules directly, with no network, by adding players at fixed map spots
// and driving them with sim::Cmd commands. The fixture's tick gives one player a command with a
// rising sequence number and then steps the world once, so time always advances in whole ticks.
// The aim helper turns a target point into the yaw and pitch seen from the player's eye. Each test
// then reads health, structure condition, capture progress, respawn state or deployables off the
// world. groundAt itself lifts an x,z point onto the terrain height there.
Vec3 groundAt(float x, float z) {
  return Vec3{x, world::terrainHeight(x, z), z};
}

// Open ground on the Nexus apron, d metres along the base's local -z.
Vec3 apron(float lx, float lz) {
  // Every apron position is taken relative to the first base in the map's list.
  const world::Base& b = world::WorldMap::get().bases()[0];
  float x, z;
  // Rotating by the base's yaw keeps a local offset such as (0, -40) on the same spot of the apron
  // whichever way the base faces.
  world::baseLocalToWorld(b, world::baseYaw(b), lx, lz, x, z);
  return groundAt(x, z);
}

// The pack that carries a deployable kind.
uint8_t packOf(deploy::Kind k) {
  // This relies on deployable packs being numbered consecutively from PackDeployFirst in Kind
  // order; a Kind with value 2 maps to PackDeployFirst + 2.
  return static_cast<uint8_t>(classes::PackDeployFirst + static_cast<int>(k));
}

// Yaw 0 faces -z: a target straight down -z gives atan2(0, d) = 0, and one along -x gives atan2(d,
// 0) = pi/2, matching the forward vector (-sin yaw, -cos yaw) used in the turret test.
float yawTowards(Vec3 a, Vec3 b) {
  return std::atan2(-(b.x - a.x), -(b.z - a.z));
}
// Pitch is the elevation above the horizontal; a target 1 m higher and 1 m away horizontally gives
// atan2(1, 1) = pi/4.
float pitchTowards(Vec3 eye, Vec3 b) {
  return std::atan2(b.y - eye.y, std::hypot(b.x - eye.x, b.z - eye.z));
}

// A new GameWorld is built for each test, and seq carries on across every command the fixture
// sends.
struct GameWorldRules : ::testing::Test {
  GameWorld w;
  uint32_t seq = 0;

  // One tick: a command for the player (if any), then the world step.
  void tick(Player* p, sim::Cmd c = {}) {
    if (p) {
      // Each applied command gets a fresh, increasing sequence number starting at 1.
      c.seq = ++seq;
      w.applyCmd(*p, c);
    }
    // The world steps even with no player, which lets capture progress drain after everyone has
    // left.
    w.step();
  }
  sim::Cmd aim(const Player& p, Vec3 at, uint8_t weapon, uint32_t buttons) {
    sim::Cmd c;
    // Angles are measured from eye height rather than the feet, so a shot aimed at the chest
    // really heads there.
    const Vec3 eye = p.st.pos + Vec3{0.0f, sim::kEyeHeight, 0.0f};
    c.yaw = yawTowards(eye, at);
    c.pitch = pitchTowards(eye, at);
    c.weapon = weapon;
    c.buttons = buttons;
    return c;
  }
};

TEST_F(GameWorldRules, DiscHitsAnEnemyAndItsExplosionIsReportedForASecond) {
  Player& a = w.addPlayer(1, "a", world::VoredIziva, apron(0, -40), 0.0f);
  Player& b = w.addPlayer(2, "b", world::RoderudEzaru, apron(0, -52), 0.0f);
  b.st.armor = 2;  // heavy: survives a disc
  const Vec3 target = b.st.pos + Vec3{0.0f, 1.3f, 0.0f};
  tick(&a, aim(a, target, combat::Disc, sim::BtnFire1));
  int t = 0;
  while (w.explosions().empty() && t++ < 60) tick(&a, aim(a, target, combat::Disc, 0));
  ASSERT_EQ(w.explosions().size(), 1u);
  const uint32_t first = w.explosions().front().id;
  EXPECT_LT(length(w.explosions().front().pos - target), 2.0f) << "the disc strikes the body";
  EXPECT_LT(GameWorld::health(b), kMaxHealth) << "a direct hit hurts";
  EXPECT_GT(length(b.st.vel), 1.0f) << "the blast pushes";
  EXPECT_EQ(a.gear.ammo[0], classes::of(classes::Light).ammo[0] - 1);
  // After kEventTicks + 1 further ticks the explosion must have dropped out of the report.
  for (int i = 0; i < kEventTicks + 1; ++i) tick(&a, aim(a, target, combat::Disc, 0));
  EXPECT_TRUE(w.explosions().empty()) << "reported for about a second only";
  // The next shot, once the disc launcher has cooled down, has a higher event id.
  for (int i = 0; i < 10; ++i) tick(&a);
  tick(&a, aim(a, b.st.pos + Vec3{0.0f, 1.3f, 0.0f}, combat::Disc, sim::BtnFire1));
  t = 0;
  while (w.explosions().empty() && t++ < 60) tick(&a);
  ASSERT_FALSE(w.explosions().empty());
  EXPECT_GT(w.explosions().front().id, first);
}

TEST_F(GameWorldRules, TeamMatesAreNotHurt) {
  Player& a = w.addPlayer(1, "a", world::VoredIziva, apron(0, -40), 0.0f);
  Player& b = w.addPlayer(2, "b", world::VoredIziva, apron(0, -50), 0.0f);
  const Vec3 target = b.st.pos + Vec3{0.0f, 1.15f, 0.0f};
  tick(&a, aim(a, target, combat::Disc, sim::BtnFire1));
  // Thirty ticks give the disc time to arrive and explode near the team-mate.
  for (int i = 0; i < 30; ++i) tick(&a);
  EXPECT_EQ(GameWorld::health(b), kMaxHealth);
}

TEST_F(GameWorldRules, EnemyFireDisablesThenDestroysAGeneratorAndTheRepairToolMendsIt) {
  // Index 3 is assumed to be the generator, and the assertion below guards that assumption.
  const world::Structure& gen = world::structures()[3];  // the Nexus generator
  ASSERT_EQ(gen.kind, world::Generator);
  const world::Base& nexus = world::WorldMap::get().bases()[0];
  // Stand 12 m from the generator, on the side away from the base centre.
  const float dx = gen.pos.x - nexus.x, dz = gen.pos.z - nexus.z;
  const float len = std::hypot(dx, dz);
  Player& a =
      w.addPlayer(1, "a", world::RoderudEzaru,
                  groundAt(gen.pos.x + dx / len * 12.0f, gen.pos.z + dz / len * 12.0f), 0.0f);
  a.gear.cls = classes::Heavy;
  a.st.armor = 2;
  // Twenty discs cover the twelve shots the loop can fire.
  a.gear.ammo[0] = 20;
  const Vec3 centre = gen.pos + Vec3{0.0f, gen.height * 0.5f, 0.0f};
  EXPECT_TRUE(w.powered(0));
  StructCondition seen = Working;
  for (int shot = 0; shot < 12 && w.condition(3) != Destroyed; ++shot) {
    tick(&a, aim(a, centre, combat::Disc, sim::BtnFire1));
    for (int i = 0; i < 40; ++i) tick(&a, aim(a, centre, combat::Disc, 0));
    // Disabled is recorded whenever it is seen, because later shots move the generator on to
    // Destroyed.
    if (w.condition(3) == Disabled) seen = Disabled;
  }
  EXPECT_EQ(seen, Disabled) << "a generator is disabled before it is destroyed";
  EXPECT_EQ(w.condition(3), Destroyed);
  EXPECT_FALSE(w.powered(0)) << "a broken generator unpowers its base";

  // An engineer of the owning side repairs it, pulse by pulse.
  w.setOwner(0, world::RoderudEzaru);
  a.gear.cls = classes::Engineer;
  a.weapons = classes::allowedWeapons(classes::Engineer);
  // Fire stays held, so the repair tool keeps pulsing until the generator works again or 400 ticks
  // pass.
  for (int i = 0; i < 400 && w.condition(3) != Working; ++i)
    tick(&a, aim(a, centre, combat::Repair, sim::BtnFire1));
  EXPECT_EQ(w.condition(3), Working);
  EXPECT_TRUE(w.powered(0));
}

TEST_F(GameWorldRules, CaptureHoldsWhenContestedAndDecaysWhenLeft) {
  const world::WorldMap& map = world::WorldMap::get();
  // The capture target is the first base linked to base 0, and base 0 is given to the capturing
  // team.
  const int target = map.bases()[0].links.front();
  const world::Base& b = map.bases()[static_cast<size_t>(target)];
  w.setOwner(0, world::VoredIziva);
  const Vec3 pad{b.x + 3.0f, b.padY, b.z};
  Player& a = w.addPlayer(1, "a", world::VoredIziva, groundAt(pad.x, pad.z), 0.0f);
  ASSERT_EQ(w.terminalOf(a), target);
  for (int i = 0; i < 100; ++i) tick(&a);
  const float p100 = w.captures()[static_cast<size_t>(target)].progress;
  // Progress grows linearly in time: with a 0.02 s tick and a 20 s capture, 100 ticks give 2 / 20
  // = 0.1.
  EXPECT_NEAR(p100, 100 * sim::kTickDt / world::kCaptureSeconds, 1e-3);
  // An enemy on the terminal too: no progress either way.
  Player& e = w.addPlayer(2, "e", world::Zuruduv, groundAt(pad.x - 5.0f, pad.z), 0.0f);
  ASSERT_EQ(w.terminalOf(e), target);
  for (int i = 0; i < 50; ++i) tick(&a);
  EXPECT_FLOAT_EQ(w.captures()[static_cast<size_t>(target)].progress, p100);
  // Both gone: it drains.
  w.removePlayer(1);
  w.removePlayer(2);
  for (int i = 0; i < 50; ++i) tick(nullptr);
  EXPECT_LT(w.captures()[static_cast<size_t>(target)].progress, p100);
  // A drained capture raises no notice and leaves the base with its map owner.
  EXPECT_TRUE(w.takeNotices().empty());
  EXPECT_EQ(w.owners()[static_cast<size_t>(target)], b.owner);
}

TEST_F(GameWorldRules, TheDeadAreSentDownAfterFifteenSecondsWithoutARequest) {
  Player& a = w.addPlayer(1, "a", world::VoredIziva, apron(0, -40), 0.0f);
  w.hurt(a, 10.0f);
  ASSERT_TRUE(a.dead);
  EXPECT_EQ(GameWorld::health(a), 0);
  // Exactly kAutoRespawnTicks ticks are not enough, and the next tick sends the player down,
  // pinning the boundary.
  for (int i = 0; i < kAutoRespawnTicks; ++i) tick(&a);
  EXPECT_TRUE(a.dead);
  tick(&a);
  EXPECT_FALSE(a.dead);
  EXPECT_TRUE(a.st.pod);
  int t = 0;
  while (a.st.pod && t++ < 200) tick(&a);
  EXPECT_FALSE(a.st.pod);
  EXPECT_EQ(GameWorld::health(a), kMaxHealth);
  EXPECT_EQ(a.gear.grenades, classes::kSpawnGrenades);
}

// The client replays its commands against the buttons of the last acknowledged
// one, whatever the player was doing then; a key held through the pod's
// touchdown is therefore no press, here as there.
TEST_F(GameWorldRules, AKeyHeldThroughTouchdownIsNoPress) {
  const uint32_t keys[] = {sim::BtnKit, sim::BtnGrenade, sim::BtnPack};
  for (uint32_t key : keys) {
    GameWorld fresh;
    // Assigning a new world resets it for each key, while seq keeps rising across keys.
    w = fresh;
    Player& a = w.addPlayer(1, "a", world::VoredIziva, apron(0, -40), 0.0f);
    // With a shield pack, the pack button would switch the shield, so that key can be checked too.
    a.gear.pack = classes::PackShield;
    w.hurt(a, 1000.0f);
    ASSERT_TRUE(a.dead);
    sim::Cmd hold;
    hold.spawn = kSpawnRequest;
    for (int t = 0; t < 1000 && (a.dead || a.st.pod); ++t) {
      // Buttons stay zero while dead, and the key is held from the first tick in the pod until
      // touchdown.
      hold.buttons = a.dead ? 0u : key;  // pressed in the pod and held down
      tick(&a, hold);
    }
    ASSERT_FALSE(a.dead || a.st.pod) << "the pod never landed";
    const uint8_t kits = a.gear.kits;
    ASSERT_GT(kits, 0);
    ASSERT_GT(a.gear.grenades, 0);
    hold.spawn = 0;
    // The key is still down on this first tick on the ground, so none of kit, grenade or shield
    // may react.
    hold.buttons = key;
    tick(&a, hold);
    EXPECT_EQ(a.gear.kits, kits) << "key " << key << ": a kit used without a press";
    EXPECT_FALSE(a.arms.prime.on) << "key " << key << ": a grenade primed without a press";
    EXPECT_FALSE(a.gear.shield) << "key " << key << ": the shield switched without a press";
  }
}

TEST_F(GameWorldRules, DeployedTurretShootsAtEnemiesAndPlacementIsLimited) {
  Player& a = w.addPlayer(1, "a", world::VoredIziva, apron(0, -40), 0.0f);
  const float yaw = a.st.yaw;
  auto deploy = [&](uint8_t pack) {
    a.gear.pack = pack;
    // The aim point is 1 m ahead along the player's facing at 1.7 m, and the extra empty tick lets
    // the pack release register.
    tick(&a, aim(a, a.st.pos + Vec3{-std::sin(yaw), 1.7f, -std::cos(yaw)}, 0, sim::BtnPack));
    tick(&a);
  };
  deploy(packOf(deploy::Turret));
  ASSERT_EQ(w.deployed().size(), 1u);
  EXPECT_EQ(a.gear.pack, classes::PackNone) << "the pack is used up";
  EXPECT_EQ(w.deployed()[0].team, world::VoredIziva);
  EXPECT_NEAR(std::hypot(w.deployed()[0].pos.x - a.st.pos.x, w.deployed()[0].pos.z - a.st.pos.z),
              deploy::kPlaceAhead, 0.5f);
  // A second turret aimed at the same spot would stand too close to the first.
  deploy(packOf(deploy::Turret));
  EXPECT_EQ(w.deployed().size(), 1u) << "too close to the first one";
  EXPECT_EQ(a.gear.pack, packOf(deploy::Turret)) << "a refused pack is kept";

  // An enemy in range draws fire.
  Player& e = w.addPlayer(2, "e", world::RoderudEzaru, apron(0, -75), 0.0f);
  e.st.armor = 2;
  bool shot = false;
  for (int i = 0; i < 60 && GameWorld::health(e) == kMaxHealth; ++i) {
    tick(&a);
    // Every live projectile is scanned each tick for the turret's bolt kind.
    for (const combat::Projectile& pr : w.projectiles())
      if (pr.kind == deploy::kBoltKind) shot = true;
  }
  EXPECT_TRUE(shot);
  EXPECT_LT(GameWorld::health(e), kMaxHealth) << "the turret's bolts hurt the enemy";
}

TEST_F(GameWorldRules, PulseSensorsSeeFarAndJammersHide) {
  Player& a = w.addPlayer(1, "a", world::VoredIziva, apron(0, -40), 0.0f);
  // The enemy's offset from the sensor is (-40, -100) in base space, about 108 m, inside the 200 m
  // range.
  Player& e = w.addPlayer(2, "e", world::RoderudEzaru, apron(-40, -140), 0.0f);
  EXPECT_FALSE(w.sensedBySensors(world::VoredIziva, e));
  a.gear.pack = packOf(deploy::PulseSensor);
  // A single tick is enough for the pulse sensor to be placed.
  tick(&a, aim(a, a.st.pos + Vec3{0.0f, 1.7f, -1.0f}, 0, sim::BtnPack));
  ASSERT_EQ(w.deployed().size(), 1u);
  EXPECT_TRUE(w.sensedBySensors(world::VoredIziva, e)) << "within the pulse sensor's 200 m";
  EXPECT_FALSE(w.sensedBySensors(world::RoderudEzaru, e)) << "sensors serve their own team";
  e.gear.pack = packOf(deploy::SensorJammer);
  // The jammer is placed at the enemy's own position.
  tick(&e, aim(e, e.st.pos + Vec3{0.0f, 1.7f, -1.0f}, 0, sim::BtnPack));
  ASSERT_EQ(w.deployed().size(), 2u);
  EXPECT_FALSE(w.sensedBySensors(world::VoredIziva, e)) << "the jammer hides its team";
}

}  // namespace
}  // namespace vrel::server
