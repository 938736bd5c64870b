// Players and equipment: clip choice from movement, deaths, the drop pod, box
// figures where models are missing, the weapon in hand and the equipment's
// role colours. Poses are read back through a probe model whose clips each move
// their own joint, so a joint's offset tells which clip played and at what time.

#include "render/players.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "basegeo.h"
#include "deployables.h"
#include "glbfixture.h"
#include "structures.h"

using namespace vrel;

namespace {

// Joint 0 is the root; clip i moves joint i + 1 from (0, 1, 0) at time 0 to
// (10, 1, 0) at time 10, so an applied clip shows y = 1 and x = its time.
Model probe(const std::vector<std::string>& clips) {
  Model m;
  m.skel.joints.resize(clips.size() + 1);
  for (size_t i = 0; i < clips.size(); ++i) {
    m.skel.joints[i + 1].parent = 0;
    Clip c;
    c.name = clips[i];
    c.duration = 10;
    c.tracks.push_back(Track{int(i + 1), {0, 10}, {0, 1, 0, 10, 1, 0}, {}, {}});
    m.skel.clips.push_back(c);
  }
  return m;
}

const std::vector<std::string> kArmorClips = {"run", "runback", "side left", "jet", "fall",
                                              "jump run", "landing"};

// The time at which the named clip played, or -1 when it did not.
float played(const std::vector<SkinMat>& pose, const std::vector<std::string>& clips,
             const std::string& name) {
  for (size_t i = 0; i < clips.size(); ++i)
    if (clips[i] == name) return pose[i + 1].t[1] == 1.0f ? pose[i + 1].t[0] : -1.0f;
  return -1.0f;
}

sim::State body(Vec3 vel, bool grounded, bool jetting = false) {
  sim::State s;
  s.vel = vel;
  s.grounded = grounded;
  s.jetting = jetting;
  return s;
}

// Puts a model into g_models for one test and takes it out again.
struct ScopedModel {
  std::string name;
  ScopedModel(const std::string& n, const std::string& bytes) : name(n) {
    std::string error;
    EXPECT_TRUE(g_models.addFromMemory(n, reinterpret_cast<const unsigned char*>(bytes.data()),
                                       bytes.size(), nullptr, error))
        << error;
  }
  ~ScopedModel() { g_models.forget(name); }
};

}  // namespace

TEST(ArmorPose, LocomotionClipFromBodyFrameVelocity) {
  const Model m = probe(kArmorClips);
  struct Case {
    const char* what;
    sim::State s;
    const char* clip;  // nullptr: no locomotion clip
  } cases[] = {
      {"forward", body({0, 0, -5}, true), "run"},
      {"backward", body({0, 0, 5}, true), "runback"},
      {"left", body({-5, 0, 0}, true), "side left"},
      {"right", body({5, 0, 0}, true), "side left"},
      {"standing", body({0, 0, 0}, true), nullptr},
      {"exactly 1.5 m/s", body({1.5f, 0, 0}, true), nullptr},
      {"jetting", body({0, -2, 0}, false, true), "jet"},
      {"falling", body({0, -2, 0}, false), "fall"},
  };
  for (const Case& c : cases) {
    RemoteAnim ra;
    ra.wasGrounded = c.s.grounded;
    const std::vector<SkinMat> pose = armorPose(m, c.s, ra, 0.1f, 100.0);
    for (const char* name : {"run", "runback", "side left", "jet", "fall"}) {
      const bool want = c.clip && std::string(c.clip) == name;
      EXPECT_EQ(played(pose, kArmorClips, name) >= 0, want) << c.what << ": " << name;
    }
  }
}

TEST(ArmorPose, StrideClockAndRightStepPlayedBackwards) {
  const Model m = probe(kArmorClips);
  // 8 m/s: the clock runs at 0.125 * 8 = 1 times real time; clamped to 0.4..1.8.
  RemoteAnim ra;
  armorPose(m, body({0, 0, -8}, true), ra, 0.5f, 1.0);
  EXPECT_FLOAT_EQ(ra.clock, 0.5f);
  armorPose(m, body({0, 0, -1}, true), ra, 1.0f, 2.0);
  EXPECT_FLOAT_EQ(ra.clock, 0.9f);
  armorPose(m, body({0, 0, -40}, true), ra, 1.0f, 3.0);
  EXPECT_FLOAT_EQ(ra.clock, 2.7f);
  // Right at clock 2.7 + 0.5 = 3.2: the left step at 10 - 3.2; left at 3.2 + 0.5.
  std::vector<SkinMat> right = armorPose(m, body({4, 0, 0}, true), ra, 1.0f, 4.0);
  EXPECT_NEAR(played(right, kArmorClips, "side left"), 10.0f - 3.2f, 1e-4f);
  std::vector<SkinMat> left = armorPose(m, body({-4, 0, 0}, true), ra, 1.0f, 5.0);
  EXPECT_NEAR(played(left, kArmorClips, "side left"), 3.7f, 1e-4f);
}

TEST(ArmorPose, JumpOnlyWhenLeavingTheGroundUpwardsWithoutJet) {
  const Model m = probe(kArmorClips);
  {
    RemoteAnim ra;
    armorPose(m, body({0, 4, 0}, false), ra, 0.1f, 10.0);
    EXPECT_EQ(ra.jumpStart, 10.0);
    std::vector<SkinMat> p = armorPose(m, body({0, 3, 0}, false), ra, 0.1f, 10.5);
    EXPECT_NEAR(played(p, kArmorClips, "jump run"), 0.5f, 1e-5f);
    // Still airborne later: no new jump.
    armorPose(m, body({0, 3, 0}, false), ra, 0.1f, 11.0);
    EXPECT_EQ(ra.jumpStart, 10.0);
  }
  {
    RemoteAnim ra;
    armorPose(m, body({0, 4, 0}, false, true), ra, 0.1f, 10.0);  // jetting off the ground
    EXPECT_EQ(ra.jumpStart, -1e9);
  }
  {
    RemoteAnim ra;
    armorPose(m, body({0, 0.5f, 0}, false), ra, 0.1f, 10.0);  // walked off an edge
    EXPECT_EQ(ra.jumpStart, -1e9);
  }
}

TEST(ArmorPose, LandingAfterAFallLongerThanAThirdOfASecond) {
  const Model m = probe(kArmorClips);
  struct Case {
    float airborne;  // seconds in the air before touching down
    bool lands;
  } cases[] = {{0.3f, false}, {0.4f, true}};
  for (const Case& c : cases) {
    RemoteAnim ra;
    armorPose(m, body({0, -3, 0}, false), ra, c.airborne, 20.0);
    std::vector<SkinMat> p = armorPose(m, body({0, 0, 0}, true), ra, 0.02f, 21.0);
    EXPECT_EQ(played(p, kArmorClips, "landing") >= 0, c.lands) << c.airborne;
    if (!c.lands) continue;
    EXPECT_EQ(played(p, kArmorClips, "landing"), 0.0f);
    p = armorPose(m, body({0, 0, 0}, true), ra, 0.02f, 24.0);
    EXPECT_NEAR(played(p, kArmorClips, "landing"), 3.0f, 1e-5f);
    // Running at 6 m/s or more hides it; after its length it is gone.
    p = armorPose(m, body({0, 0, -6}, true), ra, 0.02f, 24.0);
    EXPECT_LT(played(p, kArmorClips, "landing"), 0);
    p = armorPose(m, body({0, 0, 0}, true), ra, 0.02f, 31.5);
    EXPECT_LT(played(p, kArmorClips, "landing"), 0);
  }
}

TEST(DrawPlayers, DeathChosenOnceAndReplayedOnlyAfterLiving) {
  std::vector<std::string> deaths(kDeath, kDeath + 12);
  const Model m = probe(deaths);
  AnimClock clock;
  GameNet::Remote e;
  e.id = 3;
  e.health = 0;
  std::vector<Vertex> out;
  int deathCues = 0;
  PlayerHooks hooks;
  hooks.cue = [&](PlayerCue c, const GameNet::Remote&) { deathCues += c == PlayerCue::Death; };
  drawPlayers(out, {e}, clock, 0.016f, 50.04, hooks);
  // (3 * 7 + trunc(500.4)) mod 12 = 521 mod 12 = 5.
  EXPECT_EQ(clock[3].deathClip, 5);
  EXPECT_EQ(clock[3].deadSince, 50.04);
  drawPlayers(out, {e}, clock, 0.016f, 52.0, hooks);
  EXPECT_EQ(clock[3].deathClip, 5);
  EXPECT_EQ(clock[3].deadSince, 50.04);
  EXPECT_EQ(deathCues, 1);
  std::vector<SkinMat> p = deathPose(m, clock[3], 52.0);
  EXPECT_NEAR(played(p, deaths, "die left side"), 1.96f, 1e-4f);
  e.health = 50;
  drawPlayers(out, {e}, clock, 0.016f, 53.0, hooks);
  EXPECT_EQ(clock[3].deadSince, -1);
  e.health = 0;
  drawPlayers(out, {e}, clock, 0.016f, 60.0, hooks);
  EXPECT_EQ(clock[3].deadSince, 60.0);
  EXPECT_EQ(deathCues, 2);
  // The own body makes no sound.
  e.id = kOwnBodyId;
  drawPlayers(out, {e}, clock, 0.016f, 61.0, hooks);
  EXPECT_EQ(deathCues, 2);
}

TEST(DrawPlayers, BoxFigureMarkerJetAndColours) {
  ASSERT_EQ(g_models.find("larmor"), nullptr);
  AnimClock clock;
  GameNet::Remote e;
  e.id = 9;
  e.faction = world::Faction(2);
  e.health = 100;
  e.st.pos = Vec3{10, 5, 20};
  std::vector<Vertex> out;
  drawPlayers(out, {e}, clock, 0.016f, 1.0, {});
  ASSERT_EQ(out.size(), 3u * 36u);  // body, head, gun
  // The top face of the body in the faction's colour, at shade 1.0.
  EXPECT_EQ(out[0].r, 60);
  EXPECT_EQ(out[0].g, 120);
  EXPECT_EQ(out[0].b, 225);
  EXPECT_FLOAT_EQ(out[0].y, 5 + 0.85f + 0.85f);
  out.clear();
  e.st.jetting = true;
  drawPlayers(out, {e}, clock, 0.016f, 1.0, {});
  EXPECT_EQ(out.size(), 4u * 36u);
  EXPECT_EQ(out[3 * 36].r, 255);  // the flame
  // Dead: the figure stays, the flame goes.
  out.clear();
  e.health = 0;
  drawPlayers(out, {e}, clock, 0.016f, 2.0, {});
  EXPECT_EQ(out.size(), 3u * 36u);
  EXPECT_EQ(teamColor(0).r, 160);
  EXPECT_EQ(teamColor(7).r, 160);
  EXPECT_EQ(teamColor(3).g, 165);
}

TEST(DrawPlayers, ArmourModelWithMarkerCubeAndBurning) {
  ScopedModel larmor("larmor", test::twoJointFigure());
  AnimClock clock;
  GameNet::Remote e;
  e.id = 1;
  e.faction = world::Faction(1);
  e.health = 100;
  e.st.burning = true;
  std::vector<Vertex> out;
  int puffs = 0;
  PlayerHooks hooks;
  hooks.puff = [&](const PuffSpec& p) {
    ++puffs;
    EXPECT_EQ(p.color.r, 255);
    EXPECT_EQ(p.life, 0.5f);
  };
  drawPlayers(out, {e}, clock, 0.016f, 3.0, hooks);
  EXPECT_EQ(out.size(), 6u + 36u);  // the model's corners, then the marker cube
  EXPECT_EQ(out[6].r, 205);
  EXPECT_EQ(puffs, 3);
  // Dead: the model only.
  out.clear();
  e.health = 0;
  drawPlayers(out, {e}, clock, 0.016f, 4.0, hooks);
  EXPECT_EQ(out.size(), 6u);
  EXPECT_EQ(puffs, 3);
}

// On a machine that has been up for ten days, nowSeconds() is near 864,000 s,
// where a float steps in 1/16 s: visual time counts from the process start,
// so the burning puffs still circle smoothly from frame to frame.
TEST(DrawPlayers, VisualTimeCountsFromTheProcessStart) {
  const double started = 864000.0;
  setVisualEpoch(started);
  AnimClock clock;
  GameNet::Remote e;
  e.id = 1;
  e.health = 100;
  e.st.burning = true;
  std::vector<Vec3> first;
  PlayerHooks hooks;
  hooks.puff = [&](const PuffSpec& p) { first.push_back(p.pos); };
  std::vector<Vertex> out;
  std::vector<Vec3> previous;
  for (int frame = 0; frame < 16; ++frame) {
    first.clear();
    drawPlayers(out, {e}, clock, 1.0f / 240, started + 0.5 + frame / 240.0, hooks);
    ASSERT_EQ(first.size(), 3u);
    if (!previous.empty()) {
      EXPECT_GT(std::fabs(first[0].x - previous[0].x) + std::fabs(first[0].z - previous[0].z),
                1e-4f)
          << "frame " << frame << ": the puffs did not move";
    }
    previous = first;
  }
  EXPECT_EQ(visualSeconds(started + 2.5), 2.5f);
  setVisualEpoch(nowSeconds());
}

// A server that keeps sending new player ids does not grow the animation
// memory without end; a player drawn every frame keeps his.
TEST(DrawPlayers, AnimationMemoryOfUnseenPlayersIsForgotten) {
  AnimClock clock;
  PlayerHooks hooks;
  std::vector<Vertex> out;
  GameNet::Remote stay;
  stay.id = 7;
  stay.health = 0;  // dead: his death began on the first frame
  GameNet::Remote passing;
  passing.health = 100;
  const int frames = 20000;  // a new id every frame at 60 frames a second
  for (int i = 0; i < frames; ++i) {
    passing.id = 1000 + uint32_t(i);
    out.clear();
    drawPlayers(out, {stay, passing}, clock, 1.0f / 60, 100.0 + i / 60.0, hooks);
  }
  EXPECT_LE(clock.size(), size_t(kForgetAnimAfter * 60) + 2);
  ASSERT_EQ(clock.count(7), 1u);
  EXPECT_EQ(clock[7].deadSince, 100.0);
}

TEST(DrawPlayers, PodThenTenPuffsOnLeaving) {
  AnimClock clock;
  GameNet::Remote e;
  e.id = 4;
  e.health = 100;
  e.st.pod = true;
  e.st.pos = Vec3{1, 2, 3};
  std::vector<Vertex> out;
  int pods = 0, exits = 0;
  std::vector<PuffSpec> puffs;
  PlayerHooks hooks;
  hooks.pod = [&](Vec3 pos, Vec3, float, double) {
    ++pods;
    EXPECT_EQ(pos, (Vec3{1, 2, 3}));
  };
  hooks.puff = [&](const PuffSpec& p) { puffs.push_back(p); };
  hooks.cue = [&](PlayerCue c, const GameNet::Remote&) { exits += c == PlayerCue::PodExit; };
  drawPlayers(out, {e}, clock, 0.016f, 1.0, hooks);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(pods, 1);
  EXPECT_TRUE(clock[4].wasPod);
  e.st.pod = false;
  drawPlayers(out, {e}, clock, 0.016f, 1.1, hooks);
  ASSERT_EQ(puffs.size(), 10u);
  EXPECT_EQ(exits, 1);
  EXPECT_NEAR(puffs[1].vel.x, 5 * std::cos(1.0f), 1e-6f);
  EXPECT_NEAR(puffs[1].vel.z, 5 * std::sin(1.0f), 1e-6f);
  EXPECT_EQ(puffs[9].size1, 2.6f);
  EXPECT_FALSE(clock[4].wasPod);
  drawPlayers(out, {e}, clock, 0.016f, 1.2, hooks);
  EXPECT_EQ(puffs.size(), 10u);
  // A pod with nobody to draw it shows as a box.
  out.clear();
  e.st.pod = true;
  drawPlayers(out, {e}, clock, 0.016f, 1.3, {});
  EXPECT_EQ(out.size(), 36u);
}

TEST(Viewmodel, AxesMuzzleAndPlaceholderBoxes) {
  const ViewmodelAxes a = viewmodelAxes(Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, -1});
  EXPECT_NEAR(a.r.x, 0.9915619f, 1e-6f);
  EXPECT_NEAR(a.r.z, -0.12963414f, 1e-6f);
  EXPECT_NEAR(a.u.y, 0.99955004f, 1e-6f);
  EXPECT_NEAR(a.f.y, -0.0299955f, 1e-6f);
  EXPECT_NEAR(a.f.z, -0.9915619f * 0.99955004f, 1e-6f);
  const Vec3 mz = viewmodelMuzzle(Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, -1});
  EXPECT_NEAR(mz.z, a.f.z * 0.385f, 1e-6f);
  struct Case {
    uint8_t slot;
    size_t boxes;
  } cases[] = {{0, 5}, {1, 4}, {2, 3}, {3, 3}, {4, 5}, {5, 3}, {7, 3}, {200, 3}};
  for (const Case& c : cases) {
    std::vector<Vertex> out;
    drawViewmodel(out, Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, -1}, c.slot, {}, 0);
    EXPECT_EQ(out.size(), c.boxes * 36) << int(c.slot);
  }
  // The disc's cyan tip box sits 0.62 * 0.3 m ahead of the anchor.
  std::vector<Vertex> out;
  drawViewmodel(out, Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, -1}, 0, {}, 0);
  EXPECT_EQ(out[2 * 36].r, 70);
  EXPECT_EQ(out[2 * 36].b, 255);
  // The hand bobs only on the ground.
  sim::State still = body({0, 0, 0}, true);
  const HandFrame h = handFrame(Vec3{0, 1.7f, 0}, 0, 0, still, 12.3);
  EXPECT_NEAR(h.anchor.x, 0.2f, 1e-6f);
  EXPECT_NEAR(h.anchor.y, 1.7f - 0.17f, 1e-6f);
  EXPECT_NEAR(h.anchor.z, -0.55f, 1e-6f);
}

TEST(Viewmodel, WeaponModelPosedFromTheSoundClocks) {
  const Model m = probe({"spin", "ambient", "fire", "reload", "activation"});
  const std::vector<std::string> names = {"spin", "ambient", "fire", "reload", "activation"};
  WeaponClocks snd;
  snd.spinClock = 1.5f;
  snd.ambientClock = 2.5f;
  snd.reloadStart = 99.0;
  snd.actStart = 200.0;  // not started yet
  std::vector<SkinMat> p = weaponPose(m, snd, 100.0);
  EXPECT_EQ(played(p, names, "spin"), 1.5f);
  EXPECT_EQ(played(p, names, "ambient"), 2.5f);
  EXPECT_LT(played(p, names, "fire"), 0);
  EXPECT_EQ(played(p, names, "reload"), 1.0f);
  EXPECT_LT(played(p, names, "activation"), 0);
  snd.chainFiring = true;
  p = weaponPose(m, snd, 100.0);
  EXPECT_EQ(played(p, names, "fire"), 2.5f);
  snd.fireStart = 99.75;  // the one-shot comes later and wins
  p = weaponPose(m, snd, 100.0);
  EXPECT_EQ(played(p, names, "fire"), 0.25f);
}

TEST(Equipment, BoxFallbackColoursByRoleAndState) {
  ASSERT_EQ(g_models.find("inventory_sta"), nullptr);
  ASSERT_EQ(g_models.find("generator"), nullptr);
  const world::BaseBoxes& bb = world::baseBoxes();
  for (const world::Structure& s : world::structures()) {
    const std::vector<int>& idx = bb.byStructure[s.id];
    size_t lit = 0;  // boxes that only a working piece shows
    for (int i : idx) {
      const world::Role r = bb.all[size_t(i)].role;
      lit += r == world::Emblem || r == world::Beacon || r == world::Lamp;
    }
    std::vector<Vertex> working, broken;
    drawEquipment(working, s, world::Faction(3), 0);
    drawEquipment(broken, s, world::Faction(3), 2);
    EXPECT_EQ(working.size(), idx.size() * 36) << s.id;
    EXPECT_EQ(broken.size(), (idx.size() - lit) * 36) << s.id;
  }
  // Colours of a station's boxes, by role.
  const world::Structure& s = world::structures()[0];
  std::vector<Vertex> out;
  drawEquipment(out, s, world::Faction(1), 1);
  size_t at = 0;
  for (int i : bb.byStructure[s.id]) {
    const world::Role r = bb.all[size_t(i)].role;
    if (r == world::Emblem || r == world::Beacon || r == world::Lamp) continue;
    const Vertex& top = out[at];  // +y face at shade 1
    const int want = r == world::Trim ? 50 : r == world::Screen ? 20 : 58;
    EXPECT_EQ(top.r, want) << "role " << int(r);
    at += 36;
  }
}

TEST(Equipment, ModelLooksTheSameInEveryState) {
  ScopedModel sta("inventory_sta", test::twoJointFigure());
  const world::Structure* station = nullptr;
  for (const world::Structure& s : world::structures())
    if (s.kind == world::Station) station = &s;
  ASSERT_NE(station, nullptr);
  std::vector<Vertex> a, b;
  drawEquipment(a, *station, world::Faction(1), 0);
  drawEquipment(b, *station, world::Faction(2), 3);
  ASSERT_EQ(a.size(), 6u);
  ASSERT_EQ(b.size(), 6u);
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].x, b[i].x);
    EXPECT_EQ(a[i].r, b[i].r);
  }
  EXPECT_NEAR(a[0].y, station->pos.y + 0.08f, 1e-4f);
}

TEST(Deployables, UnknownKindUsesTheFirstSpecAndMissingModelsAreSkipped) {
  std::vector<GameNet::Deployed> list(2);
  list[0].kind = 20;
  list[0].pos = Vec3{5, 0, 5};
  list[1].kind = 1;
  std::vector<Vertex> out;
  drawDeployables(out, list, 1.0);
  EXPECT_TRUE(out.empty());
  ScopedModel first(deploy::kSpecs[0].model, test::twoJointFigure());
  drawDeployables(out, list, 1.0);
  const bool sameModel = std::string(deploy::kSpecs[1].model) == deploy::kSpecs[0].model;
  EXPECT_EQ(out.size(), sameModel ? 12u : 6u);
  EXPECT_NEAR(out[0].y, deploy::kSpecs[0].headLift, 1e-4f);
}
