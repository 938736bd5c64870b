/*
 * Pushes the player's upright body, or tests a single point, against the yawed solid boxes that
 * forNearbyBoxes visits, working in each box's rotated frame. pushOutOfBoxes changes the feet
 * position in place, so each box sees where earlier boxes left it.
 */
#include "colliders.h"

#include <cmath>

namespace vrel::world {

int pushOutOfBoxes(Vec3& p, Vec3* normals, int max) {
  int count = 0;
  bool moved = false;
  auto push = [&](const Box& box) {
    float sn, cs;
    ::sincosf(box.yaw, &sn, &cs);
    float dx = p.x - box.c.x;
    float dz = p.z - box.c.z;
    float lx = dx * cs - dz * sn;
    float lz = dx * sn + dz * cs;
    float ex = box.h.x + 0.5f;
    float ez = box.h.z + 0.5f;
    float top = box.c.y + box.h.y;
    float bottom = box.c.y - box.h.y;
    // Each box is grown by the player radius sideways, and the body spans p.y to p.y + 1.8. Faces
    // that only touch are not an overlap.
    if (std::fabs(lx) >= ex || std::fabs(lz) >= ez || p.y >= top || bottom >= p.y + 1.8f) return;

    float penTop = top - p.y;
    float penBottom = (p.y + 1.8f) - bottom;
    float penX = ex - std::fabs(lx);
    float penZ = ez - std::fabs(lz);
    Vec3 n;
    // Ledges up to kStepUp are climbed rather than blocked.
    if (penTop <= 0.6f || (penTop <= penBottom && penTop <= penX && penTop <= penZ)) {
      p.y = top;
      n = Vec3{0.0f, 1.0f, 0.0f};
    } else if (penBottom <= penX && penBottom <= penZ) {
      p.y = bottom - 1.8f;
      n = Vec3{0.0f, -1.0f, 0.0f};
    } else if (penX <= penZ) {
      n = lx < 0.0f ? Vec3{-cs, 0.0f, sn} : Vec3{cs, 0.0f, -sn};
      p.x = penX * n.x + p.x;
      p.z = penX * n.z + p.z;
    } else {
      n = lz < 0.0f ? Vec3{-sn, 0.0f, -cs} : Vec3{sn, 0.0f, cs};
      p.x = penZ * n.x + p.x;
      p.z = penZ * n.z + p.z;
    }
    moved = true;
    // Normals beyond max are dropped, but the push has already been applied.
    if (count < max) normals[count++] = n;
  };

  // The second pass catches overlaps that first-pass pushes created. The loop stops early when a
  // pass moves nothing.
  for (int pass = 0; pass < 2; ++pass) {
    moved = false;
    forNearbyBoxes(p.x, p.z, push);
    if (!moved) break;
  }
  return count;
}

bool pointInSolid(const Vec3& p, float pad, Vec3& normal) {
  bool found = false;
  forNearbyBoxes(p.x, p.z, [&](const Box& box) {
    // The visitor cannot end the walk, so boxes after the first hit return at once.
    if (found) return;
    float sn, cs;
    ::sincosf(box.yaw, &sn, &cs);
    float dx = p.x - box.c.x;
    float dy = p.y - box.c.y;
    float dz = p.z - box.c.z;
    float lx = dx * cs - dz * sn;
    float lz = dx * sn + dz * cs;
    float ex = box.h.x + pad;
    float ez = box.h.z + pad;
    float ey = box.h.y + pad;
    if (std::fabs(lx) >= ex || std::fabs(lz) >= ez || std::fabs(dy) >= ey) return;
    float penX = ex - std::fabs(lx);
    float penY = ey - std::fabs(dy);
    float penZ = ez - std::fabs(lz);
    if (penY <= penX && penY <= penZ) {
      normal = Vec3{0.0f, dy < 0.0f ? -1.0f : 1.0f, 0.0f};
    } else if (penX <= penZ) {
      normal = lx < 0.0f ? Vec3{-cs, 0.0f, sn} : Vec3{cs, 0.0f, -sn};
    } else {
      normal = lz < 0.0f ? Vec3{-sn, 0.0f, -cs} : Vec3{sn, 0.0f, cs};
    }
    found = true;
  });
  return found;
}

}  // namespace vrel::world
