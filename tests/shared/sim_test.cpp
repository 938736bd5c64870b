// The movement step: armour handling, jumps, jets, energy, landing, substeps, slopes,
// the world square, corrupt input and determinism against the real world.
#include "sim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "colliders.h"
#include "props.h"
#include "structures.h"
#include "world.h"

using namespace vrel;

namespace {

float flat(float, float) {
  return 0.0f;
}

// A collider with nothing in it that counts how often the step asks.
struct CountingBoxes {
  bool nearProp = false;
  int* calls = nullptr;
  int operator()(Vec3&, Vec3*, int) const {
    if (calls) ++*calls;
    return 0;
  }
  bool fine(const Vec3&) const { return nearProp; }
};

// A body standing on flat ground at the origin, settled.
sim::State standing(uint8_t armor = 0) {
  sim::State s;
  s.armor = armor;
  s.energy = data::armor(armor).maxEnergy;
  s.grounded = s.hadContact = s.atRest = true;
  s.traction = 1.0f;
  return s;
}

// A body high in the air, long out of contact.
sim::State airborne() {
  sim::State s;
  s.pos = Vec3{0.0f, 500.0f, 0.0f};
  s.ticksSinceContact = 100;
  return s;
}

sim::Cmd cmd(int8_t moveX, int8_t moveZ, uint32_t buttons = 0) {
  sim::Cmd c;
  c.moveX = moveX;
  c.moveZ = moveZ;
  c.buttons = buttons;
  return c;
}

void stepFlat(sim::State& s, const sim::Cmd& c, int ticks = 1) {
  for (int i = 0; i < ticks; ++i) sim::stepOn(s, c, flat, CountingBoxes{});
}

float groundSpeed(const sim::State& s) {
  return std::sqrt(s.vel.x * s.vel.x + s.vel.z * s.vel.z);
}

uint64_t mixBits(uint64_t h, uint32_t v) {
  for (int i = 0; i < 4; ++i) h = (h ^ ((v >> (8 * i)) & 0xFF)) * 0x100000001B3ull;
  return h;
}
uint64_t mixFloat(uint64_t h, float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  return mixBits(h, v);
}

// Every field of the state, bit for bit.
uint64_t hashState(uint64_t h, const sim::State& s) {
  for (float f : {s.pos.x, s.pos.y, s.pos.z, s.vel.x, s.vel.y, s.vel.z, s.yaw, s.pitch, s.energy,
                  s.impact, s.traction, s.groundN.x, s.groundN.y, s.groundN.z}) {
    h = mixFloat(h, f);
  }
  h = mixBits(h, sim::packFlags(s));
  return mixBits(
      h, uint32_t{s.armor} | uint32_t{s.ticksSinceContact} << 8 | uint32_t{s.landLock} << 16);
}

}  // namespace

TEST(Sim, ConstantsAsTheTickApplies) {
  EXPECT_EQ(data::kGravity * sim::kTickDt, 0.64000005f);
  EXPECT_EQ(data::kRocketDt, 0.0333333351f);
  EXPECT_EQ(sim::detail::kBound, world::kHalfExtent - 2.0f);
  EXPECT_EQ(sim::maxEnergy(sim::State{}), 60.0f);
}

TEST(Sim, FlagsRoundTrip) {
  for (uint16_t f = 0; f < 128; ++f) {
    sim::State s;
    sim::unpackFlags(s, static_cast<uint16_t>(f | 0xFF80));  // unknown bits are ignored
    EXPECT_EQ(sim::packFlags(s), f);
  }
  sim::State s;
  s.pod = s.energyPack = true;
  EXPECT_EQ(sim::packFlags(s), sim::FlagPod | sim::FlagEnergyPack);
}

TEST(Sim, ArmorOutOfRangeMovesLikeLight) {
  sim::State a = standing(0), b = standing(7);
  EXPECT_STREQ(data::armor(7).name, "light");
  float top = 0.0f;
  for (int i = 0; i < 90; ++i) {
    // Jet straight up, then run on landing.
    sim::Cmd c = i < 40 ? cmd(0, 0, sim::BtnJet) : cmd(40, 127);
    c.yaw = 0.3f;
    stepFlat(a, c);
    stepFlat(b, c);
    top = std::max(top, a.pos.y);
  }
  b.armor = 0;
  EXPECT_EQ(hashState(0, a), hashState(0, b));
  EXPECT_GT(top, 2.0f) << "the script should have left the ground";
  EXPECT_GT(std::hypot(a.pos.x, a.pos.z), 1.0f) << "and to have run";
}

TEST(Sim, PitchIsClampedTo88Degrees) {
  struct Case {
    float in, out;
  } cases[] = {{2.0f, 1.5358897f}, {-2.0f, -1.5358897f}, {0.5f, 0.5f}, {1.5358897f, 1.5358897f}};
  for (const Case& k : cases) {
    sim::State s = standing();
    sim::Cmd c;
    c.pitch = k.in;
    stepFlat(s, c);
    EXPECT_EQ(s.pitch, k.out) << "pitch " << k.in;
  }
}

TEST(Sim, GroundSpeedsPerArmourAndDirection) {
  // Settled speed on flat ground; the diagonal is capped at the larger axis speed.
  struct Case {
    uint8_t armor;
    int8_t mx, mz;
    float speed;
  } cases[] = {
      {0, 0, 127, 11},     {0, 0, -127, 10}, {0, 127, 0, 10}, {0, 127, 127, 11},
      {0, -127, -127, 10}, {1, 127, 127, 8}, {2, 0, 127, 5},  {2, 127, 127, 5},
  };
  for (const Case& k : cases) {
    sim::State s = standing(k.armor);
    stepFlat(s, cmd(k.mx, k.mz), 60);
    EXPECT_NEAR(groundSpeed(s), k.speed, 1e-4f)
        << "armour " << int{k.armor} << " move " << int{k.mx} << "," << int{k.mz};
    EXPECT_TRUE(s.atRest);
  }
}

TEST(Sim, ForwardFollowsYaw) {
  // Yaw 0 runs along -z; a quarter turn runs along -x.
  sim::State s = standing();
  stepFlat(s, cmd(0, 127), 30);
  EXPECT_LT(s.pos.z, -5.0f);
  EXPECT_NEAR(s.pos.x, 0.0f, 1e-4f);
  sim::State t = standing();
  sim::Cmd c = cmd(0, 127);
  c.yaw = 1.5707964f;
  stepFlat(t, c, 30);
  EXPECT_LT(t.pos.x, -5.0f);
}

TEST(Sim, JumpNeedsRecentContactAndNoLandingLock) {
  struct Case {
    uint8_t ticksSinceContact, landLock;
    bool jumps;
  } cases[] = {{0, 0, true},    {7, 0, true},  {8, 0, false},
               {200, 0, false}, {0, 1, false}, {3, 19, false}};
  for (const Case& k : cases) {
    sim::State s = standing();
    s.ticksSinceContact = k.ticksSinceContact;
    s.landLock = k.landLock;
    stepFlat(s, cmd(0, 0, sim::BtnJump));
    EXPECT_EQ(s.vel.y > 1.0f, k.jumps)
        << "ticksSinceContact " << int{k.ticksSinceContact} << " landLock " << int{k.landLock};
  }
}

TEST(Sim, SecondJumpNeedsNewContact) {
  sim::State s = standing();
  stepFlat(s, cmd(0, 0, sim::BtnJump));
  ASSERT_EQ(s.ticksSinceContact, 9);
  float vy = s.vel.y;
  stepFlat(s, cmd(0, 0, sim::BtnJump));
  EXPECT_EQ(s.vel.y, vy - 0.64000005f) << "only gravity acts while airborne";
}

TEST(Sim, JumpLeansIntoTheWishDirection) {
  // On a slope facing the run, part of the impulse goes along the ground.
  sim::State s = standing();
  s.groundN = normalize(Vec3{0.0f, 1.0f, -0.5f});
  stepOn(s, cmd(0, 127, sim::BtnJump), flat, CountingBoxes{});
  EXPECT_GT(s.vel.y, 1.0f);
  EXPECT_LT(s.vel.z, -1.0f);
}

TEST(Sim, JetsStartAboveFiveAndRunDownToMinimum) {
  const float thrustDv = (236.0f / 9.0f) * 0.032f;
  struct Case {
    float energy;
    bool wasJetting;
    bool thrust;
  } cases[] = {{5.0f, false, false}, {5.001f, false, true}, {1.0f, true, false},
               {1.001f, true, true}, {3.0f, true, true},    {3.0f, false, false}};
  for (const Case& k : cases) {
    sim::State s = airborne();
    s.energy = k.energy;
    s.jetting = k.wasJetting;
    stepFlat(s, cmd(0, 0, sim::BtnJet));
    float expectVy = k.thrust ? -0.64000005f + thrustDv : -0.64000005f;
    EXPECT_NEAR(s.vel.y, expectVy, 1e-6f) << "energy " << k.energy << " jetting " << k.wasJetting;
    EXPECT_EQ(s.jetting, k.thrust);
    float expectEnergy = (k.thrust ? k.energy - 0.8f : k.energy) + 0.256f;
    EXPECT_NEAR(s.energy, expectEnergy, 1e-5f);
  }
}

TEST(Sim, EnergyRegeneration) {
  struct Case {
    bool pack;
    float start;
    float after;
  } cases[] = {
      {false, 10.0f, 10.256f}, {true, 10.0f, 10.512f}, {false, 59.9f, 60.0f}, {true, 60.0f, 60.0f}};
  for (const Case& k : cases) {
    sim::State s = standing();
    s.energy = k.start;
    s.energyPack = k.pack;
    stepFlat(s, cmd(0, 0));
    EXPECT_NEAR(s.energy, k.after, 1e-5f) << "pack " << k.pack << " from " << k.start;
    EXPECT_LE(s.energy, 60.0f);
  }
}

TEST(Sim, JetThrustDirection) {
  // Horizontal thrust shows as the difference to the same tick without jets.
  struct Case {
    uint8_t ticksSinceContact;
    float forwardSpeed;  // along the wish direction (-z at yaw 0)
    float sideShare;
  } cases[] = {
      {8, 0.0f, 0.0f},   // still counts as on the ground: straight up
      {9, 0.0f, 0.8f},   // in the air at rest: full side share
      {9, -5.0f, 0.8f},  // moving backwards
      {9, 11.0f, 0.5f},  // half the jet's forward speed limit
      {9, 22.0f, 0.0f},  // at the limit
      {9, 30.0f, 0.0f},  // beyond it
  };
  const float accel = (236.0f / 9.0f) * 0.032f;
  for (const Case& k : cases) {
    sim::State s = airborne();
    s.ticksSinceContact = k.ticksSinceContact;
    s.vel.z = -k.forwardSpeed;
    s.energy = 50.0f;
    sim::State base = s;
    stepFlat(s, cmd(0, 127, sim::BtnJet));
    stepFlat(base, cmd(0, 127));
    EXPECT_NEAR(s.vel.x - base.vel.x, 0.0f, 1e-6f);
    EXPECT_NEAR(-(s.vel.z - base.vel.z), accel * k.sideShare, 1e-4f)
        << "ticks " << int{k.ticksSinceContact} << " forward " << k.forwardSpeed;
    EXPECT_NEAR(s.vel.y - base.vel.y, accel * (1.0f - k.sideShare), 1e-4f);
  }
}

TEST(Sim, HardLandingSetsImpactAndLock) {
  struct Case {
    float fallSpeed;
    bool hard;
  } cases[] = {{30.0f, true}, {24.0f, false}, {24.5f, true}, {10.0f, false}};
  for (const Case& k : cases) {
    sim::State s;
    s.pos = Vec3{0.0f, 0.2f, 0.0f};
    s.vel = Vec3{0.0f, -k.fallSpeed, 0.0f};
    s.ticksSinceContact = 40;
    stepFlat(s, cmd(0, 0));
    const float into = k.fallSpeed + 0.64000005f;  // gravity of the tick added first
    if (k.hard) {
      EXPECT_NEAR(s.impact, into, 1e-4f) << "fall " << k.fallSpeed;
      EXPECT_EQ(s.landLock, 18) << "19 set, one tick counted down";
    } else {
      EXPECT_EQ(s.impact, 0.0f) << "fall " << k.fallSpeed;
      EXPECT_EQ(s.landLock, 0);
    }
    EXPECT_EQ(s.pos.y, 0.0f);
    EXPECT_TRUE(s.grounded);
  }
  sim::State s;
  s.vel.y = -40.0f;
  s.ticksSinceContact = 40;
  stepFlat(s, cmd(0, 0));
  stepFlat(s, cmd(0, 0, sim::BtnJump));
  EXPECT_EQ(s.landLock, 17);
  EXPECT_LT(s.vel.y, 1.0f) << "no jump under the landing lock";
  EXPECT_EQ(s.impact, 0.0f) << "impact only reports the tick it happened";
}

TEST(Sim, StandingStillStaysExactlyStill) {
  sim::State s = standing();
  s.traction = 0.801f;
  for (int i = 0; i < 200; ++i) {
    stepFlat(s, cmd(0, 0));
    ASSERT_EQ(s.vel.x, 0.0f) << "tick " << i;
    ASSERT_EQ(s.vel.y, 0.0f) << "tick " << i;
    ASSERT_EQ(s.vel.z, 0.0f) << "tick " << i;
    ASSERT_EQ(s.pos.y, 0.0f) << "tick " << i;
  }
  EXPECT_TRUE(s.atRest);
  EXPECT_EQ(s.traction, 0.801f);
}

TEST(Sim, SubstepCount) {
  // Without contact the tick moves speed * 0.032 m horizontally.
  struct Case {
    float speedX, speedY;
    bool nearProp;
    int steps;
  } cases[] = {
      {0.0f, 0.0f, false, 1},    {7.8125f, 0.0f, false, 1},  // 0.25 m
      {15.625f, 0.0f, false, 2}, {31.25f, 0.0f, false, 4},   // 1 m
      {312.5f, 0.0f, false, 32},                             // 10 m: 40 quarters, capped at 32
      {312.5f, 0.0f, true, 40},  // near a prop the full length counts, up to 48
      {1000.0f, 0.0f, true, 48}, {0.0f, -50.0f, true, 7},  // a 1.6 m fall counts near props
      {0.0f, -50.0f, false, 1},
  };
  for (const Case& k : cases) {
    sim::State s = airborne();
    s.vel = Vec3{k.speedX, k.speedY + 0.32000002f, 0.0f};  // gravity mean removed from y
    int calls = 0;
    sim::stepOn(s, cmd(0, 0), flat, CountingBoxes{k.nearProp, &calls});
    EXPECT_EQ(calls, k.steps) << "vx " << k.speedX << " vy " << k.speedY << " near " << k.nearProp;
  }
}

TEST(Sim, SteepRiseStopsHorizontalMotion) {
  // A cliff 3 m ahead along -z; running at it must stop at its foot, not climb it.
  auto cliff = [](float, float z) { return z < -3.0f ? 20.0f : 0.0f; };
  sim::State s = standing();
  for (int i = 0; i < 40; ++i) sim::stepOn(s, cmd(0, 127), cliff, CountingBoxes{});
  EXPECT_GT(s.pos.z, -3.0f);
  EXPECT_LT(s.pos.z, -2.5f);
  EXPECT_LT(s.pos.y, 1.0f);

  // A ramp of one in three is walked up.
  auto ramp = [](float, float z) { return z < 0.0f ? -z / 3.0f : 0.0f; };
  sim::State r = standing();
  for (int i = 0; i < 40; ++i) sim::stepOn(r, cmd(0, 127), ramp, CountingBoxes{});
  EXPECT_LT(r.pos.z, -10.0f);
  EXPECT_NEAR(r.pos.y, -r.pos.z / 3.0f, 0.05f);
}

TEST(Sim, BodiesStayInsideTheSquare) {
  struct Case {
    Vec3 pos, vel;
  } cases[] = {
      {{6060.0f, 0.0f, 0.0f}, {500.0f, 0.0f, 0.0f}},
      {{-6060.0f, 0.0f, 6061.0f}, {-500.0f, 0.0f, 500.0f}},
      {{1e9f, 0.0f, -1e9f}, {0.0f, 0.0f, 0.0f}},
  };
  for (const Case& k : cases) {
    sim::State s = airborne();
    s.pos = k.pos;
    s.vel = k.vel;
    for (int i = 0; i < 5; ++i) {
      stepFlat(s, cmd(0, 0));
      EXPECT_LE(std::fabs(s.pos.x), 6062.101f);
      EXPECT_LE(std::fabs(s.pos.z), 6062.101f);
    }
  }
  sim::State s = airborne();
  s.pos.x = 6062.0f;
  s.vel.x = 100.0f;
  stepFlat(s, cmd(0, 0));
  EXPECT_EQ(s.pos.x, 6062.101f);
}

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(Sim, CorruptStateOrCommandStaysBounded) {
  struct Case {
    const char* what;
    void (*spoil)(sim::State&, sim::Cmd&);
  } cases[] = {
      {"NaN position",
       [](sim::State& s, sim::Cmd&) {
         s.pos = Vec3{kNan, kNan, kNan};
       }},
      {"infinite position",
       [](sim::State& s, sim::Cmd&) {
         s.pos = Vec3{kInf, -kInf, kInf};
       }},
      {"huge position",
       [](sim::State& s, sim::Cmd&) {
         s.pos = Vec3{3e38f, 3e38f, -3e38f};
       }},
      {"NaN velocity",
       [](sim::State& s, sim::Cmd&) {
         s.vel = Vec3{kNan, 0.0f, kNan};
       }},
      {"huge velocity",
       [](sim::State& s, sim::Cmd&) {
         s.vel = Vec3{3e38f, -3e38f, 3e38f};
       }},
      {"NaN energy and traction",
       [](sim::State& s, sim::Cmd&) {
         s.energy = kNan;
         s.traction = kNan;
       }},
      {"huge ground normal",
       [](sim::State& s, sim::Cmd&) {
         s.groundN = Vec3{1e30f, kNan, -1e30f};
       }},
      {"NaN view", [](sim::State&, sim::Cmd& c) { c.yaw = c.pitch = kNan; }},
      {"huge view", [](sim::State&, sim::Cmd& c) { c.yaw = c.pitch = 3e38f; }},
      {"infinite view", [](sim::State&, sim::Cmd& c) { c.yaw = kInf; }},
      {"all buttons, odd armour",
       [](sim::State& s, sim::Cmd& c) {
         c.buttons = 0xFFFFFFFFu;
         c.moveX = c.moveZ = -128;
         s.armor = 255;
         s.ticksSinceContact = 255;
       }},
  };
  for (const Case& k : cases) {
    sim::State s = standing();
    s.pos = Vec3{0.0f, world::terrainHeight(0.0f, 0.0f), 0.0f};
    sim::Cmd c = cmd(30, 127, sim::BtnJet | sim::BtnJump);
    k.spoil(s, c);
    for (int i = 0; i < 20; ++i) sim::step(s, c);
    EXPECT_TRUE(std::isfinite(s.pos.x) && std::isfinite(s.pos.y) && std::isfinite(s.pos.z))
        << k.what;
    EXPECT_TRUE(std::isfinite(s.vel.x) && std::isfinite(s.vel.y) && std::isfinite(s.vel.z))
        << k.what;
    EXPECT_LE(std::fabs(s.pos.x), 6062.101f) << k.what;
    EXPECT_LE(std::fabs(s.pos.z), 6062.101f) << k.what;
  }
}

TEST(Sim, RandomBitPatternsStayBounded) {
  // Every field filled with arbitrary bits, as a hostile snapshot could carry them.
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed;
  };
  auto anyFloat = [&] {
    uint32_t bits = next();
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  };
  for (int i = 0; i < 3000; ++i) {
    sim::State s;
    s.pos = Vec3{anyFloat(), anyFloat(), anyFloat()};
    s.vel = Vec3{anyFloat(), anyFloat(), anyFloat()};
    s.energy = anyFloat();
    s.traction = anyFloat();
    s.groundN = Vec3{anyFloat(), anyFloat(), anyFloat()};
    s.armor = static_cast<uint8_t>(next());
    s.ticksSinceContact = static_cast<uint8_t>(next());
    s.landLock = static_cast<uint8_t>(next());
    sim::unpackFlags(s, static_cast<uint16_t>(next()));
    sim::Cmd c;
    c.buttons = next();
    c.moveX = static_cast<int8_t>(next());
    c.moveZ = static_cast<int8_t>(next());
    c.yaw = anyFloat();
    c.pitch = anyFloat();
    sim::step(s, c);
    ASSERT_TRUE(std::isfinite(s.pos.x) && std::isfinite(s.pos.y) && std::isfinite(s.pos.z) &&
                std::isfinite(s.vel.x) && std::isfinite(s.vel.y) && std::isfinite(s.vel.z))
        << "case " << i;
    ASSERT_LE(std::fabs(s.pos.x), 6062.101f) << "case " << i;
    ASSERT_LE(std::fabs(s.pos.z), 6062.101f) << "case " << i;
  }
}

// The real world: terrain, base boxes and a prop, stepped through a long script.
class SimWorld : public ::testing::Test {
 protected:
  static constexpr const char* kMesh = "simtestramp";

  void SetUp() override {
    world::PropSet::get().clear();
    // A ramp rising 1.5 m over 6 m along +x, then a 6 m deck, 8 m wide.
    std::vector<Vec3> tri;
    auto quad = [&](Vec3 a, Vec3 b, Vec3 c, Vec3 d) { tri.insert(tri.end(), {a, b, c, a, c, d}); };
    quad({0, 0, -4}, {0, 0, 4}, {6, 1.5f, 4}, {6, 1.5f, -4});
    quad({6, 1.5f, -4}, {6, 1.5f, 4}, {12, 1.5f, 4}, {12, 1.5f, -4});
    quad({12, 1.5f, -4}, {12, 1.5f, 4}, {12, 0, 4}, {12, 0, -4});
    world::PropSet::get().addMesh(kMesh, tri);
    propPos_ = Vec3{600.0f, 0.0f, 600.0f};
    propPos_.y = world::terrainHeight(propPos_.x, propPos_.z) - 0.3f;
    ASSERT_GE(world::PropSet::get().add(kMesh, propPos_, 0.0f), 0);
  }
  void TearDown() override { world::PropSet::get().clear(); }

  struct Seen {
    float propLift = 0.0f;       // highest lift above the terrain while on the prop
    float stationDist = 1e9f;    // closest approach to the station
    float underBuilding = 0.0f;  // highest rise above the pad beneath the Nexus building
  };

  // Thousands of ticks of scripted input over hills, into a base and over the prop;
  // returns a hash of every state.
  uint64_t run(Seen& seen) {
    uint64_t h = 0xcbf29ce484222325ull;
    sim::State s;
    auto place = [&](float x, float z, float yaw) {
      s.pos = Vec3{x, world::terrainHeight(x, z), z};
      s.vel = Vec3{};
      s.yaw = yaw;
    };
    uint32_t seq = 0;
    auto tick = [&](sim::Cmd c) {
      c.seq = ++seq;
      sim::step(s, c);
      h = hashState(h, s);
    };

    // Hills: run, turn, jump and jet across rough ground.
    place(1250.0f, -760.0f, 0.0f);
    for (int i = 0; i < 2000; ++i) {
      sim::Cmd c = cmd(static_cast<int8_t>((i / 50) % 3 * 90 - 90), 127);
      c.yaw = 0.002f * static_cast<float>(i);
      c.pitch = 0.3f * std::sin(0.01f * static_cast<float>(i));
      if (i % 90 < 3) c.buttons |= sim::BtnJump;
      if (i % 400 > 330) c.buttons |= sim::BtnJet;
      tick(c);
    }

    // Into a base: walk at the Nexus's first inventory station and keep pushing.
    // Start 12 m further out from the base centre, facing the station.
    const world::Structure& st = world::structures()[0];
    const world::Base& base = world::WorldMap::get().bases()[static_cast<size_t>(st.base)];
    float yaw = std::atan2(st.pos.x - base.x, st.pos.z - base.z);
    place(st.pos.x + std::sin(yaw) * 12.0f, st.pos.z + std::cos(yaw) * 12.0f, yaw);
    for (int i = 0; i < 400; ++i) {
      sim::Cmd c = cmd(i % 120 < 60 ? 0 : 60, 127, i % 150 == 149 ? uint32_t{sim::BtnJump} : 0u);
      c.yaw = yaw;
      tick(c);
      float dx = s.pos.x - st.pos.x, dz = s.pos.z - st.pos.z;
      seen.stationDist = std::min(seen.stationDist, std::sqrt(dx * dx + dz * dz));
    }

    // Jet straight up beside the Nexus's beam into the building floating above it.
    const world::Base& nexus = world::WorldMap::get().bases()[0];
    place(nexus.x + 3.0f, nexus.z + 0.5f, 0.0f);
    for (int i = 0; i < 200; ++i) {
      tick(cmd(0, 0, sim::BtnJet));
      seen.underBuilding = std::max(seen.underBuilding, s.pos.y - nexus.padY);
    }

    // Across the prop along +x.
    place(propPos_.x - 10.0f, propPos_.z, -1.5707964f);
    for (int i = 0; i < 300; ++i) {
      sim::Cmd c = cmd(0, i < 200 ? 127 : -60, i == 120 ? uint32_t{sim::BtnJump} : 0u);
      c.yaw = -1.5707964f;
      tick(c);
      seen.propLift = std::max(seen.propLift, s.pos.y - world::terrainHeight(s.pos.x, s.pos.z));
    }
    return h;
  }

  Vec3 propPos_;
};

TEST_F(SimWorld, SameCommandsSameBits) {
  Seen one, two;
  uint64_t a = run(one);
  uint64_t b = run(two);
  EXPECT_EQ(a, b);
  // Pinned: client and server builds must agree with this bit for bit. A change here
  // means the float order moved (a reformulated expression, or a build that fuses
  // multiply-adds) and prediction would drift from the server.
  EXPECT_EQ(a, 0xeba4fdc04615f6a6ull);
  EXPECT_GT(one.propLift, 1.0f) << "the script should have walked onto the prop's deck";
  EXPECT_LT(one.stationDist, 3.0f) << "the script should have reached the station";
  EXPECT_GT(one.stationDist, 0.9f) << "the station's boxes should have kept the body out";
  // The support under the Nexus building starts 26.06 m above the pad; a 1.8 m body
  // jetting into it is held with its head at that height.
  EXPECT_NEAR(one.underBuilding, 26.06f - 1.8f, 0.05f) << "the building should stop the body";
}

TEST_F(SimWorld, StandingOnAPadStaysStill) {
  const world::Base& nexus = world::WorldMap::get().bases()[0];
  sim::State s = standing();
  s.pos = Vec3{nexus.x + 20.0f, nexus.padY, nexus.z + 5.0f};
  s.traction = 0.801f;
  sim::State start = s;
  for (int i = 0; i < 100; ++i) sim::step(s, cmd(0, 0));
  EXPECT_EQ(s.pos, start.pos);
  EXPECT_EQ(s.vel, Vec3{});
}
