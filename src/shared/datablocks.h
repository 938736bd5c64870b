#pragma once
// The fixed data blocks of the rules: the armour bodies the movement step reads and
// the flight parameters of every projectile kind. Client and server index the same
// tables, so row order and every value are part of the shared contract.
#include <cstdint>

namespace vrel::data {

// One armour body: ground and jet handling, energy, mass, damage and box size.
struct Armor {
  const char* name;
  float maxForward;   // m/s
  float maxBackward;  // m/s
  float maxSide;      // m/s
  float groundForce;
  float groundTraction;
  float mass;
  float jumpImpulse;
  float jumpSurfaceMinDot;  // lowest normal.y that counts as walkable ground
  float jetForce;
  float jetDrain;               // energy per tick of thrust
  float maxJetForwardVelocity;  // m/s along the wish direction where side thrust ends
  float maxJetSideForceFactor;
  float minJetEnergy;  // jets cut out at or below this
  float maxEnergy;
  float maxDamage;
  float minDamageSpeed;  // m/s into a surface before a landing hurts
  float damageScale;
  float boxWidth;
  float boxDepth;
  float boxHeight;
};

inline constexpr int kArmorCount = 3;

// Light, medium, heavy; columns in field order.
// clang-format off
inline constexpr Armor kArmors[kArmorCount] = {
    {"light",  11, 10, 10, 360, 3,    9,  75,  0.2f, 236, 0.8f, 22, 0.8f, 1, 60,  0.66f, 25, 0.005f,
     0.5f, 0.5f, 2.3f},
    {"medium", 8,  7,  7,  455, 3,    13, 110, 0.2f, 320, 1,    17, 0.8f, 1, 80,  1,     25, 0.005f,
     0.7f, 0.7f, 2.4f},
    {"heavy",  5,  4,  4,  630, 4.5f, 18, 150, 0.2f, 385, 1.1f, 12, 0.8f, 1, 110, 1.32f, 25, 0.006f,
     0.8f, 0.8f, 2.6f},
};
// clang-format on

// Row id for 0..2; any larger id (a corrupt or hostile value) reads the light row.
const Armor& armor(unsigned id);

inline constexpr float kGravity = 20.0f;  // m/s^2
inline constexpr float kEnergyRegenPerTick = 0.256f;
inline constexpr float kEnergyPackRegenScale = 2.0f;
inline constexpr float kJetStartEnergy = 5.0f;     // jets only light above this
inline constexpr int kJumpWindowTicks = 8;         // ticks after contact a jump still works
inline constexpr float kSurfaceFriction = 0.801f;  // traction gained per contact
inline constexpr float kTractionDecay = 0.6f;      // share of traction kept per tick
inline constexpr float kContactPush = 0.0001f;     // m/s left pointing away from a surface
inline constexpr int kLandingLockTicks = 19;       // no jumping after a hard landing

// Flight model of a projectile kind.
enum ProjKind : uint8_t {
  Rocket = 0,   // straight
  Grenade = 1,  // falls and may bounce
  Bullet = 2,   // straight
};

inline constexpr float kRocketDt = 1.0f / 30.0f;  // 0.0333333351 s
inline constexpr float kBulletDt = 0.032f;        // one simulation tick

struct ProjectileData {
  const char* name;
  ProjKind kind;
  float muzzleVelocity;          // m/s; 0 for lobbed grenades (range decides)
  float inheritedVelocityScale;  // share of the shooter's velocity
  float totalTime;               // s of life
  float liveTime;                // grenades: contacts before this age bounce
  float explosionRadius;         // m; 0 = no blast
  float kickBackStrength;
  float damageValue;
  float elasticity;          // bounce of kinds 8-15
  float maxLevelFlightDist;  // m of range on level ground for lobbed grenades
  float collisionRadius;     // m against ground, boxes and bodies
  int32_t ownerGraceMs;
  float dt;  // s per flight step
  bool solidToBodies;
};

inline constexpr int kProjectileKinds = 16;

// Kinds 0-7 are fired by the hand weapons of the same number, 8-15 are thrown or
// fired by deployed turrets.
inline constexpr ProjectileData kProjectiles[kProjectileKinds] = {
    {"disc", Rocket, 65, 0.5f, 6.5f, 8, 7.5f, 150, 0.5f, 0, 0, 0, 0, kRocketDt, true},
    {"grenade", Grenade, 0, 0.5f, 30, 1, 15, 150, 0.4f, 0.45f, 150, 0.2f, 250, kRocketDt, true},
    {"mortar", Grenade, 0, 0.5f, 30, 2, 20, 250, 1, 0.1f, 275, 0.3f, 250, kRocketDt, true},
    {"plasma", Bullet, 55, 0.3f, 3, 2, 4, 0, 0.45f, 0, 0, 0, 0, kBulletDt, true},
    {"blaster", Bullet, 200, 0.5f, 2, 1.125f, 0, 0, 0.125f, 0, 0, 0, 0, kBulletDt, true},
    {"chaingun", Bullet, 425, 1, 1.5f, 0, 0, 0, 0.11f, 0, 0, 0, 0, kBulletDt, true},
    {"rail", Bullet, 1500, 0, 0.6f, 0, 0, 0, 0.55f, 0, 0, 0, 0, kBulletDt, true},
    {"repair", Bullet, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kBulletDt, true},
    {"hand grenade", Grenade, 15, 1, 3, 3, 10, 200, 0.5f, 0.15f, 0, 0.2f, 0, kRocketDt, false},
    {"concussion grenade", Grenade, 15, 1, 3, 3, 15, 0, 0.5f, 0.15f, 0, 0.2f, 0, kRocketDt, false},
    {"turret", Bullet, 80, 0, 4, 2, 0, 0, 0.1f, 0, 0, 0, 0, kBulletDt, true},
    {"fusion bolt", Bullet, 50, 0, 6, 4, 0, 0, 0.25f, 0, 0, 0, 0, kBulletDt, true},
    {"turret missile", Rocket, 72, 0, 10, 10, 9.5f, 175, 0.5f, 0, 0, 0, 0, kRocketDt, true},
    {"turret shell", Grenade, 0, 0, 30, 2, 30, 250, 1.32f, 0.1f, 400, 0.3f, 250, kRocketDt, true},
    {"shock shell", Grenade, 0, 0, 30, 0.01f, 30, 0, 0.1f, 0.01f, 1, 0.3f, 250, kRocketDt, true},
    {"turret laser", Bullet, 2000, 0, 0.5f, 0.5f, 0, 0, 0.385f, 0, 0, 0, 0, kBulletDt, true},
};

// Row kind for 0..15; any other kind reads the disc row.
const ProjectileData& projectile(unsigned kind);

}  // namespace vrel::data
