#pragma once
// The deployable equipment: turrets, sensors, the jammer and force fields that packs
// carry, plus the two hardpoint turrets bases own. The server runs their behaviour;
// client and server share the table and the placement constants.
#include <cstdint>

namespace vrel::deploy {

enum Kind : uint8_t {
  Turret = 0,
  PlasmaTurret = 1,
  RocketTurret = 2,
  MortarTurret = 3,
  ElfTurret = 4,
  IndoorTurret = 5,
  ShockTurret = 6,
  LaserTurret = 7,
  MotionSensor = 8,
  PulseSensor = 9,
  SensorJammer = 10,
  ForceField = 11,
  LargeForceField = 12,
  HardRocket = 13,  // hardpoint turrets, never carried
  HardShock = 14,
};
inline constexpr int kPackKinds = 13;  // the kinds a pack can carry
inline constexpr int kKinds = 15;

enum class Class : uint8_t { Turret = 0, Sensor = 1, Jammer = 2, Field = 3 };

struct Spec {
  const char* name;   // display text
  const char* model;  // model name
  Class cls;
  float maxDamage;
  float range;   // m
  float reload;  // s
  float turn;
  uint8_t projectile;  // projectile kind fired, 255 = none
  int32_t teamMax;     // most of this kind per team; 0 = not limited by this rule
  float halfWidth;     // m
  float height;        // m
  float headLift;      // m
};

inline constexpr uint8_t kNoProjectile = 255;

inline constexpr Spec kSpecs[kKinds] = {
    {"Remote Turret", "remoteturret", Class::Turret, 0.65f, 55, 0.4f, 4, 10, 5, 0.6f, 2.2f, 1.9f},
    {"Plasma Turret", "hellfiregun", Class::Turret, 1, 100, 0.8f, 4, 11, 3, 1.3f, 3, 1},
    {"Rocket Turret", "missileturret", Class::Turret, 0.65f, 125, 2.5f, 4, 12, 3, 1.6f, 3.5f, 2.1f},
    {"Mortar Turret", "mortar_turret", Class::Turret, 1, 300, 2, 4, 13, 2, 1.1f, 2.5f, 1},
    {"ELF Turret", "chainturret", Class::Turret, 1, 40, 0.3f, 5, 255, 3, 1.1f, 1.8f, 0.9f},
    {"Indoor Turret", "indoorgun", Class::Turret, 2.5f, 25, 0.4f, 5, 10, 3, 0.6f, 2, 1.1f},
    {"Shock Turret", "indoorgun", Class::Turret, 1.5f, 30, 2, 5, 14, 4, 0.6f, 2, 1.1f},
    {"Laser Turret", "camera", Class::Turret, 0.75f, 125, 10, 4, 15, 4, 0.3f, 0.9f, 0.4f},
    {"Motion Sensor", "sensor_small", Class::Sensor, 0.4f, 50, 0, 0, 255, 15, 0.4f, 0.7f, 0.1f},
    {"Pulse Sensor", "radar_small", Class::Sensor, 1, 200, 0, 0, 255, 15, 0.4f, 0.6f, 0},
    {"Sensor Jammer", "sensor_jammer", Class::Jammer, 0.5f, 80, 0, 0, 255, 10, 0.3f, 1.2f, 0.6f},
    {"Force Field", "forcefield_4x8", Class::Field, 3, 0, 0, 0, 255, 10, 4, 4.5f, 0},
    {"Large Force Field", "forcefield_4x17", Class::Field, 6, 0, 0, 0, 255, 2, 8.5f, 4.5f, 0},
    {"Hardpoint Rocket Turret", "missileturret", Class::Turret, 0.75f, 150, 2.5f, 2, 12, 0, 1.6f,
     3.5f, 2.1f},
    {"Hardpoint Shock Turret", "indoorgun", Class::Turret, 1.5f, 30, 2, 2, 14, 0, 0.6f, 2, 1.1f},
};

// Projectile kinds of the turret shots.
inline constexpr uint8_t kBoltKind = 10;
inline constexpr uint8_t kFusionKind = 11;
inline constexpr uint8_t kMissileKind = 12;
inline constexpr uint8_t kShellKind = 13;
inline constexpr uint8_t kShockKind = 14;
inline constexpr uint8_t kLaserKind = 15;

// Placement and behaviour constants of the server's deployable rules.
inline constexpr int kMaxInBox = 2;             // of one kind per placement box
inline constexpr float kBoxHalfWide = 25.0f;    // m
inline constexpr float kBoxHalfHigh = 12.5f;    // m
inline constexpr float kMinApart = 5.0f;        // m between deployables
inline constexpr float kMinUpDot = 0.7f;        // flattest ground normal.y accepted
inline constexpr float kPlaceAhead = 3.0f;      // m in front of the player
inline constexpr float kMotionSpeed = 1.0f;     // m/s a motion sensor notices
inline constexpr float kBaselineSense = 60.0f;  // m
inline constexpr float kElfDrain = 60.0f;
inline constexpr float kElfDamage = 0.06f;
inline constexpr float kHardpointDisable = 0.6f;

// Row k; any k >= 15 reads row 0.
const Spec& spec(unsigned k);
// spec(k).name.
const char* name(unsigned k);

}  // namespace vrel::deploy
