#pragma once
// The structures every base carries (inventory stations and one generator), derived
// from the map alone. Structure ids travel on the wire, so list order is binding.
#include <cstdint>
#include <vector>

#include "hexmap.h"
#include "math.h"

namespace vrel::world {

enum StructKind : uint8_t { Station = 0, Generator = 1 };

// Colour role of a box when drawn; the Owner* roles take the owning faction's tint.
enum Role : uint8_t {
  Owner = 0,
  OwnerDark = 1,
  OwnerMid = 2,
  Grey = 3,
  Steel = 4,
  Glow = 5,
  Cyan = 6,
  Beam = 7,
  Dome = 8,
  Metal = 9,
  Trim = 10,
  Screen = 11,
  Emblem = 12,
  Beacon = 13,
  Lamp = 14,
};

constexpr float kDeckLift = 0.06f;  // deck frame height above the pad
constexpr float kStationMaxDamage = 1.5f;
constexpr float kGeneratorMaxDamage = 3.0f;
constexpr float kDisableFraction = 0.6f;   // damage share that disables a structure
constexpr float kStationUseRadius = 2.5f;  // reach of an inventory station, metres

struct Structure {
  uint16_t id = 0;  // index in structures()
  StructKind kind = Station;
  int base = 0;                // owning base id
  Vec3 pos;                    // ground-level position
  Faction owner = Unassigned;  // initial owner
  float halfWidth = 0.0f;
  float height = 0.0f;
  float maxDamage = 0.0f;
};

// The process-wide structure list (88 entries), built on first use from WorldMap::get().
const std::vector<Structure>& structures();

// One of eight headings 0.3927 rad apart, from the base's cell.
float baseYaw(const Base& b);
// Base-local ground offset to world: local +z points along (sin yaw, cos yaw).
void baseLocalToWorld(const Base& b, float yaw, float lx, float lz, float& wx, float& wz);
// Height of the hovering building above the pad.
float hoverOf(BaseKind kind);
int stationCount(BaseKind kind);

}  // namespace vrel::world
