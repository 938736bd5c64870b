#pragma once
// Weapon handling of an AI player: which enemy to fight, which weapon for the
// distance, where to point so that the shot meets the target (lead from the
// projectile's speed and the shooter's inherited velocity, arcs under gravity
// for lobbed kinds), and when to pull the trigger. Skill sets the reaction
// time, the aim's wander, how much of the target's motion is led and how fast
// the view turns.
#include <cstdint>

#include "ai_view.h"
#include "math.h"

namespace vrel::server {
struct Player;
}

namespace vrel::server::ai {

// What weapon handling keeps between ticks.
struct AimState {
  uint32_t target = 0;                       // player id, 0 none
  bool visible = false;                      // in sight at the last look
  int seenTicks = 0;                         // ticks the target has been in sight
  uint32_t nextLook = 0;                     // tick of the next target search and sight check
  float errYaw = 0.0f, errPitch = 0.0f;      // current wander
  float errYawTo = 0.0f, errPitchTo = 0.0f;  // where the wander drifts to
  uint32_t nextErr = 0;
  float yaw = 0.0f, pitch = 0.0f;  // the view as last commanded
  bool viewSet = false;
};

// What weapon handling asks of the command.
struct AimOut {
  float yaw = 0.0f;
  float pitch = 0.0f;
  uint8_t weapon = 0;
  bool fire = false;
  bool engaged = false;  // has a target in sight
  float targetDist = 0.0f;
  Vec3 targetPos;
};

inline constexpr int kLookTicks = 8;          // target search and sight check every 8 ticks
inline constexpr float kDiscMinRange = 9.0f;  // m: closer, a disc's blast would hit the shooter

// The view direction (yaw, pitch) from `muzzle` that meets a target at
// `target` moving with `targetVel`, for projectile kind `kind` launched by a
// shooter moving with `shooterVel`. Straight kinds meet it at the same time;
// lobbed kinds take the low arc under gravity. False when a lobbed shot cannot
// reach (yaw and pitch then point at 45 degrees towards it). `speed` > 0
// replaces the kind's launch speed (a thrown grenade's).
bool leadDirection(Vec3 muzzle, Vec3 shooterVel, Vec3 target, Vec3 targetVel, unsigned kind,
                   float& yaw, float& pitch, float* flightTime = nullptr, float speed = 0.0f);

// Hand grenades: throwHoldFor gives how long to hold the throw (s) for a
// target `dist` metres away on level ground, negative when out of throwing
// range; throwAim, at the release after `hold` s, the view whose low arc lands
// the grenade at the target (it stays about where it lands until the fuse,
// kGrenadeFuse from the start of the hold, runs out); false when out of reach.
float throwHoldFor(float dist);
bool throwAim(Vec3 eye, Vec3 shooterVel, Vec3 target, Vec3 targetVel, unsigned kind, float hold,
              float& yaw, float& pitch);
inline constexpr float kThrowMin = 10.0f;  // m: nearer, the blast would reach the thrower
inline constexpr float kThrowMax = 30.0f;  // m: a full throw carries a little farther

// The weapon for a target `dist` metres away and `below` metres lower, from
// what the player carries and has ammunition for.
uint8_t chooseWeapon(const Player& self, float dist, float below);

// Picks or keeps the target: the nearest enemy in range and in sight, or, when
// `provoked` (just hurt) and nothing is in sight, the nearest enemy at all.
void pickTarget(const View& view, const Player& self, const Skill& sk, AimState& st, bool provoked);

// One tick of aiming at the current target, or of looking along `moveYaw`
// when there is none.
AimOut aim(const View& view, const Player& self, const Skill& sk, AimState& st, Rng& rng,
           float moveYaw);

}  // namespace vrel::server::ai
