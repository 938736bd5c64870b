#pragma once
// What the game server's AI players know of the battle: their skill table, a
// seeded random source each, and one shared view of the players in play built
// once per tick, plus the few geometric questions every part of a brain asks
// (line of sight, headings). The brain's parts — goals (ai_goals), movement
// (ai_move) and weapon handling (ai_aim) — read this view and never the network.
#include <cstdint>
#include <vector>

#include "hexmap.h"
#include "math.h"

namespace vrel::server {
class GameWorld;
struct Player;
}  // namespace vrel::server

namespace vrel::server::ai {

inline constexpr int kMinSkill = 1;
inline constexpr int kMaxSkill = 5;
inline constexpr int kDefaultSkill = 3;

// How well an AI player of one skill level plays.
struct Skill {
  float reaction;   // s from first seeing a target to the first shot
  float aimError;   // rad, size of the aim's wander around the true lead
  float leadShare;  // share of the target's motion that is led
  float turnRate;   // rad the view turns at most per tick
  float range;      // m within which enemies are engaged
};
// Row of level 1..5; anything else is clamped into that range.
const Skill& skill(int level);

// A small seeded generator (xorshift64*): each AI player owns one, so that a
// battle started with the same seed plays out the same way.
struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  explicit Rng(uint64_t seed = 1);
  uint32_t next();
  float unit();        // [0, 1)
  float signedUnit();  // [-1, 1)
};

// One player in play as the brains see him this tick.
struct Seen {
  uint32_t id = 0;
  world::Faction faction = world::Unassigned;
  Vec3 pos;  // feet
  Vec3 vel;
  uint8_t armor = 0;
  bool grounded = false;
  float health = 1.0f;  // 0..1
};

// The shared view: built once per tick from the world, read by every brain.
struct View {
  const GameWorld* world = nullptr;
  uint32_t tick = 0;
  std::vector<Seen> players;  // alive and out of the pod, ascending id
  void build(const GameWorld& w);
  const Seen* find(uint32_t id) const;
};

// Horizontal distance.
float flatDistance(Vec3 a, Vec3 b);
// The yaw that looks from `from` towards `to` (yaw 0 looks along -z).
float yawTowards(Vec3 from, Vec3 to);
// Shortest signed turn from angle a to angle b, in (-pi, pi].
float angleDiff(float a, float b);
// True when nothing solid lies between a and b: the terrain at a few samples
// along the segment and the solid base boxes near them. At most 12 samples.
bool clearLine(Vec3 a, Vec3 b);
// Health share of a player: 1 unhurt .. 0 dead.
float healthOf(const Player& p);

}  // namespace vrel::server::ai
