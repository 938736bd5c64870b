#pragma once
// Movement of an AI player: from where he stands to where his goal or his
// fight wants him, over terrain and around base structures, as the buttons and
// stick of one input command. Runs on the ground, jets over ridges and onto
// what blocks the way while keeping enough energy to brake a fall, slows down
// on arrival, and notices when it makes no progress (a wall, a corner, a
// ceiling) to climb, sidestep and finally back away instead of walking on.
#include <cstdint>

#include "ai_view.h"
#include "math.h"

namespace vrel::server {
struct Player;
}

namespace vrel::server::ai {

// Where to go this tick: a point to reach, or (fighting) a heading to keep.
struct MoveOrder {
  Vec3 target;
  float arrive = 1.5f;   // m from target that counts as there
  bool heading = false;  // move along `headingYaw` instead of to `target`
  float headingYaw = 0.0f;
  bool noHops = false;  // fighting: no long jet hops
};

// What movement keeps between ticks.
struct MoveState {
  Vec3 lastTarget;
  bool hasTarget = false;
  float bestDist = 0.0f;  // nearest the target has been since the last progress
  Vec3 lastCheckPos;      // position at the previous progress check
  int stalls = 0;         // progress checks in a row without progress
  int detourTicks = 0;    // ticks left on a detour heading
  float detourYaw = 0.0f;
  int detourSide = 1;      // side of the next sidestep
  int climbTicks = 0;      // ticks left of jetting to climb
  bool hopping = false;    // a long jet hop is under way
  bool braking = false;    // jetting straight up against a hard landing
  uint32_t nextCheck = 0;  // tick of the next progress check
  uint32_t nextProbe = 0;  // tick of the next look ahead
};

// What movement asks of the command: a world heading and a speed share for the
// stick, and the jet and jump buttons.
struct MoveOut {
  bool moving = false;
  float yaw = 0.0f;      // world heading of the wanted motion
  float speed = 0.0f;    // 0..1 share of full stick
  uint32_t buttons = 0;  // sim::BtnJet, sim::BtnJump
};

inline constexpr int kCheckTicks = 16;         // progress checked every half second
inline constexpr float kEnergyReserve = 0.3f;  // share of energy kept for landing
inline constexpr float kHardFall = -16.0f;     // m/s: falling faster than this brakes
inline constexpr float kHopDistance = 70.0f;   // m: farther goals are crossed in jet hops

// One tick of movement for `self` towards `order`.
MoveOut steer(const Player& self, const MoveOrder& order, MoveState& st, Rng& rng, uint32_t tick);

// The stick inputs (moveX, moveZ) that move along world heading `moveYaw` at
// `speed` (0..1) while the view looks along `viewYaw`.
void stickFor(float viewYaw, float moveYaw, float speed, int8_t& moveX, int8_t& moveZ);

}  // namespace vrel::server::ai
