#pragma once
// The oriented boxes that make up every base and every structure: solid ones collide
// (colliders.h), all of them are drawn. Box order decides collision results.
#include <vector>

#include "hexmap.h"
#include "math.h"
#include "structures.h"

namespace vrel::world {

// An upright box rotated about the vertical axis. A world offset (dx, dz) from the
// centre has local coordinates (dx*cs - dz*sn, dx*sn + dz*cs).
struct Box {
  Vec3 c;              // centre, metres
  Vec3 h;              // half extents along local x, y, z
  float yaw = 0.0f;    // radians
  Role role = Owner;   // drawing only
  bool solid = false;  // takes part in collision
  int structure = -1;  // index into structures(), -1 for base architecture
  int base = 0;        // owning base id
};

struct BaseBoxes {
  std::vector<Box> all;                       // every base's boxes, then every equipment box
  std::vector<std::vector<Box>> byBase;       // per base id: its solid boxes, then its structures'
  std::vector<std::vector<int>> byStructure;  // per structure: indices into all
};

// The process-wide box set, built on first use.
const BaseBoxes& baseBoxes();

namespace detail {

// Placement frame for base architecture: boxes are given in frame-local metres.
struct Frame {
  float cx = 0.0f;  // origin on the ground plane
  float cz = 0.0f;
  float y0 = 0.0f;  // height of the frame's floor
  float yaw = 0.0f;
  std::vector<Box>* out = nullptr;
  int base = 0;

  // Appends a box whose bottom is at `bottom` above the floor.
  void add(float lx, float bottom, float lz, float hx, float hy, float hz, Role role,
           bool solid) const;
};

void buildBaseBoxes(const Base& b, std::vector<Box>& out);
void buildEquipmentBoxes(const Structure& st, std::vector<Box>& out);

}  // namespace detail

}  // namespace vrel::world
