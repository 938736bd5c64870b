#pragma once
// The shared combat rules: the hand weapons, launching a projectile from a player's
// view, advancing it one fixed step against bodies, ground, base boxes and props,
// grenade bounces and blast knockback. The server flies the real projectiles and the
// client flies ghosts of its own shots with the same code, so the order of every
// float operation is part of the result.
#include <cmath>
#include <cstdint>

#include "colliders.h"
#include "datablocks.h"
#include "math.h"
#include "props.h"
#include "sim.h"

namespace vrel::combat {

// Hand weapons; a weapon's number is also the projectile kind it fires.
enum Weapon : uint8_t {
  Disc = 0,
  Grenade = 1,
  Mortar = 2,
  Plasma = 3,
  Blaster = 4,
  Chaingun = 5,
  Rail = 6,
  Repair = 7,
};
inline constexpr int kWeaponCount = 8;

struct WeaponInfo {
  const char* name;  // display text
  float fireTime;    // s between shots
  float spinUp;      // s the trigger is held before the first shot
};

inline constexpr WeaponInfo kWeapons[kWeaponCount] = {
    {"Velocitor", 1.25f, 0}, {"Grenade Launcher", 0.5f, 0}, {"Mortar", 2, 0},
    {"Plasma Gun", 0.5f, 0}, {"Blaster", 0.3f, 0},          {"Chaingun", 0.2f, 0.5f},
    {"Rail Gun", 1.5f, 0},   {"Repair Gun", 0.1f, 0},
};

// Projectile kinds no hand weapon fires: grenades and the deployed turrets' shots.
enum Thrown : uint8_t {
  HandGrenade = 8,
  ConcussionGrenade = 9,
  TurretBolt = 10,
  FusionBolt = 11,
  TurretMissile = 12,
  TurretShell = 13,
  TurretShock = 14,
  TurretLaser = 15,
};
inline constexpr int kKindCount = 16;

inline constexpr float kMuzzleOffset = 0.9f;    // m ahead of the eye
inline constexpr float kGrenadeFuse = 3.0f;     // s from priming
inline constexpr float kGrenadeMaxHold = 2.0f;  // s of priming before the throw is forced
inline constexpr float kThrowMinSpeed = 8.0f;   // m/s
inline constexpr float kThrowMaxSpeed = 32.0f;  // m/s

// Projectiles whose coordinates leave this range are dropped (they only get there
// from corrupt input), so no world query sees a wild value.
inline constexpr float kFarLimit = 1000000.0f;  // m

// One projectile in flight.
struct Projectile {
  uint32_t id = 0;
  uint8_t kind = 0;
  uint32_t owner = 0;  // shooter's player id
  Vec3 pos{};
  Vec3 vel{};
  float age = 0.0f;  // s flown
  float acc = 0.0f;  // s owed to the stepper by the caller's clock
  uint8_t team = 0;
  bool alive = false;
};

struct StepResult {
  enum Kind : int32_t { Flying = 0, HitTerrain = 1, HitPlayer = 2, Expired = 3, Detonated = 4 };
  Kind kind = Flying;
  Vec3 pos{};
  Vec3 normal{0.0f, 1.0f, 0.0f};
  uint32_t victim = 0;  // id reported by the body test
};

// Effect of a radius blast on one body.
struct Blast {
  bool hit = false;
  Vec3 dv{};  // velocity change to add to the body
  float damage = 0.0f;
};

// Row kind of data::kProjectiles; any kind >= 16 reads the disc row.
const data::ProjectileData& projData(unsigned kind);

// Factor applied to the into-surface velocity on a bounce (1 + elasticity).
float restitution(unsigned kind);

// Whether the server's body test may hit the shooter: only lobbed kinds, which can
// come back down on their owner, and then only after their ownerGraceMs.
bool collidesWithOwner(unsigned kind);

// Throw speed after priming for hold seconds: 8 m/s at once up to 32 m/s at 2 s.
float throwSpeed(float hold);

// A new projectile from the shooter's eye along its view. A positive speedOverride
// replaces the muzzle velocity; age is the time already on the fuse.
Projectile launch(unsigned kind, uint32_t id, uint32_t owner, const sim::State& shooter,
                  float speedOverride, float age);

// Segment a -> b against the upright box feet.x +- width/2, feet.y .. feet.y + height,
// feet.z +- width/2; on a hit, hit = the entry point.
bool segmentHitsBox(Vec3 a, Vec3 b, Vec3 feet, float width, float height, Vec3& hit);

// Knockback and damage of a blast at center on a body whose box centre is boxCentre.
// exposure (0..1) scales the damage only.
Blast radiusBlast(Vec3 center, float radius, float kick, float damageValue, Vec3 boxCentre,
                  float mass, float exposure);

// Height of a body's centre above its feet.
float boxCentreHeight(unsigned armor);

namespace detail {
inline bool sane(const Vec3& v) {
  return std::fabs(v.x) < kFarLimit && std::fabs(v.y) < kFarLimit && std::fabs(v.z) < kFarLimit;
}
}  // namespace detail

// Advances p by one step of its kind's dt. ground(x, z) -> height;
// body(a, b, owner, collidesWithOwner, victim&, at&) -> bool tests the segment
// against the bodies the caller knows. Bodies are tested over the whole step
// before the world, then ground, boxes and props are sampled every half metre.
template <class Ground, class Body>
StepResult stepOnce(Projectile& p, Ground&& ground, Body&& body) {
  const data::ProjectileData& d = projData(p.kind);
  const float R = d.collisionRadius;
  const float dt = d.dt;
  const Vec3 start = p.pos;
  const Vec3 vOld = p.vel;
  if (d.kind == data::Grenade) p.vel.y -= data::kGravity * dt;
  p.age += dt;
  const Vec3 next = start + (vOld + p.vel) * (0.5f * dt);

  StepResult res;
  res.kind = StepResult::Flying;
  res.pos = next;
  res.normal = Vec3{0.0f, 1.0f, 0.0f};

  if (!detail::sane(start) || !detail::sane(next)) {
    // NaN or a wild value from corrupt input: end it before any world query.
    p.alive = false;
    res.kind = StepResult::Expired;
    res.pos = start;
    return res;
  }

  if (d.solidToBodies) {
    uint32_t victim = 0;
    Vec3 at{};
    if (body(start, next, p.owner, collidesWithOwner(p.kind), victim, at)) {
      p.alive = false;
      res.kind = StepResult::HitPlayer;
      res.pos = at;
      res.victim = victim;
      return res;
    }
  }

  const Vec3 span = next - start;
  const int n = sim::detail::stepCount(2.0f * length(span), 64);
  const bool props = !world::PropSet::get().empty();
  Vec3 prev = start;
  bool hit = false;
  Vec3 hitPos{};
  Vec3 hitN{0.0f, 1.0f, 0.0f};
  for (int i = 1; i <= n; ++i) {
    Vec3 q = start + span * (static_cast<float>(i) / static_cast<float>(n));
    float h = ground(q.x, q.z);
    Vec3 normal{};
    Vec3 at{};
    if (h + R >= q.y) {
      hit = true;
      hitPos = prev;
      hitN = sim::surfaceNormal(ground, q.x, q.z);
    } else if (world::pointInSolid(q, R, normal)) {
      hit = true;
      hitPos = prev;
      hitN = normal;
    } else if (props && world::PropSet::get().segmentHit(prev, q, at, normal)) {
      hit = true;
      hitPos = at + normal * 0.05f;
      hitN = normal;
    }
    if (hit) break;
    prev = q;
  }

  if (!hit) {
    p.pos = next;
    if (p.age >= d.totalTime) {
      p.alive = false;
      res.kind = StepResult::Expired;
    }
    return res;
  }

  if (d.kind == data::Grenade && d.liveTime > p.age) {
    float vn = dot(p.vel, hitN);
    if (vn < 0.0f) p.vel -= hitN * (vn * restitution(p.kind));
    p.pos = hitPos;
    float floor = ground(p.pos.x, p.pos.z) + R;
    p.pos.y = floor > p.pos.y ? floor : p.pos.y;
    res.pos = p.pos;
    return res;
  }

  p.alive = false;
  p.pos = hitPos;
  res.kind = d.kind == data::Grenade ? StepResult::Detonated : StepResult::HitTerrain;
  res.pos = hitPos;
  res.normal = hitN;
  return res;
}

}  // namespace vrel::combat
