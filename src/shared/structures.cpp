/*
 * Places each base's inventory stations and generator, using only the world map. Each base gets a
 * heading from a hash of its hex cell and a station count from its kind. Offsets are written in
 * base-local metres and rotated into world coordinates. structures() builds the list once; ids are
 * indices in build order, so base order and append order fix every id.
 */
#include "structures.h"

#include <cmath>

#include "noise.h"

namespace vrel::world {

float baseYaw(const Base& b) {
  // Masking with 7 gives 0..7, so headings run from 0 to 7 × 0.3927 = 2.7489 rad.
  return static_cast<float>(noise::hash(b.hex.q, b.hex.r, 0xA11C) & 7u) * 0.3927f;
}

void baseLocalToWorld(const Base& b, float yaw, float lx, float lz, float& wx, float& wz) {
  float sn, cs;
  ::sincosf(yaw, &sn, &cs);
  // The grouping of these sums is fixed float order. For yaw 0 the result is wx = lx + b.x and wz
  // = b.z + lz.
  wx = (lx * cs + b.x) + lz * sn;
  wz = (b.z - lx * sn) + lz * cs;
}

float hoverOf(BaseKind kind) {
  switch (kind) {
    case Outpost:
      return 14.0f;
    case Watchtower:
      return 12.0f;
    case BioLab:
      return 22.0f;
    case AmpStation:
      return 22.0f;
    case TechPlant:
      return 22.0f;
    case Warpgate:
      return 18.0f;
    case Nexus:
      return 34.0f;
    case Forward:
      return 9.0f;
  }
  // Reached only for a kind value outside the listed enumerators.
  return 22.0f;
}

int stationCount(BaseKind kind) {
  switch (kind) {
    case Outpost:
    case Watchtower:
    case Forward:
      return 1;
    case Warpgate:
    case Nexus:
      return 3;
    default:
      return 2;
  }
}

namespace {

std::vector<Structure> buildStructures() {
  std::vector<Structure> out;
  for (const Base& b : WorldMap::get().bases()) {
    float yaw = baseYaw(b);
    int n = stationCount(b.kind);
    // Centres the row of stations 9 m apart: n = 3 gives lx of −9, 0 and 9; n = 2 gives −4.5 and
    // 4.5; n = 1 gives 0.
    float off = n == 1 ? 0.0f : (n == 2 ? 0.5f : 1.0f);
    float d = b.kind == Forward ? 12.0f : (b.kind == Nexus ? 30.0f : 16.0f);
    auto append = [&](StructKind kind, float lx, float lz, float halfWidth, float height,
                      float maxDamage) {
      Structure s;
      // Taken before the push, so the id equals the entry's index.
      s.id = static_cast<uint16_t>(out.size());
      s.kind = kind;
      s.base = b.id;
      baseLocalToWorld(b, yaw, lx, lz, s.pos.x, s.pos.z);
      // Height is the base's pad, not the sampled terrain.
      s.pos.y = b.padY;
      s.owner = b.owner;
      s.halfWidth = halfWidth;
      s.height = height;
      s.maxDamage = maxDamage;
      out.push_back(s);
    };
    // A base's stations come before its generator, so the generator's id is the first station's id
    // plus n.
    for (int i = 0; i < n; ++i) {
      append(Station, (static_cast<float>(i) - off) * 9.0f, d, 1.0f, 2.6f, kStationMaxDamage);
    }
    if (b.kind == Forward) {
      append(Generator, 14.0f, 4.0f, 2.0f, 4.0f, kGeneratorMaxDamage);
    } else {
      append(Generator, 22.0f, 10.0f, 2.0f, 4.0f, kGeneratorMaxDamage);
    }
  }
  return out;
}

}  // namespace

const std::vector<Structure>& structures() {
  // The function-local static is initialised on the first call, once and thread-safely, which is
  // when WorldMap::get() is first needed.
  static const std::vector<Structure> list = buildStructures();
  return list;
}

}  // namespace vrel::world
