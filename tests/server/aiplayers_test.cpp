// AI players on a world stepped directly, without a network: they take bases,
// fight, find their way out of corners and aim better with skill. Every bound is
// in simulated ticks; the same seed gives the same battle.
#include "aiplayers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ai_aim.h"
#include "ai_move.h"
#include "ai_view.h"
#include "capture.h"
#include "classes.h"
#include "combat.h"
#include "gameworld.h"
#include "hexmap.h"
#include "protocol.h"
#include "structures.h"
#include "world.h"

namespace vrel::server {
namespace {

constexpr int kTicksPerSecond = 31;  // 31.25 exactly; bounds round down

Vec3 ground(float x, float z) {
  return Vec3{x, world::terrainHeight(x, z), z};
}

// A point in a base's own frame (local +z along (sin yaw, cos yaw)), on the ground.
Vec3 baseLocal(const world::Base& b, float lx, float lz) {
  float x = 0.0f, z = 0.0f;
  world::baseLocalToWorld(b, world::baseYaw(b), lx, lz, x, z);
  return ground(x, z);
}

const world::Base* firstBase(world::BaseKind kind) {
  for (const world::Base& b : world::WorldMap::get().bases())
    if (b.kind == kind) return &b;
  return nullptr;
}

// One tick of the battle: the AI players' commands, then the world step.
void step(AiPlayers& ai, GameWorld& w) {
  ai.think(w);
  w.step();
}

TEST(AiRoster, KeepsTheBattleFullAndFactionsEvenAndStepsAsideForPeople) {
  GameWorld w;
  AiPlayers ai;
  ai.configure(11, 3, 7);
  ai.balance(w);
  std::array<int, 4> per{};
  for (const auto& [id, p] : w.players()) {
    EXPECT_TRUE(AiPlayers::isAi(id));
    EXPECT_EQ(p.name.rfind("AI ", 0), 0u) << p.name;
    EXPECT_TRUE(p.st.pod) << "AI players come down in the drop pod";
    per[static_cast<size_t>(p.faction)]++;
  }
  EXPECT_EQ(w.players().size(), 11u);
  EXPECT_EQ(per[1], 4);
  EXPECT_EQ(per[2], 4);
  EXPECT_EQ(per[3], 3);

  // A person joins a faction that holds its share: one of its AI players leaves.
  w.addPlayer(5, "person", world::VoredIziva, ground(0, 0), 0.0f);
  ai.balance(w);
  per = {};
  for (const auto& [id, p] : w.players()) per[static_cast<size_t>(p.faction)]++;
  EXPECT_EQ(per[1], 4) << "the person took an AI player's seat";
  EXPECT_EQ(w.players().size(), 11u);
  // A person joining the short faction fills it: nobody leaves.
  w.addPlayer(6, "other", world::Zuruduv, ground(0, 0), 0.0f);
  ai.balance(w);
  EXPECT_EQ(w.players().size(), 12u);
  // People leave: AI players fill the battle again.
  w.removePlayer(5);
  w.removePlayer(6);
  ai.balance(w);
  EXPECT_EQ(w.players().size(), 11u);
  ai.configure(0, 3, 7);
  ai.balance(w);
  EXPECT_TRUE(w.players().empty());
}

TEST(AiRoster, PlayersComeDownInThePodAndPlayOnlyThroughCommands) {
  GameWorld w;
  AiPlayers ai;
  ai.configure(0, 3, 1);
  // Three of one faction: nobody to fight at the landing spot.
  for (uint8_t cls : {classes::Light, classes::Medium, classes::Heavy}) {
    Player& p = ai.add(w, world::VoredIziva, cls);
    EXPECT_TRUE(p.st.pod) << "AI players come down in the drop pod";
    EXPECT_EQ(p.st.armor, classes::of(cls).baseArmor);
  }
  // Out of the pod within a few seconds, then off to their goals.
  for (int t = 0; t < 20 * kTicksPerSecond; ++t) step(ai, w);
  const world::Base& nexus = world::WorldMap::get().bases()[0];
  for (const auto& [id, p] : w.players()) {
    EXPECT_FALSE(p.st.pod);
    EXPECT_FALSE(p.dead);
    EXPECT_GT(p.lastSeq, 600u) << "one command a tick";
    EXPECT_GT(std::hypot(p.st.pos.x - nexus.x, p.st.pos.z - nexus.z), 80.0f)
        << p.name << " left the landing area";
  }
}

// A base nobody owns, linked to one the faction is given.
struct NeutralBase {
  int base = -1;
  int link = -1;
};
NeutralBase neutralLinkedBase() {
  const auto& bases = world::WorldMap::get().bases();
  for (const world::Base& b : bases)
    if (b.owner == world::Unassigned && b.kind != world::Nexus && !b.links.empty())
      return NeutralBase{b.id, b.links.front()};
  return {};
}

TEST(AiGoals, OneAiPlayerAloneTakesANeutralBase) {
  GameWorld w;
  const NeutralBase nb = neutralLinkedBase();
  ASSERT_GE(nb.base, 0) << "the map has a neutral base";
  const world::Base& b = world::WorldMap::get().bases()[static_cast<size_t>(nb.base)];
  w.setOwner(nb.base, world::Unassigned);
  w.setOwner(nb.link, world::RoderudEzaru);
  ASSERT_TRUE(world::capturable(world::WorldMap::get(), w.owners(), nb.base, world::RoderudEzaru));
  AiPlayers ai;
  ai.configure(0, 3, 11);
  const Vec3 start = ground(b.x + 70.0f, b.z + 40.0f);
  ai.add(w, world::RoderudEzaru, classes::Light, &start);
  int t = 0;
  const int bound = 90 * kTicksPerSecond;
  while (w.owners()[static_cast<size_t>(nb.base)] != world::RoderudEzaru && t < bound) {
    step(ai, w);
    ++t;
  }
  step(ai, w);  // the brains count the capture on their next look
  const Player& p = w.players().begin()->second;
  EXPECT_EQ(w.owners()[static_cast<size_t>(nb.base)], world::RoderudEzaru)
      << "not taken in 90 s; the AI player stands at (" << p.st.pos.x << ", " << p.st.pos.y << ", "
      << p.st.pos.z << "), " << ai::flatDistance(p.st.pos, Vec3{b.x, 0, b.z})
      << " m from the base centre";
  EXPECT_EQ(ai.stats().captures[world::RoderudEzaru], 1u);
}

TEST(AiGoals, DefendsAnOwnBaseBeingTakenAndRestocksWhenDry) {
  GameWorld w;
  const NeutralBase nb = neutralLinkedBase();
  ASSERT_GE(nb.base, 0);
  const world::Base& b = world::WorldMap::get().bases()[static_cast<size_t>(nb.base)];
  w.setOwner(nb.base, world::VoredIziva);
  AiPlayers ai;
  ai.configure(0, 3, 3);
  const Vec3 start = ground(b.x + 60.0f, b.z);
  Player& p = ai.add(w, world::VoredIziva, classes::Medium, &start);
  ai::View view;
  view.build(w);
  // Another faction has begun to take the base.
  const_cast<CaptureLive&>(w.captures()[static_cast<size_t>(nb.base)]) =
      CaptureLive{world::Zuruduv, 0.3f};
  view.build(w);
  ai::Goal g = ai::chooseGoal(view, p, ai::Goal{});
  EXPECT_EQ(g.kind, ai::GoalKind::Defend);
  EXPECT_EQ(g.base, nb.base);
  // Without his class's weapons (a respawn hands out the default set), a
  // station this near is worth the refit first.
  const uint8_t classSet = p.weapons | (1u << combat::Grenade);
  EXPECT_EQ(ai::chooseGoal(view, p, ai::Goal{}, classSet).kind, ai::GoalKind::Restock);
  EXPECT_EQ(ai::chooseGoal(view, p, ai::Goal{}, p.weapons).kind, ai::GoalKind::Defend);
  // Out of ammunition for every weapon he carries: off to a station of his own.
  p.gear.ammo = {};
  EXPECT_TRUE(ai::needsRestock(p));
  g = ai::chooseGoal(view, p, ai::Goal{});
  ASSERT_EQ(g.kind, ai::GoalKind::Restock);
  EXPECT_EQ(world::structures()[static_cast<size_t>(g.station)].base, nb.base)
      << "the nearest friendly station";
  // Walking there and asking the station refills him.
  const_cast<CaptureLive&>(w.captures()[static_cast<size_t>(nb.base)]) = CaptureLive{};
  int t = 0;
  while (p.gear.ammo[0] == 0 && t++ < 60 * kTicksPerSecond) step(ai, w);
  EXPECT_GT(p.gear.ammo[0], 0) << "restocked within 60 s";
  EXPECT_EQ(p.loadoutResult, loadout::Applied);
}

TEST(AiFight, TwoOpposingAiPlayersInSightFightUntilOneDies) {
  GameWorld w;
  AiPlayers ai;
  ai.configure(0, 3, 5);
  const world::Base& nexus = world::WorldMap::get().bases()[0];
  const Vec3 a = baseLocal(nexus, -20.0f, -70.0f), b = baseLocal(nexus, 20.0f, -70.0f);
  ai.add(w, world::VoredIziva, classes::Light, &a);
  ai.add(w, world::RoderudEzaru, classes::Light, &b);
  int t = 0, shots = 0;
  const int bound = 120 * kTicksPerSecond;
  size_t projectilesBefore = 0;
  while (ai.stats().deaths[1] + ai.stats().deaths[2] == 0 && t < bound) {
    step(ai, w);
    if (w.projectiles().size() > projectilesBefore) ++shots;
    projectilesBefore = w.projectiles().size();
    ++t;
  }
  EXPECT_GT(shots, 2) << "both fire";
  EXPECT_EQ(ai.stats().deaths[1] + ai.stats().deaths[2], 1u)
      << "one of the two died within 120 s (after " << t << " ticks, " << shots << " shots)";
}

// Movement alone towards a fixed point: the distance to it must keep shrinking.
struct Escape {
  const char* name;
  Vec3 start;
  Vec3 goal;
  bool emptyJets = false;  // heavy armour with no energy: it must walk out
};

TEST(AiMove, GetsOutOfCornersAndFromUnderStructures) {
  std::vector<Escape> cases;
  const auto& sts = world::structures();
  for (const world::Structure& s : sts) {
    if (s.kind != world::Station) continue;
    // Inside the station's alcove, the goal right behind its back wall.
    const world::Base& b = world::WorldMap::get().bases()[static_cast<size_t>(s.base)];
    const float dx = b.x - s.pos.x, dz = b.z - s.pos.z, len = std::hypot(dx, dz);
    const Vec3 in{s.pos.x + dx / len * 1.4f, s.pos.y, s.pos.z + dz / len * 1.4f};
    const Vec3 behind = ground(s.pos.x - dx / len * 60.0f, s.pos.z - dz / len * 60.0f);
    cases.push_back({"station alcove", in, behind});
    const Vec3 back{s.pos.x + dx / len * 0.3f, s.pos.y, s.pos.z + dz / len * 0.3f};
    cases.push_back({"station alcove, empty jets", back, behind, true});
    break;
  }
  for (const world::Structure& s : sts) {
    if (s.kind != world::Generator) continue;
    // Pressed against a generator, the goal straight through it.
    const world::Base& b = world::WorldMap::get().bases()[static_cast<size_t>(s.base)];
    const float dx = b.x - s.pos.x, dz = b.z - s.pos.z, len = std::hypot(dx, dz);
    const Vec3 front = ground(s.pos.x + dx / len * 2.5f, s.pos.z + dz / len * 2.5f);
    const Vec3 behind = ground(s.pos.x - dx / len * 60.0f, s.pos.z - dz / len * 60.0f);
    cases.push_back({"generator, empty jets", front, behind, true});
    break;
  }
  if (const world::Base* out = firstBase(world::Outpost)) {
    // Under the hovering building, the beam column between him and the goal.
    cases.push_back(
        {"under an outpost", baseLocal(*out, 0.0f, -9.0f), baseLocal(*out, 0.0f, -70.0f)});
  }
  if (const world::Base* gate = firstBase(world::Warpgate)) {
    // Against a gate pillar, the goal behind it.
    cases.push_back(
        {"warpgate pillar", baseLocal(*gate, -20.0f, -8.5f), baseLocal(*gate, -20.0f, -70.0f)});
  }
  if (const world::Base* lab = firstBase(world::BioLab)) {
    cases.push_back(
        {"under a bio lab", baseLocal(*lab, 6.0f, -8.0f), baseLocal(*lab, -6.0f, -80.0f)});
  }
  ASSERT_GE(cases.size(), 5u);
  for (const Escape& c : cases) {
    GameWorld w;
    AiPlayers ai;
    ai.configure(0, 3, 9);
    Player& p =
        ai.add(w, world::VoredIziva, c.emptyJets ? classes::Heavy : classes::Medium, &c.start);
    if (c.emptyJets) p.st.energy = 0.0f;
    ai::MoveState st;
    ai::Rng rng(4);
    ai::MoveOrder order;
    order.target = c.goal;
    order.arrive = 2.0f;
    const float d0 = ai::flatDistance(p.st.pos, c.goal);
    float prev = d0;
    std::string trace;
    bool arrived = false;
    uint32_t seq = 0;
    // Four windows of 15 s: each ends nearer than the one before, until there.
    for (int window = 0; window < 4 && !arrived; ++window) {
      for (int t = 0; t < 15 * kTicksPerSecond; ++t) {
        const ai::MoveOut mv = ai::steer(p, order, st, rng, w.tick());
        sim::Cmd cmd;
        cmd.seq = ++seq;
        cmd.yaw = mv.moving ? mv.yaw : p.st.yaw;
        cmd.buttons = mv.buttons;
        if (mv.moving) ai::stickFor(cmd.yaw, mv.yaw, mv.speed, cmd.moveX, cmd.moveZ);
        w.applyCmd(p, cmd);
        w.step();
        if (ai::flatDistance(p.st.pos, c.goal) <= order.arrive + 0.5f) {
          arrived = true;
          break;
        }
      }
      const float d = ai::flatDistance(p.st.pos, c.goal);
      char line[96];
      std::snprintf(line, sizeof line, " %.1f", d);
      trace += line;
      if (!arrived) {
        EXPECT_LT(d, prev - 1.0f) << c.name << ": no progress in window " << window
                                  << "; distances from " << d0 << ":" << trace;
      }
      prev = d;
    }
    EXPECT_TRUE(arrived) << c.name << ": not there within 60 s; distances from " << d0 << ":"
                         << trace;
    EXPECT_FALSE(p.dead) << c.name;
  }
}

TEST(AiAim, LeadMeetsAMovingTargetForStraightAndLobbedKinds) {
  const Vec3 muzzle{0.0f, 10.0f, 0.0f};
  const Vec3 target{0.0f, 10.0f, -60.0f};
  const Vec3 vel{8.0f, 0.0f, 0.0f};
  for (unsigned kind :
       {unsigned(combat::Disc), unsigned(combat::Blaster), unsigned(combat::Chaingun),
        unsigned(combat::Grenade), unsigned(combat::Mortar)}) {
    float yaw = 0.0f, pitch = 0.0f, t = 0.0f;
    ASSERT_TRUE(ai::leadDirection(muzzle, Vec3{}, target, vel, kind, yaw, pitch, &t)) << kind;
    // Fly the shot by the shared rules in open air and see where it is at t.
    sim::State shooter;
    shooter.pos = muzzle - Vec3{0.0f, sim::kEyeHeight, 0.0f};
    shooter.yaw = yaw;
    shooter.pitch = pitch;
    combat::Projectile pr = combat::launch(kind, 1, 1, shooter, 0.0f, 0.0f);
    pr.pos = muzzle;  // measured from the muzzle the lead was solved for
    const data::ProjectileData& d = combat::projData(kind);
    // The nearest the shot comes to the moving target, step by step.
    float nearest = length(pr.pos - target);
    for (int i = 1; i * d.dt < t + 1.0f; ++i) {
      const Vec3 v0 = pr.vel;
      if (d.kind == data::Grenade) pr.vel.y -= data::kGravity * d.dt;
      pr.pos += (v0 + pr.vel) * (0.5f * d.dt);
      const Vec3 there = target + vel * (static_cast<float>(i) * d.dt);
      nearest = std::min(nearest, length(pr.pos - there));
    }
    // One step of flight is up to 2.5 m: the path passes within half of that.
    EXPECT_LT(nearest, 0.5f * length(pr.vel) * d.dt + 0.3f)
        << "kind " << kind << " misses by " << nearest << " m";
  }
}

TEST(AiAim, HandGrenadesBurstWithinTheirBlastOfTheTarget) {
  EXPECT_LT(ai::throwHoldFor(ai::kThrowMin - 1.0f), 0.0f);
  EXPECT_LT(ai::throwHoldFor(ai::kThrowMax + 1.0f), 0.0f);
  EXPECT_LT(ai::throwHoldFor(12.0f), ai::throwHoldFor(28.0f)) << "farther: held longer";
  GameWorld w;
  AiPlayers ai;
  ai.configure(0, 5, 8);
  const world::Base& nexus = world::WorldMap::get().bases()[0];
  const Vec3 a = baseLocal(nexus, 10.0f, -36.0f), b = baseLocal(nexus, -10.0f, -36.0f);
  ai.add(w, world::VoredIziva, classes::Medium, &a);
  Player& target = w.addPlayer(2, "target", world::RoderudEzaru, b, 0.0f);
  target.st.armor = 2;
  std::vector<float> bursts;
  std::vector<uint32_t> seen;
  for (int t = 0; t < 20 * kTicksPerSecond; ++t) {
    step(ai, w);
    target.damage = 0.0f;
    for (const Explosion& e : w.explosions()) {
      if (e.kind != combat::HandGrenade || std::find(seen.begin(), seen.end(), e.id) != seen.end())
        continue;
      seen.push_back(e.id);
      bursts.push_back(length(e.pos - target.st.pos));
    }
  }
  ASSERT_GE(bursts.size(), 2u) << "both spawn grenades thrown";
  const float radius = combat::projData(combat::HandGrenade).explosionRadius;
  for (float d : bursts) EXPECT_LT(d, 0.8f * radius) << "burst this far from the target (m)";
  EXPECT_LT(*std::min_element(bursts.begin(), bursts.end()), 0.5f * radius);
}

// Hit rate of a standing AI player's blaster against a target strafing left
// and right at full speed 35 m away, for each skill level.
double hitRate(int level, int* shotsOut) {
  GameWorld w;
  AiPlayers ai;
  ai.configure(0, level, 21);
  const world::Base& nexus = world::WorldMap::get().bases()[0];
  // Both on the flat pad, 35 m apart; the target runs across the line of fire.
  const Vec3 a = baseLocal(nexus, 17.5f, -36.0f), b = baseLocal(nexus, -17.5f, -36.0f);
  Player& shooter = ai.add(w, world::VoredIziva, classes::Light, &a);
  Player& target =
      w.addPlayer(2, "target", world::RoderudEzaru, b, world::baseYaw(nexus) - 1.5707964f);
  EXPECT_TRUE(ai::clearLine(a + Vec3{0.0f, 1.7f, 0.0f}, b + Vec3{0.0f, 1.2f, 0.0f}));
  shooter.weapons = 1u << combat::Blaster;
  const ai::Skill& sk = ai::skill(level);
  ai::AimState st;
  ai::Rng rng(17);
  ai::View view;
  uint32_t seq = 0, tseq = 0;
  int shots = 0, hits = 0;
  for (int t = 0; t < 40 * kTicksPerSecond; ++t) {
    view.build(w);
    ai::pickTarget(view, shooter, sk, st, false);
    const ai::AimOut ao = ai::aim(view, shooter, sk, st, rng, shooter.st.yaw);
    sim::Cmd c;
    c.seq = ++seq;
    c.yaw = ao.yaw;
    c.pitch = ao.pitch;
    c.weapon = ao.weapon;
    c.buttons = ao.fire ? sim::BtnFire1 : 0u;
    const float cooldown = shooter.arms.cooldown;
    w.applyCmd(shooter, c);
    if (shooter.arms.cooldown > cooldown) ++shots;
    // The target runs sideways, turning about every second and a half.
    sim::Cmd m;
    m.seq = ++tseq;
    m.yaw = world::baseYaw(nexus) - 1.5707964f;
    m.moveX = (t / 45) % 2 ? 127 : -127;
    w.applyCmd(target, m);
    const float before = target.damage;
    w.step();
    if (target.damage > before) ++hits;
    target.damage = 0.0f;
  }
  *shotsOut = shots;
  return shots ? static_cast<double>(hits) / shots : 0.0;
}

TEST(AiAim, HitRateImprovesWithSkill) {
  double rate[ai::kMaxSkill + 1] = {};
  for (int level = ai::kMinSkill; level <= ai::kMaxSkill; ++level) {
    int shots = 0;
    rate[level] = hitRate(level, &shots);
    std::printf("skill %d: %d shots, hit rate %.2f\n", level, shots, rate[level]);
    EXPECT_GT(shots, 40) << "skill " << level << " kept firing";
  }
  EXPECT_LT(rate[1], rate[3]);
  EXPECT_LT(rate[3], rate[5]);
  EXPECT_GT(rate[5], 0.5) << "the best aim hits most of its shots";
  EXPECT_LT(rate[1], 0.5) << "the worst aim misses most";
}

TEST(AiBattle, CommandsStayWithinWhatAClientCanSend) {
  GameWorld w;
  AiPlayers ai;
  ai.configure(12, 5, 2);
  ai.balance(w);
  uint32_t buttonsSeen = 0;
  for (int t = 0; t < 60 * kTicksPerSecond; ++t) {
    ai.plan(w);
    ASSERT_EQ(ai.planned().size(), ai.brains().size());
    for (size_t i = 0; i < ai.planned().size(); ++i) {
      const sim::Cmd& c = ai.planned()[i];
      const Player* p = w.find(ai.brains()[i].id);
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(c.seq, p->lastSeq + 1) << "one command a tick, in order";
      ASSERT_TRUE(std::isfinite(c.yaw) && std::fabs(c.yaw) <= 3.1416f) << c.yaw;
      ASSERT_TRUE(std::fabs(c.pitch) <= sim::detail::kPitchLimit) << c.pitch;
      ASSERT_GE(c.moveX, -127);
      ASSERT_GE(c.moveZ, -127);
      ASSERT_EQ(c.buttons & ~0x7Fu, 0u);
      ASSERT_LE(c.weapon, 7);
      ASSERT_TRUE(c.loadout == 0 || (c.loadout & loadout::kRequestBit)) << c.loadout;
      ASSERT_TRUE(c.spawn == 0 || c.spawn == kSpawnRequest);
      buttonsSeen |= c.buttons;
    }
    ai.act(w);
    w.step();
  }
  EXPECT_TRUE(buttonsSeen & sim::BtnFire1) << "they fired";
  EXPECT_TRUE(buttonsSeen & sim::BtnJet) << "they jetted";
}

TEST(AiBattle, TheSameSeedPlaysTheSameBattle) {
  auto run = [](uint64_t seed) {
    GameWorld w;
    AiPlayers ai;
    ai.configure(6, 3, seed);
    ai.balance(w);
    for (int t = 0; t < 30 * kTicksPerSecond; ++t) step(ai, w);
    std::vector<float> out;
    for (const auto& [id, p] : w.players()) {
      out.push_back(p.st.pos.x);
      out.push_back(p.st.pos.z);
      out.push_back(p.damage);
    }
    return out;
  };
  EXPECT_EQ(run(3), run(3));
}

}  // namespace
}  // namespace vrel::server
