// Weapons and projectiles: the tables, launch, throw speed, one flight step against
// bodies, ground, boxes and props, bounces, and blasts.
#include "combat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "colliders.h"
#include "props.h"
#include "world.h"

using namespace vrel;

namespace {

// Non-finite values are fed to throwSpeed, launch, stepOnce and radiusBlast to check that they
// end, clamp or miss rather than travel on.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Open country far from every base (no boxes) and, unless a test adds one, no props.
constexpr float kFarX = 500.0f, kFarZ = 500.0f;

// Ground height zero everywhere: the ground is the plane y = 0 with normal +y, as the bounce and
// detonation checks expect.
float flat(float, float) {
  return 0.0f;
}

// A body test that never hits, so a step meets only ground, boxes and props.
bool noBody(Vec3, Vec3, uint32_t, bool, uint32_t&, Vec3&) {
  return false;
}

// Builds a live projectile directly instead of through launch, so tests can set position, velocity
// and age freely; age lets a grenade start past its live time.
combat::Projectile shot(unsigned kind, Vec3 pos, Vec3 vel, float age = 0.0f) {
  combat::Projectile p;
  p.kind = static_cast<uint8_t>(kind);
  p.pos = pos;
  p.vel = vel;
  p.age = age;
  p.alive = true;
  return p;
}

sim::State shooterAt(Vec3 pos, float yaw = 0.0f, float pitch = 0.0f) {
  sim::State s;
  s.pos = pos;
  s.yaw = yaw;
  s.pitch = pitch;
  return s;
}

// PropSet is a process-wide singleton, so it is emptied before and after each test to keep added
// meshes from leaking between tests. SetUp also checks that the far test point, grown by 100 m,
// lies in no base box.
class CombatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world::PropSet::get().clear();
    Vec3 n;
    ASSERT_FALSE(world::pointInSolid(Vec3{kFarX, 0.0f, kFarZ}, 100.0f, n))
        << "the test area must be free of base boxes";
  }
  void TearDown() override { world::PropSet::get().clear(); }
};

}  // namespace

TEST(CombatTables, LookupsAndDefaults) {
  // Kind 200 has no entry of its own yet yields the disc's data.
  EXPECT_STREQ(combat::projData(200).name, "disc");
  EXPECT_STREQ(combat::projData(combat::TurretLaser).name, "turret laser");
  EXPECT_STREQ(combat::kWeapons[combat::Rail].name, "Rail Gun");
  EXPECT_EQ(combat::kWeapons[combat::Chaingun].spinUp, 0.5f);
  EXPECT_EQ(combat::projData(combat::HandGrenade).totalTime, combat::kGrenadeFuse);
  // Each kind steps at its class's rate: bullets at kBulletDt, all other kinds at kRocketDt.
  for (unsigned k = 0; k < combat::kKindCount; ++k) {
    const data::ProjectileData& d = combat::projData(k);
    EXPECT_EQ(d.dt, d.kind == data::Bullet ? data::kBulletDt : data::kRocketDt) << d.name;
  }
}

TEST(CombatTables, Restitution) {
  struct Case {
    unsigned kind;
    float r;
  } cases[] = {{combat::Disc, 1.64f},
               {combat::Grenade, 1.64f},
               {combat::Mortar, 1.15f},
               {combat::Repair, 1.64f},
               {combat::HandGrenade, 1.15f},
               {combat::TurretShock, 1.01f},
               {combat::TurretShell, 1.1f},
               {16, 1.0f},
               {255, 1.0f}};
  // Kinds 16 and 255 have no listed value and get 1.0.
  for (const Case& c : cases) EXPECT_FLOAT_EQ(combat::restitution(c.kind), c.r) << c.kind;
}

TEST(CombatTables, BoxCentreHeight) {
  EXPECT_FLOAT_EQ(combat::boxCentreHeight(0), 1.15f);
  EXPECT_FLOAT_EQ(combat::boxCentreHeight(2), 1.3f);
  // Index 9 gives the same 1.15 as index 0.
  EXPECT_FLOAT_EQ(combat::boxCentreHeight(9), 1.15f);
}

TEST(CombatLaunch, ThrowSpeed) {
  struct Case {
    float hold, speed;
  } cases[] = {{-1.0f, 8.0f}, {0.0f, 8.0f}, {1.0f, 20.0f}, {2.0f, 32.0f},
               {5.0f, 32.0f}, {kNan, 8.0f}, {kInf, 32.0f}};
  for (const Case& c : cases) EXPECT_EQ(combat::throwSpeed(c.hold), c.speed) << "hold " << c.hold;
}

TEST(CombatLaunch, LobbedKindsLaunchAtTheirRangeSpeed) {
  struct Case {
    unsigned kind;
    float speed;
  } cases[] = {{combat::Grenade, 54.772f},
               {combat::Mortar, 74.162f},
               {combat::TurretShell, 89.443f},
               {combat::TurretShock, 4.4721f}};
  for (const Case& c : cases) {
    // An override of zero leaves the kind's own launch speed in place.
    combat::Projectile p = combat::launch(c.kind, 1, 2, shooterAt({}), 0.0f, 0.0f);
    EXPECT_NEAR(length(p.vel), c.speed, 1e-3f) << "kind " << c.kind;
  }
  // An override replaces the range speed.
  combat::Projectile p = combat::launch(combat::Mortar, 1, 2, shooterAt({}), 10.0f, 0.0f);
  EXPECT_NEAR(length(p.vel), 10.0f, 1e-5f);
}

TEST(CombatLaunch, FromTheEyeAlongTheView) {
  sim::State s = shooterAt(Vec3{1.0f, 2.0f, 3.0f});
  s.vel = Vec3{10.0f, 4.0f, 0.0f};
  combat::Projectile p = combat::launch(combat::Disc, 7, 42, s, 0.0f, 0.0f);
  EXPECT_TRUE(p.alive);
  EXPECT_EQ(p.id, 7u);
  EXPECT_EQ(p.owner, 42u);
  EXPECT_EQ(p.kind, combat::Disc);
  EXPECT_FLOAT_EQ(p.pos.x, 1.0f);
  // At yaw 0 the projectile starts 1.7 m above the feet and 0.9 m ahead along -z: y 2 becomes 3.7
  // and z 3 becomes 2.1.
  EXPECT_FLOAT_EQ(p.pos.y, 3.7f);
  EXPECT_FLOAT_EQ(p.pos.z, 2.1f);
  // Half the shooter's velocity plus 65 m/s along -z.
  EXPECT_FLOAT_EQ(p.vel.x, 5.0f);
  EXPECT_FLOAT_EQ(p.vel.y, 2.0f);
  EXPECT_FLOAT_EQ(p.vel.z, -65.0f);
}

TEST_F(CombatTest, HandGrenadeFuseRunsFromPriming) {
  // Primed for 2 s, then thrown: it expires about 1 s later, bouncing all the way.
  sim::State s = shooterAt(Vec3{kFarX, 0.0f, kFarZ}, 0.0f, 0.6f);
  // The last argument is the time already spent priming; it is taken off the fuse, so a grenade
  // held for 2 s flies for only about 1 s.
  combat::Projectile p =
      combat::launch(combat::HandGrenade, 1, 1, s, combat::throwSpeed(2.0f), 2.0f);
  EXPECT_NEAR(length(p.vel), 32.0f, 1e-4f);
  int steps = 0;
  combat::StepResult r;
  // The 1000-step cap keeps the loop finite if the fuse never ends.
  while (p.alive && steps < 1000) {
    r = combat::stepOnce(p, flat, noBody);
    ++steps;
    ASSERT_NE(r.kind, combat::StepResult::Detonated) << "a hand grenade only expires";
  }
  EXPECT_EQ(r.kind, combat::StepResult::Expired);
  float flown = static_cast<float>(steps) * data::kRocketDt;
  EXPECT_GE(flown, 1.0f - 1e-4f);
  EXPECT_LE(flown, 1.0f + data::kRocketDt + 1e-4f) << "within one step of the fuse";
}

TEST_F(CombatTest, GrenadesBounceUntilLiveTimeThenDetonate) {
  struct Case {
    unsigned kind;
    float age;
    bool bounces;
  } cases[] = {{combat::Grenade, 0.5f, true},  {combat::Grenade, 1.0f, false},
               {combat::Grenade, 1.5f, false}, {combat::Mortar, 1.5f, true},
               {combat::Mortar, 2.5f, false},  {combat::HandGrenade, 2.9f, true}};
  for (const Case& c : cases) {
    combat::Projectile p = shot(c.kind, Vec3{kFarX, 0.35f, kFarZ}, Vec3{3.0f, -10.0f, 0.0f}, c.age);
    combat::StepResult r = combat::stepOnce(p, flat, noBody);
    const float R = combat::projData(c.kind).collisionRadius;
    if (c.bounces) {
      EXPECT_EQ(r.kind, combat::StepResult::Flying) << "kind " << c.kind << " age " << c.age;
      EXPECT_TRUE(p.alive);
      EXPECT_GT(p.vel.y, 0.0f) << "reflected upwards";
      EXPECT_EQ(p.vel.x, 3.0f) << "the tangential part is kept";
      EXPECT_GE(p.pos.y, R);
    } else {
      EXPECT_EQ(r.kind, combat::StepResult::Detonated) << "kind " << c.kind << " age " << c.age;
      EXPECT_FALSE(p.alive);
      EXPECT_FLOAT_EQ(r.normal.y, 1.0f);
    }
  }
}

TEST_F(CombatTest, BounceAwayFromTheSurfaceOnlyLifts) {
  // Inside the collision radius but rising: the velocity stays, the grenade is lifted.
  combat::Projectile p = shot(combat::Grenade, Vec3{kFarX, 0.1f, kFarZ}, Vec3{0.0f, 1.0f, 0.0f});
  combat::StepResult r = combat::stepOnce(p, flat, noBody);
  EXPECT_EQ(r.kind, combat::StepResult::Flying);
  EXPECT_EQ(p.vel.y, 1.0f - data::kGravity * data::kRocketDt);
  EXPECT_EQ(p.pos.y, 0.2f);
  EXPECT_EQ(p.pos.x, kFarX);
}

TEST_F(CombatTest, WorldSamplesEveryHalfMetreUpTo64) {
  struct Case {
    unsigned kind;
    float speed;
    int samples;
  } cases[] = {{combat::Rail, 1500.0f, 64},  // 48 m: 0.75 m apart, not 96 samples
               {combat::Chaingun, 425.0f, 28},
               {combat::Blaster, 7.0f, 1}};
  for (const Case& c : cases) {
    int calls = 0;
    auto ground = [&](float, float) {
      ++calls;
      return -1000.0f;
    };
    combat::Projectile p = shot(c.kind, Vec3{kFarX, 100.0f, kFarZ}, Vec3{c.speed, 0.0f, 0.0f});
    combat::StepResult r = combat::stepOnce(p, ground, noBody);
    EXPECT_EQ(r.kind, combat::StepResult::Flying);
    EXPECT_EQ(calls, c.samples) << "kind " << c.kind;
  }
}

TEST_F(CombatTest, CollisionRadiusAgainstTheGround) {
  // 0.05 m above the ground: inside a mortar shell's 0.3 m, outside a bullet's 0.
  struct Case {
    unsigned kind;
    float age;
    combat::StepResult::Kind result;
  } cases[] = {{combat::Mortar, 2.5f, combat::StepResult::Detonated},
               {combat::Chaingun, 0.0f, combat::StepResult::Flying}};
  for (const Case& c : cases) {
    combat::Projectile p = shot(c.kind, Vec3{kFarX, 0.05f, kFarZ}, Vec3{1.0f, 0.0f, 0.0f}, c.age);
    EXPECT_EQ(combat::stepOnce(p, flat, noBody).kind, c.result) << "kind " << c.kind;
  }
}

TEST_F(CombatTest, BodiesAreTestedBeforeTheWorld) {
  // A hill in the middle of the step and a body beyond it: the body is hit.
  int groundCalls = 0;
  auto hill = [&](float x, float) {
    ++groundCalls;
    return std::fabs(x - (kFarX + 0.5f)) < 0.3f ? 200.0f : 0.0f;
  };
  auto body = [](Vec3 a, Vec3 b, uint32_t owner, bool, uint32_t& victim, Vec3& at) {
    EXPECT_EQ(owner, 9u);
    // In segmentHitsBox the fourth argument is the full width: a box 1 m wide centred 1.5 m ahead
    // has its near face 1 m ahead, where the hit is expected.
    return combat::segmentHitsBox(a, b, Vec3{a.x + 1.5f, 0.0f, a.z}, 1.0f, 2.0f, at) &&
           (victim = 77, true);
  };
  combat::Projectile p = shot(combat::Plasma, Vec3{kFarX, 1.0f, kFarZ}, Vec3{55.0f, 0.0f, 0.0f});
  p.owner = 9;
  combat::StepResult r = combat::stepOnce(p, hill, body);
  EXPECT_EQ(r.kind, combat::StepResult::HitPlayer);
  EXPECT_EQ(r.victim, 77u);
  EXPECT_FLOAT_EQ(r.pos.x, kFarX + 1.0f);
  EXPECT_FALSE(p.alive);
  // No ground sample was taken, so the body hit ended the step before any world test.
  EXPECT_EQ(groundCalls, 0);

  // Without the body, the hill stops it at the last free sample.
  combat::Projectile q = shot(combat::Plasma, Vec3{kFarX, 1.0f, kFarZ}, Vec3{55.0f, 0.0f, 0.0f});
  combat::StepResult t = combat::stepOnce(q, hill, noBody);
  EXPECT_EQ(t.kind, combat::StepResult::HitTerrain);
  // Plasma at 55 m/s covers 1.76 m per step; the hill at +0.5 m blocks the first sample after the
  // start, so the hit is reported at the start.
  EXPECT_EQ(t.pos.x, kFarX);
}

TEST_F(CombatTest, StraightShotsStopAtBoxesAndProps) {
  // The Nexus's first station: a disc fired at it from 10 m stops at a box face.
  const world::Structure& st = world::structures()[0];
  Vec3 from{st.pos.x, st.pos.y + 1.5f, st.pos.z + 10.0f};
  combat::Projectile p = shot(combat::Disc, from, Vec3{0.0f, 0.0f, -65.0f});
  combat::StepResult r;
  // A disc at 65 m/s covers 2.08 m per step, so 10 steps are enough to reach the station from 10
  // m.
  for (int i = 0; i < 10 && p.alive; ++i) r = combat::stepOnce(p, world::terrainHeight, noBody);
  EXPECT_EQ(r.kind, combat::StepResult::HitTerrain);
  EXPECT_LT(std::fabs(r.pos.z - st.pos.z), 3.0f);
  Vec3 n;
  EXPECT_FALSE(world::pointInSolid(r.pos, 0.0f, n)) << "reported outside the box";

  // A wall prop across the path: the hit sits 5 cm in front of it.
  std::vector<Vec3> wall = {{0, 0, -5}, {0, 10, -5}, {0, 10, 5}, {0, 0, -5}, {0, 10, 5}, {0, 0, 5}};
  world::PropSet::get().addMesh("combattestwall", wall);
  ASSERT_GE(world::PropSet::get().add("combattestwall", Vec3{kFarX + 1.5f, 0.0f, kFarZ}, 0.0f), 0);
  combat::Projectile q = shot(combat::Disc, Vec3{kFarX, 2.0f, kFarZ}, Vec3{65.0f, 0.0f, 0.0f});
  combat::StepResult t = combat::stepOnce(q, flat, noBody);
  EXPECT_EQ(t.kind, combat::StepResult::HitTerrain);
  EXPECT_NEAR(t.pos.x, kFarX + 1.5f - 0.05f, 1e-3f);
  EXPECT_NEAR(t.normal.x, -1.0f, 1e-5f);
}

TEST_F(CombatTest, ExpiresAtTotalTime) {
  // Started 300 m up and flying level along z, the rail slug never meets the ground: 18 steps make
  // 0.576 s and the 19th reaches 0.608 s, past its 0.6 s life.
  combat::Projectile p = shot(combat::Rail, Vec3{kFarX, 300.0f, kFarZ}, Vec3{0.0f, 0.0f, 1500.0f});
  int steps = 0;
  combat::StepResult r;
  while (p.alive && steps < 100) {
    r = combat::stepOnce(p, flat, noBody);
    ++steps;
  }
  EXPECT_EQ(r.kind, combat::StepResult::Expired);
  EXPECT_EQ(steps, 19) << "0.6 s of 0.032 s steps";
}

TEST_F(CombatTest, CorruptProjectilesEndWithoutTouchingTheWorld) {
  struct Case {
    Vec3 pos, vel;
  } cases[] = {{{kNan, 0, 0}, {1, 0, 0}},          {{0, 0, 0}, {kNan, 0, 0}},
               {{kInf, 0, 0}, {0, 0, 0}},          {{0, 0, 0}, {0, -kInf, 0}},
               {{3e38f, 3e38f, 0}, {3e38f, 0, 0}}, {{0, 1e7f, 0}, {0, 0, 0}}};
  for (const Case& c : cases) {
    combat::Projectile p = shot(combat::Grenade, c.pos, c.vel);
    combat::StepResult r = combat::stepOnce(p, world::terrainHeight, noBody);
    EXPECT_EQ(r.kind, combat::StepResult::Expired);
    EXPECT_FALSE(p.alive);
  }
  sim::State s = shooterAt(Vec3{kNan, kInf, 0.0f}, kNan, kInf);
  // A launch from a non-finite state must give a projectile that dies on its first step.
  combat::Projectile p = combat::launch(combat::Disc, 1, 1, s, kNan, kNan);
  combat::stepOnce(p, world::terrainHeight, noBody);
  EXPECT_FALSE(p.alive);
}

TEST(CombatBlast, FalloffFloorAndRim) {
  struct Case {
    float distance;  // from the blast to the body's centre, along +x
    bool hit;
    float dvX;
  } cases[] = {
      // radius 10, kick 200, mass 10: f = (10 - d) / 10, dv = o * (f * 200 / d / 10)
      {0.0f, true, 0.0f},                               // d = 1, but o is zero
      {1.5f, true, 1.5f * 18.0f},                       // d = 1, not 0.5: f = 0.9
      {2.0f, true, 2.0f * 18.0f}, {6.0f, true, 12.0f},  // d = 5: f = 0.5
      {10.99f, true, 0.022f},                           // d just inside the rim
      {11.0f, false, 0.0f},                             // d = radius: no push at the rim
      {50.0f, false, 0.0f},
  };
  for (const Case& c : cases) {
    combat::Blast b = combat::radiusBlast(Vec3{1.0f, 2.0f, 3.0f}, 10.0f, 200.0f, 0.5f,
                                          Vec3{1.0f + c.distance, 2.0f, 3.0f}, 10.0f, 1.0f);
    EXPECT_EQ(b.hit, c.hit) << "distance " << c.distance;
    EXPECT_NEAR(b.dv.x, c.dvX, 1e-3f) << "distance " << c.distance;
    EXPECT_EQ(b.dv.y, 0.0f);
  }
  combat::Blast far =
      combat::radiusBlast(Vec3{}, 10.0f, 200.0f, 0.5f, Vec3{kNan, 0, 0}, 9.0f, 1.0f);
  EXPECT_FALSE(far.hit);
}

TEST(CombatBlast, DamageFallsOffWithExposure) {
  combat::Blast near = combat::radiusBlast(Vec3{}, 10.0f, 0.0f, 0.5f, Vec3{1, 0, 0}, 9.0f, 1.0f);
  combat::Blast half = combat::radiusBlast(Vec3{}, 10.0f, 0.0f, 0.5f, Vec3{6, 0, 0}, 9.0f, 0.5f);
  // Damage is 0.5 * f * exposure: at 1 m d floors at 1, so f is 0.9 and damage 0.45; at 6 m d is
  // 5, so f is 0.5 and damage is 0.5 * 0.5 * 0.5 = 0.125.
  EXPECT_FLOAT_EQ(near.damage, 0.45f);
  EXPECT_FLOAT_EQ(half.damage, 0.125f);
  EXPECT_EQ(near.dv, Vec3{}) << "no kick strength, no push";
}

// With feet at the origin, width 1 and height 2, the box spans x and z from -0.5 to 0.5 and y from
// 0 to 2; the expected points are where each segment enters it, and a segment that is a single
// point inside reports that point.
TEST(CombatBox, SegmentAgainstUprightBox) {
  const Vec3 feet{0.0f, 0.0f, 0.0f};
  struct Case {
    Vec3 a, b;
    bool hit;
    Vec3 at;
  } cases[] = {
      {{-5, 1, 0}, {5, 1, 0}, true, {-0.5f, 1, 0}},  // straight through the side
      {{0, 5, 0}, {0, -5, 0}, true, {0, 2, 0}},      // down through the top
      {{-5, 3, 0}, {5, 3, 0}, false, {}},            // over the head
      {{-5, 1, 2}, {5, 1, 2}, false, {}},            // beside it
      {{0, 1, 0}, {0, 1, 0}, true, {0, 1, 0}},       // a point inside
      {{0.6f, 1, 0}, {0.6f, 1, 5}, false, {}},       // parallel, outside the x slab
      {{-5, 1, 0}, {-1, 1, 0}, false, {}},           // stops short
      {{kNan, 1, 0}, {5, 1, 0}, false, {}},
  };
  for (const Case& c : cases) {
    Vec3 at{};
    bool hit = combat::segmentHitsBox(c.a, c.b, feet, 1.0f, 2.0f, at);
    EXPECT_EQ(hit, c.hit) << "from " << c.a.x << "," << c.a.y << "," << c.a.z;
    if (c.hit) {
      EXPECT_EQ(at, c.at);
    }
  }
}
