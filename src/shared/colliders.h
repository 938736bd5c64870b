#pragma once
// Collision of a player's body and of points against the solid base boxes near a
// ground position. Runs identically on client and server: box order and the pass
// structure are part of the result.
#include "basegeo.h"
#include "hexmap.h"
#include "math.h"

namespace vrel::world {

constexpr float kPlayerRadius = 0.5f;  // horizontal half-width added to every box
constexpr float kPlayerHeight = 1.8f;  // feet to head
constexpr float kStepUp = 0.6f;        // highest ledge climbed instead of blocked
constexpr float kBaseReach = 70.0f;    // boxes of bases farther than this are skipped

// Calls f(const Box&) for every solid box of the cell's base and its forward bases,
// skipping bases more than 70 m from (x, z). No allocation.
template <class F>
void forNearbyBoxes(float x, float z, F&& f) {
  const WorldMap& map = WorldMap::get();
  const BaseBoxes& boxes = baseBoxes();
  auto visit = [&](int id) {
    if (id < 0 || static_cast<size_t>(id) >= map.bases().size() ||
        static_cast<size_t>(id) >= boxes.byBase.size()) {
      return;
    }
    const Base& b = map.bases()[static_cast<size_t>(id)];
    float dx = x - b.x;
    float dz = z - b.z;
    if (dx * dx + dz * dz > 4900.0f) return;
    for (const Box& box : boxes.byBase[static_cast<size_t>(id)]) f(box);
  };
  visit(map.baseAtWorld(x, z));
  for (int id : map.forwardsNear(x, z)) visit(id);
}

// Moves the body with feet at p out of the nearby solid boxes (at most two passes),
// writes up to max contact normals and returns how many it wrote.
int pushOutOfBoxes(Vec3& p, Vec3* normals, int max);

// True when p lies inside a nearby solid box grown by pad on every axis; normal gets
// the face normal of the first such box in visiting order.
bool pointInSolid(const Vec3& p, float pad, Vec3& normal);

}  // namespace vrel::world
